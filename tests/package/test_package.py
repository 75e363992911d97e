"""The Debian package: cpack builds it from the build tree, dpkg installs it, it runs, and it
is purged again, also when a check fails. Needs root, cpack and dpkg; skips otherwise, and
skips on a machine where a drovantis package is installed already, which it must not touch.

DROVANTIS_BUILD_DIR names the configured and built tree.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("DROVANTIS_BUILD_DIR", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "bench", "samples", "pocl-cpu-1gib-s128-r3-check-full.jsonl")


def run(*command, timeout=300):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout)


def installed(package):
    shown = run("dpkg-query", "-W", "-f", "${Status}", package)
    return shown.returncode == 0 and "installed" in shown.stdout.split()


class DebianPackageTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("installing a package needs root")
        for tool in ("cpack", "dpkg", "dpkg-deb", "man"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed" % tool)
        if not os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")):
            self.skipTest("DROVANTIS_BUILD_DIR is not a configured build tree")
        if installed("drovantis"):
            self.skipTest("a drovantis package is installed already; this test leaves it alone")
        self.scratch = tempfile.mkdtemp(prefix="drovantis-package-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def purge(self):
        done = run("dpkg", "--purge", "drovantis")
        self.assertFalse(installed("drovantis"), done.stdout + done.stderr)

    def test_build_install_run_remove(self):
        built = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                    "-B", self.scratch, timeout=600)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        debs = glob.glob(os.path.join(self.scratch, "drovantis_*.deb"))
        self.assertEqual(len(debs), 1, os.listdir(self.scratch))
        deb = debs[0]

        fields = {name: run("dpkg-deb", "-f", deb, name).stdout.strip()
                  for name in ("Package", "Version", "Depends", "Recommends")}
        self.assertEqual(fields["Package"], "drovantis")
        self.assertEqual(fields["Version"], "0.91")
        # One entry per dependency: every package named in exactly one group.
        groups = [group.strip() for group in fields["Depends"].split(",")]
        named = [re.sub(r"\s*\(.*?\)", "", choice).strip() for group in groups for choice in group.split("|")]
        self.assertEqual(len(named), len(set(named)), fields["Depends"])
        self.assertIn("ocl-icd-libopencl1 | libopencl1", groups)
        self.assertIn("python3", groups)
        self.assertTrue(any(g.startswith("libboost-program-options1.") for g in groups), groups)
        self.assertNotIn("-dev", fields["Depends"])
        self.assertIn("pocl-opencl-icd | opencl-icd", fields["Recommends"])
        self.assertIn("gnuplot-nox | gnuplot", fields["Recommends"])
        contents = run("dpkg-deb", "-c", deb).stdout
        paths = ["./usr/bin/drovantis", "./usr/bin/drovantis-fleet", "./usr/bin/drovantis-plot-chunks",
                 "./usr/share/man/man1/drovantis.1", "./usr/share/drovantis/python/drovantis_records.py",
                 "./usr/share/drovantis/python/drovantis_gnuplot.py",
                 "./usr/share/drovantis/python/drovantis/fleet.py",
                 "./usr/share/drovantis/python/drovantis/outputs/prometheus.py",
                 "./usr/share/drovantis/record.schema.json", "./usr/share/drovantis/slurm/drovantis.sbatch",
                 "./usr/share/drovantis/slurm/drovantis-healthcheck"]
        if os.path.exists(os.path.join(ROOT, "docs", "drovantis-fleet.1")):
            paths.append("./usr/share/man/man1/drovantis-fleet.1")
        for path in paths:
            self.assertIn(path, contents)

        # From here on the machine holds the package: take it away whatever happens next.
        self.addCleanup(self.purge)
        done = run("dpkg", "-i", deb)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        version = run("/usr/bin/drovantis", "--version")
        self.assertEqual((version.returncode, version.stdout), (0, "drovantis version 0.91\n"))
        manual = run("man", "-w", "drovantis")
        self.assertEqual(manual.returncode, 0, manual.stderr)
        self.assertTrue(manual.stdout.strip().startswith("/usr/share/man/man1/drovantis.1"), manual.stdout)
        page = run("man", "-P", "cat", "drovantis")
        self.assertIn("EXIT STATUS", page.stdout)
        fleet = run("/usr/bin/drovantis-fleet", "--help")
        self.assertEqual(fleet.returncode, 0, fleet.stderr)
        # The installed report finds its package, the reader and the reader's schema: the record reads whole.
        read = subprocess.run(["/usr/bin/drovantis-fleet", "--json", SAMPLE], capture_output=True, text=True,
                              timeout=120, cwd="/", env=dict(os.environ, PYTHONPATH=""))
        self.assertNotIn("Traceback", read.stderr)
        self.assertEqual(json.loads(read.stdout)["devices"][0]["record_status"], "ended", read.stderr)
        # The installed chart finds the installed reader and helper, not the source tree's.
        chart = os.path.join(self.scratch, "chart.png")
        drawn = subprocess.run(["/usr/bin/drovantis-plot-chunks", "-o", chart, SAMPLE], capture_output=True,
                               text=True, timeout=120, cwd="/", env=dict(os.environ, PYTHONPATH=""))
        if shutil.which("gnuplot"):
            self.assertEqual(drawn.returncode, 0, drawn.stderr)
            with open(chart, "rb") as png:
                self.assertEqual(png.read(4), b"\x89PNG")
        else:
            self.assertNotIn("Traceback", drawn.stderr)

        self.purge()
        self.assertFalse(os.path.exists("/usr/bin/drovantis"))
        self.assertEqual(run("man", "-w", "drovantis").returncode, 16)


if __name__ == "__main__":
    unittest.main()
