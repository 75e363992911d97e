"""Command lines: help, version, errors and the values that reach a run."""
import unittest

from harness import run_fake

HELP = (
    b"drovantis version 0.91\n"
    b"Options:\n"
    b"  -h [ --help ]               Display this help message describing all options\n"
    b"  -v [ --version ]            Display the version number\n"
    b"  -p [ --platform ] arg (=-1) Select test platform (-1 autodetect)\n"
    b"  -d [ --device ] arg (=-1)   Select test device (-1 autodetect)\n"
    b"  -s [ --size ] arg (=128)    Memory block size in MB\n"
    b"  -r [ --repeats ] arg (=100) Number of repeated operations\n"
    b"\n"
    b"Further options:\n"
    b"  --json PATH             Write the run as JSON Lines to PATH; - for stdout\n"
    b"  --list                  Only list the platforms and devices\n"
    b"  --chunks N              Allocate at most N chunks\n"
    b"  --check WHAT (=first)   first, full (every word) or patterns (memory test)\n"
    b"  --clock WHICH (=device) device: event timers; host: the host's clock\n"
    b"  --writes HOW (=normal)  normal, or streaming (non-temporal) stores\n"
    b"  --operation OP (=write) write|read|copy|upload|download|scale|add|triad|dot\n"
    b"  --fill-seed N           Seed of the memory test's random words\n"
    b"  --loops N (=1)          Measure every chunk N times; 0: until --time-limit\n"
    b"  --time-limit SECONDS    Start no chunk after SECONDS\n"
    b"  --timeout SECONDS       End the run when a call takes SECONDS\n"
    b"  --bottom-line           End standard output with the run's Result: line\n"
    b"  --fade SECONDS          With --check patterns, a fade test of SECONDS\n"
)
VERSION = b"drovantis version 0.91\n"

# One small device: 2 chunks of 1 MiB at -s 1, so every accepted command line runs quickly.
SMALL = """
platform
device
global_mem 2097152
"""


def size_problem(value):
    return (b"problem: the argument ('" + value + b"') for option '--size' is out of range: "
            b"the size must be 1 to 4095 MiB\n")


def out_of_range(option, value, rule):
    return f"problem: the argument ('{value}') for option '--{option}' is out of range: {rule}\n".encode()


def not_a_choice(option, value, choices):
    return f"problem: the argument ('{value}') for option '--{option}' is invalid: it must be {choices}\n".encode()


SECONDS_RULE = "it must be a number of seconds above 0 and at most 1000000000"

