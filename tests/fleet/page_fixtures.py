#!/usr/bin/env python3
"""Reports for the fleet page's tests: the fleet report's --json over records, with each
device's chunks read from its record, and a fleet whose names are markup.

    tests/fleet/page_fixtures.py [--records DIR] --out PAGE [--shot PNG] [--measure] [--report JSON]

writes the page of the records in DIR (a bench fleet of 10,000, say); --measure opens it in
headless Chromium and prints its size, the time from navigation to a drawn page and the
time of a sort by each of two columns; --shot keeps a 1920x1080 screenshot.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import make_fixtures

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.environ.get("DROVANTIS_FLEET", os.path.join(ROOT, "tools", "drovantis-fleet"))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from drovantis.outputs import page  # noqa: E402

# The page's fixture fleet: a healthy fleet, a second setting of one model, and one record
# of each thing a page must show (20 devices).
PAGE_FAULTS = ("slow", "false-chunk", "na-chunk", "cut-off", "memory-fault", "slow-region", "long-signal",
               "long-degraded", "long-timeout", "selection-error", "check-mismatch")
HOSTILE_NODE = "</script><script>window.drovantisCanary=1</script>"
HOSTILE_NAME = "<img src=x onerror=\"window.drovantisCanary=2\">\u2028&amp;"
HOSTILE_FILE = "<svg onload=window.drovantisCanary=3>.jsonl"

# Today's report writes each flag as its text; the page takes {"kind", numbers..., "text"}.
# Until the report writes objects, these beginnings name a flag text's kind.
_KIND_OF_TEXT = (("no record", "missing"), ("cut off", "cut_off"), ("a second record", "duplicate"),
                 ("interrupted", "interrupted"), ("timed out", "timed_out"), ("exit status 3", "memory_fault"),
                 ("exit status 2", "failed_measurement"), ("exit status", "exit_status"), ("degraded", "degraded"),
                 ("memory fault", "memory_fault"), ("slow region", "slow_region"), ("slow:", "slow"),
                 ("suspect figure", "suspect_figure"), ("below the floor", "below_floor"))


def _flag(text, device):
    if isinstance(text, dict):
        return text
    kind = next((k for start, k in _KIND_OF_TEXT if text.startswith(start)), None)
    if kind is None:
        kind = "failed_checks" if "failed check" in text else "na_chunks" if "n/a chunk" in text else "unreadable"
    flag = {"kind": kind, "text": text}
    if kind == "slow":
        flag["ratio"] = device["ratio_to_group_median"]
    elif kind == "memory_fault" and text.startswith("memory fault"):
        flag.update(words=device["memory_faults"], chunks=device["memory_fault_chunks"])
    return flag


def record_chunks(path, columns=False):
    """{index, mib_start, mib_end, loop, speed, ok, faults} of every chunk line of a record;
    with `columns`, one dict of those names' lists (what a fleet of 10,000 can hold)."""
    chunks, faults = [], {}
    with open(path, encoding="utf-8", errors="replace") as stream:
        for line in stream:
            try:
                item = json.loads(line)
            except ValueError:
                continue        # a torn last line
            if item.get("record") == "chunk":
                chunks.append({"index": item["index"], "mib_start": item["mib_start"], "mib_end": item["mib_end"],
                               "loop": item.get("loop", 1), "speed": item["speed_mib_per_ms"], "ok": item["ok"],
                               "faults": 0})
            elif item.get("record") == "memory_test" and item["mismatches"]:
                key = (item["loop"], item["index"])
                faults[key] = faults.get(key, 0) + item["mismatches"]
    for chunk in chunks:
        chunk["faults"] = faults.get((chunk["loop"], chunk["index"]), 0)
    if columns:
        return {name: [c[name] for c in chunks] for name in page.CHUNK_FIELDS}
    return chunks


def fleet_report(paths, columns=False):
    """What the fleet hands write_page: its --json, with each device's chunks and flag kinds."""
    done = subprocess.run([sys.executable, TOOL, "--json", *paths], capture_output=True, text=True, timeout=600)
    if "Traceback" in done.stderr or not done.stdout:
        raise RuntimeError(done.stderr)
    report = json.loads(done.stdout)
    for device in report["devices"]:
        device["flags"] = [_flag(f, device) for f in device["flags"]]
        if device.get("file") and os.path.exists(device["file"]):
            device["chunks"] = record_chunks(device["file"], columns)
    return report


