"""contrib/prometheus/drovantis-alerts.yml and contrib/grafana/drovantis-dashboard.json over
what drovantis-fleet --prometheus really writes. promtool checks the rules and runs their unit
tests; over the textfile of a fixture fleet exactly the faulty, the slow and the missing
devices alert, and every panel of the dashboard finds its data (promtool evaluates the
panels' queries: no Grafana runs here)."""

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
DASHBOARD = os.path.join(ROOT, "contrib", "grafana", "drovantis-dashboard.json")
FLEET_TOOL = os.environ.get("DROVANTIS_FLEET", os.path.join(ROOT, "tools", "drovantis-fleet"))
FIXTURES = os.path.join(ROOT, "tests", "fleet", "fixtures")
PROMTOOL = shutil.which("promtool")
SAMPLE = re.compile(r'^([a-z_]+)(\{.*\})? (\S+)$')


def refuse_constant(name):
    raise ValueError("%s is not JSON (Grafana refuses it)" % name)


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


def query(textfile, folder, expr, at_minutes=30):
    """The label sets of what `expr` gives over `textfile`'s samples, held for an hour as a
    scrape would see them, with the alert rules evaluated every minute."""
    samples = textfile_series(textfile)
    # The node exporter adds its own labels to every series.
    series = [{"series": name[:-1] + ("," if not name.endswith("{}") else "") + 'instance="fleet:9100",job="node"}',
               "values": "%sx60" % value} for name, value in samples]
    probe = {"rule_files": [RULES], "evaluation_interval": "1m", "tests": [{
        "interval": "1m", "input_series": series,
        # Nothing is expected: promtool's complaint lists what it got, which is what is read.
        "promql_expr_test": [{"expr": expr, "eval_time": "%dm" % at_minutes, "exp_samples": []}]}]}
    path = os.path.join(folder, "probe.test.yml")
    with open(path, "w") as out:
        json.dump(probe, out)   # JSON is YAML
    done = promtool("test", "rules", path)
    if done.returncode == 0:
        return []
    got = re.search(r"got: (.*)$", done.stdout + done.stderr, re.S)
    assert got, done.stdout + done.stderr
    found = [dict(re.findall(r'(\w+)="([^"]*)"', labels)) for labels in re.findall(r"\{([^{}]*)\}", got.group(1))]
    # A sample without labels (an aggregate over everything) shows as its value alone.
    if not found:
        assert re.search(r"[0-9]E[+-][0-9]+", got.group(1)), done.stdout + done.stderr
        found = [{}]
    return found


def firing(textfile, folder):
    """The alerts that fire: a set of (alertname, node, platform, device)."""
    alerts = query(textfile, folder, 'count by (alertname, node, platform, device) (ALERTS{alertstate="firing"})')
    return {(a["alertname"], a.get("node"), a.get("platform"), a.get("device")) for a in alerts}


def fixture_fleet(folder):
    """The fixture fleet of six healthy devices, a slow one (n4), one with a memory fault (n5)
    and one whose burn-in degraded (n6): each its node's only device."""
    records = os.path.join(folder, "run")
    shutil.copytree(os.path.join(FIXTURES, "fleet"), records)
    for node, fixture in (("n4", "slow"), ("n5", "memory-fault"), ("n6", "long-degraded")):
        with open(os.path.join(FIXTURES, "faults", fixture + ".jsonl")) as saved:
            lines = saved.read().splitlines()
        run = json.loads(lines[0])
        run["host"] = node
        lines[0] = json.dumps(run)
        with open(os.path.join(records, "%s-p0-d0.jsonl" % node), "w") as moved:
            moved.write("\n".join(lines) + "\n")
    return records


