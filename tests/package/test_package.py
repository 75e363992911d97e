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

    def check_programs_on_path(self, contents):
        """Every program the package puts on PATH runs from there with nothing of the source
        tree, is named in the README, and those with a manual page have one that names each
        option their --help gives; every schema a page names is installed."""
        with open(os.path.join(ROOT, "README.md")) as readme:
            readme_text = readme.read()
        programs = sorted(re.findall(r"^-\S+ \S+ +\d+ \S+ \S+ \./usr/bin/(\S+)$", contents, re.M))
        self.assertEqual(programs, ["drovantis", "drovantis-fleet", "drovantis-healthcheck", "drovantis-plot-chunks"])
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        for program in programs:
            with self.subTest(program):
                self.assertIn("`%s`" % program, readme_text)
                shown = subprocess.run(["/usr/bin/" + program, "--help"], capture_output=True, text=True,
                                       timeout=60, cwd="/", env=env)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                if program == "drovantis-plot-chunks":
                    continue
                page = subprocess.run(["man", "-P", "cat", program], capture_output=True, text=True, timeout=60,
                                      env=dict(env, MANWIDTH="200"))
                self.assertEqual(page.returncode, 0, page.stderr)
                text = page.stdout.replace("\u2010", "-")
                options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*[a-z]", shown.stdout)) - {"--help"}
                for option in sorted(options):
                    self.assertTrue(option in text, "the manual page of %s does not name %s" % (program, option))
                for schema in re.findall(r"([\w-]+\.schema\.json)", text):
                    with open(os.path.join("/usr/share/drovantis", schema)) as installed:
                        json.load(installed)
        manual = run("man", "-w", "drovantis-healthcheck")
        self.assertTrue(manual.stdout.startswith("/usr/share/man/man8/drovantis-healthcheck.8"), manual.stdout)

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
                 "./usr/bin/drovantis-healthcheck",
                 "./usr/share/man/man1/drovantis.1", "./usr/share/man/man8/drovantis-healthcheck.8",
                 "./usr/lib/python3/dist-packages/drovantis_records.py",
                 "./usr/lib/python3/dist-packages/drovantis_gnuplot.py",
                 "./usr/lib/python3/dist-packages/drovantis_plot_chunks.py",
                 "./usr/lib/python3/dist-packages/drovantis/cli.py",
                 "./usr/lib/python3/dist-packages/drovantis/fleet.py",
                 "./usr/lib/python3/dist-packages/drovantis/kinds.py",
                 "./usr/lib/python3/dist-packages/drovantis/outputs/prometheus.py",
                 "./usr/lib/python3/dist-packages/drovantis/outputs/page.html",
                 "./usr/share/drovantis/record.schema.json", "./usr/share/drovantis/fleet-limits.schema.json",
                 "./usr/share/drovantis/slurm/drovantis.sbatch",
                 "./usr/share/drovantis/slurm/drovantis-healthcheck", "./usr/share/drovantis/slurm/try-one-node.sh",
                 "./usr/share/drovantis/prometheus/drovantis-alerts.yml",
                 "./usr/share/drovantis/prometheus/drovantis-alerts.test.yml",
                 "./usr/share/drovantis/grafana/drovantis-dashboard.json",
                 "./usr/lib/python3/dist-packages/drovantis/inventory.py", "./var/lib/drovantis/"]
        if os.path.exists(os.path.join(ROOT, "docs", "drovantis-fleet.1")):
            paths.append("./usr/share/man/man1/drovantis-fleet.1")
        for path in paths:
            self.assertIn(path, contents)
        self.assertNotIn("/usr/share/drovantis/python/", contents, "one copy of the modules, on python3's path")
        # The programs of pyproject.toml's entry points are the ones the package installs.
        with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as stream:
            scripts = re.findall(r'^([a-z-]+) = "([a-z_.]+):([a-z_]+)"$', stream.read().split("[project.scripts]")[1]
                                 .split("\n[")[0], re.M)
        self.assertEqual(scripts, [("drovantis-fleet", "drovantis.cli", "run"),
                                   ("drovantis-plot-chunks", "drovantis_plot_chunks", "main")])
        for name, module, function in scripts:
            self.assertIn("./usr/bin/" + name, contents)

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
        self.assertIn("--check first|full|patterns", page.stdout)
        self.check_programs_on_path(contents)
        fleet = run("/usr/bin/drovantis-fleet", "--help")
        self.assertEqual(fleet.returncode, 0, fleet.stderr)
        # Debian's python3 finds the package where the package put it, without a search of its own.
        found = subprocess.run(["/usr/bin/python3", "-c", "import drovantis.cli, drovantis_records; "
                                "print(drovantis.cli.__file__, drovantis_records.SCHEMA_PROBLEM)"],
                               capture_output=True, text=True, timeout=60, cwd="/", env=dict(os.environ, PYTHONPATH=""))
        self.assertEqual(found.stdout, "/usr/lib/python3/dist-packages/drovantis/cli.py None\n", found.stderr)
        # The installed report finds its package, the reader and the reader's schema: the record reads whole.
        read = subprocess.run(["/usr/bin/drovantis-fleet", "--json", SAMPLE], capture_output=True, text=True,
                              timeout=120, cwd="/", env=dict(os.environ, PYTHONPATH=""))
        self.assertNotIn("Traceback", read.stderr)
        self.assertEqual(json.loads(read.stdout)["devices"][0]["record_status"], "ended", read.stderr)
        # ... and the page's template beside the package's code.
        page_file = os.path.join(self.scratch, "fleet.html")
        wrote = subprocess.run(["/usr/bin/drovantis-fleet", "--html", page_file, SAMPLE], capture_output=True,
                               text=True, timeout=120, cwd="/", env=dict(os.environ, PYTHONPATH=""))
        self.assertNotIn("Traceback", wrote.stderr)
        with open(page_file, encoding="utf-8") as written:
            self.assertIn("Content-Security-Policy", written.read())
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
