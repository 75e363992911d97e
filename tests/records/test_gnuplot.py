"""tools/drovantis_gnuplot.py: text from records never runs as a command, and a chart's
temporary file swapped for a link by the folder's owner never lets root write through it."""

import glob
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import drovantis_gnuplot as gnuplot  # noqa: E402

PLOT_CHUNKS = ROOT / "scripts" / "plot_chunks.py"
SAMPLE = ROOT / "bench" / "samples" / "pocl-cpu-1gib-s128-r3-check-full.jsonl"

# Stands in for gnuplot: waits until the chart's temporary file in $SWAP_FOLDER has become a
# link (the test swaps it meanwhile), then draws a "PNG" as gnuplot would, on its stdout.
STAND_IN = r'''#!/usr/bin/env python3
import os, sys, time
folder = os.environ["SWAP_FOLDER"]
sys.stdin.read()
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    if any(os.path.islink(os.path.join(folder, n)) for n in os.listdir(folder) if n.startswith(".")):
        break
    time.sleep(0.02)
sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n" + b"drawn" * 100)
'''


class NoCommandFromText(unittest.TestCase):
    def setUp(self):
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        self.folder = tempfile.mkdtemp(prefix="drovantis-gnuplot-test-")
        self.addCleanup(shutil.rmtree, self.folder)

    def test_backticks_quotes_and_macros_in_labels_and_titles_stay_text(self):
        canary = os.path.join(self.folder, "canary")
        hostile = ['Evil `touch %s` dev' % canary, 'q" . system("touch %s") . "' % canary,
                   "@title_text `touch %s`" % canary, "#$(touch %s)\n\x1b[2K\\" % canary, ""]
        script = ("set title title_text . ' / ' . other_text\n"
                  "set xrange [0:%d]\n"
                  "plot 'bars.dat' using 1:2:xticlabels(3) with boxes notitle, "
                  "'bars.dat' using 1:2:3 with labels notitle\n" % (len(hostile) + 1))
        target = os.path.join(self.folder, "chart.png")
        gnuplot.draw_png(target, script, width=640, height=320,
                         tables={"bars": [(i + 1, 1.0, text) for i, text in enumerate(hostile)]},
                         texts={"title_text": hostile[0], "other_text": hostile[1]})
        with open(target, "rb") as png:
            self.assertEqual(png.read(8), gnuplot.PNG_MAGIC)
        self.assertFalse(os.path.exists(canary))
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o666 & ~_umask())

    def test_labels_keep_what_printable_shows(self):
        self.assertEqual(gnuplot.label('a"b\\c\nd'), "a\\042b\\\\\\\\c\\\\nd")

    def test_failures_leave_no_file(self):
        target = os.path.join(self.folder, "chart.png")
        for env, reason in (({"GNUPLOT": os.path.join(self.folder, "absent")}, "not found"),
                            ({"GNUPLOT": "false"}, "gnuplot failed")):
            with self.subTest(reason), _environment(env):
                with self.assertRaises(gnuplot.GnuplotError) as caught:
                    gnuplot.draw_png(target, "plot x\n", width=100, height=100)
                self.assertIn(reason, str(caught.exception))
                self.assertEqual(os.listdir(self.folder), [])
        with self.assertRaises(gnuplot.GnuplotError):
            gnuplot.draw_png("", "plot x\n", width=100, height=100)


class SwappedForALink(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv")
        nobody = pwd.getpwnam("nobody")
        self.charts = tempfile.mkdtemp(prefix="drovantis-charts-")   # another user's folder
        os.chown(self.charts, nobody.pw_uid, nobody.pw_gid)
        self.own = tempfile.mkdtemp(prefix="drovantis-root-")
        self.addCleanup(shutil.rmtree, self.charts)
        self.addCleanup(shutil.rmtree, self.own)
        self.victim = os.path.join(self.own, "victim")
        with open(self.victim, "w") as victim:
            victim.write("precious\n")
        os.chmod(self.victim, 0o600)
        self.stand_in = os.path.join(self.own, "gnuplot")
        with open(self.stand_in, "w") as stand_in:
            stand_in.write(STAND_IN)
        os.chmod(self.stand_in, 0o755)

    def test_the_links_target_is_untouched(self):
        target = os.path.join(self.charts, "chunks.png")
        tool = subprocess.Popen([sys.executable, str(PLOT_CHUNKS), "-o", target, str(SAMPLE)],
                                env=dict(os.environ, GNUPLOT=self.stand_in, SWAP_FOLDER=self.charts),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        temporaries = []
        while not temporaries and time.monotonic() < deadline:
            temporaries = glob.glob(os.path.join(self.charts, ".chunks.png.*"))
            time.sleep(0.01)
        self.assertEqual(len(temporaries), 1)
        # The folder's owner swaps the temporary file for a link while "gnuplot" runs.
        swap = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               "sh", "-c", 'rm -f -- "$1" && ln -s -- "$2" "$1"', "swap", temporaries[0],
                               self.victim], capture_output=True, text=True)
        self.assertEqual(swap.returncode, 0, swap.stderr)
        _, stderr = tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 2, stderr)
        self.assertIn("replaced", stderr)
        with open(self.victim) as victim:
            self.assertEqual(victim.read(), "precious\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.victim).st_mode), 0o600)
        self.assertFalse(os.path.lexists(target))


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class _environment:
    def __init__(self, changes):
        self.changes = changes

    def __enter__(self):
        self.saved = {name: os.environ.get(name) for name in self.changes}
        os.environ.update(self.changes)

    def __exit__(self, *_):
        for name, value in self.saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


if __name__ == "__main__":
    unittest.main()