# Command lines that end in the options step: (arguments, stdout, stderr, status).
ENDED_BY_OPTIONS = [
    (["-h"], HELP, b"", 0),
    (["--help"], HELP, b"", 0),
    (["-v"], VERSION, b"", 0),
    (["--version"], VERSION, b"", 0),
    (["-h", "-v"], HELP, b"", 0),
    (["-v", "-h"], HELP, b"", 0),
    (["-h", "-p", "9"], HELP, b"", 0),          # values are never looked at
    (["-v", "-s", "0"], VERSION, b"", 0),       # help and version win over a refused size
    (["-h", "--size=99999"], HELP, b"", 0),
    (["-h", "-x"], b"", b"problem: unrecognised option '-x'\n", 1),   # parsing comes first
    (["--bogus"], b"", b"problem: unrecognised option '--bogus'\n", 1),
    (["-s", "abc"], b"", b"problem: the argument ('abc') for option '--size' is invalid\n", 1),
    (["-r", "1.5"], b"", b"problem: the argument ('1.5') for option '--repeats' is invalid\n", 1),
    (["-p", "2147483648"], b"", b"problem: the argument ('2147483648') for option '--platform' is invalid\n", 1),
    (["-s", "64", "-s", "64"], b"", b"problem: option '--size' cannot be specified more than once\n", 1),
    (["-d"], b"", b"problem: the required argument for option '--device' is missing\n", 1),
    (["--size="], b"", b"problem: the argument for option '--size' should follow immediately after the equal sign\n", 1),
    (["-v", "-r", "x"], b"", b"problem: the argument ('x') for option '--repeats' is invalid\n", 1),
    (["-s", " 5"], b"", b"problem: the argument (' 5') for option '--size' is invalid\n", 1),
    (["-s", ""], b"", b"problem: the argument for option '--size' is invalid\n", 1),
    (["-s", "\u0663"], b"", "problem: the argument ('\u0663') for option '--size' is invalid\n".encode(), 1),
    (["-s", "9" * 5000], b"", b"problem: the argument ('" + b"9" * 5000 + b"') for option '--size' is invalid\n", 1),
    (["-r", "1"] * 3, b"", b"problem: option '--repeats' cannot be specified more than once\n", 1),
    (["-s", "0"], b"", size_problem(b"0"), 1),
    (["-s", "-0"], b"", size_problem(b"0"), 1),
    (["-s", "-1"], b"", size_problem(b"-1"), 1),
    (["-s", "4096"], b"", size_problem(b"4096"), 1),
    (["--size=2147483647"], b"", size_problem(b"2147483647"), 1),
    (["-r", "-1"], b"", out_of_range("repeats", -1, "the repeat count must be 0 or more"), 1),
    (["--rep=-100"], b"", out_of_range("repeats", -100, "the repeat count must be 0 or more"), 1),
    (["-h", "-r", "-1"], HELP, b"", 0),
    (["-v", "-r", "-1"], VERSION, b"", 0),
    (["--chunks", "0"], b"", out_of_range("chunks", 0, "the chunk count must be 1 or more"), 1),
    (["--chunks", "-3"], b"", out_of_range("chunks", -3, "the chunk count must be 1 or more"), 1),
    (["--chunks", "x"], b"", b"problem: the argument ('x') for option '--chunks' is invalid\n", 1),
    (["--check", "most"], b"", not_a_choice("check", "most", "first or full or patterns"), 1),
    (["--clock", "wall"], b"", not_a_choice("clock", "wall", "device or host"), 1),
    (["--writes", "fast"], b"", not_a_choice("writes", "fast", "normal or streaming"), 1),
    (["--json", ""], b"", b"problem: the argument for option '--json' is empty: it must name a file, or - for standard output\n", 1),
    (["--json", "/nonexistent/run.jsonl"], b"", b"problem: cannot open '/nonexistent/run.jsonl' for writing: No such file or directory\n", 1),
    (["--list", "--list"], b"", b"problem: option '--list' cannot be specified more than once\n", 1),
    # A new name never shares a first letter with an older one, so only the new ones are ambiguous.
    (["--c", "1"], b"", b"problem: option '--c' is ambiguous and matches '--check', '--chunks', and '--clock'\n", 1),
    (["-h", "--chunks", "0"], HELP, b"", 0),
    (["--loops", "-1"], b"", out_of_range("loops", -1, "the loop count must be 0 or more"), 1),
    (["--loops", "0"], b"", out_of_range("loops", 0, "0 loops run until the time limit, and there is no --time-limit"), 1),
    (["--loops", "2.5"], b"", b"problem: the argument ('2.5') for option '--loops' is invalid\n", 1),
    (["--time-limit", "0"], b"", out_of_range("time-limit", 0, SECONDS_RULE), 1),
    (["--time-limit", "-5"], b"", out_of_range("time-limit", -5, SECONDS_RULE), 1),
    (["--time-limit", "nan"], b"", out_of_range("time-limit", "nan", SECONDS_RULE), 1),
    (["--time-limit", "inf"], b"", out_of_range("time-limit", "inf", SECONDS_RULE), 1),
    (["--time-limit", "1e10"], b"", out_of_range("time-limit", "1e+10", SECONDS_RULE), 1),
    (["--time-limit", "soon"], b"", b"problem: the argument ('soon') for option '--time-limit' is invalid\n", 1),
    (["--timeout", "0"], b"", out_of_range("timeout", 0, SECONDS_RULE), 1),
    (["--timeout=-0.5"], b"", out_of_range("timeout", -0.5, SECONDS_RULE), 1),
    # "--time" could be either; each full name is its own.
    (["--time", "5"], b"", b"problem: option '--time' is ambiguous and matches '--time-limit', and '--timeout'\n", 1),
    (["-h", "--loops", "0"], HELP, b"", 0),
]