def fleet_textfile(folder, records, *options):
    target = os.path.join(folder, "drovantis.prom")
    done = subprocess.run([sys.executable, FLEET_TOOL, "--prometheus", target, *options, records],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode in (0, 1), done.stderr
    with open(target) as written:
        return written.read()


@unittest.skipIf(PROMTOOL is None, "promtool is not installed (Debian's prometheus package)")
class AlertRules(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="drovantis-alerts-")
        self.addCleanup(shutil.rmtree, self.folder)

    def test_rules_are_valid_and_pass_their_unit_tests(self):
        checked = promtool("check", "rules", RULES)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        with open(RULES, encoding="utf-8") as stream:
            alerts = re.findall(r"- alert: (\w+)", stream.read())
        self.assertIn("SUCCESS: %d rules found" % len(alerts), checked.stdout)
        with open(RULE_TESTS, encoding="utf-8") as stream:
            tests = stream.read()
        for name in alerts:
            self.assertIn("alertname: " + name, tests, "every alert has a unit test")
        tested = promtool("test", "rules", RULE_TESTS)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

    def test_the_fleets_own_metrics_alert_on_exactly_the_bad_devices(self):
        healthy = fleet_textfile(self.folder, os.path.join(FIXTURES, "fleet"))
        self.assertEqual(firing(healthy, self.folder), set())
        # The report's time is seconds since 1970, as the stale alert reads it.
        written = [float(value) for name, value in textfile_series(healthy)
                   if name.startswith("drovantis_report_time_seconds")]
        self.assertEqual(len(written), 1, healthy)
        self.assertLess(abs(written[0] - time.time()), 600)

        report = fleet_textfile(self.folder, fixture_fleet(self.folder), "--devices-per-node", "2")
        self.assertEqual(firing(report, self.folder), {
            ("DrovantisMemoryFault", "n5", "0", "0"),
            ("DrovantisSlowDevice", "n4", "0", "0"),
            ("DrovantisDeviceMissing", "n4", "0", "1"),
            ("DrovantisDeviceMissing", "n5", "0", "1"),
            ("DrovantisDeviceMissing", "n6", "0", "1"),
        })


@unittest.skipIf(PROMTOOL is None, "promtool is not installed (Debian's prometheus package)")
class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DASHBOARD) as saved:
            cls.dashboard = json.load(saved, parse_constant=refuse_constant)
        cls.panels = cls.dashboard["panels"]

    def test_panels_fit_the_grid_and_name_their_source(self):
        self.assertEqual(len({p["id"] for p in self.panels}), len(self.panels))
        cells = {}
        variables = {v["name"] for v in self.dashboard["templating"]["list"]}
        for panel in self.panels:
            place = panel["gridPos"]
            self.assertLessEqual(place["x"] + place["w"], 24, panel["title"])
            for x in range(place["x"], place["x"] + place["w"]):
                for y in range(place["y"], place["y"] + place["h"]):
                    self.assertNotIn((x, y), cells, "%s overlaps %s" % (panel["title"], cells.get((x, y))))
                    cells[(x, y)] = panel["title"]
            self.assertTrue(panel["description"], panel["title"])
            for target in panel["targets"]:
                self.assertEqual(target["datasource"]["uid"], "${datasource}", panel["title"])
                used = set(re.findall(r"\$(\w+)", target["expr"]))
                self.assertLessEqual(used, variables, panel["title"])

    def test_every_panel_finds_its_data_in_the_fleets_metrics(self):
        folder = tempfile.mkdtemp(prefix="drovantis-dashboard-")
        self.addCleanup(shutil.rmtree, folder)
        report = fleet_textfile(folder, fixture_fleet(folder), "--devices-per-node", "2")
        for panel in self.panels:
            for target in panel["targets"]:
                with self.subTest(panel["title"]):
                    # "All" of a variable is ".*", as the dashboard's allValue says.
                    expr = re.sub(r"\$\w+", ".*", target["expr"])
                    found = query(report, folder, expr)
                    self.assertTrue(found, "%s: no data for %s" % (panel["title"], expr))
                    if "legendFormat" in target:
                        for name in re.findall(r"\{\{(\w+)\}\}", target["legendFormat"]):
                            self.assertIn(name, found[0], panel["title"])
        for variable in self.dashboard["templating"]["list"]:
            if variable["type"] == "query":
                with self.subTest(variable["name"]):
                    metric = re.match(r"label_values\((\w+)", variable["definition"]).group(1)
                    self.assertIn("\n%s{" % metric, "\n" + report)


if __name__ == "__main__":
    unittest.main()
