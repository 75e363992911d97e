"""drovantis-fleet's command line: report on drovantis runs across many machines, from their
JSON Lines records.

    drovantis-fleet [options] RECORDS...

The command line only: reading, judging and writing out are the rest of the package's; see
its __init__ for the modules and docs/drovantis-fleet.1 for the whole story. run() is the
program (the entry point pyproject.toml names, and tools/drovantis-fleet's in a checkout).

Exit status: 0 nothing flagged, 1 something flagged (or no record at all), 2 a usage error,
a record that could not be opened or read at all, or a chart or metrics file not written.
"""

import argparse
import json
import math
import os
import sys
import time
from typing import List, Optional, Sequence, Tuple

import drovantis_gnuplot as gnuplot
import drovantis_records as records
from drovantis import fleet, fleet_history, history, limits, rules
from drovantis.fleet import show
from drovantis.outputs import charts, page, prometheus, report, table, trend


def share_value(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)
    if not 0 < value <= 1 or math.isnan(value):
        raise argparse.ArgumentTypeError("must be above 0 and at most 1: %r" % text)
    return value


def positive_number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError("must be a positive number: %r" % text)
    return value


def count_value(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: %r" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1: %r" % text)
    return value


def path_value(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("an empty file name")
    return text


def device_value(text: str) -> Tuple[str, int, int]:
    place = fleet.device_name(text)
    if place is None:
        raise argparse.ArgumentTypeError("not NODE:PLATFORM:DEVICE nor a record's file name: %r" % text)
    return place


def chosen_records(devices: List[fleet.Device], place: Tuple[str, int, int]) -> List[fleet.Device]:
    node, platform, index = place
    return [d for d in devices if (d.node, d.platform, d.device) == (node, platform, index)
            and d.path is not None and d.readable][:4]


def show_trend(args) -> int:
    """--trend: one device's runs from the history, as a table or (with --plot) a chart."""
    try:
        with history.History.open(args.history, create=False) as past:
            key = args.trend
            runs = past.trend(key)
            named = None
            if not runs:
                place = fleet.device_name(key)
                named = history.place_text(*place) if place else None
                # A place names the device of its latest run; the others seen there are named.
                keys = past.identities_at(*place) if place else []
                if len(keys) > 1:
                    print("drovantis-fleet: --trend %s: the device there last; also there before: %s"
                          % (show(key), ", ".join(show(k) for k in keys[1:])), file=sys.stderr)
                runs = past.trend(keys[0]) if keys else []
    except history.HistoryError as error:
        print("drovantis-fleet: %s" % show(error), file=sys.stderr)
        return 2
    if not runs:
        print("drovantis-fleet: --trend %s: no runs of that device in %s" % (show(args.trend), show(args.history)),
              file=sys.stderr)
        return 2
    # The table with the chart too: the chart shows the runs under the latest settings only.
    print(trend.table(runs, args.history_share, args.mads, args.history_min))
    if args.plot is None:
        return 0
    try:
        script, tables, texts = trend.chart(runs, args.history_share, args.mads, args.history_min, named)
        gnuplot.draw_png(args.plot, "\n".join(script) + "\n", width=trend.PLOT_WIDTH, height=trend.PLOT_HEIGHT,
                         tables=tables, texts=texts)
    except (gnuplot.GnuplotError, OSError) as error:
        print("drovantis-fleet: %s" % show(error), file=sys.stderr)
        return 2
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="drovantis-fleet", description="Report on drovantis JSON Lines records of many devices.",
        epilog="Exit status: 0 nothing flagged, 1 something flagged, 2 a usage error, a record that could "
               "not be read at all, or an output not written.")
    parser.add_argument("records", nargs="*", metavar="RECORDS", help="folders of *.jsonl records, or record files")
    parser.add_argument("--share", type=share_value, default=0.9,
                        help="slow: a mean below this share of its group's median (default 0.9) ...")
    parser.add_argument("--mads", type=positive_number, default=3.0,
                        help="... and more than this many MADs (x 1.4826) below it (default 3); a slow region "
                             "too, against the device's own chunks")
    parser.add_argument("--region-chunks", type=count_value, default=2, metavar="N",
                        help="a slow region is at least N consecutive chunks (default 2) below 0.8 of the "
                             "device's median and --mads of its spread")
    parser.add_argument("--limits", type=path_value, metavar="FILE", help="floors and rated peaks per model (JSON)")
    parser.add_argument("--devices-per-node", type=count_value, metavar="N",
                        help="flag every node with fewer than N device records")
    parser.add_argument("--nodes", metavar="A,B,...", help="the nodes that should have records (default: those of the records)")
    parser.add_argument("--flagged", action="store_true", help="list only the flagged devices")
    parser.add_argument("--wide", action="store_true",
                        help="one row per record with every column (model, settings, min, max, peak, start, "
                             "record, flags), however wide; by default the table fits 80 columns")
    parser.add_argument("--plot", type=path_value, metavar="FILE", help="draw the fleet (or --plot-device) as a PNG")
    parser.add_argument("--plot-device", type=device_value, metavar="NODE:P:D",
                        help="with --plot: draw this device's chunk map instead of the fleet (its record's "
                             "file name works too)")
    parser.add_argument("--labels", type=count_value, default=8, metavar="N",
                        help="label the N worst flagged devices in the fleet chart (default 8)")
    parser.add_argument("--prometheus", type=path_value, metavar="FILE",
                        help="write per-device metrics in the node exporter's textfile format")
    parser.add_argument("--html", type=path_value, metavar="FILE",
                        help="write the fleet as one self-contained page (sortable table, charts, chunk maps)")
    parser.add_argument("--json", action="store_true", help="print the verdict as one JSON object")
    parser.add_argument("--max-record-bytes", type=count_value, default=records.MAX_BYTES, metavar="BYTES",
                        help="refuse a record larger than this (default %d)" % records.MAX_BYTES)
    parser.add_argument("--jobs", type=count_value, default=min(8, os.cpu_count() or 1), metavar="N",
                        help="read records in N processes (default: the CPUs, at most 8)")
    parser.add_argument("--history", type=path_value, metavar="FILE.sqlite",
                        help="keep every record's figures in this SQLite file and judge each device against "
                             "its own earlier runs under the same settings")
    parser.add_argument("--history-share", type=share_value, default=0.95, metavar="SHARE",
                        help="with --history: flag a mean below this share of the device's own median "
                             "(default 0.95) and more than --mads of its own MADs (x 1.4826) below it")
    parser.add_argument("--history-min", type=count_value, default=3, metavar="N",
                        help="with --history: judge a device by its own median after N earlier runs (default 3)")
    parser.add_argument("--trend", metavar="IDENTITY",
                        help="with --history: print this device's runs over time (its identity, or NODE:P:D for the "
                             "device there last); "
                             "with --plot, draw them too")
    args = parser.parse_args(argv)
    if args.trend is not None:
        if args.history is None:
            parser.error("--trend needs --history FILE.sqlite")
        if args.records:
            parser.error("--trend reads the history only, not records")
        return show_trend(args)
    if not args.records:
        parser.error("the following arguments are required: RECORDS")
    if args.nodes is not None and args.devices_per_node is None:
        parser.error("--nodes needs --devices-per-node")
    if args.plot_device is not None and args.plot is None:
        parser.error("--plot-device needs --plot FILE")

    try:
        fleet_limits = limits.read_limits(args.limits) if args.limits else []
        files = fleet.record_files(args.records)
    except fleet.UsageError as error:
        parser.error(str(error))
    # An output that cannot be written stops the report before it prints anything.
    try:
        for target in (args.prometheus, args.plot, args.html):
            if target:
                gnuplot.check_target(target)     # never a link: see drovantis/files.py
        past = history.History.open(args.history) if args.history else None
    except (gnuplot.GnuplotError, history.HistoryError) as error:
        print("drovantis-fleet: %s" % show(error), file=sys.stderr)
        return 2
    devices = fleet.read_all(files, args.max_record_bytes, args.jobs, columns=args.html is not None)
    unreadable = [d for d in devices if d.unopened]
    for d in devices:
        if d.status == records.LATER_FORMAT:
            print("drovantis-fleet: %s: %s (a newer drovantis-fleet reads it)" % (show(d.path), show(d.problem)),
                  file=sys.stderr)
    for d in unreadable:
        print("drovantis-fleet: %s: %s" % (show(d.path), show(d.problem)), file=sys.stderr)
    if args.devices_per_node is not None:
        nodes = ([n for n in args.nodes.split(",") if n] if args.nodes is not None
                 else sorted({d.node for d in devices if d.readable}))
        devices += fleet.expected_devices(devices, nodes, args.devices_per_node)
    devices.sort(key=lambda d: (fleet.natural_key(d.node), d.place(), d.settings.key(),
                                -math.inf if d.start_time is None else d.start_time, d.path or ""))
    groups = rules.judge(devices, args.share, args.mads, fleet_limits, args.region_chunks)
    if past is not None:
        try:
            with past:
                fleet_history.judge(devices, groups, past, args.history_share, args.mads, args.history_min,
                                    time.time(), args.jobs)
        except history.HistoryError as error:
            print("drovantis-fleet: %s" % show(error), file=sys.stderr)
            return 2
    chosen = []
    if args.plot_device is not None:
        chosen = chosen_records(devices, args.plot_device)
        if not chosen:
            node, platform, index = args.plot_device
            print("drovantis-fleet: --plot-device %s:%d:%d: no readable record of that device"
                  % (show(node), platform, index), file=sys.stderr)
            return 2

    shown = [d for d in devices if d.flags] if args.flagged else devices
    if args.json:
        print(json.dumps(report.report(shown, groups, args.share, args.mads, counted=devices), allow_nan=False))
    elif devices:
        print(table.report(shown, groups, args.share, args.mads, counted=devices, wide=args.wide))
    if not devices:
        print("drovantis-fleet: no *.jsonl records in %s" % ", ".join(show(p) for p in args.records), file=sys.stderr)

    status = 1 if not devices or any(d.flags for d in devices) else 0
    try:
        if args.prometheus:
            gnuplot.write_file_atomically(args.prometheus, prometheus.prometheus_text(devices).encode("utf-8"))
        if args.html:
            page.write_page(args.html, report.page_report(devices, groups, args.share, args.mads))
        if args.plot:
            if chosen:
                script, tables, texts = charts.device_chart(chosen, groups, args.share, args.mads,
                                                            args.max_record_bytes)
                gnuplot.draw_png(args.plot, "\n".join(script) + "\n", width=1600,
                                 height=min(1080, 300 + 330 * len(chosen)), tables=tables, texts=texts)
            else:
                script, tables, texts = charts.fleet_chart(devices, groups, args.share, args.mads, args.labels)
                gnuplot.draw_png(args.plot, "\n".join(script) + "\n", width=charts.PLOT_WIDTH,
                                 height=charts.PLOT_HEIGHT, tables=tables, texts=texts, timeout=300)
    except (gnuplot.GnuplotError, OSError) as error:
        print("drovantis-fleet: %s" % show(error), file=sys.stderr)
        return 2
    return 2 if unreadable else status


def run() -> int:
    """The program: main() on the command line, a reader that went away said in the status."""
    try:
        return main()
    except BrokenPipeError:
        # The reader of the report went away (| head): say so in the status, not with a traceback.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 2
