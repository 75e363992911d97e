"""The fleet page (tools/drovantis/outputs/page.py) in a real browser, Debian's headless Chromium.

The page of a fixture fleet of 20 devices (page_fixtures.py) must load without a console
message, sort and filter its table, and show a device's chunk map when it is clicked; the
page of a fleet whose names are markup must show them as text and run none of them (a
canary the test reads). Screenshots at 1920x1080 go to $DROVANTIS_PAGE_SHOTS (the build
folder under ctest) for a person to look at.
"""

import base64
import hashlib
import json
import os
import re
import shutil
import struct
import tempfile
import unittest

import make_fixtures
import page_fixtures
from page_fixtures import page

HAVE_BROWSER = all(os.path.exists(p) for p in ("/usr/bin/chromium", "/usr/bin/chromedriver"))
if HAVE_BROWSER or os.environ.get("CI"):
    # Where the browser is (and always in CI, where setup.sh installs it), its driver must be too.
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.wait import WebDriverWait
    if not HAVE_BROWSER:
        raise SystemExit("test_page: /usr/bin/chromium or /usr/bin/chromedriver is missing: scripts/setup.sh installs them")
SHOTS = os.environ.get("DROVANTIS_PAGE_SHOTS") or tempfile.gettempdir()

ROWS = "return [...document.querySelectorAll('#rows tr.row')].map(tr => [...tr.cells].map(td => td.textContent))"
COLUMN = {name: n for n, name in enumerate(("node", "p", "d", "device", "settings", "chunks", "mean", "min", "max",
                                             "ratio", "peak", "failed", "n/a", "faults", "exit", "ended", "flags"))}


def hostile_report():
    with tempfile.TemporaryDirectory() as directory:
        return page_fixtures.fleet_report(page_fixtures.write_hostile(directory))


def data_block(text):
    return re.search(r'<script type="application/json" id="fleet-data">(.*?)</script>', text, re.S).group(1)


def png_size(path):
    with open(path, "rb") as stream:
        head = stream.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class PageFileTest(unittest.TestCase):
    """The written file, without a browser: what it may load and how its data is embedded."""

    @classmethod
    def setUpClass(cls):
        cls.report = hostile_report()
        cls.text = page.page_text(cls.report)

    def test_markup_in_names_stays_inside_the_data_block_as_escapes(self):
        block = data_block(self.text)
        self.assertFalse(set("<>&\u2028\u2029") & set(block), "a character that can end or confuse a script")
        names = {(d["node"], d["name"]) for d in json.loads(block)["devices"]}
        self.assertIn((page_fixtures.HOSTILE_NODE, page_fixtures.HOSTILE_NAME), names)
        outside = self.text.replace(block, "")
        for hostile in ("drovantisCanary", "onerror", "<img", "<svg"):
            self.assertNotIn(hostile, outside)
        # The page's own slots are filled once: a record string that looks like one stays text.
        self.assertNotIn("@FLEET_DATA@", outside)
        self.assertNotIn("@CONTENT_SECURITY_POLICY@", self.text)

    def test_policy_runs_only_the_pages_own_script_and_style_and_loads_nothing(self):
        policy = re.search(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)">', self.text).group(1)
        rules = dict((part.split()[0], part.split()[1:]) for part in policy.split(";") if part.strip())
        self.assertEqual(rules["default-src"], ["'none'"])
        self.assertEqual(rules["img-src"], ["data:"])
        scripts = re.findall(r"<script>(.*?)</script>", self.text, re.S)
        styles = re.findall(r"<style>(.*?)</style>", self.text, re.S)
        self.assertEqual((len(scripts), len(styles)), (1, 1))
        for directive, block in (("script-src", scripts[0]), ("style-src", styles[0])):
            digest = base64.b64encode(hashlib.sha256(block.encode("utf-8")).digest()).decode("ascii")
            self.assertEqual(rules[directive], ["'sha256-%s'" % digest])
        # Nothing to fetch: every src or href of the page is a data: URL.
        self.assertEqual([u for u in re.findall(r'(?:src|href)="([^"]*)"', self.text) if not u.startswith("data:")], [])

    def test_flags_as_text_or_as_objects(self):
        d = dict(self.report["devices"][0], flags=["a flag as text", {"kind": "slow", "ratio": 0.5, "mads": None,
                                                                      "text": "slow: half"}])
        flags = page.page_data({"devices": [d], "groups": []})["devices"][0]["flags"]
        self.assertEqual(flags, [["flag", "a flag as text", {}], ["slow", "slow: half", {"ratio": 0.5}]])

    def test_a_page_written_over_another_replaces_it_whole_and_readable(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "fleet.html")
            with open(path, "w") as old:
                old.write("an older page, longer than nothing" * 10000)
            mask = os.umask(0o022)
            try:
                page.write_page(path, self.report)
            finally:
                os.umask(mask)
            self.assertEqual(os.listdir(directory), ["fleet.html"])
            with open(path, encoding="utf-8") as stream:
                self.assertEqual(stream.read(), self.text)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)

    def test_chunks_as_rows_or_as_columns_make_the_same_page(self):
        fixtures = page_fixtures.make_fixtures.FIXTURES
        for name in ("long-degraded", "na-chunk", "memory-fault"):   # loops, a speed missing, faults
            path = os.path.join(fixtures, "faults", name + ".jsonl")
            rows, columns = (page.page_data({"devices": [{"chunks": page_fixtures.record_chunks(path, shape)}]})
                             for shape in (False, True))
            self.assertEqual(rows, columns, name)
            self.assertEqual(rows["devices"][0]["chunks"], len(page_fixtures.record_chunks(path)))


