"""contrib/slurm/drovantis-healthcheck without Slurm: stand-ins for scontrol and logger on
PATH log their arguments, so every case shows what the check drained and logged.

Runs the real drovantis on the test driver (FAKECL_LIB, DROVANTIS_BIN) where the driver can
produce the case, and stand-ins for drovantis (a script that lists a device and writes a
given record, then exits with a given status) for records the binary does not write yet or
cannot be made to write: an end line's verdict, a device's identity, a record cut short.
The deadline cases use stand-ins that sleep, and measure the whole check.
"""

import fcntl
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
HEALTHCHECK = os.path.join(ROOT, "contrib", "slurm", "drovantis-healthcheck")
DROVANTIS = os.environ.get("DROVANTIS_BIN", "")
FAKECL = os.environ.get("FAKECL_LIB", "")
QUICK = ["--check", "patterns", "-s", "1", "-r", "2", "--chunks", "3"]
ONE = "platform\ndevice\n"
# Three chunks, each with one stuck word.
FAULTY = ONE + "corrupt 0 0 12345\ncorrupt 1 64 1\ncorrupt 2 128 1\n"
CHECK_S = 60


def missing():
    if not DROVANTIS or not os.access(DROVANTIS, os.X_OK):
        return "DROVANTIS_BIN does not name the program"
    if not FAKECL or not os.path.isfile(FAKECL):
        return "FAKECL_LIB does not name the test driver"
    return None


def script(path, text):
    with open(path, "w") as stream:
        stream.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


class Check:
    """One run of the health check: its status, output, and what the stand-ins were asked."""

    def __init__(self, done, elapsed, scontrol, logger):
        self.status, self.stdout, self.stderr = done.returncode, done.stdout, done.stderr
        self.elapsed = elapsed
        self.scontrol = scontrol   # one list of arguments per call
        self.logger = logger

    @property
    def drained(self):
        """The reason of the one drain asked for, or None."""
        reasons = [a[-1][len("Reason="):] for a in self.scontrol if "State=DRAIN" in a]
        assert len(reasons) <= 1, reasons
        return reasons[0] if reasons else None

    def logged(self, level):
        return [line[-1] for line in self.logger if "daemon." + level in line]

    def __str__(self):
        return "status %d after %.1f s\nstderr:\n%s\nscontrol: %s" % (self.status, self.elapsed, self.stderr,
                                                                      self.scontrol)