class EndedByOptions(unittest.TestCase):
    def test_table(self):
        for args, stdout, stderr, status in ENDED_BY_OPTIONS:
            with self.subTest(args=args):
                run = run_fake(args, SMALL)
                self.assertEqual((run.stdout, run.stderr, run.status), (stdout, stderr, status))
                self.assertEqual(run.calls, [], "no OpenCL call before the options are settled")


class ValuesReachTheRun(unittest.TestCase):
    def chunk_lines(self, run):
        return [line for line in run.stdout.splitlines() if line.startswith(b"Chunk:")]

    def test_short_and_long_forms_are_equivalent(self):
        short = run_fake(["-s", "1", "-r", "3"], SMALL)
        long = run_fake(["--size", "1", "--repeats=3"], SMALL)
        self.assertEqual(short.status, 0, short.stderr)
        self.assertEqual(short.stdout, long.stdout)
        self.assertEqual(len(short.calls_named("clEnqueueNDRangeKernel")), 2 * (1 + 3))

    def test_size_and_repeats_shape_the_run(self):
        run = run_fake(["-s", "1", "-r", "2"], SMALL)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(self.chunk_lines(run)[1][:26], b"Chunk:   1 (   1-   2)MB S")

    def test_stray_word_is_ignored(self):
        plain = run_fake(["-s", "1", "-r", "1"], SMALL)
        stray = run_fake(["-s", "1", "stray", "-r", "1"], SMALL)
        self.assertEqual((stray.status, stray.stdout), (0, plain.stdout))

    def test_indices_pass_unchanged_to_selection(self):
        run = run_fake(["-p", "-5"], SMALL)
        self.assertEqual((run.stdout, run.stderr, run.status), (b"", b"Runtime error:Platform nr:-5 not found\n", 1))

    def test_bounds_of_size_are_accepted(self):
        roomy = "platform\ndevice\nglobal_mem 4293918720\nmax_alloc 4293918720\n"
        for size in ("1", "4095", "+7"):
            with self.subTest(size=size):
                run = run_fake(["-s", size, "-r", "1", "--chunks", "1"], roomy)
                self.assertEqual((run.stderr, run.status), (b"", 0))
                self.assertEqual(len(self.chunk_lines(run)), 1)

    def test_abbreviations_of_the_older_options_still_work(self):
        full = run_fake(["--size", "1", "--repeats", "2", "--platform", "0", "--device", "0"], SMALL)
        short = run_fake(["--s", "1", "--r", "2", "--p", "0", "--d", "0"], SMALL)
        self.assertEqual((short.status, short.stdout), (0, full.stdout))

    def test_chunk_limit_stops_the_allocation(self):
        roomy = "platform\ndevice\nglobal_mem 10485760\n"   # room for 10 chunks of 1 MiB
        for limit, chunks in (("1", 1), ("3", 3), ("10", 10), ("99", 10)):
            with self.subTest(limit=limit):
                run = run_fake(["-s", "1", "-r", "1", "--chunks", limit], roomy)
                self.assertEqual((run.stderr, run.status), (b"", 0))
                self.assertEqual(len(run.calls_named("clCreateBuffer")), chunks)
                self.assertIn(f"allocated {chunks * 1048576} bytes".encode(), run.stdout)
                self.assertEqual(len(self.chunk_lines(run)), chunks)

    def test_chunk_limit_counts_accepted_buffers_not_attempts(self):
        run = run_fake(["-s", "1", "-r", "1", "--chunks", "2"],
                       "platform\ndevice\nglobal_mem 10485760\nfail clCreateBuffer 1\n")
        self.assertEqual(len(run.calls_named("clCreateBuffer")), 3)
        self.assertEqual(len(self.chunk_lines(run)), 2)


if __name__ == "__main__":
    unittest.main()
