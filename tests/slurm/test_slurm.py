"""contrib/slurm/drovantis.sbatch on a real one-node Slurm, then drovantis-fleet on its records.

Needs root and Debian's munge, slurmctld, slurmd and slurm-client. The test writes a Slurm
config of its own into a scratch folder, starts munged (as the munge user, on a socket and
key of its own), slurmctld and slurmd in the foreground, submits the job with
`sbatch --wait`, and stops all three and removes the folder afterwards, also when it fails.

The node gets two OpenCL platforms with one device each, PoCL (capped at 1 GiB) and
Oclgrind (a device simulator, 8 MiB), through a vendor folder of its own: PoCL alone has
one device, and two tasks on one device would only measure it twice. So the job runs two
tasks, each on a device of its own, found by `drovantis --list`, as on a real node.

Other jobs run on the test driver (FAKECL_LIB, scenario format at the top of
tests/fakecl/src/scenario.hpp): hostile folders and Slurm variables, a time limit, a hung
device; and the node health check (contrib/slurm/drovantis-healthcheck) drains the node
on a memory fault and resumes it afterwards.

DROVANTIS_BIN names the program, DROVANTIS_FLEET the report tool. With
DROVANTIS_SLURM_ARTIFACTS=DIR, the fleet report (fleet.txt), its chart (fleet.png), the
records and the job's output are copied into DIR.
"""

import glob
import json
import os
import pwd
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import record  # noqa: E402  (the suites' one reader of records)
JOB = os.path.join(ROOT, "contrib", "slurm", "drovantis.sbatch")
HEALTHCHECK = os.path.join(ROOT, "contrib", "slurm", "drovantis-healthcheck")
READER = os.path.join(ROOT, "tools", "drovantis_records.py")
FAKECL = os.environ.get("FAKECL_LIB", "")
FLEET = os.environ.get("DROVANTIS_FLEET", os.path.join(ROOT, "tools", "drovantis-fleet"))
DROVANTIS = os.environ.get("DROVANTIS_BIN", "")
OCLGRIND_ICDS = ["/usr/lib/oclgrind/liboclgrind-rt-icd.so"] + glob.glob("/usr/lib/*/oclgrind/liboclgrind-rt-icd.so")
POCL_ICD = "/etc/OpenCL/vendors/pocl.icd"
DAEMON_START_S = 30
JOB_TIMEOUT_S = 300


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def memory_mib():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024
    raise RuntimeError("no MemTotal in /proc/meminfo")


def wait_for(what, check, timeout_s, logs=(), daemons=()):
    """Polls check() until it holds; fails at the deadline or when a daemon has died."""
    deadline = time.monotonic() + timeout_s
    dead = []
    while time.monotonic() < deadline and not dead:
        if check():
            return
        dead = ["%s exited with status %d" % (name, p.returncode) for name, p in daemons if p.poll() is not None]
        time.sleep(0.5)
    timeout_s = "%d s (%s)" % (timeout_s, ", ".join(dead)) if dead else "%d s" % timeout_s
    tails = []
    for log in logs:
        if os.path.exists(log):
            with open(log, errors="replace") as stream:
                tails.append("--- %s\n%s" % (log, "".join(stream.readlines()[-20:])))
    raise AssertionError("%s: not within %s\n%s" % (what, timeout_s, "\n".join(tails)))


def missing_prerequisite():
    if os.geteuid() != 0:
        return "needs root to run Slurm's daemons"
    for tool in ("munged", "mungekey", "slurmctld", "slurmd", "sbatch", "scontrol", "sinfo"):
        if shutil.which(tool) is None and not os.path.exists(os.path.join("/usr/sbin", tool)):
            return "%s is not installed (scripts/setup.sh installs it)" % tool
    if not DROVANTIS or not os.access(DROVANTIS, os.X_OK):
        return "DROVANTIS_BIN does not name the program"
    helped = subprocess.run([DROVANTIS, "--help"], capture_output=True, text=True, timeout=30).stdout
    if "--json" not in helped or "--list" not in helped:
        return "this drovantis has no --json/--list"
    if not any(os.path.exists(p) for p in OCLGRIND_ICDS) or not os.path.exists(POCL_ICD):
        return "PoCL and Oclgrind are both needed for a node of two devices"
    return None


def sbin(tool):
    return shutil.which(tool) or os.path.join("/usr/sbin", tool)