class HealthCheck(unittest.TestCase):
    def setUp(self):
        reason = missing()
        if reason:
            self.skipTest(reason)
        self.scratch = tempfile.mkdtemp(prefix="drovantis-healthcheck-test-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.bin = os.path.join(self.scratch, "bin")
        os.mkdir(self.bin)
        vendors = os.path.join(self.scratch, "vendors")
        os.mkdir(vendors)
        with open(os.path.join(vendors, "fakecl.icd"), "w") as icd:
            icd.write(os.path.abspath(FAKECL) + "\n")
        self.env = dict(os.environ, PATH=self.bin + ":" + os.environ.get("PATH", ""), OCL_ICD_VENDORS=vendors,
                        OCL_ICD_PLATFORM_SORT="none", DROVANTIS=DROVANTIS,
                        FAKECL_SCENARIO=os.path.join(self.scratch, "scenario.txt"))
        self.env.pop("SLURMD_NODENAME", None)
        self.stand_in("scontrol", "", 0)
        self.stand_in("logger", "", 0)

    def stand_in(self, name, sleep, status):
        """scontrol or logger: logs its arguments as a JSON line, then sleeps and exits."""
        log = os.path.join(self.scratch, name + ".log")
        script(os.path.join(self.bin, name),
               'printf "%%s\\n" "$@" | %s -c "import json,sys; print(json.dumps(sys.stdin.read().splitlines()))" >>%s\n'
               '%sexit %d\n' % (shlex.quote(sys.executable), shlex.quote(log),
                                "sleep %s\n" % sleep if sleep else "", status))

    def calls(self, name):
        path = os.path.join(self.scratch, name + ".log")
        if not os.path.exists(path):
            return []
        with open(path) as stream:
            return [json.loads(line) for line in stream]

    def check(self, scenario, *arguments, timeout=CHECK_S):
        if scenario is not None:
            with open(self.env["FAKECL_SCENARIO"], "w") as stream:
                stream.write(scenario)
        for log in ("scontrol.log", "logger.log"):
            open(os.path.join(self.scratch, log), "w").close()
        if "--state" not in arguments:   # a node checked for the first time, never the real one
            arguments = ("--state", tempfile.mkdtemp(prefix="state-", dir=self.scratch), *arguments)
        started = time.monotonic()
        done = subprocess.run([sys.executable, HEALTHCHECK, "--node", "n07", *arguments], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
        return Check(done, time.monotonic() - started, self.calls("scontrol"), self.calls("logger"))

    def records(self):
        folder = os.path.join(self.scratch, "records")
        return ["--records", folder]


class RealRuns(HealthCheck):
    """The real drovantis on the test driver."""

    def test_cases(self):
        unusable = os.path.join(self.scratch, "others")
        os.mkdir(unusable, 0o700)
        os.chown(unusable, 65534, 65534)
        fault_then_timeout = ONE + "corrupt 0 0 12345\nblock clWaitForEvents 6\n"
        cases = [
            # name, scenario, options, status, drain reason (None: no drain), a line logged at err
            ("a memory fault", FAULTY, [], 3,
             "drovantis: memory fault p0:d0 Fake Device 0.0 chunk 0 test written (+2 more faulty chunks)",
             "p0:d0 Fake Device 0.0: memory fault: chunk 0 test written (+2 more faulty chunks)"),
            ("one faulty chunk, several tests", ONE + "corrupt 0 0 12345\n", [], 3,
             "drovantis: memory fault p0:d0 Fake Device 0.0 chunk 0 test written (+9 more tests)", None),
            ("a transient flip only", ONE + "transient 0 64 3\n", [], 3,
             "drovantis: transient memory fault p0:d0 Fake Device 0.0 chunk 0 test written", None),
            ("a fault found before a timeout", fault_then_timeout, ["--", "--timeout", "2", *QUICK], 3,
             "drovantis: memory fault p0:d0 Fake Device 0.0 chunk 0 test written (+", None),
            ("two faulty devices", ONE + "device\ncorrupt 0 0 12345\n", [], 3,
             "drovantis: memory fault p0:d0 Fake Device 0.0 chunk 0 test written (+9 more tests); +1 device", None),
            ("a PCI address names the card", ONE + "extensions cl_khr_pci_bus_info\npci 0 0x41 0 0\n"
             "corrupt 0 0 12345\n", [], 3,
             "drovantis: memory fault 0000:41:00.0 p0:d0 chunk 0 test written (+9 more tests)",
             "0000:41:00.0 p0:d0 Fake Device 0.0: memory fault"),
            ("a UUID before the PCI address", ONE + "extensions cl_khr_device_uuid cl_khr_pci_bus_info\n"
             "uuid 0123456789abcdef0123456789abcdef\npci 0 0x41 0 0\ncorrupt 0 0 12345\n", [], 3,
             "drovantis: memory fault 0000:41:00.0 01234567-89ab-cde... p0:d0 chunk 0 test written (+9 more tests)",
             "0000:41:00.0 01234567-89ab-cdef-0123-456789abcdef p0:d0 Fake Device 0.0: memory fault"),
            ("every device passed", ONE + "device\n", [], 0, None, None),
            ("a listed device missing", ONE, ["--devices", "0:0,0:1"], 1, "drovantis: card missing p0:d1",
             "p0:d1: card missing: not listed by drovantis --list"),
            ("fewer devices than expected", ONE, ["--expect-devices", "2"], 1,
             "drovantis: card missing: 1 of 2 expected not listed", None),
            ("a missing device, told not to drain", ONE, ["--no-drain", "--devices", "0:1"], 1, None,
             "card missing"),
            ("a failed measurement", ONE + "fail clEnqueueNDRangeKernel *\n", [], 2, None, None),
            ("a failed measurement, told to drain", ONE + "fail clEnqueueNDRangeKernel *\n",
             ["--drain-on-failure"], 2, "drovantis: measurement failed p0:d0 Fake Device 0.0 ", None),
            ("no OpenCL device", "", ["--drain-on-failure"], 1, "drovantis: could not test: drovantis --list: error",
             "could not test: drovantis --list: error"),
            ("no drovantis", ONE, ["--drovantis", "/nonexistent/drovantis"], 1, None,
             "could not test: drovantis not found: /nonexistent/drovantis"),
            ("no drovantis, told to drain", ONE, ["--drovantis", "/nonexistent/drovantis", "--drain-on-failure"], 1,
             "drovantis: could not test: drovantis not found: /nonexistent/drovantis", None),
            ("another user's records folder", ONE, ["--drain-on-failure", "--records", unusable], 1,
             "drovantis: could not test: records folder belongs to another user (uid 65534): /", None),
            ("a records folder it cannot write", ONE, ["--drain-on-failure", "--records", "/proc"], 1,
             "drovantis: could not test: records folder", None),
            ("a device named twice", ONE, ["--drain-on-failure", "--devices", "0:0,0:0"], 1,
             "drovantis: could not test: --devices names 0:0 more than once", None),
        ]
        for name, scenario, options, status, reason, err in cases:
            with self.subTest(name):
                for log in ("scontrol.log", "logger.log"):
                    open(os.path.join(self.scratch, log), "w").close()
                arguments = options if "--" in options else options + ["--", *QUICK]
                if "--records" not in arguments:
                    arguments = self.records() + arguments
                done = self.check(scenario, *arguments)
                self.assertEqual(done.status, status, done)
                if reason is None:
                    self.assertIsNone(done.drained, done)
                else:
                    self.assertTrue((done.drained or "").startswith(reason), done)
                    self.assertLessEqual(len(done.drained), 100)
                    self.assertEqual(done.scontrol[0][:3], ["update", "NodeName=n07", "State=DRAIN"])
                if err is not None:
                    self.assertTrue(any(err in line for line in done.logged("err")), done.logger)
                self.assertNotIn("Traceback", done.stderr)

    def test_a_hung_device_with_a_fault_found_drains_at_the_deadline(self):
        # The run is killed at the deadline inside a driver call: its record has no end line,
        # but its memory_test lines hold the faults found before.
        done = self.check(ONE + "corrupt 0 0 12345\nblock clWaitForEvents 6\n", *self.records(),
                          "--deadline", "3", "--", *QUICK)
        self.assertEqual(done.status, 3, done)
        self.assertTrue(done.drained.startswith("drovantis: memory fault p0:d0 Fake Device 0.0 chunk 0 test"), done)

    def test_a_pass_on_a_terminal_says_how_many(self):
        with open(self.env["FAKECL_SCENARIO"], "w") as stream:
            stream.write(ONE + "device\n")
        command = [sys.executable, HEALTHCHECK, "--node", "n07", "--state", os.path.join(self.scratch, "state"),
                   "--no-drain", "--", *QUICK]
        # script(1) gives the check a terminal as its standard output.
        done = subprocess.run(["script", "-qec", shlex.join(command), "/dev/null"], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=CHECK_S)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("2 devices passed", done.stdout)
        piped = self.check(None, "--no-drain", "--", *QUICK)
        self.assertEqual((piped.status, piped.stdout, piped.stderr), (0, "", ""))


def card(uuid=None, pci=None, name=None):
    """A device of the test driver's scenario offering what is given of its identity."""
    lines = ["device"]
    offered = [ext for ext, value in (("cl_khr_device_uuid", uuid), ("cl_khr_pci_bus_info", pci)) if value]
    if offered:
        lines.append("extensions " + " ".join(offered))
    if uuid:
        lines.append("uuid " + uuid)
    if pci:
        lines.append("pci 0 0x%x 0 0" % pci)
    if name:
        lines.append("name " + name)
    return "\n".join(lines) + "\n"


U0, U1 = "0a1b2c3d4e5f60718293a4b5c6d7e8f9", "11111111222233334444555555555555"
U0_TEXT, U1_TEXT = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "11111111-2222-3333-4444-555555555555"


class NodeCards(HealthCheck):
    """What the node remembers of its cards (--state), and the card that went."""

    def setUp(self):
        super().setUp()
        self.state = os.path.join(self.scratch, "state")
        self.today = time.strftime("%Y-%m-%d", time.gmtime())

    def remembered(self):
        with open(os.path.join(self.state, "cards.json")) as stream:
            return [c["identity"] for c in json.load(stream)["cards"]]

    def fresh(self):
        shutil.rmtree(self.state, ignore_errors=True)
        for log in ("scontrol.log", "logger.log"):
            open(os.path.join(self.scratch, log), "w").close()

    def test_a_card_that_went_drains_naming_its_slot(self):
        seen = "(last seen %s, " % self.today
        cases = [
            # name, the node's cards at first, then, the drain's reason
            ("by UUID", card(U0) + card(U1), card(U0), "drovantis: card missing %s %sp0:d1)" % (U1_TEXT, seen)),
            ("by PCI address, the other card now p0:d0", card(pci=0x41) + card(pci=0x42), card(pci=0x42),
             "drovantis: card missing 0000:41:00.0 %sp0:d0)" % seen),
            ("by both, the other now p0:d0", card(U0, 0x41) + card(U1, 0x42), card(U1, 0x42),
             "drovantis: card missing 0000:41:00.0 0a1b2c3d-4e5f-6071-8293-a4b5c6... %sp0:d0)" % seen),
            ("by neither: its place and name", card(name="Fake GPU") * 2, card(name="Fake GPU"),
             "drovantis: card missing p0:d1 Fake GPU (last seen %s)" % self.today),
            ("no platform any more", card(U0) + card(U1), "", "drovantis: card missing %s %sp0:d0); +1 card"
             % (U0_TEXT, seen)),
            ("a platform that lists no device", card(U0) + card(U1), "platform\n",
             "drovantis: card missing %s %sp0:d0); +1 card" % (U0_TEXT, seen)),
        ]
        for name, before, after, reason in cases:
            with self.subTest(name):
                self.fresh()
                learned = self.check("platform\n" + before, "--state", self.state, "--", *QUICK)
                self.assertEqual((learned.status, learned.drained), (0, None), learned)
                self.assertTrue(any(line.startswith("learned 2 cards (the first check with nothing remembered)")
                                    for line in learned.logged("notice")), learned.logger)
                done = self.check(after if after in ("", "platform\n") else "platform\n" + after, "--state",
                                  self.state, "--", *QUICK)
                self.assertEqual(done.status, 1, done)
                self.assertEqual(done.drained, reason, done)
                self.assertTrue(any("card missing: not listed by drovantis --list; last seen" in line
                                    for line in done.logged("err")), done.logger)
                self.assertEqual(len(self.remembered()), 2)   # a card leaves only when forgotten
        # The card really was taken out: the operator forgets it, and the node passes.
        forgot = self.check(None, "--state", self.state, "--forget", U0_TEXT)
        self.assertEqual(forgot.status, 0, forgot)
        self.assertTrue(any(line.startswith("forgot 1 card: %s (last seen %s at p0:d0)" % (U0_TEXT, self.today))
                            for line in forgot.logged("notice")), forgot.logger)
        self.assertEqual(self.remembered(), [U1_TEXT])
        after = self.check("platform\n" + card(U1), "--state", self.state, "--", *QUICK)
        self.assertEqual((after.status, after.drained), (0, None), after)
        unknown = self.check(None, "--state", self.state, "--forget", U0_TEXT)
        self.assertEqual(unknown.status, 1, unknown)
        self.assertIn("cannot forget: no card remembered as " + U0_TEXT, unknown.stderr)
        everything = self.check(None, "--state", self.state, "--forget-all")
        self.assertEqual((everything.status, self.remembered()), (0, []), everything)

    def test_given_expectations_override_and_nothing_listed_is_a_missing_card(self):
        two = "platform\n" + card(U0, 0x41) + card(U1, 0x42)
        cases = [
            # name, remember two cards first, the node then, options, status, the drain's reason
            ("--expect-devices, no platform", False, "", ["--expect-devices", "1"], 1,
             "drovantis: card missing: 1 of 1 expected not listed"),
            ("--devices, an empty platform", False, "platform\n", ["--devices", "0:0"], 1,
             "drovantis: card missing p0:d0"),
            ("--expect-cards, no platform", False, "", ["--expect-cards", "0000:41:00.0"], 1,
             "drovantis: card missing 0000:41:00.0 (expected)"),
            ("--expect-cards names one gone", True, "platform\n" + card(U1, 0x42), ["--expect-cards", U0_TEXT], 1,
             "drovantis: card missing 0000:41:00.0 0a1b2c3d-4e5f-6071-8293-a4b5c6... (last seen %s, p0:d0)"
             % self.today),
            ("--expect-cards listed, by PCI address", False, two, ["--expect-cards", "0000:42:00.0,0000:41:00.0"],
             0, None),
            ("--expect-devices overrides what is remembered", True, "platform\n" + card(U1, 0x42),
             ["--expect-devices", "1"], 0, None),
            ("nothing listed, nothing remembered or expected", False, "", ["--drain-on-failure"], 1,
             "drovantis: could not test: drovantis --list: error"),
        ]
        for name, remember, scenario, options, status, reason in cases:
            with self.subTest(name):
                self.fresh()
                if remember:
                    self.assertEqual(self.check(two, "--state", self.state, "--", *QUICK).status, 0)
                done = self.check(scenario, "--state", self.state, *options, "--", *QUICK)
                self.assertEqual(done.status, status, done)
                self.assertEqual(done.drained and done.drained[:len(reason or "")], reason, done)
        refused = self.check(None, "--expect-cards", "0000:41:00.0,GPU 1")
        self.assertEqual((refused.status, refused.drained), (1, None), refused)
        self.assertIn("could not test: --expect-cards: not a UUID or PCI address: GPU 1", refused.stderr)

    def test_a_state_file_it_cannot_trust_is_refused_and_left(self):
        good = json.dumps({"format": "drovantis-healthcheck cards", "version": 1, "cards": []})

        def linked(folder, path):
            target = os.path.join(self.scratch, "elsewhere.json")
            with open(target, "w") as stream:
                stream.write(good)
            os.symlink(target, path)

        def owned_by_another(folder, path):
            write(path, good)
            os.chown(path, 65534, 65534)

        def open_to_all(folder, path):
            write(path, good)
            os.chmod(path, 0o666)

        def write(path, text):
            with open(path, "w") as stream:
                stream.write(text)

        def folder_open_to_all(folder, path):
            os.chmod(folder, 0o777)

        cases = [
            ("a link", linked, "state file is a symbolic link: "),
            ("another user's", owned_by_another, "state file belongs to another user (uid 65534): "),
            ("writable by others", open_to_all, "state file is writable by others: "),
            ("a folder writable by others", folder_open_to_all, "state folder is writable by others: "),
            ("not JSON", lambda folder, path: write(path, "{\"format\": "), "state file is not JSON"),
            ("not a list of cards", lambda folder, path: write(path, good.replace("[]", "[{\"identity\": 1}]")),
             "state file: card 1 is not the fields of a card: "),
        ]
        for name, spoil, said in cases:
            for drain in (False, True):
                with self.subTest(name, drain_on_failure=drain):
                    self.fresh()
                    os.mkdir(self.state, 0o755)
                    path = os.path.join(self.state, "cards.json")
                    spoil(self.state, path)
                    before = os.lstat(path) if os.path.lexists(path) else None
                    done = self.check(ONE, "--state", self.state, *(["--drain-on-failure"] if drain else []),
                                      "--", *QUICK)
                    self.assertEqual(done.status, 1, done)
                    self.assertTrue(any(said in line for line in done.logged("err")), done.logger)
                    if drain:
                        self.assertTrue((done.drained or "").startswith("drovantis: could not test: " + said), done)
                        self.assertLessEqual(len(done.drained), 100)
                    else:
                        self.assertIsNone(done.drained, done)
                    after = os.lstat(path) if os.path.lexists(path) else None
                    self.assertEqual(before and (before.st_ino, before.st_mtime_ns),
                                     after and (after.st_ino, after.st_mtime_ns))   # never reset
                    os.chmod(self.state, 0o755)

    def test_two_checks_at_once_take_their_turns_with_the_cards(self):
        learned = self.check("platform\n" + card(U0) + card(U1), "--state", self.state, "--", *QUICK)
        self.assertEqual(learned.status, 0, learned)
        # The test holds the folder as a check does from its load to its save: the operator's
        # --forget waits for it, then forgets the card, and the other check writes nothing over it.
        holder = os.open(self.state, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(lambda: os.close(holder) if holder is not None else None)
        fcntl.flock(holder, fcntl.LOCK_EX)
        forget = subprocess.Popen([sys.executable, HEALTHCHECK, "--node", "n07", "--state", self.state, "--forget",
                                   U0_TEXT], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        time.sleep(1.0)
        self.assertIsNone(forget.poll(), "the forget waits for the folder")
        self.assertEqual(self.remembered(), [U0_TEXT, U1_TEXT])
        os.close(holder)
        holder = None
        _, stderr = forget.communicate(timeout=CHECK_S)
        self.assertEqual(forget.returncode, 0, stderr)
        self.assertEqual(self.remembered(), [U1_TEXT])
        # A folder held past the wait is a check stuck there: said, never waited for, never written.
        holder = os.open(self.state, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(holder, fcntl.LOCK_EX)
        stuck = self.check("platform\n" + card(U0) + card(U1), "--state", self.state, "--", *QUICK)
        self.assertEqual((stuck.status, stuck.drained), (1, None), stuck)
        self.assertTrue(any("the node's cards: state folder held by another check for 5 s" in line
                            for line in stuck.logged("err")), stuck.logger)
        self.assertEqual(self.remembered(), [U1_TEXT])

    def test_a_fault_outranks_an_unreadable_state_file(self):
        os.mkdir(self.state, 0o755)
        with open(os.path.join(self.state, "cards.json"), "w") as stream:
            stream.write("not json")
        done = self.check(ONE + "corrupt 0 0 12345\n", "--state", self.state, "--", *QUICK)
        self.assertEqual(done.status, 3, done)
        self.assertTrue(done.drained.startswith("drovantis: memory fault p0:d0 Fake Device 0.0 chunk 0"), done)


class SlotFirst(HealthCheck):
    """Every drain reason names the slot first: PCI address, UUID (cut, never the address),
    place; a long name and every count fit in 100 characters."""

    def test_the_order_for_every_identity_a_card_offers(self):
        long_name = "Fake GPU with a name far longer than any reason could hold " * 3
        cases = [
            # the card(s), the drain's reason after "drovantis: memory fault ", its log line's start
            (card(), "p0:d0 Fake Device 0.0 chunk 0 test written (+1 more faulty chunk)", "p0:d0 Fake Device 0.0: "),
            (card(pci=0x41), "0000:41:00.0 p0:d0 chunk 0 test written (+1 more faulty chunk)",
             "0000:41:00.0 p0:d0 Fake Device 0.0: "),
            # The UUID whole while the shortest count fits beside it; then cut, never the address.
            (card(U0), U0_TEXT + " p0:d0 chunk 0 test written (+1)", U0_TEXT + " p0:d0 Fake Device 0.0: "),
            (card(U0, 0x41), "0000:41:00.0 0a1b2c3d-4e5f-607... p0:d0 chunk 0 test written (+1 more chunk)",
             "0000:41:00.0 %s p0:d0 Fake Device 0.0: " % U0_TEXT),
            (card(U0, 0x41, name=long_name) + card(pci=0x42),
             "0000:41:00.0 0a1b2c3d-4e5f-607... p0:d0 chunk 0 test written (+1); +1 device",
             "0000:41:00.0 %s p0:d0 Fake GPU with a name far longer than any reason could hol...: " % U0_TEXT),
            (card(name=long_name), "p0:d0 Fake GPU with a name fa... chunk 0 test written (+1 more faulty chunk)",
             "p0:d0 Fake GPU with a name far longer"),
        ]
        for scenario, reason, logged in cases:
            with self.subTest(reason):
                done = self.check("platform\n" + scenario + "corrupt 0 0 12345\ncorrupt 1 0 12345\n", "--", *QUICK)
                self.assertEqual(done.status, 3, done)
                self.assertEqual(done.drained, "drovantis: memory fault " + reason, done)
                self.assertLessEqual(len(done.drained), 100, done.drained)
                self.assertTrue(done.logged("err")[0].startswith(logged), done.logger)


class StandInRuns(HealthCheck):
    """Records the binary does not write (yet): a stand-in lists the device and writes them."""

    @classmethod
    def setUpClass(cls):
        if missing():
            return
        cls.folder = tempfile.mkdtemp(prefix="drovantis-healthcheck-records-")
        vendors = os.path.join(cls.folder, "vendors")
        os.mkdir(vendors)
        with open(os.path.join(vendors, "fakecl.icd"), "w") as icd:
            icd.write(os.path.abspath(FAKECL) + "\n")
        scenario = os.path.join(cls.folder, "scenario.txt")
        with open(scenario, "w") as stream:
            stream.write(FAULTY)
        env = dict(os.environ, OCL_ICD_VENDORS=vendors, OCL_ICD_PLATFORM_SORT="none", FAKECL_SCENARIO=scenario)
        record = os.path.join(cls.folder, "faulty.jsonl")
        subprocess.run([DROVANTIS, "--json", record, *QUICK], env=env, capture_output=True, timeout=60)
        with open(record) as stream:
            cls.faulty = [json.loads(line) for line in stream]
        listing = subprocess.run([DROVANTIS, "--list", "--json", "-"], env=env, capture_output=True, text=True,
                                 timeout=60).stdout
        cls.listing = [json.loads(line) for line in listing.splitlines()]
        shutil.rmtree(cls.folder)

    def stand_in_drovantis(self, lines, ending, device=None):
        """A drovantis that lists the device (its line changed by `device`) and writes `lines`
        as its record, then ends with `ending` (shell)."""
        def text(items):
            return "".join((item if isinstance(item, str) else json.dumps(item)) + "\n" for item in items)
        listing = [dict(item, **device) if device and item["record"] == "device" else item for item in self.listing]
        if device:
            lines = [dict(item, **device) if isinstance(item, dict) and item["record"] == "device" else item
                     for item in lines]
        for name, items in (("listing.jsonl", listing), ("record.jsonl", lines)):
            with open(os.path.join(self.scratch, name), "w") as stream:
                stream.write(text(items))
        program = os.path.join(self.scratch, "drovantis")
        script(program, 'if [ "$1" = --list ]; then cat %(s)s/listing.jsonl; exit 0; fi\n'
                        'while [ $# -gt 0 ]; do [ "$1" = --json ] && cat %(s)s/record.jsonl >"$2"; shift; done\n'
                        '%(ending)s\n' % {"s": shlex.quote(self.scratch), "ending": ending})
        return program

    def faulty_with_end(self, **end):
        return self.faulty[:-1] + [dict(self.faulty[-1], **end)]

    def test_cases(self):
        faulty, clean_end = self.faulty, dict(self.faulty[-1], memory_faults=0, memory_fault_chunks=0,
                                                  memory_fault_words=0, transient_fault_words=0, verdict="pass")
        passed = [dict(line, check=dict(line["check"], mismatches=0, ok=True), ok=True) if line["record"] == "chunk"
                  else line for line in faulty if line["record"] != "memory_test"][:-1]
        first_fault = next(n for n, line in enumerate(faulty) if line["record"] == "memory_test" and not line["ok"])
        pci = {"pci": "0000:41:00.0", "uuid": None, "board": "Fake Board 9000"}
        named = "p0:d0 Fake Device 0.0"
        cases = [
            # name, record lines, ending, device fields, options, status, drain reason prefix
            ("a fault, then SIGTERM (the end says so)",
             self.faulty_with_end(exit_status=143, ended_by="signal", signal="SIGTERM", verdict="memory_fault"),
             "kill -TERM $$", None, [], 3, "drovantis: memory fault %s chunk 0 test written" % named),
            ("a fault counted in the end line alone, status 2",
             passed + [dict(clean_end, exit_status=2, memory_faults=6, ended_by="timeout")], "exit 2", None, [], 3,
             "drovantis: memory fault %s " % named),
            ("cut off after a fault line, killed", faulty[:first_fault + 1], "kill -KILL $$", None, [], 3,
             "drovantis: memory fault %s chunk 0 test written" % named),
            ("a fault line that the end line missed (interrupted, no count)",
             faulty[:first_fault + 1] + [dict(clean_end, exit_status=143, ended_by="signal", signal="SIGTERM",
                                              verdict="interrupted")], "kill -TERM $$", None, [], 3,
             "drovantis: memory fault %s chunk 0 test written" % named),
            ("a fault line that the end line missed (a failed measurement, no count)",
             faulty[:first_fault + 1] + [dict(clean_end, exit_status=2, ended_by="timeout",
                                              verdict="measurement_failed")], "exit 2", None, [], 3,
             "drovantis: memory fault %s chunk 0 test written" % named),
            ("a PCI address names the device", faulty, "exit 3", pci, [], 3,
             "drovantis: memory fault 0000:41:00.0 p0:d0 chunk 0 test written (+2 more faulty chunks)"),
            ("a UUID comes before the PCI address", faulty, "exit 3",
             dict(pci, uuid="0123abcd-4567-89ef-0123-456789abcdef"), [], 3,
             "drovantis: memory fault 0000:41:00.0 0123abcd-4567-89... p0:d0 chunk 0 test written (+2 more chunks)"),
            ("status 0, yet a fault in the record", faulty, "exit 0", None, [], 3,
             "drovantis: memory fault %s chunk 0 test written" % named),
            ("status 0, nothing tested", passed[:-3] + [dict(clean_end, exit_status=0, chunks=0)], "exit 0", None,
             ["--drain-on-failure"], 2, "drovantis: measurement failed %s tested nothing" % named),
            ("status 0, a record it cannot read", passed + ["{not json"] + [clean_end], "exit 0", None,
             ["--drain-on-failure"], 1, "drovantis: could not test: %s: its record line " % named),
            ("status 2, no record written", [], "exit 2", None, ["--drain-on-failure"], 1,
             "drovantis: could not test: %s: its record holds no record: the file is empty" % named),
            ("killed by a signal, no fault", passed, "kill -KILL $$", None, ["--drain-on-failure"], 1,
             "drovantis: could not test: %s: ended by SIGKILL" % named),
            ("killed by a signal, not told to drain", passed, "kill -KILL $$", None, [], 1, None),
            ("an odd name, far too long", faulty, "exit 3", {"name": 'Evil "GPU"\n\x1b[2K$(x) ' + "x" * 150}, [], 3,
             "drovantis: memory fault p0:d0 Evil ?GPU???[2K?(x) xx... chunk 0 test written (+2 more faulty chunks)"),
        ]
        for name, lines, ending, device, options, status, reason in cases:
            with self.subTest(name):
                open(os.path.join(self.scratch, "scontrol.log"), "w").close()
                program = self.stand_in_drovantis(lines, ending, device)
                done = self.check(None, "--drovantis", program, *self.records(), *options, "--", "-s", "1")
                self.assertEqual(done.status, status, done)
                if reason is None:
                    self.assertIsNone(done.drained, done)
                else:
                    self.assertTrue((done.drained or "").startswith(reason), done)
                    self.assertLessEqual(len(done.drained), 100, done.drained)
                    self.assertFalse(set(done.drained) & set('"\'`$\\\n\x1b'), done.drained)
                self.assertNotIn("Traceback", done.stderr)

    def test_its_own_failure_is_logged_and_drains_when_told(self):
        # The reader is not where the check looks for it: a copy of the check alone.
        lonely = os.path.join(self.scratch, "lonely", "drovantis-healthcheck")
        os.makedirs(os.path.dirname(lonely))
        shutil.copy(HEALTHCHECK, lonely)
        done = subprocess.run([sys.executable, lonely, "--node", "n07", "--state", self.scratch, "--drain-on-failure"],
                              env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=CHECK_S)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        drained = [a for a in self.calls("scontrol") if "State=DRAIN" in a]
        self.assertEqual(drained[0][-1], "Reason=drovantis: could not test: the record reader "
                                         "drovantis_records.py is not installed beside the check")


class WithinTheDeadline(HealthCheck):
    """The whole check ends within --deadline + 5 s, whatever hangs; measured."""
    DEADLINE_S = 6

    def slow_drovantis(self, start_s):
        program = os.path.join(self.bin, "slow-drovantis")
        script(program, "sleep %s\nexec %s \"$@\"\n" % (start_s, shlex.quote(DROVANTIS)))
        return program

    def deaf_drovantis(self):
        """Lists as the real one; a run hangs and ignores SIGTERM (it and what it starts)."""
        program = os.path.join(self.bin, "deaf-drovantis")
        script(program, 'if [ "$1" = --list ]; then exec %s "$@"; fi\ntrap "" TERM\nexec sleep 1000\n'
               % shlex.quote(DROVANTIS))
        return program

    def test_hangs_and_slow_helpers(self):
        hung = ONE + "block clWaitForEvents 2\n"
        cases = [
            # name, scenario, scontrol sleeps, logger sleeps, drovantis's start (s, or a deaf one), drained,
            # logged on standard error
            ("a hung device", hung, None, None, None, True, None),
            ("a drovantis deaf to SIGTERM, a slow logger", ONE, None, 30, "deaf", True, None),
            ("a hung device, a slow logger", hung, None, 30, None, True, None),
            ("a hung device, a slow scontrol", hung, 60, None, None, False, "cannot drain n07: scontrol"),
            ("a hung device, both slow", hung, 60, 30, None, False, None),
            ("a drovantis slow to start", ONE, None, None, 4, True, "could not test: drovantis --list did not answer"),
            ("a drovantis slow to start, a slow logger", ONE, None, 30, 4, True, None),
        ]
        for name, scenario, scontrol_s, logger_s, start_s, drained, err in cases:
            with self.subTest(name):
                for log in ("scontrol.log", "logger.log"):
                    open(os.path.join(self.scratch, log), "w").close()
                self.stand_in("scontrol", scontrol_s, 0)
                self.stand_in("logger", logger_s, 0)
                program = (["--drovantis", self.deaf_drovantis()] if start_s == "deaf" else
                           ["--drovantis", self.slow_drovantis(start_s)] if start_s else [])
                done = self.check(scenario, *program, "--deadline", str(self.DEADLINE_S), "--drain-on-failure",
                                  "--", *QUICK)
                print("%s: %.1f s (--deadline %d)" % (name, done.elapsed, self.DEADLINE_S), file=sys.stderr)
                self.assertLess(done.elapsed, self.DEADLINE_S + 5, done)
                self.assertNotEqual(done.status, 0, done)
                self.assertEqual(len(done.scontrol), 1, done)   # it was asked, even when it hung
                self.assertNotIn("Traceback", done.stderr)
                if drained:
                    self.assertIn("drained n07: drovantis: ", done.stderr)
                if err:
                    self.assertIn(err, done.stderr)

    def test_a_run_still_going_near_the_deadline_is_asked_to_end_and_writes_its_end_line(self):
        # Each wait for a launch takes 0.2 s: 63 of them would go on well past the deadline.
        done = self.check(ONE + "waits 1000x200000000\n", *self.records(), "--deadline", str(self.DEADLINE_S),
                          "--no-drain", "--", "-s", "1", "-r", "20", "--chunks", "3")
        self.assertLess(done.elapsed, self.DEADLINE_S + 5, done)
        folder = os.path.join(self.scratch, "records")
        written = [os.path.join(top, name) for top, _, names in os.walk(folder) for name in names
                   if name.endswith(".jsonl")]
        self.assertEqual(len(written), 1, written)
        with open(written[0]) as stream:
            last = json.loads(stream.read().splitlines()[-1])
        self.assertEqual((last["record"], last.get("ended_by")), ("end", "signal"), (last, str(done)))


class Interrupted(HealthCheck):
    def test_a_signal_to_the_check_ends_its_runs(self):
        pids = os.path.join(self.scratch, "pids")
        program = os.path.join(self.bin, "pid-drovantis")
        script(program, 'if [ "$1" = --list ]; then exec %s "$@"; fi\necho $$ >>%s\ntrap "" TERM\nexec sleep 1000\n'
               % (shlex.quote(DROVANTIS), shlex.quote(pids)))
        with open(self.env["FAKECL_SCENARIO"], "w") as stream:
            stream.write(ONE + "device\n")
        check = subprocess.Popen([sys.executable, HEALTHCHECK, "--node", "n07", "--state", self.scratch,
                                  "--drovantis", program,
                                  "--drain-on-failure", "--", *QUICK], env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        def started():
            if not os.path.exists(pids):
                return []
            with open(pids) as stream:
                return stream.read().split()

        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(started()) < 2:   # both devices' runs going
            time.sleep(0.1)
        check.send_signal(signal.SIGTERM)
        _, stderr = check.communicate(timeout=30)
        self.assertEqual(check.returncode, 1, stderr)
        self.assertIn("interrupted by SIGTERM; the runs were ended", stderr)
        self.assertNotIn("Traceback", stderr)
        self.assertEqual(self.calls("scontrol"), [])   # stopped by its operator, not by a device
        for pid in started():
            with self.assertRaises(ProcessLookupError):
                os.kill(int(pid), 0)


if __name__ == "__main__":
    unittest.main()
