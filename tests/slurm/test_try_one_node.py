"""contrib/slurm/try-one-node.sh, as a site runs it: it starts a Slurm of its own, runs the job
on the devices of this machine (here the test driver's), shows the result, exits with the
job's status, and leaves no daemon and (without --keep) no folder behind. Root only."""

import os
import shutil
import subprocess
import tempfile
import unittest

import test_slurm

SCRIPT = os.path.join(test_slurm.ROOT, "contrib", "slurm", "try-one-node.sh")
TWO_DEVICES = "platform\ndevice\nname Fake GPU\ndevice\nname Fake GPU\n"
# Each task's chunk 1 (the driver's second buffer in each process) has a stuck word.
FAULTY = TWO_DEVICES + "corrupt 1 4096 7\n"


def processes_naming(text):
    """The processes whose command line names `text` (the scratch folder)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
                if text.encode() in cmdline.read():
                    found.append(pid)
        except OSError:
            pass
    return found


@unittest.skipIf(test_slurm.missing_prerequisite() or test_slurm.missing_fake_driver(),
                 test_slurm.missing_prerequisite() or test_slurm.missing_fake_driver())
class TryOneNode(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="try-one-node-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        os.chmod(self.scratch, 0o755)

    def run_script(self, scenario, *args):
        folder = os.path.join(self.scratch, "driver-%d" % len(os.listdir(self.scratch)))
        os.makedirs(os.path.join(folder, "vendors"))
        os.chmod(folder, 0o755)
        with open(os.path.join(folder, "vendors", "fakecl.icd"), "w") as icd:
            icd.write(os.path.abspath(test_slurm.FAKECL) + "\n")
        with open(os.path.join(folder, "scenario.txt"), "w") as saved:
            saved.write(scenario)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SLURM", "OCL_ICD", "FAKECL"))}
        env.update(DROVANTIS=test_slurm.DROVANTIS, OCL_ICD_VENDORS=os.path.join(folder, "vendors"),
                   OCL_ICD_PLATFORM_SORT="none", FAKECL_SCENARIO=os.path.join(folder, "scenario.txt"),
                   PATH=os.path.dirname(test_slurm.FLEET) + ":" + env.get("PATH", "/usr/bin:/bin"))
        return subprocess.run([SCRIPT, *args], capture_output=True, text=True, env=env, cwd=self.scratch,
                              timeout=test_slurm.JOB_TIMEOUT_S)

    def test_a_clean_node_passes_and_nothing_is_left(self):
        before = set(os.listdir("/tmp"))
        done = self.run_script(TWO_DEVICES, "--", "--chunks", "2", "-s", "1", "-r", "2")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("submitting drovantis.sbatch with 2 task(s)", done.stderr)
        self.assertRegex(done.stdout, r"== job \d+: JobState=COMPLETED ExitCode=0:0")
        self.assertIn("2 devices, 0 flagged", done.stdout)
        self.assertIn("== the job's exit status: 0", done.stdout)
        made = [name for name in set(os.listdir("/tmp")) - before if name.startswith("drovantis-slurm.")]
        self.assertEqual(made, [])
        self.assertEqual(processes_naming("/tmp/drovantis-slurm."), [])

    def test_a_memory_fault_is_the_scripts_status_and_the_folder_is_kept(self):
        kept = os.path.join(self.scratch, "kept")
        done = self.run_script(FAULTY, "--keep", kept, "--", "--check", "patterns", "--chunks", "2", "-s", "1",
                               "-r", "2")
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"JobState=FAILED ExitCode=3:0")
        self.assertIn("2 devices, 2 flagged", done.stdout)
        self.assertEqual(processes_naming(kept), [])
        records = sorted(os.listdir(os.path.join(kept, "out", "records")))
        self.assertEqual([name for name in records if name.endswith(".jsonl")],
                         ["%s-p0-d%d.jsonl" % (os.uname().nodename.split(".")[0], d) for d in (0, 1)])
        # The tests' one-node Slurm and the script's are configured alike (names, ports and
        # paths aside).
        def settings(text):
            own = ("ClusterName", "SlurmctldPort", "SlurmdPort", "AuthInfo", "StateSaveLocation", "SlurmdSpoolDir",
                   "SlurmctldPidFile", "SlurmdPidFile", "SlurmctldLogFile", "SlurmdLogFile", "PartitionName")
            return sorted(line for line in text.splitlines() if line.split("=")[0] not in own)
        with open(os.path.join(kept, "slurm.conf")) as conf:
            self.assertEqual(settings(conf.read()), settings(test_slurm.OneNodeSlurm(kept).config()))

    def test_refusals_before_anything_starts(self):
        for args, said in ((["--tasks", "two"], "whole numbers"), (["--bogus"], "unknown option --bogus")):
            with self.subTest(args):
                done = self.run_script(TWO_DEVICES, *args)
                self.assertEqual(done.returncode, 1)
                self.assertIn(said, done.stderr)
        done = self.run_script("", "--", "--chunks", "1")
        self.assertEqual(done.returncode, 1)
        self.assertIn("drovantis --list shows no device", done.stderr)


if __name__ == "__main__":
    unittest.main()
