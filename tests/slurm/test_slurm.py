"""contrib/slurm/drovantis.sbatch on a real one-node Slurm, then drovantis-fleet on its records.

Needs root and Debian's munge, slurmctld, slurmd and slurm-client. The test writes a Slurm
config of its own into a scratch folder, starts munged (as the munge user, on a socket and
key of its own), slurmctld and slurmd in the foreground, submits the job with
`sbatch --wait`, and stops all three and removes the folder afterwards, also when it fails.

The node gets two OpenCL platforms with one device each, PoCL (capped at 1 GiB) and
Oclgrind (a device simulator, 8 MiB), through a vendor folder of its own: PoCL alone has
one device, and two tasks on one device would only measure it twice. So the job runs two
tasks, each on a device of its own, found by `drovantis --list`, as on a real node.

DROVANTIS_BIN names the program, DROVANTIS_FLEET the report tool. With
DROVANTIS_SLURM_ARTIFACTS=DIR, the fleet report (fleet.txt), its chart (fleet.png), the
records and the job's output are copied into DIR.
"""

import glob
import os
import pwd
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

    def __init__(self, scratch):
        self.scratch = scratch
        self.daemons = []
        self.node = socket.gethostname().split(".")[0]
        self.conf = os.path.join(scratch, "slurm.conf")
        self.munge_socket = os.path.join(scratch, "munge", "munge.socket")
        self.env = dict(os.environ, SLURM_CONF=self.conf)

    def log(self, name):
        return os.path.join(self.scratch, "log", name + ".log")

    def start(self):
        for folder in ("munge", "log", "state", "spool"):
            os.makedirs(os.path.join(self.scratch, folder), exist_ok=True)
        self.start_munge()
        with open(self.conf, "w") as conf:
            conf.write(self.config())
        self.spawn("slurmctld", [sbin("slurmctld"), "-D", "-f", self.conf])
        wait_for("slurmctld answering", lambda: self.ask(["scontrol", "ping"]).returncode == 0
                 and "UP" in self.ask(["scontrol", "ping"]).stdout, DAEMON_START_S, [self.log("slurmctld")], self.daemons)
        self.spawn("slurmd", [sbin("slurmd"), "-D", "-f", self.conf, "-N", self.node])
        wait_for("node %s idle" % self.node,
                 lambda: "idle" in self.ask(["sinfo", "-h", "-N", "-o", "%t", "-n", self.node]).stdout,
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
        ]) + "\n"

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


class SlurmJobTest(unittest.TestCase):
    def setUp(self):
        reason = missing_prerequisite()
        if reason:
            self.skipTest(reason)
        # Readable by the munge user, which has to reach its own folder inside.
        self.scratch = tempfile.mkdtemp(prefix="drovantis-slurm-")
        os.chmod(self.scratch, 0o755)
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.slurm = OneNodeSlurm(self.scratch)
        self.addCleanup(self.slurm.stop)
        self.slurm.start()

    def vendor_folder(self):
        vendors = os.path.join(self.scratch, "vendors")
        os.makedirs(vendors)
        shutil.copy(POCL_ICD, vendors)
        with open(os.path.join(vendors, "oclgrind.icd"), "w") as icd:
            icd.write(next(p for p in OCLGRIND_ICDS if os.path.exists(p)) + "\n")
        return vendors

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


if __name__ == "__main__":
    unittest.main()
