"""Outputs that cannot lie: standard output closed, full or cut, a record that cannot be
written, a --json path that is a link or a FIFO, and driver text a terminal would act on."""
import os
import signal
import stat
import sys
import tempfile
import unittest

import record
from harness import DROVANTIS, run_fake, run_fake_command, run_fake_reader_gone

# Four chunks of 1 MiB; a run measures them all unless it is stopped.
FOUR_CHUNKS = "platform\ndevice\nglobal_mem 4194304\n"
ARGS = ["-s", "1", "-r", "2"]


def in_shell(redirection, args):
    """drovantis with `args`, its standard descriptors redirected as a shell line would."""
    return ["sh", "-c", 'exec "$0" "$@" ' + redirection, DROVANTIS, *args]


def launches(run):
    return len(run.calls_named("clEnqueueNDRangeKernel"))


class ScratchFolder(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="outputs-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.path = os.path.join(self.dir, "run.jsonl")

    def assert_record_ends(self, status, reason, ended_by="output_failed"):
        """The record is strict JSON Lines (no text report in it) and its end says why."""
        records = record.read(self.path)
        end = records[-1]
        self.assertEqual((end["record"], end["exit_status"], end["reason"], end["ended_by"]),
                         ("end", status, reason, ended_by))
        return records


class UnwritableStandardOutput(ScratchFolder):
    """A closed or full standard output fails the run at its first line, before the device
    is measured; the record, when it is a file of its own, still ends."""

    CASES = {
        "closed": (">&-", "Bad file descriptor"),
        "full": (">/dev/full", "No space left on device"),
    }

    def test_the_run_fails_and_measures_nothing(self):
        for name, (redirection, why) in self.CASES.items():
            for json in (None, "-", self.path):
                with self.subTest(stdout=name, json=json and os.path.basename(json)):
                    args = ARGS + (["--json", json] if json else [])
                    run = run_fake_command(in_shell(redirection, args), FOUR_CHUNKS)
                    reason = "could not write standard output: " + why
                    self.assertEqual((run.status, run.stderr),
                                     (2, b"Measurement failed: " + reason.encode() + b"\n"), run.describe())
                    self.assertEqual(launches(run), 0, "a run whose report cannot be written stops")
                    if json == self.path:
                        records = self.assert_record_ends(2, reason)
                        self.assertEqual(records[-1]["where"], "the device report")
                        self.assertEqual([r["record"] for r in records], ["run", "platform", "device", "end"])

    def test_a_list_that_cannot_be_written_fails(self):
        run = run_fake_command(in_shell(">/dev/full", ["--list"]), FOUR_CHUNKS)
        self.assertEqual((run.status, run.stderr),
                         (2, b"Measurement failed: could not write standard output: No space left on device\n"))

    def test_help_and_version_that_cannot_be_written_fail(self):
        for name, (redirection, why) in self.CASES.items():
            for option in ("--help", "--version"):
                with self.subTest(stdout=name, option=option):
                    run = run_fake_command(in_shell(redirection, [option]), FOUR_CHUNKS)
                    self.assertEqual((run.status, run.stderr),
                                     (1, b"problem: could not write standard output: " + why.encode() + b"\n"))


class ClosedDescriptors(ScratchFolder):
    """A descriptor closed at start is never the record's: the record holds JSON only."""

    # Three chunks, one corrupted: a status of 3 and a line on standard error.
    FAULTY = "platform\ndevice\nglobal_mem 3145725\nreadback 1 7\n"

    def test_the_record_never_takes_a_standard_descriptor(self):
        cases = {"<&-": 3, "2>&-": 3, "<&- >&- 2>&-": 2}
        for redirection, status in cases.items():
            with self.subTest(redirection=redirection):
                run = run_fake_command(in_shell(redirection, ARGS + ["--json", self.path]), self.FAULTY)
                self.assertEqual(run.status, status, run.describe())
                records = record.read(self.path)
                self.assertEqual(records[-1]["exit_status"], status)
                if ">&-" not in redirection:
                    self.assertEqual(run.stdout.count(b" GByte/s "), 3, "the text report is whole")


class CutStandardOutput(ScratchFolder):
    """Standard output is a pipe whose reader goes after one line, while the first timed
    launch waits: the launch's chunk line meets a broken pipe, and the run stops at the
    next chunk, whether SIGPIPE is ignored or not."""

    # The first timed launch's wait takes 2 s: the reader has long gone when it returns.
    SLOW_FIRST_LAUNCH = FOUR_CHUNKS + "waits 2000000000\n"

    def run_cut(self, args, sigpipe, scenario=SLOW_FIRST_LAUNCH):
        """The first line standard output gave, the status, standard error and the call log."""
        first, run = run_fake_reader_gone(args, scenario, sigpipe)
        return first, run.status, run.stderr, run.calls

    def test_a_broken_pipe_fails_the_run_and_the_record_ends(self):
        for sigpipe in (signal.SIG_DFL, signal.SIG_IGN):
            for own_record in (True, False):
                with self.subTest(sigpipe=sigpipe.name, record="file" if own_record else "standard output"):
                    args = ARGS + ["--clock", "host", "--json", self.path if own_record else "-"]
                    first, status, stderr, calls = self.run_cut(args, sigpipe)
                    self.assertTrue(first.startswith(b"[0] Platform name:" if own_record else b'{"record":"run"'))
                    self.assertEqual((status, stderr),
                                     (2, b"Measurement failed: could not write standard output: Broken pipe\n"))
                    self.assertEqual(len([c for c in calls if c.startswith("clEnqueueNDRangeKernel")]), 3,
                                     "no chunk starts after the failed write")
                    if own_record:
                        records = self.assert_record_ends(2, "could not write standard output: Broken pipe")
                        self.assertEqual(records[-1]["where"], "chunk 1, the 2nd of 4, loop 1")
                        self.assertEqual(len(record.of_kind(records, "chunk")), 1, "the measured chunk is kept")


    def test_the_pass_across_chunks_is_not_run_for_a_lost_run(self):
        one_chunk = "platform\ndevice\nglobal_mem 1048576\nwaits 2000000000\n"
        args = ARGS + ["--clock", "host", "--check", "patterns", "--json", self.path]
        _, status, _, _ = self.run_cut(args, signal.SIG_DFL, one_chunk)
        self.assertEqual(status, 2)
        records = self.assert_record_ends(2, "could not write standard output: Broken pipe")
        self.assertEqual({t["test"] for t in record.of_kind(records, "memory_test")},
                         {"written", "address", "inverse-address", "moving-inversions", "random", "background-2",
                          "background-4", "background-8", "background-16"})


class UnwritableRecord(ScratchFolder):
    def test_a_record_that_cannot_be_written_fails_the_run(self):
        # The file size limit makes the record's writes fail (EFBIG) part way, as a full
        # disk would; the text report goes on to a pipe, which the limit does not touch.
        limited = [sys.executable, "-c",
                   "import os, resource, signal, sys\n"
                   "resource.setrlimit(resource.RLIMIT_FSIZE, (3000, 3000))\n"
                   "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                   "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                   "os.execv(sys.argv[1], sys.argv[1:])\n",
                   DROVANTIS, *ARGS, "--json", self.path]
        run = run_fake_command(limited, FOUR_CHUNKS)
        self.assertEqual((run.status, run.stderr),
                         (2, f"Measurement failed: could not write the record '{self.path}': File too large\n".encode()),
                         run.describe())
        # The driver's call log is held to the limit too: the text tells how far the run went.
        self.assertLess(run.stdout.count(b" GByte/s "), 4, "a run whose record cannot be written stops")
        self.assertEqual(os.path.getsize(self.path), 3000)


class RecordPath(ScratchFolder):
    """--json PATH is written only as a regular file: never through a link, never blocking."""

    def refused(self, path):
        run = run_fake(ARGS + ["--json", path], FOUR_CHUNKS, timeout=20)
        self.assertEqual((run.status, run.stdout, run.calls), (1, b"", []), "refused before any OpenCL call")
        return run.stderr

    def test_what_is_not_a_regular_file_is_refused(self):
        target = os.path.join(self.dir, "root-owned")
        with open(target, "w") as f:
            f.write("precious\n")
        os.symlink(target, os.path.join(self.dir, "link"))
        os.symlink(os.path.join(self.dir, "nothing-yet"), os.path.join(self.dir, "dangling"))
        os.mkfifo(os.path.join(self.dir, "fifo"))
        os.mkfifo(os.path.join(self.dir, "fifo-read"))
        reader = os.open(os.path.join(self.dir, "fifo-read"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        names = ["link", "dangling", "fifo", "fifo-read"]
        try:
            os.mknod(os.path.join(self.dir, "full"), stat.S_IFCHR | 0o666, os.makedev(1, 7))
            names.append("full")
        except PermissionError:
            pass
        for name in names:
            with self.subTest(path=name):
                path = os.path.join(self.dir, name)
                self.assertEqual(self.refused(path),
                                 f"problem: cannot open '{path}' for writing: not a regular file\n".encode())
        with open(target) as f:
            self.assertEqual(f.read(), "precious\n", "the link's target is untouched")
        self.assertFalse(os.path.lexists(os.path.join(self.dir, "nothing-yet")))
        self.assertEqual(os.read(reader, 100), b"", "nothing was written into the FIFO")

    def test_other_open_failures_say_why_as_before(self):
        self.assertEqual(self.refused(self.dir),
                         f"problem: cannot open '{self.dir}' for writing: Is a directory\n".encode())
        missing = os.path.join(self.dir, "no-folder", "run.jsonl")
        self.assertEqual(self.refused(missing),
                         f"problem: cannot open '{missing}' for writing: No such file or directory\n".encode())

    def test_a_new_file_gets_the_usual_mode_and_an_old_one_is_emptied(self):
        umask = os.umask(0o022)
        self.addCleanup(os.umask, umask)
        run = run_fake(ARGS + ["--json", self.path], FOUR_CHUNKS)
        self.assertEqual(run.status, 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o644)
        longer = os.path.getsize(self.path) * 2
        with open(self.path, "ab") as f:
            f.write(b"x" * longer)
        os.chmod(self.path, 0o600)
        run = run_fake(ARGS + ["--json", self.path], FOUR_CHUNKS)
        self.assertEqual(record.read(self.path)[-1]["exit_status"], 0, "the old bytes are gone")
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600, "an existing file keeps its mode")


class DriverTextOnATerminal(unittest.TestCase):
    """A driver's name with a C1 control (CSI) and a bidi override: escaped in the text
    report as the fleet report writes them, kept as they are in the record."""

    NAMES = "platform\nname CL\\xc2\\x9b2J\ndevice\nname GPU\\xe2\\x80\\xae0.0\\xef\\xbb\\xbf\nglobal_mem 1048576\n"

    def test_escaped_in_the_text_kept_in_the_record(self):
        with tempfile.TemporaryDirectory(prefix="outputs-") as tmp:
            path = os.path.join(tmp, "run.jsonl")
            run = run_fake(ARGS + ["--json", path], self.NAMES, env={"NO_COLOR": "1"})
            records = record.read(path)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], b"[0] Platform name: CL\\x9b2J vendor:Fake Vendor version:OpenCL 1.2 Fake"
                                   b" <-- selected ")
        self.assertEqual(lines[1], b"\t[0] Device Name: GPU\\u202e0.0\\ufeff <-- selected ")
        self.assertIn(b"Running Bench test on:GPU\\u202e0.0\\ufeff\n", run.stdout)
        self.assertEqual(record.of_kind(records, "platform")[0]["name"], "CL\u009b2J")
        self.assertEqual(record.of_kind(records, "device")[0]["name"], "GPU\u202e0.0\ufeff")


if __name__ == "__main__":
    unittest.main()