class OneNodeSlurm:
    """munged, slurmctld and slurmd of a scratch folder; stop() ends what start() began."""

    def __init__(self, scratch, extra_config=()):
        self.scratch = scratch
        self.extra_config = list(extra_config)
        self.daemons = []
        self.node = socket.gethostname().split(".")[0]
        self.conf = os.path.join(scratch, "slurm.conf")
        self.munge_socket = os.path.join(scratch, "munge", "munge.socket")
        # The job runs from Slurm's spool: it finds the record reader from the program
        # (DROVANTIS_BIN is build/src/drovantis of this source tree).
        self.env = dict(os.environ, SLURM_CONF=self.conf)
        self.env.pop("DROVANTIS_RECORDS", None)

    def log(self, name):
        return os.path.join(self.scratch, "log", name + ".log")

    def start(self, ready="idle"):
        """Ready when the node is in that state (sinfo's short name)."""
        for folder in ("munge", "log", "state", "spool"):
            os.makedirs(os.path.join(self.scratch, folder), exist_ok=True)
        self.start_munge()
        with open(self.conf, "w") as conf:
            conf.write(self.config())
        self.spawn("slurmctld", [sbin("slurmctld"), "-D", "-f", self.conf])
        wait_for("slurmctld answering", lambda: self.ask(["scontrol", "ping"]).returncode == 0
                 and "UP" in self.ask(["scontrol", "ping"]).stdout, DAEMON_START_S, [self.log("slurmctld")], self.daemons)
        self.spawn("slurmd", [sbin("slurmd"), "-D", "-f", self.conf, "-N", self.node])
        wait_for("node %s %s" % (self.node, ready),
                 lambda: ready in self.ask(["sinfo", "-h", "-N", "-o", "%t", "-n", self.node]).stdout,
                 DAEMON_START_S, [self.log("slurmd"), self.log("slurmctld")], self.daemons)

    def start_munge(self):
        munge = pwd.getpwnam("munge")
        folder = os.path.join(self.scratch, "munge")
        key = os.path.join(folder, "munge.key")
        subprocess.run([sbin("mungekey"), "--create", "--keyfile", key], check=True, timeout=30,
                       capture_output=True)
        for path in (folder, key):
            os.chown(path, munge.pw_uid, munge.pw_gid)
        os.chmod(folder, 0o755)   # munged wants its socket's folder open to every user
        os.chmod(key, 0o600)
        self.spawn("munged", [sbin("munged"), "--foreground", "--socket", self.munge_socket,
                              "--key-file", key, "--pid-file", os.path.join(folder, "munged.pid"),
                              "--seed-file", os.path.join(folder, "munged.seed"),
                              "--log-file", os.path.join(folder, "munged.log"), "--num-threads", "2"],
                   user=munge.pw_uid, group=munge.pw_gid)
        wait_for("munged's socket", lambda: os.path.exists(self.munge_socket), DAEMON_START_S,
                 [self.log("munged"), os.path.join(folder, "munged.log")], self.daemons)

    def config(self):
        s = self.scratch
        return "\n".join([
            "ClusterName=drovantis-test",
            "SlurmctldHost=%s" % self.node,
            "SlurmctldPort=%d" % free_port(),
            "SlurmdPort=%d" % free_port(),
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=%s" % self.munge_socket,
            "StateSaveLocation=%s/state" % s,
            "SlurmdSpoolDir=%s/spool" % s,
            "SlurmctldPidFile=%s/slurmctld.pid" % s,
            "SlurmdPidFile=%s/slurmd.pid" % s,
            "SlurmctldLogFile=%s" % self.log("slurmctld"),
            "SlurmdLogFile=%s" % self.log("slurmd"),
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_CPU",
            "MpiDefault=none",
            "SchedulerType=sched/builtin",
            "ReturnToService=2",
            "MinJobAge=600",
            "KillWait=5",
            "NodeName=%s CPUs=%d RealMemory=%d State=UNKNOWN" % (self.node, os.cpu_count(), memory_mib() - 512),
            "PartitionName=test Nodes=%s Default=YES MaxTime=15 State=UP" % self.node,
        ] + self.extra_config) + "\n"

    def spawn(self, name, command, **identity):
        log = open(self.log(name), "ab")
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                       env=self.env, **identity)
        finally:
            log.close()
        self.daemons.append((name, process))

    def ask(self, command, timeout=30, **options):
        return subprocess.run(command, capture_output=True, text=True, env=dict(self.env, **options.pop("env", {})),
                              timeout=timeout, **options)

    def stop(self):
        if any(name == "slurmctld" and p.poll() is None for name, p in self.daemons):
            try:
                self.ask(["scancel", "--full", "--partition", "test"], timeout=15)
            except (OSError, subprocess.SubprocessError):
                pass
        # Last started, first stopped: the Slurm daemons still need munge to say goodbye.
        for name, process in reversed(self.daemons):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=10)
        self.daemons = []


