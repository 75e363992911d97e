"""A memory fault found in the chunk that the run's end cuts short: whatever ends the run
(the watchdog, a signal, a failed call, a failed write of the text, the time limit), the
wrong words read before it stay found: the status is 3 (128 + n for a signal, with the
verdict memory_fault), the end line's counts hold them, the record reader says fault, and
the health check drains the node. On the test driver, for every place a fault is found
first: a memory test of the chunk, the full check's first slice, each operation's own check."""
import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import harness
import record
from harness import MIB, _fake_env, run_fake, start_fake

ROOT = Path(__file__).resolve().parents[2]
READER = ROOT / "tools" / "drovantis_records.py"
HEALTHCHECK = ROOT / "contrib" / "slurm" / "drovantis-healthcheck"
sys.path.insert(0, str(ROOT / "tools"))
import drovantis_records  # noqa: E402

# Chunks of 1 MiB, two of them (beside an operation's spares, which come first: two at most),
# unless a place says otherwise; the host's clock, so that no wait a case makes long puts
# timers in doubt.
SMALL = ["-r", "2", "--clock", "host"]
TWO_CHUNKS = ["-s", "1", "--chunks", "2"]
DEVICE = f"platform\ndevice\nglobal_mem {4 * MIB}\nmax_alloc {MIB}\n"


def operations():
    """The operations the record's schema names, the write aside: each has a check of its own."""
    schema = json.loads((ROOT / "docs" / "record.schema.json").read_text())
    options = schema["$defs"]["run"]["properties"]["options"]["properties"]
    return [name for name in options["operation"]["enum"] if name != "write"]


def nth_call(calls, matches):
    """(function, its ordinal) of the first call in a log that `matches`."""
    counts = {}
    for call in calls:
        name = call.split(" ", 1)[0]
        counts[name] = counts.get(name, 0) + 1
        if matches(call):
            return name, counts[name]
    raise AssertionError("no such call in the log:\n" + "\n".join(calls[-30:]))


def places():
    """Where the fault is found first: (name, options, scenario, the call right after it in chunk 0).
    The cut comes after the wrong word was read and before the chunk is done."""
    found = [
        # The stuck word fails the written, address, ... tests; the random test's timed
        # write (the third wait after the chunk's two timed launches) comes after them.
        ("a memory test", TWO_CHUNKS + ["--check", "patterns"], DEVICE + "corrupt 0 0 12345\n",
         ("clWaitForEvents", 3)),
        # Chunks of 128 MiB are mapped in two slices: the first holds the wrong word.
        ("the full check's first slice", ["--check", "full", "-s", "128", "--chunks", "2"],
         "platform\ndevice\ncorrupt 0 0 12345\n", ("clEnqueueMapBuffer", 2)),
    ]
    for operation in operations():
        # Buffer 0 is chunk 0, or the operation's first spare; it reads 7 at byte 40, a word no
        # operation leaves. The chunk's --check comes after the operation's own check, so its
        # first read of chunk 0's first word is the cut.
        scenario = DEVICE + "corrupt 0 40 7\n"
        options = TWO_CHUNKS + ["--operation", operation]
        clean = run_fake(SMALL + options, scenario)
        if clean.status != 3:
            raise AssertionError(f"{operation}: the fault is not found\n" + clean.describe())
        read_back = nth_call(clean.calls, lambda c: c.startswith("clEnqueueReadBuffer ")
                             and " offset=0 size=4 " in c)
        found.append((f"the {operation}'s own check", options, scenario, read_back))
    return found


def stand_in(folder, record_path, ending):
    """A drovantis for the health check: the real listing, then the run's record as it was
    written and the run's own ending (an exit status, or the signal that ended it)."""
    program = os.path.join(folder, "drovantis")
    end = f"kill -{signal.Signals(-ending).name[3:]} $$" if ending < 0 else f"exit {ending}"
    with open(program, "w") as stream:
        stream.write("#!/bin/sh\n"
                     f'if [ "$1" = --list ]; then exec {shlex.quote(harness.DROVANTIS)} "$@"; fi\n'
                     f'while [ $# -gt 0 ]; do [ "$1" = --json ] && cat {shlex.quote(record_path)} >"$2"; shift; done\n'
                     f"{end}\n")
    os.chmod(program, 0o755)
    return program


