"""contrib/prometheus/drovantis-alerts.yml: promtool checks the rules and runs their unit tests,
and the rules read what drovantis-fleet --prometheus really writes: over the textfile of a
fixture fleet, exactly the faulty, the slow and the missing devices alert."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(ROOT, "contrib", "prometheus", "drovantis-alerts.yml")
RULE_TESTS = os.path.join(ROOT, "contrib", "prometheus", "drovantis-alerts.test.yml")
FLEET_TOOL = os.path.join(ROOT, "tools", "drovantis-fleet")
FIXTURES = os.path.join(ROOT, "tests", "fleet", "fixtures")
PROMTOOL = shutil.which("promtool")
SAMPLE = re.compile(r'^([a-z_]+)(\{.*\})? (\S+)$')


def promtool(*args):
    return subprocess.run([PROMTOOL, *args], capture_output=True, text=True, timeout=120)


def textfile_series(text):
    """The samples of a node exporter textfile: (series as promtool writes it, value)."""
    samples = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, "not a sample line: %r" % line
        samples.append((match.group(1) + (match.group(2) or "{}"), match.group(3)))
    return samples


def firing(textfile, folder, at_minutes=30):
    """The alerts of the rules that fire over `textfile`'s samples, held for an hour as a
    scrape would see them: a set of (alertname, node, platform, device)."""
    samples = textfile_series(textfile)
    # The node exporter adds its own labels to every series.
    series = [{"series": name[:-1] + (',' if name != name.split("{")[0] + "{}" else '')
               + 'instance="fleet:9100",job="node"}', "values": "%sx60" % value} for name, value in samples]
    expr = 'count by (alertname, node, platform, device) (ALERTS{alertstate="firing"})'
    probe = {"rule_files": [RULES], "evaluation_interval": "1m", "tests": [{
        "interval": "1m", "input_series": series,
        # Nothing is expected: promtool's complaint lists what it got, which is what is read.
        "promql_expr_test": [{"expr": expr, "eval_time": "%dm" % at_minutes, "exp_samples": []}]}]}
    path = os.path.join(folder, "probe.test.yml")
    with open(path, "w") as out:
        json.dump(probe, out)   # JSON is YAML
    done = promtool("test", "rules", path)
    if done.returncode == 0:
        return set()
    got = re.search(r"got: (.*)$", done.stdout + done.stderr, re.S)
    assert got, done.stdout + done.stderr
    alerts = set()
    for labels in re.findall(r"\{([^{}]*)\}", got.group(1)):
        pairs = dict(re.findall(r'(\w+)="([^"]*)"', labels))
        alerts.add((pairs["alertname"], pairs.get("node"), pairs.get("platform"), pairs.get("device")))
    assert alerts, done.stdout + done.stderr
    return alerts


@unittest.skipIf(PROMTOOL is None, "promtool is not installed (Debian's prometheus package)")
class AlertRules(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="drovantis-alerts-")
        self.addCleanup(shutil.rmtree, self.folder)

    def test_rules_are_valid_and_pass_their_unit_tests(self):
        checked = promtool("check", "rules", RULES)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("SUCCESS: 5 rules found", checked.stdout)
        tested = promtool("test", "rules", RULE_TESTS)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

    def fleet_textfile(self, records, *options):
        target = os.path.join(self.folder, "drovantis.prom")
        done = subprocess.run([sys.executable, FLEET_TOOL, "--prometheus", target, *options, records],
                              capture_output=True, text=True, timeout=120)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        with open(target) as written:
            return written.read()

    def test_the_fleets_own_metrics_alert_on_exactly_the_bad_devices(self):
        records = os.path.join(self.folder, "run")
        shutil.copytree(os.path.join(FIXTURES, "fleet"), records)
        shutil.copy(os.path.join(FIXTURES, "faults", "slow.jsonl"), os.path.join(records, "n4-p0-d0.jsonl"))
        # The memory-fault fixture, moved to a node of its own.
        with open(os.path.join(FIXTURES, "faults", "memory-fault.jsonl")) as fixture:
            lines = fixture.read().splitlines()
        run = json.loads(lines[0])
        run["host"] = "n5"
        lines[0] = json.dumps(run)
        with open(os.path.join(records, "n5-p0-d0.jsonl"), "w") as moved:
            moved.write("\n".join(lines) + "\n")

        healthy = self.fleet_textfile(os.path.join(FIXTURES, "fleet"))
        self.assertEqual(firing(healthy, self.folder), set())
        # The report's time is seconds since 1970, as the stale alert reads it.
        written = [float(value) for name, value in textfile_series(healthy)
                   if name.startswith("drovantis_report_time_seconds")]
        self.assertEqual(len(written), 1, healthy)
        self.assertLess(abs(written[0] - time.time()), 600)

        report = self.fleet_textfile(records, "--devices-per-node", "2")
        self.assertEqual(firing(report, self.folder), {
            ("DrovantisMemoryFault", "n5", "0", "0"),
            ("DrovantisSlowDevice", "n4", "0", "0"),
            ("DrovantisDeviceMissing", "n4", "0", "1"),
            ("DrovantisDeviceMissing", "n5", "0", "1"),
        })


if __name__ == "__main__":
    unittest.main()