def missing_fake_driver():
    if not FAKECL or not os.path.isfile(FAKECL):
        return "FAKECL_LIB does not name the test driver"
    return None


def text_of(path):
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as stream:
        return stream.read()


def field(shown, name):
    """One NAME=value of `scontrol show` output."""
    for word in shown.split():
        if word.startswith(name + "="):
            return word[len(name) + 1:]
    return None


class Job:
    def __init__(self, submitted, shown, output):
        self.submitted = submitted
        self.shown = shown
        self.output = output
        self.state = field(shown, "JobState")
        self.exit_code = field(shown, "ExitCode")

    def __str__(self):
        return "sbatch %d: %s\nstate %s, exit code %s\njob output:\n%s" % (
            self.submitted.returncode, self.submitted.stderr, self.state, self.exit_code, self.output)


class OnSlurm(unittest.TestCase):
    """Each test on a one-node Slurm of its own (it starts in about two seconds)."""
    needs_fake_driver = False

    def setUp(self):
        reason = missing_prerequisite() or (self.needs_fake_driver and missing_fake_driver())
        if reason:
            self.skipTest(reason)
        # Readable by the munge user, which has to reach its own folder inside.
        self.scratch = tempfile.mkdtemp(prefix="drovantis-slurm-")
        os.chmod(self.scratch, 0o755)
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.slurm = OneNodeSlurm(self.scratch)
        self.addCleanup(self.slurm.stop)
        self.slurm.start()
        self.jobs = 0

    def submit(self, job_args, env, sbatch=("--ntasks-per-node=1", "--time=10"), timeout=JOB_TIMEOUT_S):
        self.jobs += 1
        output = os.path.join(self.scratch, "job-%d.out" % self.jobs)
        submitted = self.slurm.ask(["sbatch", "--wait", "--parsable", "-N", "1", *sbatch, "--output", output,
                                    "--chdir", self.scratch, JOB, *job_args], env=env, timeout=timeout)
        job_id = submitted.stdout.strip().split(";")[0]
        shown = self.slurm.ask(["scontrol", "show", "job", job_id]).stdout if job_id else ""
        return Job(submitted, shown, text_of(output))

    def vendor_folder(self):
        vendors = os.path.join(self.scratch, "vendors")
        os.makedirs(vendors)
        shutil.copy(POCL_ICD, vendors)
        with open(os.path.join(vendors, "oclgrind.icd"), "w") as icd:
            icd.write(next(p for p in OCLGRIND_ICDS if os.path.exists(p)) + "\n")
        return vendors

    def fake_driver(self, scenario):
        """The environment of a job or check on the test driver alone, running `scenario`."""
        folder = tempfile.mkdtemp(prefix="fakecl-", dir=self.scratch)
        os.chmod(folder, 0o755)
        vendors = os.path.join(folder, "vendors")
        os.mkdir(vendors)
        with open(os.path.join(vendors, "fakecl.icd"), "w") as icd:
            icd.write(os.path.abspath(FAKECL) + "\n")
        path = os.path.join(folder, "scenario.txt")
        with open(path, "w") as stream:
            stream.write(scenario)
        return {"DROVANTIS": DROVANTIS, "OCL_ICD_VENDORS": vendors, "OCL_ICD_PLATFORM_SORT": "none",
                "FAKECL_SCENARIO": path}