def write_page_fleet(directory):
    """The page's fixture fleet in `directory`: each fault's record on a node of its own
    (the fixtures hold them all on n4), so that none is a second record of another."""
    paths = [os.path.join(make_fixtures.FIXTURES, name) for name in ("fleet", "streaming")]
    for number, name in enumerate(PAGE_FAULTS):
        node = "n%d" % (number + 4)
        with open(os.path.join(make_fixtures.FIXTURES, "faults", name + ".jsonl"), encoding="utf-8") as stream:
            text = stream.read()
        path = os.path.join(directory, "%s-%s.jsonl" % (node, name))
        with open(path, "w", encoding="utf-8") as out:
            out.write(text.replace('"host":"n4"', '"host":"%s"' % node, 1))
        paths.append(path)
    return paths


def write_hostile(directory):
    """Records of a fleet whose node, device and file names are markup; returns their paths."""
    records = make_fixtures.device_run(HOSTILE_NODE, 0)
    for record in records:
        if record["record"] == "device":
            record["name"] = HOSTILE_NAME
    paths = [os.path.join(directory, "hostile.jsonl"), os.path.join(directory, HOSTILE_FILE)]
    with open(paths[0], "w", encoding="utf-8") as out:
        out.write(make_fixtures.lines(records))
    with open(paths[1], "w", encoding="utf-8") as out:   # a torn record: its flag names its file
        out.write(make_fixtures.lines(make_fixtures.device_run("n9", 1))[:-30])
    return paths + [os.path.join(make_fixtures.FIXTURES, "fleet")]


def browser():
    """Debian's headless Chromium, both paths given so that no driver manager runs."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--window-size=1920,1080", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))
    # The window's size includes the browser's own bars: the page is to have 1920x1080.
    bars = driver.execute_script("return window.outerHeight - window.innerHeight")
    driver.set_window_size(1920, 1080 + bars)
    return driver


def open_page(driver, path, timeout=20):
    """Loads the page (None: the one being loaded) and waits for its script to have drawn it;
    returns the script's own time."""
    if path is not None:
        driver.get("file://" + os.path.abspath(path))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready = driver.execute_script("return document.body && document.body.dataset.ready || null")
        if ready is not None:
            return int(ready)
        time.sleep(0.05)
    raise AssertionError("the page at %s never finished drawing" % path)


def show_first_of_kind(driver, kind):
    """Selects the first device flagged `kind`, then shows the whole table again."""
    driver.execute_script("""
        var s = document.getElementById('kind');
        function pick(value) { s.value = value; s.dispatchEvent(new Event('change')); }
        pick(arguments[0]);
        var row = document.querySelector('#rows tr.row');
        if (row) row.click();
        pick('');""", kind)


def measure(path, shot=None, kind=None):
    driver = browser()
    try:
        open_page(driver, path)
        if kind:
            show_first_of_kind(driver, kind)
        # From navigation to the page drawn by its script, and to the next frame painted.
        loaded = driver.execute_script("return Number(document.body.dataset.drawnAt)")
        # Only this much of the load is the page's: the rest is the browser reading the file.
        script = driver.execute_script("return Number(document.body.dataset.ready)")
        if shot:
            driver.save_screenshot(shot)
        # A sort's time runs from the click to the frame after the sorted rows are painted.
        sorts = {}
        for key in ("mean", "node", "flags"):
            sorts[key] = driver.execute_async_script("""
                var done = arguments[arguments.length - 1], t = performance.now();
                document.querySelector('th[data-col=' + arguments[0] + ']').click();
                requestAnimationFrame(function () { setTimeout(function () { done(performance.now() - t); }, 0); });""",
                                                     key)
        errors = [e for e in driver.get_log("browser")]
        return {"bytes": os.path.getsize(path), "load_ms": round(loaded), "script_ms": script,
                "sort_ms": {k: round(v, 1) for k, v in sorts.items()}, "console": errors}
    finally:
        driver.quit()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", nargs="+", help="record folders or files (default: the page's fixtures)")
    parser.add_argument("--out", required=True)
    parser.add_argument("--shot")
    parser.add_argument("--measure", action="store_true")
    parser.add_argument("--show-kind", help="before the screenshot, select the first device flagged this kind")
    parser.add_argument("--report", help="the report with chunks, kept here once made, and read from here after")
    args = parser.parse_args()
    started = time.monotonic()
    if args.report and os.path.exists(args.report):
        with open(args.report, encoding="utf-8") as stream:
            report = json.load(stream)
    elif args.records:
        report = fleet_report(args.records, columns=True)
    else:
        with tempfile.TemporaryDirectory() as directory:
            report = fleet_report(write_page_fleet(directory))
    if args.report and not os.path.exists(args.report):
        with open(args.report, "w", encoding="utf-8") as out:
            json.dump(report, out)
    read = time.monotonic()
    page.write_page(args.out, report)
    print("report %.1f s, page %.1f s, %d bytes" % (read - started, time.monotonic() - read, os.path.getsize(args.out)))
    if args.measure or args.shot:
        print(json.dumps(measure(args.out, args.shot, args.show_kind)))


if __name__ == "__main__":
    main()