def health_check(folder, record_path, ending):
    """What the health check makes of the run: its status and the drain it asked scontrol for."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    log = os.path.join(folder, "scontrol.log")
    for name in ("scontrol", "logger"):
        with open(os.path.join(bin_dir, name), "w") as stream:
            stream.write(f'#!/bin/sh\necho "$@" >>{shlex.quote(os.path.join(folder, name + ".log"))}\n')
        os.chmod(os.path.join(bin_dir, name), 0o755)
    env = _fake_env(folder, DEVICE)
    env["PATH"] = bin_dir + ":" + os.environ.get("PATH", "")
    env.pop("SLURMD_NODENAME", None)
    # The node's cards in the case's folder, never the machine's /var/lib/drovantis.
    done = subprocess.run([sys.executable, str(HEALTHCHECK), "--node", "n07", "--state", os.path.join(folder, "state"),
                           "--drovantis", stand_in(folder, record_path, ending), "--", "-s", "1"],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    drains = []
    if os.path.exists(log):
        with open(log) as stream:
            drains = [line for line in stream if "State=DRAIN" in line]
    return done.returncode, drains, done.stderr


class Ending:
    """One way a run ends, made to fall inside chunk 0 after the fault was read."""

    def __init__(self, name, status):
        self.name, self.status = name, status

    def run(self, options, scenario, cut, path):
        raise NotImplementedError


class Timeout(Ending):
    # The watchdog must strike at the blocked call, not before it: 1 s is ten times any call
    # on chunks of 1 MiB, but the test driver takes over a second to map a 64 MiB slice
    # under ThreadSanitizer (over 5 s on a busy machine), so the full check's chunks of
    # 128 MiB get 15 s, 30 s under a sanitizer.
    def run(self, options, scenario, cut, path):
        seconds = ("30" if os.environ.get("DROVANTIS_SANITIZED") else "15") if "full" in options else "1"
        return run_fake(SMALL + options + ["--timeout", seconds, "--json", path],
                        scenario + "block %s %d\n" % cut, timeout=90)


class Signal(Ending):
    def __init__(self, number):
        super().__init__(number.name, -number)
        self.number = number

    def run(self, options, scenario, cut, path):
        # The call never returns: the guard ends the run once the signal's grace is over.
        with start_fake(SMALL + options + ["--json", path], scenario + "block %s %d\n" % cut) as started:
            started.wait_for_call(" blocked", timeout=20)
            started.proc.send_signal(self.number)
            return started.wait(timeout=30)


class FailedCall(Ending):
    def run(self, options, scenario, cut, path):
        return run_fake(SMALL + options + ["--json", path], scenario + "fail %s %d\n" % cut)


# Chunk 0's two timed launches wait 1 s each: the time limit passes, or the text's reader
# goes, while chunk 0 is measured; the chunk is checked, and the run ends after it.
SLOW_CHUNK = "waits 2x1000000000\n"


class TimeLimit(Ending):
    def run(self, options, scenario, cut, path):
        return run_fake(SMALL + options + ["--time-limit", "1.5", "--json", path], scenario + SLOW_CHUNK)


class LostOutput(Ending):
    def run(self, options, scenario, cut, path):
        return harness.run_fake_reader_gone([*SMALL, *options, "--json", path], scenario + SLOW_CHUNK)[1]


ENDINGS = [Timeout("timeout", 3), Signal(signal.SIGTERM), Signal(signal.SIGINT), FailedCall("a failed call", 3),
           LostOutput("a failed write of the text", 3), TimeLimit("the time limit", 3)]
ENDED_BY = {"timeout": "timeout", "SIGTERM": "signal", "SIGINT": "signal", "a failed call": "completed",
            "a failed write of the text": "output_failed", "the time limit": "time_limit"}


class FaultInTheChunkCutShort(unittest.TestCase):
    def test_every_ending_after_every_first_place(self):
        cases = [(ending, place) for place in places() for ending in ENDINGS]

        def outcome(case):
            ending, (where, options, scenario, cut) = case
            with tempfile.TemporaryDirectory(prefix="cut-faults-") as tmp:
                path = os.path.join(tmp, "run.jsonl")
                try:
                    run = ending.run(options, scenario, cut, path)
                except AssertionError as error:
                    return case, harness.Run(b"", str(error).encode(), -999, None, []), error, None, None, None
                try:
                    records = record.read(path)
                except (AssertionError, drovantis_records.Refused) as error:
                    return case, run, error, None, None, None
                found = drovantis_records.finding(path)
                status = -run.status if run.status < 0 else run.status
                ranked = subprocess.run([sys.executable, str(READER), "status", path, str(128 + status
                                         if run.status < 0 else status)], capture_output=True, text=True).stdout
                checked = health_check(os.path.join(tmp, "check"), path, run.status)
            return case, run, records, found, ranked, checked

        with ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(outcome, cases))
        table = []
        for (ending, (where, *_)), run, records, found, ranked, checked in results:
            with self.subTest(ending=ending.name, found_first_in=where):
                self.assertIsInstance(records, list, f"the record is whole: {records}\n{run.describe()}")
                end = record.of_kind(records, "end")[0]
                table.append(f"{ending.name:27} {where:32} status {run.status:4} {end['verdict']:13} "
                             f"memory_faults {end['memory_faults']} words {end['memory_fault_words']} "
                             f"chunks {end['memory_fault_chunks']}, drained {len(checked[1])}")
                self.assertEqual(run.status, ending.status, run.describe())
                self.assertEqual((end["verdict"], end["ended_by"]), ("memory_fault", ENDED_BY[ending.name]))
                self.assertEqual(end["exit_status"], 128 - ending.status if ending.status < 0 else ending.status)
                self.assertGreater(end["memory_faults"], 0)
                self.assertGreater(end["memory_fault_words"], 0)
                # A failed call does not end the run: a copy's faulty spare fails every chunk after.
                self.assertGreaterEqual(end["memory_fault_chunks"], 1)
                self.assertRegex(run.stderr, rb"\AMemory fault: [^\n]*?\b[12] of [12] chunks? read back FALSE")
                self.assertTrue(found.memory_fault)
                self.assertEqual(ranked, "3 memory fault\n")
                status, drains, stderr = checked
                self.assertEqual(status, 3, stderr)
                self.assertEqual(len(drains), 1, stderr)
                self.assertIn("Reason=drovantis: memory fault p0:d0 Fake Device 0.0", drains[0])
        print("\n" + "\n".join(table))


if __name__ == "__main__":
    unittest.main()