@unittest.skipUnless(HAVE_BROWSER, "no /usr/bin/chromium and /usr/bin/chromedriver here: the browser tests are skipped")
class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="drovantis-page-")
        cls.report = page_fixtures.fleet_report(page_fixtures.write_page_fleet(cls.directory))
        cls.path = os.path.join(cls.directory, "fleet.html")
        page.write_page(cls.path, cls.report)
        cls.driver = page_fixtures.browser()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.directory)

    def setUp(self):
        self.driver.get_log("browser")     # what an earlier test left in the log is not this one's
        page_fixtures.open_page(self.driver, self.path)

    def rows(self):
        return self.driver.execute_script(ROWS)

    def column(self, name):
        return [row[COLUMN[name]] for row in self.rows()]

    def click(self, selector):
        self.driver.find_element("css selector", selector).click()

    def test_loads_without_a_console_message_and_sums_up_the_fleet(self):
        self.assertEqual(self.driver.get_log("browser"), [])
        summary = {name: self.driver.find_element("css selector", "#summary-%s .figure" % name).text
                   for name in ("devices", "groups", "flagged")}
        self.assertEqual(summary, {"devices": "20", "groups": str(len(self.report["groups"])),
                                   "flagged": str(self.report["flagged"])})
        expected = {}
        for d in self.report["devices"]:
            for kind in {f["kind"] for f in d["flags"]}:
                expected[kind] = expected.get(kind, 0) + 1
        shown = self.driver.execute_script(
            "return [...document.querySelectorAll('#summary-kinds button')].map(b => [b.dataset.kind, b.textContent])")
        self.assertEqual({k: int(t[len(k):]) for k, t in shown}, expected)
        # In the order of the ranks the report gives (kinds.py), the page holding none of its own.
        rank = {k["name"]: k["rank"] for k in self.report["kinds"]}
        self.assertEqual([k for k, _ in shown], sorted(expected, key=lambda k: rank[k]))
        # Flagged rows first, a memory fault or failed check or measurement before the rest.
        flags = self.column("flags")
        self.assertEqual(flags[self.report["flagged"]:], ["ok"] * (20 - self.report["flagged"]))
        classes = self.driver.execute_script(
            "return [...document.querySelectorAll('#rows tr.row')].map(tr => tr.className.replace('selected', '').trim())")
        severe = sum(1 for d in self.report["devices"] if {f["kind"] for f in d["flags"]} & {
            k["name"] for k in self.report["kinds"] if k["severe"]})
        self.assertEqual(classes, ["row severe"] * severe + ["row flagged"] * (self.report["flagged"] - severe)
                         + ["row"] * (20 - self.report["flagged"]))

    def test_the_browser_enforces_the_policy(self):
        # What a name turned into markup would try: an inline script and a load. Neither may run.
        violated = self.driver.execute_async_script("""
            var done = arguments[arguments.length - 1], seen = [];
            document.addEventListener('securitypolicyviolation', function (e) { seen.push(e.effectiveDirective); });
            var script = document.createElement('script');
            script.textContent = 'window.drovantisCanary = 1';
            document.body.appendChild(script);
            var img = document.createElement('img');
            img.src = 'file:///etc/hostname';
            document.body.appendChild(img);
            setTimeout(function () { done(seen.sort()); }, 300);""")
        self.assertEqual(violated, ["img-src", "script-src-elem"])
        self.assertIsNone(self.driver.execute_script("return window.drovantisCanary === undefined ? null : 1"))

    def test_each_column_header_sorts_both_ways_and_a_missing_figure_sorts_last(self):
        self.click("#flagged-first")
        self.click("th[data-col=mean]")
        means = self.column("mean")
        numbers = [float(m) for m in means if m != "-"]
        self.assertEqual(numbers, sorted(numbers))
        self.assertEqual(means[len(numbers):], ["-"] * (len(means) - len(numbers)))
        self.click("th[data-col=mean]")
        self.assertEqual([float(m) for m in self.column("mean") if m != "-"], sorted(numbers, reverse=True))
        self.click("th[data-col=node]")
        nodes = self.column("node")
        self.assertEqual(nodes, sorted(nodes, key=lambda n: int(n[1:])), "nodes in natural order")
        # With flagged rows first, the sort holds within the flagged and within the rest.
        self.click("#flagged-first")
        rows = self.rows()
        flagged = [r for r in rows if r[COLUMN["flags"]] != "ok"]
        self.assertEqual(rows[:len(flagged)], flagged)
        self.assertEqual([r[0] for r in flagged], sorted((r[0] for r in flagged), key=lambda n: int(n[1:])))

    def test_text_and_kind_filters_keep_the_matching_rows(self):
        box = self.driver.find_element("css selector", "#filter")

        def type_filter(text):
            box.send_keys(Keys.CONTROL, "a")
            box.send_keys(Keys.BACKSPACE)
            box.send_keys(text)

        for text, nodes in (("SIGTERM", ["n10"]), ("beta", ["n1", "n2", "n3"]), ("streaming", ["n1", "n2", "n3"]),
                            ("no such device", []), ("", ["n%d" % n for n in range(1, 15)])):
            type_filter(text)
            self.assertEqual(sorted(set(self.column("node"))), sorted(nodes), text)
        self.assertEqual(len(self.rows()), 20)
        kinds = {kind: {d["node"] for d in self.report["devices"] if kind in {f["kind"] for f in d["flags"]}}
                 for kind in ("memory_fault", "failed_measurement", "slow_region")}
        for kind, nodes in kinds.items():
            self.driver.execute_script("var s = document.getElementById('kind'); s.value = arguments[0];"
                                       "s.dispatchEvent(new Event('change'))", kind)
            self.assertEqual(set(self.column("node")), nodes, kind)
            self.assertTrue(nodes)
        # A kind in the summary filters the table to it too; and text and kind filter together.
        self.click("#summary-kinds button[data-kind=failed_checks]")
        self.assertEqual(set(self.column("node")), {"n5", "n14"})
        box.send_keys("lost their own pattern")
        self.assertEqual(self.column("node"), ["n14"])

    def test_clicking_a_device_shows_its_chunk_map_and_its_flags_with_numbers(self):
        cases = (  # node, marks in its chunk map, their titles, chunks
            ("n8", "rect.fault", ["chunk 128-192 MiB: 6 memory faults"], 4),
            ("n5", "rect.false", ["chunk 128-192 MiB: read back wrong"], 4),
            ("n6", "rect.na", ["chunk 64-128 MiB: no measured speed"], 4),
            ("n9", "rect.region", ["slow region 256-512 MiB at 0.62 of the device's median"], 16),
            ("n11", "path.loop title", ["loop 1", "loop 2", "loop 3"], 12),
        )
        for node, marks, titles, chunks in cases:
            with self.subTest(node=node):
                self.driver.execute_script(
                    "[...document.querySelectorAll('#rows tr.row')].find(tr => tr.cells[0].textContent === arguments[0])"
                    ".cells[3].click()", node)
                self.assertTrue(self.driver.find_element("css selector", "#detail h2").text.startswith(node + " p0 d0"))
                chart = self.driver.find_element("css selector", "#detail svg.chunk-map")
                self.assertEqual(chart.get_attribute("data-chunks"), str(chunks))
                self.assertEqual(self.driver.execute_script(
                    "return [...document.querySelectorAll('#detail svg.chunk-map ' + arguments[0])]"
                    ".map(e => (e.querySelector('title') || e).textContent)", marks), titles)
        # The last case's flags, each with its kind; the memory fault's with its numbers.
        self.click("#summary-worst button")
        self.assertEqual(self.driver.find_element("css selector", "#detail h2").text, "n8 p0 d0 Alpha")
        shown = self.driver.execute_script(
            "return [...document.querySelectorAll('#detail ul.flags li')].map(li => [li.firstChild.textContent,"
            " li.childNodes[1].textContent, (li.querySelector('.numbers') || {}).textContent || ''])")
        flags = next(d["flags"] for d in self.report["devices"] if d["node"] == "n8")
        self.assertEqual([s[:2] for s in shown], [[f["kind"], f["text"]] for f in flags])
        numbers = [(k, v) for f in flags for k, v in f.items()
                   if isinstance(v, (int, float)) and not isinstance(v, bool)]
        self.assertTrue(numbers, "the memory fault's flag has its numbers")
        shown_numbers = dict(item.split(" ", 1) for s in shown if s[2] for item in s[2].split(" · "))
        for key, value in numbers:
            self.assertAlmostEqual(float(shown_numbers[key]), value, places=3, msg=key)

    def test_a_devices_mark_in_its_groups_chart_selects_it(self):
        slow = self.driver.find_element("css selector", "svg.group-chart circle.point.flagged[data-index]")
        index = int(slow.get_attribute("data-index"))
        slow.click()
        self.assertEqual(self.driver.find_element("css selector", "#detail").get_attribute("data-index"), str(index))
        self.assertEqual(self.driver.find_element("css selector", "tr.row.selected").get_attribute("data-index"),
                         str(index))

    def map_geometry(self):
        canvas = self.driver.find_element("css selector", "#map")
        return canvas, {k: int(canvas.get_attribute("data-" + k)) for k in ("cell", "band", "left", "top", "per-row")}

    def click_map_cell(self, node, place):
        canvas, geometry = self.map_geometry()
        nodes = sorted({d["node"] for d in self.report["devices"]}, key=lambda n: int(n[1:]))
        places = sorted({(d["platform"], d["device"]) for d in self.report["devices"]})
        n, p = nodes.index(node), places.index(place)
        x = geometry["left"] + (n % geometry["per-row"]) * geometry["cell"] + 2
        y = (n // geometry["per-row"]) * geometry["band"] + geometry["top"] + p * geometry["cell"] + 2
        ActionChains(self.driver).move_to_element_with_offset(
            canvas, x - canvas.size["width"] // 2, y - canvas.size["height"] // 2).click().perform()
        return self.driver.find_element("css selector", "#detail h2").text.split()[:3]

    def test_a_cell_of_the_node_map_selects_its_device(self):
        for node, place in (("n2", (0, 1)), ("n13", (0, 5)), ("n14", (0, 0))):
            self.assertEqual(self.click_map_cell(node, place), [node, "p%d" % place[0], "d%d" % place[1]])

    def test_a_narrower_window_draws_the_charts_and_the_map_again_to_fit(self):
        widths = ("return [document.getElementById('map').width,"
                  " document.getElementById('map-wrap').clientWidth,"
                  " ...[...document.querySelectorAll('#groups svg, #detail svg')].map(s => s.viewBox.baseVal.width)]")
        before = self.driver.execute_script(widths)
        _, geometry = self.map_geometry()
        size = self.driver.get_window_size()
        self.addCleanup(self.driver.set_window_size, size["width"], size["height"])
        drawn = self.driver.execute_script("return document.body.dataset.drawnAt")
        self.driver.set_window_size(900, size["height"])
        WebDriverWait(self.driver, 10).until(
            lambda driver: driver.execute_script("return document.body.dataset.drawnAt") != drawn)
        after = self.driver.execute_script(widths)
        self.assertEqual(len(after), len(before))
        self.assertLessEqual(after[0], after[1], "the map is wider than its place")
        for was, now in zip(before[2:], after[2:]):
            self.assertLess(now, was, "a chart kept the width of the wider window")
        self.assertLess(self.map_geometry()[1]["per-row"], geometry["per-row"])
        # The pointer is read against the map as it is drawn now.
        self.assertEqual(self.click_map_cell("n13", (0, 5)), ["n13", "p0", "d5"])

    def test_a_devices_address_opens_the_page_on_it_and_a_click_gives_the_address(self):
        self.driver.get("about:blank")
        self.driver.get("file://%s#device=n9/0/0" % self.path)
        page_fixtures.open_page(self.driver, None)
        self.assertEqual(self.driver.find_element("css selector", "#detail h2").text, "n9 p0 d0 Alpha")
        self.click("#summary-worst button")
        self.assertTrue(self.driver.current_url.endswith("#device=n8/0/0"), self.driver.current_url)
        # A link followed within the open page moves it too.
        self.driver.execute_script("location.hash = '#device=n2/0/1'")
        WebDriverWait(self.driver, 10).until(   # the hash's change reaches the page as an event
            lambda driver: driver.find_element("css selector", "#detail h2").text == "n2 p0 d1 Beta")

    def test_screenshot_for_a_person(self):
        self.driver.execute_script(
            "[...document.querySelectorAll('#rows tr.row')].find(tr => tr.cells[0].textContent === 'n8').click()")
        shot = os.path.join(SHOTS, "fleet-page-20.png")
        self.assertTrue(self.driver.save_screenshot(shot))
        self.assertEqual(png_size(shot), (1920, 1080))


@unittest.skipUnless(HAVE_BROWSER, "no /usr/bin/chromium and /usr/bin/chromedriver here: the browser tests are skipped")
class HostileNamesTest(unittest.TestCase):
    def test_markup_in_names_shows_as_text_and_runs_nothing(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "hostile.html")
            page.write_page(path, hostile_report())
            driver = page_fixtures.browser()
            try:
                page_fixtures.open_page(driver, path)
                rows = driver.execute_script(ROWS)
                # Each device shown once, to run whatever its details and chunk map would.
                driver.execute_script("[...document.querySelectorAll('#rows tr.row')].map(tr => tr.dataset.index)"
                                      ".forEach(i => document.querySelector('#rows tr.row[data-index=\"' + i + '\"]')"
                                      ".click())")
                self.assertIsNone(driver.execute_script("return window.drovantisCanary === undefined ? null : 1"))
                self.assertEqual(driver.get_log("browser"), [])
                self.assertEqual(driver.execute_script("return document.querySelectorAll('img, [onerror], [onload]')"
                                                       ".length"), 0)
                self.assertEqual(driver.execute_script("return document.scripts.length"), 2)
                cells = [(r[COLUMN["node"]], r[COLUMN["device"]]) for r in rows]
                self.assertIn((page_fixtures.HOSTILE_NODE, page_fixtures.HOSTILE_NAME), cells)
                driver.execute_script("[...document.querySelectorAll('#rows tr.row')]"
                                      ".find(tr => tr.cells[0].textContent === 'n9').click()")
                files = driver.execute_script("return [...document.querySelectorAll('#detail dd')].map(e => e.textContent)")
                self.assertEqual(os.path.basename(files[0]), page_fixtures.HOSTILE_FILE)
                driver.save_screenshot(os.path.join(SHOTS, "fleet-page-hostile.png"))
            finally:
                driver.quit()


@unittest.skipUnless(HAVE_BROWSER, "no /usr/bin/chromium and /usr/bin/chromedriver here: the browser tests are skipped")
class LongNamesTest(unittest.TestCase):
    """A browser shapes every character it is given: a device named by 200,000 characters of
    mixed scripts once took seconds to draw (tens on a loaded machine). Every text the page
    shows is cut, and a cut name is given whole when its button is pressed."""

    LENGTH = 200000
    LONGEST_TEXT = ("return Math.max(0, ...[...document.querySelectorAll('body *:not(script)')].flatMap(e => [...e.childNodes])"
                    ".filter(n => n.nodeType === 3).map(n => n.data.length), ...[...document.querySelectorAll('[title]')]"
                    ".map(e => e.title.length))")

    def test_a_long_name_is_drawn_in_bounded_time_and_given_whole_on_request(self):
        name = ("\u00e9\u4e2d\U0001f642a" * self.LENGTH)[:self.LENGTH]
        node = ("n\u00e9" * self.LENGTH)[:self.LENGTH]
        with tempfile.TemporaryDirectory() as directory:
            records = make_fixtures.device_run(node, 0)
            for record in records:
                if record["record"] == "device":
                    record["name"] = name
            with open(os.path.join(directory, "long-p0-d0.jsonl"), "w", encoding="utf-8") as out:
                out.write(make_fixtures.lines(records))
            path = os.path.join(directory, "long.html")
            page.write_page(path, page_fixtures.fleet_report([os.path.join(make_fixtures.FIXTURES, "fleet"), directory]))
            driver = page_fixtures.browser()
            try:
                driver.set_script_timeout(120)
                page_fixtures.open_page(driver, path, timeout=120)
                rows = driver.execute_script("return [...document.querySelectorAll('#rows tr.row')]"
                                             ".map(tr => [tr.dataset.index, tr.cells[0].title.length])")
                long_row = [i for i, length in rows if length > 100][0]
                other = [i for i, length in rows if length <= 100][0]
                driver.execute_script("document.querySelector('#rows tr.row[data-index=\"' + arguments[0] + '\"]')"
                                      ".click()", other)
                # The click, and the two frames after it: drawn, not only laid out.
                took = driver.execute_async_script(
                    "var done = arguments[1], t = performance.now();"
                    "document.querySelector('#rows tr.row[data-index=\"' + arguments[0] + '\"]').click();"
                    "requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t)));", long_row)
                self.assertLess(took, 5000, "ms to show the device's detail")
                self.assertLessEqual(driver.execute_script(self.LONGEST_TEXT), 1000)
                heading = driver.execute_script("return document.querySelector('#detail h2').textContent")
                self.assertLess(len(heading), 500)
                self.assertTrue(heading.startswith(node[:100]))
                self.assertIn("\u2026 p0 d0 " + name[:100], heading)
                buttons = driver.execute_script("return [...document.querySelectorAll('#detail button.show-whole')]"
                                                ".map(b => b.textContent)")
                self.assertEqual(buttons, ["show all %d characters" % self.LENGTH] * 2)
                shown = driver.execute_async_script(
                    "var done = arguments[0], t = performance.now();"
                    "document.querySelectorAll('#detail button.show-whole')[1].click();"
                    "requestAnimationFrame(() => requestAnimationFrame(() => done("
                    "[document.querySelector('#detail div.whole').textContent, performance.now() - t])));")
                self.assertEqual(shown[0], name)
                self.assertEqual(driver.get_log("browser"), [])
                driver.save_screenshot(os.path.join(SHOTS, "fleet-page-long-name.png"))
            finally:
                driver.quit()


if __name__ == "__main__":
    unittest.main()
