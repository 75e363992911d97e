"""contrib/slurm/try-one-node.sh, as a site runs it: it starts a Slurm of its own, runs the job
on the devices of this machine (here the test driver's), shows the result, exits with the
job's status, and leaves no daemon and (without --keep) no folder behind. Root only."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import test_slurm

SCRIPT = os.path.join(test_slurm.ROOT, "contrib", "slurm", "try-one-node.sh")
README = os.path.join(test_slurm.ROOT, "README.md")
RECIPE = "**Trying the health check's drains on one machine**"
TWO_DEVICES = "platform\ndevice\nname Fake GPU\ndevice\nname Fake GPU\n"
# Each task's chunk 1 (the driver's second buffer in each process) has a stuck word.
FAULTY = TWO_DEVICES + "corrupt 1 4096 7\n"


def readme_recipe():
    """The README's recipe for the health check's drains: its commands, and the node's state
    and reason lines it shows them printing."""
    with open(README) as stream:
        text = stream.read()
    blocks = re.findall(r"((?:^    .*\n)+)", text[text.index(RECIPE):], re.M)
    commands, shown = ([line[4:] for line in block.splitlines()] for block in blocks[:2])
    return commands, shown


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
        return subprocess.run([SCRIPT, *args], capture_output=True, text=True, env=self.driver(scenario),
                              cwd=self.scratch, timeout=test_slurm.JOB_TIMEOUT_S)

    def driver(self, scenario):
        """The environment of a command on the test driver alone, running `scenario`."""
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
        return env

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

    def test_stay_leaves_a_slurm_to_drain_and_stop_ends_it(self):
        two = "platform\n" + "".join("device\nname Fake GPU\nextensions cl_khr_pci_bus_info\npci 0 0x%x 0 0\n" % bus
                                     for bus in (0x41, 0x42))
        done = self.run_script(two, "--stay", "--", "--chunks", "2", "-s", "1", "-r", "2")
        stop = re.search(r"^   stop: +(\S+ --stop (\S+))$", done.stdout, re.M)
        self.assertTrue(stop, done.stdout + done.stderr)
        folder = stop.group(2)
        self.addCleanup(lambda: os.path.isdir(folder) and self.run_script("", "--stop", folder))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"JobState=COMPLETED ExitCode=0:0")
        self.assertGreaterEqual(len(processes_naming(folder)), 3)   # munged, slurmctld, slurmd
        node = os.uname().nodename.split(".")[0]
        conf = re.search(r"export SLURM_CONF=(\S+)", done.stdout).group(1)

        def check(scenario, *options):
            env = dict(self.driver(scenario), SLURM_CONF=conf)
            return subprocess.run([sys.executable, test_slurm.HEALTHCHECK, "--node", node, "--state",
                                   os.path.join(folder, "cards"), *options, "--", "--check", "patterns", "--chunks",
                                   "2", "-s", "1", "-r", "2"], env=env, capture_output=True, text=True, timeout=120)

        def reason():
            shown = subprocess.run(["scontrol", "show", "node", node], env=dict(os.environ, SLURM_CONF=conf),
                                   capture_output=True, text=True, timeout=30).stdout
            self.assertIn("DRAIN", test_slurm.field(shown, "State"), shown)
            subprocess.run(["scontrol", "update", "NodeName=" + node, "State=RESUME"],
                           env=dict(os.environ, SLURM_CONF=conf), check=True, timeout=30)
            return shown.split("Reason=", 1)[1].splitlines()[0]

        self.assertEqual(check(two).returncode, 0)   # learns both cards
        faulty = check(two + "corrupt 0 0 7\n")
        self.assertEqual(faulty.returncode, 3, faulty.stderr)
        self.assertTrue(reason().startswith("drovantis: memory fault 0000:41:00.0 p0:d0 chunk 0 test written"))
        gone = check("platform\ndevice\nname Fake GPU\nextensions cl_khr_pci_bus_info\npci 0 0x42 0 0\n")
        self.assertEqual(gone.returncode, 1, gone.stderr)
        self.assertTrue(reason().startswith("drovantis: card missing 0000:41:00.0 (last seen %s, p0:d0)"
                                            % time.strftime("%Y-%m-%d", time.gmtime())))

        stopped = subprocess.run(stop.group(1).split(), capture_output=True, text=True, timeout=120)
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        self.assertEqual([line.split(" (pid")[0] for line in stopped.stderr.splitlines()],
                         ["try-one-node.sh: stopped %s" % name for name in ("slurmd", "slurmctld", "munged")])
        self.assertEqual(processes_naming(folder), [])
        self.assertFalse(os.path.exists(folder))

    @unittest.skipUnless(os.path.exists(test_slurm.POCL_ICD), "the README's recipe runs on PoCL")
    def test_the_readmes_recipe_drains_for_a_fault_and_a_missing_card(self):
        commands, shown = readme_recipe()
        build = os.path.dirname(os.path.dirname(os.path.abspath(test_slurm.DROVANTIS)))
        os.symlink(build, os.path.join(self.scratch, "build"))
        os.symlink(os.path.join(test_slurm.ROOT, "contrib"), os.path.join(self.scratch, "contrib"))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SLURM", "OCL_ICD", "FAKECL", "DROVANTIS"))}
        env["OCL_ICD_VENDORS"] = test_slurm.POCL_ICD   # PoCL alone, as on a machine without a GPU
        first = subprocess.run(["bash", "-c", commands[0]], cwd=self.scratch, env=env, capture_output=True, text=True,
                               timeout=test_slurm.JOB_TIMEOUT_S)
        folder = re.search(r"^   stop: +\S+ --stop (\S+)$", first.stdout, re.M)
        self.assertTrue(folder, first.stdout + first.stderr)
        folder = folder.group(1)
        self.addCleanup(lambda: os.path.isdir(folder) and self.run_script("", "--stop", folder))
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        placeholder = re.search(r"SLURM_CONF=(\S+)/slurm\.conf", commands[1]).group(1)
        rest = "\n".join(commands[1:]).replace(placeholder, folder)
        done = subprocess.run(["bash", "-c", rest], cwd=self.scratch, env=env, capture_output=True, text=True,
                              timeout=test_slurm.JOB_TIMEOUT_S)
        listed = subprocess.run([test_slurm.DROVANTIS, "--list", "--json", "-"], env=env, capture_output=True,
                                text=True, timeout=60).stdout
        name = next(json.loads(line)["name"] for line in listed.splitlines() if '"record":"device"' in line)

        def reasons(lines, device):
            # The day, the time and the device's name are this machine's; how many of the
            # memory test's tests see a stuck bit depends on the random pattern's seed.
            return [re.sub(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", "DAY",
                           re.sub(r" \(\+[0-9]+ more tests?\)| \[root@[0-9T:-]+\]$", "", line.strip()))
                    .replace(device, "NAME") for line in lines if line.strip().startswith("Reason=")]
        self.assertEqual(reasons(done.stdout.splitlines(), name), reasons(shown, "pthread-haswell-AMD EPYC"),
                         done.stdout + done.stderr)
        self.assertEqual(len(reasons(shown, "")), 2)
        self.assertNotIn("cannot be preloaded", done.stderr)   # the faulty-memory layer reached every run
        self.assertEqual(processes_naming(folder), [])
        self.assertFalse(os.path.exists(folder))

    def test_refusals_before_anything_starts(self):
        for args, said in ((["--tasks", "two"], "whole numbers"), (["--bogus"], "unknown option --bogus"),
                           (["--stop", self.scratch], "holds no daemons that --stay left running")):
            with self.subTest(args):
                done = self.run_script(TWO_DEVICES, *args)
                self.assertEqual(done.returncode, 1)
                self.assertIn(said, done.stderr)
        done = self.run_script("", "--", "--chunks", "1")
        self.assertEqual(done.returncode, 1)
        self.assertIn("drovantis --list shows no device", done.stderr)


if __name__ == "__main__":
    unittest.main()
