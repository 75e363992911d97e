"""Every command line the README shows, run as a reader would run it, with what it prints.

The commands are read from the README itself: a command this table does not know fails the
suite, so a new example cannot go untested. Those that cannot run here (a cluster, an hour,
the machine's own package manager) say why and where else they are tested."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import DROVANTIS, run_fake

ROOT = Path(__file__).resolve().parents[2]
COMMAND = re.compile(r"(build/|drovantis|jq |scripts/|bench/|tools/|sbatch|bash |cmake|man |ctest|"
                     r"[A-Z_]+=|\(cd|mkdir|cpack|dpkg|srun|scontrol|sudo)")
PNG = b"\x89PNG\r\n\x1a\n"


def readme_commands():
    """The README's command lines: indented code lines and `$ ` lines of fenced blocks."""
    commands, fenced = [], False
    for line in (ROOT / "README.md").read_text().splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif fenced and line.startswith("$ "):
            commands.append(line[2:])
        elif not fenced and line.startswith("    ") and COMMAND.match(line[4:]):
            commands.append(line[4:])
    return commands


DRAINS_RECIPE = ("the health check's drains on a Slurm of its own, as root: tests/slurm/test_try_one_node.py runs "
                 "the recipe whole and compares the reasons it reads back")
SKIPPED = {
    "bash scripts/setup.sh && cmake -S . -B build && cmake --build build -j && build/src/drovantis --chunks 16":
        "the set-up itself (CI runs it on a fresh machine); its run is the --chunks 16 runs below",
    "bash scripts/setup.sh && bash scripts/test.sh": "the test suite itself",
    "drovantis --check full --loops 0 --time-limit 3600 --timeout 600 --json burn.jsonl":
        "an hour over the whole memory; test_long_runs.py and test_pocl_long.py run these options small",
    "bench/run_bench.py --build-dir build            # full: 5 rounds, 2 GiB device, -s 128 -r 30 (about 6 minutes)":
        "minutes on a quiet machine; the quick mode below is the same code",
    "sbatch -N 4 --ntasks-per-node=2 /usr/share/drovantis/slurm/drovantis.sbatch \\":
        "a cluster; tests/slurm runs the job on a one-node Slurm",
    "drovantis-fleet --devices-per-node 2 --plot fleet.png /shared/drovantis/run1":
        "a cluster's records; tests/fleet runs the report on fixtures and tests/slurm on the job's records",
    "sbatch ... drovantis.sbatch --out /shared/drovantis/$(date +%F) -- -s 128 -r 3 --check full":
        "a cluster's weekly job; tests/slurm runs the job on a one-node Slurm",
    "drovantis-fleet --flagged --history /shared/drovantis/history.sqlite /shared/drovantis/2026-12-02":
        "a cluster's weeks of records; tests/fleet/test_history.py reports weeks of records into a history",
    "drovantis-fleet --history history.sqlite --trend node03:0:1":
        "a history of sixteen weeks; tests/fleet/test_history.py prints and draws the trend of one it builds",
    "cmake --build build && (cd build && cpack -G DEB) && dpkg -i build/drovantis_0.91_amd64.deb":
        "installs into the machine; tests/package builds, installs, runs and removes the package",
    "man drovantis": "needs the package installed; tests/package reads the installed manual page",
    "sudo DROVANTIS=build/src/drovantis contrib/slurm/try-one-node.sh -- --check patterns --chunks 8 -r 10":
        "starts Slurm's daemons as root; tests/slurm/test_try_one_node.py runs the script on the test driver",
    "DROVANTIS=build/src/drovantis contrib/slurm/try-one-node.sh --stay -- --chunks 2 -s 16 -r 2": DRAINS_RECIPE,
    "LD_PRELOAD=$PWD/build/tests/faultmem/libfaultmem.so DROVANTIS_FAULTS=stuck:1:1000:3:1 $check -- $quick":
        DRAINS_RECIPE,
    "scontrol show node $(hostname -s) | grep -E 'State|Reason'": DRAINS_RECIPE,
    "scontrol update NodeName=$(hostname -s) State=RESUME": DRAINS_RECIPE,
    "OCL_ICD_VENDORS=/nonexistent $check -- $quick      # no driver at all: the card is gone": DRAINS_RECIPE,
}


class ReadmeCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not DROVANTIS:
            raise unittest.SkipTest("DROVANTIS_BIN is not set")
        cls.build = Path(DROVANTIS).resolve().parents[1]

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="drovantis-readme-")
        self.addCleanup(tmp.cleanup)
        self.cwd = Path(tmp.name)
        # The README's paths, relative to a checkout with its build folder.
        (self.cwd / "build").symlink_to(self.build)
        for folder in ("scripts", "bench", "tools", "docs"):
            (self.cwd / folder).symlink_to(ROOT / folder)

    def shell(self, command, timeout=600):
        done = subprocess.run(["bash", "-c", "set -o pipefail; " + command], cwd=self.cwd, capture_output=True,
                              timeout=timeout, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
        self.assertEqual(done.returncode, 0, f"{command}\nstdout: {done.stdout[-2000:]!r}\nstderr: {done.stderr[-2000:]!r}")
        return done.stdout

    def check_full_run(self, out):
        lines = out.splitlines()
        chunks = [line for line in lines if line.startswith(b"Chunk:")]
        self.assertEqual((len(chunks), all(line.endswith(b" OK") for line in chunks)), (16, True), out[-2000:])
        self.assertRegex(lines[-1], rb"^Checked 4294967296 bytes in \d+\.\d\d s: 16 of 16 chunks OK$")

    def check_record_then_jq(self, record_command, jq_command):
        self.assertEqual(self.shell(record_command), b"")
        records = [json.loads(line) for line in (self.cwd / "run.jsonl").read_text().splitlines()]
        wanted = [{"index": r["index"], "speed_mib_per_ms": r["speed_mib_per_ms"], "ok": r["ok"]} for r in records
                  if r["record"] == "chunk" and (not r["ok"] or r["speed_mib_per_ms"] is None
                                                 or r["speed_mib_per_ms"] < 11)]
        self.assertEqual([json.loads(line) for line in self.shell(jq_command).splitlines()], wanted)
        # The same filter on a run that has fast, slow and failed chunks: only the slow and
        # the failed ones, and no line of another kind.
        scripted = run_fake(["-s", "1", "-r", "1", "--json", "-"],
                            "platform\ndevice\nglobal_mem 3145725\ndurations 50000 200000 50000\nreadback 2 7\n")
        (self.cwd / "run.jsonl").write_bytes(scripted.stdout)
        self.assertEqual([json.loads(line) for line in self.shell(jq_command).splitlines()],
                         [{"index": 1, "speed_mib_per_ms": 5.0, "ok": True},
                          {"index": 2, "speed_mib_per_ms": 20.0, "ok": False}])

    def check_chart(self, out):
        self.assertEqual((self.cwd / "run.png").read_bytes()[:8], PNG)

    def test_every_command_the_readme_shows(self):
        commands = readme_commands()
        self.assertGreater(len(commands), 10)
        ran = set()
        for k, command in enumerate(commands):
            if command in SKIPPED or command in ran:
                continue
            with self.subTest(command=command):
                if command == "build/src/drovantis --chunks 16 -r 30 --check full":
                    self.check_full_run(self.shell(command))
                elif command == "build/src/drovantis --chunks 16 --json run.jsonl >/dev/null":
                    self.assertTrue(commands[k + 1].startswith("jq "), "the jq line follows the record's")
                    self.check_record_then_jq(command, commands[k + 1])
                    ran.add(commands[k + 1])
                elif command.startswith(("build/src/drovantis --chunks 16 --json run.jsonl && scripts/plot_chunks.py",
                                         "build/src/drovantis --chunks 16 | scripts/plot_chunks.py")):
                    (self.cwd / "run.png").unlink(missing_ok=True)
                    self.shell(command)
                    self.check_chart(b"")
                elif command.endswith("| scripts/plot_chunks.py -o loops.png"):
                    (self.cwd / "loops.png").unlink(missing_ok=True)
                    self.assertEqual(self.shell(command), b"")
                    self.assertEqual((self.cwd / "loops.png").read_bytes()[:8], PNG)
                elif command.startswith("bench/run_bench.py --build-dir build --quick"):
                    self.assertIn(b"drovantis", self.shell(command.split("#")[0]))
                elif command.startswith("build/bench/drovantis_read_shapes "):
                    # Every shape first found nothing in a clean chunk and the one planted word.
                    table = self.shell(command).splitlines()
                    self.assertRegex(table[0], rb"^device: .*; chunk 128 MiB; 10 launches x 1 rounds$")
                    self.assertEqual(table[2 + 1 + 13], b"", table)
                    # Then every kernel of the program beside the shapes it could take, the
                    # program's own marked once per kernel (the pattern write twice: normal, streaming).
                    kernels = table[2 + 1 + 13 + 3:]
                    self.assertEqual(len(kernels), 36, table)
                    ours = [row.split()[0] for row in kernels if row.endswith(b"<- the program's")]
                    self.assertEqual(sorted(ours), [b"copy", b"pattern", b"pattern", b"pattern", b"pattern", b"read"])
                elif command.startswith("ctest --test-dir build -R e2e.bench"):
                    self.assertIn(b"100% tests passed", self.shell(command))
                else:
                    self.fail(f"the README shows a command no test runs: {command!r}")
            ran.add(command)
        self.assertEqual(set(SKIPPED) - set(commands), set(), "skipped commands the README no longer shows")


if __name__ == "__main__":
    unittest.main()