class SlurmJobTest(OnSlurm):
    def test_one_task_per_device_and_the_fleet_report(self):
        records = os.path.join(self.scratch, "records")
        job_out = os.path.join(self.scratch, "job.out")
        env = {"DROVANTIS": DROVANTIS, "OCL_ICD_VENDORS": self.vendor_folder(),
               "POCL_MEMORY_LIMIT": "1", "OCLGRIND_GLOBAL_MEM_SIZE": str(8 << 20)}
        submitted = self.slurm.ask(
            ["sbatch", "--wait", "--parsable", "-N", "1", "--ntasks-per-node=2", "--time=10",
             "--output", job_out, "--chdir", self.scratch, JOB, "--out", records,
             "--", "-s", "1", "-r", "2", "--chunks", "2"],
            env=env, timeout=JOB_TIMEOUT_S)
        with open(job_out, errors="replace") if os.path.exists(job_out) else open(os.devnull) as stream:
            job_output = stream.read()
        self.assertEqual(submitted.returncode, 0, "sbatch: %s\njob output:\n%s" % (submitted.stderr, job_output))
        job_id = submitted.stdout.strip().split(";")[0]
        shown = self.slurm.ask(["scontrol", "show", "job", job_id]).stdout
        self.assertIn("JobState=COMPLETED", shown)
        self.assertIn("ExitCode=0:0", shown)

        names = sorted(os.listdir(records))
        jsonl = [n for n in names if n.endswith(".jsonl")]
        node = self.slurm.node
        self.assertEqual(len(jsonl), 2, names)
        self.assertEqual(sorted(n.rsplit("-d", 1)[0].rsplit("-p", 1)[0] for n in jsonl), [node, node])
        self.assertEqual(len({n.rsplit("-d", 1)[0] for n in jsonl}), 2, "one device per platform: %s" % jsonl)
        for name in jsonl:
            record.read(os.path.join(records, name))   # whole, in order, and valid against the schema

        chart = os.path.join(self.scratch, "fleet.png")
        report = subprocess.run([sys.executable, FLEET, records, "--devices-per-node", "2", "--plot", chart],
                                capture_output=True, text=True, timeout=120)
        print("\n" + report.stdout, file=sys.stderr)
        self.save_artifacts(records, job_out, report.stdout, chart)
        self.assertEqual(report.returncode, 0, report.stdout + report.stderr)
        self.assertIn("2 devices, 0 flagged", report.stdout)

    def test_a_failed_task_fails_the_job(self):
        records = os.path.join(self.scratch, "records")
        # Two tasks on a node that lists one device: the second task has none and fails.
        env = {"DROVANTIS": DROVANTIS, "OCL_ICD_VENDORS": "pocl.icd", "POCL_MEMORY_LIMIT": "1"}
        submitted = self.slurm.ask(
            ["sbatch", "--wait", "--parsable", "-N", "1", "--ntasks-per-node=2", "--time=10",
             "--output", os.path.join(self.scratch, "job.out"), "--chdir", self.scratch, JOB,
             "--out", records, "--devices-per-node", "2", "--", "-s", "1", "-r", "2", "--chunks", "1"],
            env=env, timeout=JOB_TIMEOUT_S)
        self.assertNotEqual(submitted.returncode, 0)
        shown = self.slurm.ask(["scontrol", "show", "job", submitted.stdout.strip().split(";")[0]]).stdout
        self.assertIn("JobState=FAILED", shown)
        self.assertIn("ExitCode=1:0", shown)
        report = subprocess.run([sys.executable, FLEET, records, "--devices-per-node", "2"],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(report.returncode, 1, report.stdout + report.stderr)
        self.assertIn("no record", report.stdout)

    def save_artifacts(self, records, job_out, report, chart):
        target = os.environ.get("DROVANTIS_SLURM_ARTIFACTS")
        if not target:
            return
        os.makedirs(target, exist_ok=True)
        with open(os.path.join(target, "fleet.txt"), "w") as stream:
            stream.write(report)
        for path in [job_out, chart] + glob.glob(os.path.join(records, "*")):
            if os.path.exists(path):
                shutil.copy(path, target)


# One fake device whose chunks take long: 50 ms per wait, many repeats.
SLOW_DEVICE = "platform\ndevice\nwaits 1000000x50000000\n"
# A small quick run on the test driver.
QUICK = ["-s", "1", "-r", "2", "--chunks", "2"]


class FakeDeviceJobTest(OnSlurm):
    needs_fake_driver = True

    def test_a_memory_fault_outranks_an_error_in_the_jobs_status(self):
        # Task 0 measures a device whose chunk 1 reads back wrong (3); task 1's device is not there (1).
        records = os.path.join(self.scratch, "records")
        job = self.submit(["--out", records, "--devices", "0:0,0:7", "--", *QUICK],
                          self.fake_driver("platform\ndevice\nreadback 1 7\n"),
                          sbatch=("--ntasks-per-node=2", "--time=10"))
        self.assertEqual((job.state, job.exit_code), ("FAILED", "3:0"), job)
        self.assertIn("exit status 3", job.output)
        self.assertIn("exit status 1", job.output)

    def test_a_fault_found_before_a_timeout_ranks_as_a_fault(self):
        # The watchdog ends the run after the memory test found a stuck word: drovantis's own
        # status is 3 then, and the job ranks it so.
        records = os.path.join(self.scratch, "records")
        # The reader where DROVANTIS_RECORDS names it.
        reader = os.path.join(self.scratch, "elsewhere", "drovantis_records.py")
        os.makedirs(os.path.dirname(reader))
        shutil.copy(READER, reader)
        # The reader reads the record's schema from the folder above it, as where it is installed.
        shutil.copy(os.path.join(ROOT, "docs", "record.schema.json"), self.scratch)
        env = dict(self.fake_driver("platform\ndevice\ncorrupt 0 0 12345\nblock clWaitForEvents 6\n"),
                   DROVANTIS_RECORDS=reader)
        job = self.submit(["--out", records, "--devices", "0:0", "--timeout", "2", "--",
                           "--check", "patterns", *QUICK], env)
        self.assertEqual((job.state, job.exit_code), ("FAILED", "3:0"), job)
        self.assertIn("exit status 3 (memory fault)", job.output)

    def test_the_time_limit_ends_every_record_with_its_end_line(self):
        # Slurm's TERM (the job's --signal, some time before the limit) reaches drovantis, which
        # ends after the launch in progress: the job ends before its limit, the record whole.
        records = os.path.join(self.scratch, "records")
        started = time.monotonic()
        job = self.submit(["--out", records, "--devices", "0:0", "--", "-s", "1", "-r", "100000", "--chunks", "2"],
                          self.fake_driver(SLOW_DEVICE), sbatch=("--ntasks-per-node=1", "--time=3"))
        self.assertLess(time.monotonic() - started, 175, job)
        self.assertEqual((job.state, job.exit_code), ("FAILED", "143:0"), job)
        lines = record.read(os.path.join(records, "%s-p0-d0.jsonl" % self.slurm.node))
        end = lines[-1]
        self.assertEqual((end["ended_by"], end["signal"]), ("signal", "SIGTERM"), end)

    def test_a_hung_device_ends_at_the_jobs_watchdog(self):
        records = os.path.join(self.scratch, "records")
        started = time.monotonic()
        job = self.submit(["--out", records, "--devices", "0:0", "--timeout", "5", "--", *QUICK],
                          self.fake_driver("platform\ndevice\nblock clWaitForEvents 2\n"),
                          sbatch=("--ntasks-per-node=1", "--time=3"))
        self.assertLess(time.monotonic() - started, 60, "the job waited for the hung device\n%s" % job)
        self.assertEqual((job.state, job.exit_code), ("FAILED", "2:0"), job)
        end = record.read(os.path.join(records, "%s-p0-d0.jsonl" % self.slurm.node))[-1]
        self.assertEqual(end["ended_by"], "timeout", end)


class HostileJobTest(OnSlurm):
    """What another user, or a crafted variable, could make the job do: nothing."""
    needs_fake_driver = True

    def test_a_folder_someone_else_could_touch_is_refused(self):
        victim = os.path.join(self.scratch, "victim")
        node = self.slurm.node

        def planted_link(folder):
            os.mkdir(folder, 0o700)
            os.symlink(victim, os.path.join(folder, "%s-p0-d0.txt" % node))

        def other_users(folder):
            os.mkdir(folder, 0o700)
            os.chown(folder, pwd.getpwnam("nobody").pw_uid, -1)

        def open_to_all(folder):
            os.mkdir(folder)
            os.chmod(folder, 0o777)

        def itself_a_link(folder):
            os.mkdir(folder + ".real", 0o700)
            os.symlink(folder + ".real", folder)

        def record_there(folder):
            os.mkdir(folder, 0o700)
            shutil.copy(victim, os.path.join(folder, "%s-p0-d0.jsonl" % node))

        cases = [
            ("a link planted in it", planted_link, "holds a symbolic link"),
            ("another user's", other_users, "belongs to another user"),
            ("writable by all", open_to_all, "writable by others"),
            ("a link itself", itself_a_link, "is a symbolic link"),
            ("a record there already", record_there, "is there already"),
        ]
        for number, (name, make, refusal) in enumerate(cases):
            with self.subTest(name):
                with open(victim, "w") as stream:
                    stream.write("precious\n")
                folder = os.path.join(self.scratch, "out%d" % number)
                make(folder)
                job = self.submit(["--out", folder, "--devices", "0:0", "--timeout", "0", "--", *QUICK],
                                  self.fake_driver("platform\ndevice\n"))
                self.assertEqual((job.state, job.exit_code), ("FAILED", "1:0"), job)
                self.assertIn(refusal, job.output)
                self.assertEqual(text_of(victim), "precious\n")
                untouched = os.path.join(folder, "%s-p0-d0.jsonl" % node)
                self.assertFalse(os.path.exists(untouched) and text_of(untouched) != "precious\n")

    def test_a_folder_named_like_an_option_is_made_private(self):
        job = self.submit(["--out", "-m700", "--devices", "0:0", "--timeout", "0", "--", *QUICK],
                          self.fake_driver("platform\ndevice\n"))
        self.assertEqual((job.state, job.exit_code), ("COMPLETED", "0:0"), job)
        folder = os.path.join(self.scratch, "-m700")
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        record.read(os.path.join(folder, "%s-p0-d0.jsonl" % self.slurm.node))

    def test_a_crafted_local_id_runs_nothing(self):
        # Slurm sets SLURM_LOCALID for every task itself: an srun in front of the real one
        # hands the job's task a crafted one, as an odd launcher or wrapper could. Used as an
        # array index unchecked, it would run the command.
        canary = os.path.join(self.scratch, "canary")
        shim = os.path.join(self.scratch, "shim")
        os.mkdir(shim)
        with open(os.path.join(shim, "srun"), "w") as stream:
            stream.write('#!/bin/bash\noptions=()\nwhile [[ $# -gt 0 && $1 == -* ]]; do options+=("$1"); shift; done\n'
                         'exec %s "${options[@]}" env "SLURM_LOCALID=$CRAFTED_LOCALID" "$@"\n' % sbin("srun"))
        os.chmod(os.path.join(shim, "srun"), 0o755)
        env = dict(self.fake_driver("platform\ndevice\n"), PATH=shim + ":" + os.environ.get("PATH", ""),
                   CRAFTED_LOCALID="PATH[$(touch %s)]" % canary)
        records = os.path.join(self.scratch, "records")
        job = self.submit(["--out", records, "--devices", "0:0", "--timeout", "0", "--", *QUICK], env)
        self.assertFalse(os.path.exists(canary), "the crafted SLURM_LOCALID ran a command")
        self.assertEqual((job.state, job.exit_code), ("FAILED", "1:0"), job)
        self.assertIn("SLURM_LOCALID is not a number", job.output)
        self.assertEqual(os.listdir(records), [])


class JobVariablesTest(unittest.TestCase):
    """Slurm's variables of the batch script, crafted: the script refuses before srun."""

    def test_crafted_variables_are_refused(self):
        # A subscript of a variable that is set runs its command in bash arithmetic, set -u or not.
        crafted = "PATH[$(touch {canary})]"
        cases = [
            ("SLURM_JOB_NUM_NODES", {"SLURM_JOB_ID": "7", "SLURM_JOB_NUM_NODES": crafted}),
            ("SLURM_JOB_NUM_NODES", {"SLURM_JOB_ID": "7", "SLURM_JOB_NUM_NODES": "a[$(touch {canary})]"}),
            ("SLURM_JOB_NUM_NODES", {"SLURM_JOB_ID": "7", "SLURM_JOB_NUM_NODES": "0"}),
            ("SLURM_JOB_ID", {"SLURM_JOB_ID": "1$(touch {canary})"}),
            ("SLURM_JOB_ID", {"SLURM_JOB_ID": "../../7"}),
        ]
        for variable, values in cases:
            with self.subTest(values), tempfile.TemporaryDirectory(prefix="drovantis-job-") as scratch:
                canary = os.path.join(scratch, "canary")
                with open(os.path.join(scratch, "srun"), "w") as stream:
                    stream.write("#!/bin/sh\ntouch %s\n" % os.path.join(scratch, "launched"))
                os.chmod(os.path.join(scratch, "srun"), 0o755)
                env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
                env.update({k: v.format(canary=canary) for k, v in values.items()},
                           PATH=scratch + ":" + env.get("PATH", ""), SLURM_SUBMIT_DIR=scratch)
                done = subprocess.run(["bash", JOB, "--devices", "0:0", "--", "-s", "1"], cwd=scratch, env=env,
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(variable + " is not a", done.stderr)
                # No canary, no srun, no folder.
                self.assertEqual(sorted(os.listdir(scratch)), ["srun"])


class HealthCheckTest(OnSlurm):
    """contrib/slurm/drovantis-healthcheck run on the node as Slurm would run it (as root)."""
    needs_fake_driver = True

    def setUp(self):
        super().setUp()
        self.addCleanup(self.resume)

    def check(self, scenario, *arguments, state=None, timeout=120):
        """One check on the test driver; the node's cards in `state`, else in a folder of their
        own (a node checked for the first time, never the machine's /var/lib/drovantis)."""
        env = dict(self.slurm.env, **self.fake_driver(scenario))
        # Records of failed checks are kept: in the scratch folder, not in /tmp.
        records = ["--records", os.path.join(self.scratch, "records"),
                   "--state", state or tempfile.mkdtemp(prefix="state-", dir=self.scratch)]
        return subprocess.run([sys.executable, HEALTHCHECK, "--node", self.slurm.node, *records, *arguments], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)

    def node(self):
        """The node's state and reason as sinfo shows them."""
        shown = self.slurm.ask(["sinfo", "-h", "-N", "-n", self.slurm.node, "-o", "%t|%E"]).stdout.strip()
        state, _, reason = shown.partition("|")
        return state, reason

    def resume(self):
        if self.node()[0] in ("drain", "drng", "drained"):
            self.slurm.ask(["scontrol", "update", "NodeName=" + self.slurm.node, "State=RESUME"])

    def test_a_memory_fault_drains_the_node_naming_device_chunk_and_test(self):
        canary = os.path.join(self.scratch, "canary")
        # A name a driver could give: quotes, a line feed, an escape, a command, and far too long.
        name = 'Evil "GPU"\\n\\e[2K$(touch %s) `touch %s` %s' % (canary, canary, "x" * 150)
        done = self.check("platform\ndevice\nname %s\nreadback 1 7\n" % name, "--", "--check", "first", *QUICK)
        self.assertEqual(done.returncode, 3, done.stderr)
        state, reason = self.node()
        self.assertIn(state, ("drain", "drained"), reason)
        self.assertTrue(reason.startswith("drovantis: memory fault p0:d0 Evil ?GPU???[2K?(touch "), reason)
        self.assertTrue(reason.endswith("... chunk 1 test first"), reason)
        self.assertLessEqual(len(reason), 100)
        self.assertFalse(set(reason) & set('"\'`$\\\n\x1b'), reason)
        self.assertFalse(os.path.exists(canary))
        self.assertIn("records of 1 device(s) in ", done.stderr)   # kept for the operator

    def test_a_clean_check_leaves_the_node_up(self):
        done = self.check("platform\ndevice\ndevice\n", "--", "--check", "first", *QUICK)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.node(), ("idle", "none"))

    def test_a_failed_measurement_drains_only_when_told(self):
        failing = "platform\ndevice\nfail clEnqueueNDRangeKernel *\n"
        for options, drained in (((), False), (("--drain-on-failure",), True)):
            with self.subTest(options):
                done = self.check(failing, *options, "--", "--check", "first", *QUICK)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("p0:d0 Fake Device 0.0: measurement failed", done.stderr)
                state, reason = self.node()
                if drained:
                    self.assertIn(state, ("drain", "drained"), reason)
                    self.assertTrue(reason.startswith("drovantis: measurement failed p0:d0 Fake Device 0.0"), reason)
                else:
                    self.assertEqual((state, reason), ("idle", "none"))
                    self.assertIn("stays up", done.stderr)
                self.resume()

    def test_the_drains_that_matter_and_the_resume(self):
        cases = [
            # name, scenario, options, the reason's start
            ("a fault found before a timeout", "platform\ndevice\ncorrupt 0 0 12345\nblock clWaitForEvents 6\n",
             ["--", "--check", "patterns", "--timeout", "2", *QUICK],
             "drovantis: memory fault p0:d0 Fake Device 0.0 chunk 0 test written"),
            ("a missing device", "platform\ndevice\n", ["--devices", "0:0,0:1", "--", "--check", "first", *QUICK],
             "drovantis: card missing p0:d1"),
            ("a failure to test, told to drain", "platform\ndevice\n",
             ["--drain-on-failure", "--drovantis", "/nonexistent/drovantis"],
             "drovantis: could not test: drovantis not found: /nonexistent/drovantis"),
        ]
        for name, scenario, options, reason in cases:
            with self.subTest(name):
                done = self.check(scenario, *options)
                self.assertNotEqual(done.returncode, 0, done.stderr)
                state, shown = self.node()
                self.assertIn(state, ("drain", "drained"), shown)
                self.assertTrue(shown.startswith(reason), shown)
                self.resume()
                wait_for("the node resumed", lambda: self.node() == ("idle", "none"), DAEMON_START_S)

    def test_a_card_that_went_between_two_checks_drains_the_node(self):
        state = os.path.join(self.scratch, "state")
        two = "platform\ndevice\nextensions cl_khr_pci_bus_info\npci 0 0x41 0 0\n" \
              "device\nextensions cl_khr_pci_bus_info\npci 0 0x42 0 0\n"
        learned = self.check(two, "--", "--check", "first", *QUICK, state=state)
        self.assertEqual(learned.returncode, 0, learned.stderr)
        self.assertEqual(self.node(), ("idle", "none"))
        # The first card fell off the bus: the second is p0:d0 now.
        done = self.check("platform\ndevice\nextensions cl_khr_pci_bus_info\npci 0 0x42 0 0\n",
                          "--", "--check", "first", *QUICK, state=state)
        self.assertEqual(done.returncode, 1, done.stderr)
        shown = self.slurm.ask(["scontrol", "show", "node", self.slurm.node]).stdout
        self.assertIn("DRAIN", field(shown, "State"), shown)
        reason = shown.split("Reason=", 1)[1].splitlines()[0]
        self.assertTrue(reason.startswith("drovantis: card missing 0000:41:00.0 (last seen %s, p0:d0) [root@"
                                          % time.strftime("%Y-%m-%d", time.gmtime())), shown)

    def test_a_hung_device_ends_at_the_deadline_and_leaves_the_node_up(self):
        started = time.monotonic()
        done = self.check("platform\ndevice\nblock clWaitForEvents 2\n", "--deadline", "3",
                          "--", "--check", "first", *QUICK)
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("did not finish", done.stderr)
        self.assertEqual(self.node(), ("idle", "none"))


class HealthCheckProgramTest(unittest.TestCase):
    """The health check as slurmd runs it: HealthCheckProgram, at slurmd's start, as root, with
    an environment of SLURMD_NODENAME alone (a wrapper gives it the rest)."""

    def test_slurmd_runs_it_and_the_node_comes_up_drained(self):
        reason = missing_prerequisite() or missing_fake_driver()
        if reason:
            self.skipTest(reason)
        scratch = tempfile.mkdtemp(prefix="drovantis-slurm-")
        os.chmod(scratch, 0o755)
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        vendors = os.path.join(scratch, "vendors")
        os.mkdir(vendors)
        with open(os.path.join(vendors, "fakecl.icd"), "w") as icd:
            icd.write(os.path.abspath(FAKECL) + "\n")
        with open(os.path.join(scratch, "scenario.txt"), "w") as stream:
            stream.write("platform\ndevice\nreadback 1 7\n")
        env = {"SLURM_CONF": os.path.join(scratch, "slurm.conf"), "OCL_ICD_VENDORS": vendors,
               "OCL_ICD_PLATFORM_SORT": "none", "FAKECL_SCENARIO": os.path.join(scratch, "scenario.txt"),
               "DROVANTIS": DROVANTIS}
        program = os.path.join(scratch, "healthcheck")
        with open(program, "w") as stream:
            stream.write("#!/bin/sh\nexport %s\nexec %s %s --records %s --state %s -- --check first %s 2>>%s\n" % (
                " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in env.items()), shlex.quote(sys.executable),
                shlex.quote(HEALTHCHECK), shlex.quote(os.path.join(scratch, "records")),
                shlex.quote(os.path.join(scratch, "state")), " ".join(QUICK),
                shlex.quote(os.path.join(scratch, "healthcheck.log"))))
        os.chmod(program, 0o755)
        slurm = OneNodeSlurm(scratch, ["HealthCheckProgram=%s" % program, "HealthCheckInterval=3600"])
        self.addCleanup(slurm.stop)
        slurm.start(ready="drain")
        shown = slurm.ask(["sinfo", "-h", "-N", "-n", slurm.node, "-o", "%E"]).stdout.strip()
        self.assertEqual(shown, "drovantis: memory fault p0:d0 Fake Device 0.0 chunk 1 test first",
                         text_of(os.path.join(scratch, "healthcheck.log")))


if __name__ == "__main__":
    unittest.main()
