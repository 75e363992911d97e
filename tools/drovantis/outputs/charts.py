"""The fleet's charts, drawn by gnuplot through drovantis_gnuplot (no record text in a script).

fleet_chart: one picture at any scale, each group's devices by their ratio to its median
and the node x device map. device_chart: one device's chunk map. A memory fault is drawn in
one red in every chart; a device with a fault, or whose record was cut off, is never
coloured as healthy in the map."""

import os
import statistics
from typing import Dict, List, Optional, Tuple

import drovantis_records as records
from drovantis.fleet import KEEP, PLAUSIBLE_SPEED, Device, Group, figure, natural_key, text_of
from drovantis.kinds import SEVERE as UNHEALTHY

PLOT_WIDTH, PLOT_HEIGHT = 1920, 1080
FAULT_RED = "#d62728"        # a memory fault, a chunk read back wrong, a flagged device: one red everywhere
SLOW_LINE = "#b35806"       # a slow line, dotted, in every chart

STYLE = ["set border lc rgb '#555555'", "set grid ytics lc rgb '#e4e4e4'"]
RATIO_PALETTE = ["set palette defined (0 '#b2182b', 0.5 '#ef8a62', 0.8 '#fddbc7', 0.9 '#e4eedc', 1 '#c7e2b8', "
                 "1.1 '#e4eedc', 1.25 '#9ecae1', 2 '#2166ac')", "set cbrange [0:2]"]
CHAR_PX = 6.6          # the width of a character of the charts' 9-point font, with room to spare


class Plot:
    """One plot command over data tables; tables without rows are left out (gnuplot has
    nothing to draw from an empty file, and some versions crash on a table of NaNs)."""

    def __init__(self, tables: dict, prefix: str):
        self.tables, self.prefix, self.parts = tables, prefix, []

    def add(self, name: str, rows: list, style: str) -> None:
        if rows:
            self.tables[self.prefix + name] = rows
            self.parts.append("'%s%s.dat' %s" % (self.prefix, name, style))

    def command(self) -> str:
        return "plot " + (", ".join(self.parts) if self.parts else "NaN notitle")


def chart_text(value, limit: Optional[int] = None) -> str:
    """Text for a chart, as it is: the gnuplot helper escapes it. Cut so that its escaped form
    (what the chart shows) is at most `limit` characters."""
    text = text_of(value)
    if limit is None or len(records.printable(text)) <= limit:
        return text
    kept, width = [], 0
    for character in text:
        width += len(records.printable(character))
        if width > max(0, limit - 3):
            break
        kept.append(character)
    return "".join(kept) + "..."


def clip(text: str, limit: int) -> str:
    return chart_text(text, limit)


def device_labels(devices: List[Device]) -> Dict[int, str]:
    """Each record's label: node, platform, device, and its file when the device has more than one."""
    places: Dict[tuple, int] = {}
    for d in devices:
        places[d.place()] = places.get(d.place(), 0) + 1
    return {id(d): d.label(chart_text) + (" " + chart_text(os.path.basename(d.path), 28) if places[d.place()] > 1 and d.path else "")
            for d in devices}


def text_lines(texts: dict, name: str, lines: List[str]) -> List[str]:
    """Variables for the lines of a label (a variable holds one line: line feeds are escaped)."""
    names = []
    for number, line in enumerate(lines):
        texts["%s%d" % (name, number)] = line
        names.append("%s%d" % (name, number))
    return names


def fleet_chart(devices: List[Device], groups: Dict[tuple, Group], share: float, mads: float, worst: int):
    """One picture at any scale: each group's devices by their ratio to its median, and the node x slot map."""
    flagged = sum(1 for d in devices if d.flags)
    labels = device_labels(devices)
    ranked = sorted(groups.items(), key=lambda kv: (-kv[1].flagged, -kv[1].devices, kv[0]))
    shown = ranked[:8]
    tables, texts = {}, {}
    texts["title"] = "drovantis fleet: %d record%s in %d group%s (model and settings), %d flagged%s" % (
        len(devices), "" if len(devices) == 1 else "s", len(groups), "" if len(groups) == 1 else "s", flagged,
        "" if len(shown) == len(groups) else "; the %d groups with the most flagged are drawn" % len(shown))
    script = list(STYLE) + ["set multiplot", "set label 1 title at screen 0.5, screen 0.975 center font ',14'"]
    columns = max(1, min(4, len(shown)))
    rows = max(1, (len(shown) + columns - 1) // columns)
    top, bottom = 0.945, 0.47
    height, width = (top - bottom) / rows, 1.0 / columns
    panel_px = height * PLOT_HEIGHT
    members_of: Dict[tuple, List[Device]] = {}
    for d in devices:
        if d.group() in groups and d.ratio is not None:
            members_of.setdefault(d.group(), []).append(d)
    listed = max(1, min(worst, int((panel_px - 120) / 16)))
    for number, (key, group) in enumerate(shown):
        members = sorted(members_of.get(key, []), key=lambda d: (d.ratio, d.place()))
        ratios = [d.ratio for d in members] or [1.0]
        slow_line = group.slow_below(share, mads) / group.median if group.median > 0 else share
        low = max(0.0, min(min(ratios), max(slow_line, 0.0), share) - 0.05)
        high = max(max(ratios), 1.0) + 0.05
        # The top part of each panel holds its title, the right part its list of the worst.
        span = (high - low) / 0.58
        head = low + span
        plot = Plot(tables, "g%d" % number)
        count = len(members)
        plot.add("ok", [((i + 0.5) / count, d.ratio) for i, d in enumerate(members) if not d.flags],
                 "using 1:2 with points pt 7 ps %s lc rgb '#3b75af' notitle" % ("1" if count <= 60 else "0.45"))
        plot.add("bad", [((i + 0.5) / count, d.ratio) for i, d in enumerate(members) if d.flags],
                 "using 1:2 with points pt 13 ps 1.1 lc rgb '%s' notitle" % FAULT_RED)
        worst_ones = [d for d in members if d.flags][:listed]
        step = span * 15.0 / max(1.0, panel_px - 40)
        # The list of the worst sits at the panel's right, as far left as its longest line needs.
        plot_px = width * PLOT_WIDTH - 150
        lines = [clip("%s %.2f" % (chart_text(labels[id(d)], 44), d.ratio), int(plot_px * 0.7 / CHAR_PX))
                 for d in worst_ones]
        left = max(0.3, 1.0 - (max((len(t) for t in lines), default=0) * CHAR_PX + 24) / plot_px)
        plot.add("list", [(left, low + span * 0.04 + step * (len(lines) - 1 - i), text)
                          for i, text in enumerate(lines)],
                 "using 1:2:3 with labels left font ',9' tc rgb '%s' notitle" % FAULT_RED)
        quartiles = statistics.quantiles(ratios, n=4, method="inclusive") if len(ratios) >= 2 else ratios * 3
        fits = int((width * PLOT_WIDTH - 150) / CHAR_PX)
        heading = text_lines(texts, "g%dt" % number, [clip(line, fits) for line in (
            chart_text(group.name, 64),
            "%s writes, %d MiB chunks, %s clock" % (chart_text(group.settings.writes, 12), group.settings.chunk_mib,
                                                    chart_text(group.settings.clock, 8)),
            "check %s, %s repeats" % (chart_text(group.settings.check, 12), group.settings.repeats),
            "median %s MiB/ms; %d device%s, %d flagged%s" % (
                figure(group.median), group.devices, "" if group.devices == 1 else "s", group.flagged,
                "" if len(worst_ones) == group.flagged else " (worst %d listed)" % len(worst_ones)))])
        script += [
            "set origin %.4f,%.4f" % ((number % columns) * width, top - (number // columns + 1) * height),
            "set size %.4f,%.4f" % (width, height),
            "set lmargin 7", "set rmargin 9", "set tmargin 0.3", "set bmargin 1.2",
            "set xrange [0:1]", "set yrange [%r:%r]" % (low, head), "unset xtics",
            "set ytics nomirror font ',9'", "set ylabel 'mean / median' font ',9' offset 1.5,0", "unset key",
            "unset colorbox",
            # The same axis in the group's own MiB/ms on the right: a simulator and a GPU both readable.
            "set y2range [%r:%r]" % (low * group.median, head * group.median),
            "set y2tics nomirror font ',9' format '%g'",
        ]
        for line, variable in enumerate(heading):
            script.append("set label %d %s at graph 0.02, graph %.3f left font ',%d'"
                          % (10 + line, variable, 0.955 - 0.085 * 240 / panel_px * line, 10 if line == 0 else 9))
        script += [
            "set object 1 rect from 0.25,%r to 0.75,%r fs solid 0.18 noborder fc rgb '#3b75af' behind"
            % (quartiles[0], quartiles[2]),
            "set arrow 1 from 0,1 to 1,1 nohead dt 2 lc rgb '#333333'",
        ]
        if slow_line > 0:       # a group spread so widely that nothing can be slow has no slow line
            script.append("set arrow 2 from 0,%r to 1,%r nohead dt 3 lw 1.5 lc rgb '%s'" % (slow_line, slow_line, SLOW_LINE))
        script += [
            plot.command(),
            "unset label 10", "unset label 11", "unset label 12", "unset label 13", "unset object 1", "unset arrow 1", "unset arrow 2",
            "unset y2tics",
        ]
    if not shown:
        script += ["set origin 0,0.47", "set size 1,0.47", "unset border", "unset xtics", "unset ytics",
                   "unset grid", "set label 14 'no finished run with a measured mean' at graph 0.5, graph 0.5 center",
                   "plot [0:1][0:1] NaN notitle", "unset label 14", "set border"]
    texts["legend"] = ("each group: its devices in order of mean / group median (left axis; right axis: the same in "
                       "MiB/ms), flagged red, the middle half shaded, the median dashed, the slow line dotted orange")
    script.append("set label 2 legend at screen 0.01, screen 0.455 left font ',9' tc rgb '#555555'")
    script += map_script(devices, labels, tables, texts, worst)
    script.append("unset multiplot")
    return script, tables, texts


def map_script(devices: List[Device], labels: Dict[int, str], tables: dict, texts: dict, worst: int) -> List[str]:
    """The node x slot map: a bad node is a column, a bad slot a row."""
    nodes = sorted({d.node for d in devices}, key=natural_key)
    slots = sorted({(-1 if d.platform is None else d.platform, -1 if d.device is None else d.device) for d in devices})
    column = {n: i for i, n in enumerate(nodes)}
    row = {s: i for i, s in enumerate(slots)}
    per_band = max(1, min(len(nodes), 600))
    bands = max(1, (len(nodes) + per_band - 1) // per_band)
    band_height = len(slots) + (1 if bands > 1 else 0)
    cells: Dict[Tuple[int, int], Tuple[float, Device]] = {}
    for d in devices:
        place = (column[d.node], row[(-1 if d.platform is None else d.platform, -1 if d.device is None else d.device)])
        # The worst record of a slot colours it; no figure at all (a problem, missing) is grey.
        ratio = d.ratio if d.ratio is not None else (-1.0 if d.flags else 1.0)
        # A device with a severe flag is coloured as the map's worst, whatever its speed.
        if ratio >= 0 and any(f.kind in UNHEALTHY for f in d.flags):
            ratio = 0.0     # its speed may be fine; the device is not
        if place not in cells or ratio < cells[place][0] or (d.flags and not cells[place][1].flags):
            cells[place] = (ratio, d)

    def xy(place):
        return place[0] % per_band, (place[0] // per_band) * band_height + place[1]

    plot = Plot(tables, "map")
    plot.add("cells", [xy(p) + (min(2.0, r),) for p, (r, d) in cells.items() if r >= 0],
             "using 1:2:(0.5):(0.5):3 with boxxyerror fs solid 1.0 %s lc palette notitle"
             % ("border lc rgb '#ffffff'" if per_band <= 120 and len(slots) * bands <= 60 else "noborder"))
    plot.add("grey", [xy(p) for p, (r, d) in cells.items() if r < 0],
             "using 1:2:(0.5):(0.5) with boxxyerror fs solid 1.0 %s lc rgb '#9a9a9a' notitle"
             % ("border lc rgb '#ffffff'" if per_band <= 120 and len(slots) * bands <= 60 else "noborder"))
    plot.add("marks", [xy(p) for p, (r, d) in cells.items() if d.flags],
             "using 1:2 with points pt 6 ps %s lw 1.5 lc rgb '#000000' notitle"
             % ("1.2" if per_band <= 60 else "0.5"))
    if len(slots) * bands <= 32:
        plot.add("slots", [(b * band_height + i, "p%d d%d" % s if s[0] >= 0 else "p? d?")
                           for b in range(bands) for i, s in enumerate(slots)], "using (NaN):1:ytic(2) notitle")
    show_nodes = bands == 1 and len(nodes) <= 32
    if show_nodes:
        plot.add("nodes", [(i, chart_text(n, 14)) for i, n in enumerate(nodes)], "using 1:(NaN):xtic(2) notitle")
    worst_cells = sorted(((r, d) for r, d in cells.values() if d.flags), key=lambda v: (v[0], natural_key(v[1].node)))
    listed = worst_cells[:min(worst, 14)]
    texts["map_title"] = ("node x device map: %d node%s%s; colour: mean / group median, grey: no figure, "
                          "red: a fault or a broken run, o: flagged" % (len(nodes), "" if len(nodes) == 1 else "s",
                                          ", %d per band" % per_band if bands > 1 else ""))
    texts["worst_title"] = ("the %d worst flagged:" % len(listed) if listed else "nothing flagged")
    def why(d: Device) -> str:
        unhealthy = [f.kind for f in d.flags if f.kind in UNHEALTHY]
        return " " + unhealthy[0].replace("_", " ") if unhealthy else "" if d.ratio is None else " %.2f" % d.ratio

    list_rows = [(0.0, 0.93 - 0.066 * (i + 1), chart_text(labels[id(d)], 44) + why(d))
                 for i, (r, d) in enumerate(listed)]
    name_length = max((len(chart_text(n, 14)) for n in nodes), default=1) if show_nodes else 0
    script = [
        "set origin 0.0,0.0", "set size 0.80,0.45",
        "set lmargin 8", "set rmargin 9", "set tmargin 1.6", "set bmargin %g" % (1 + 0.7 * name_length),
        "set xrange [%r:%r]" % (-0.5, max(per_band, 8) - 0.5),
        "set yrange [%r:%r]" % (bands * band_height - (1.5 if bands > 1 else 0.5), -0.5),   # the first band on top
        "unset xtics", "unset ytics", "unset grid", "unset ylabel",
    ]
    if show_nodes:
        script.append("set xtics scale 0 rotate by 90 right font ',9'")
    if len(slots) * bands <= 32:
        script.append("set ytics scale 0 font ',9'")
    script += [
        "set label 4 map_title at graph 0.0, graph 1.0 offset 0,0.7 left font ',10'",
        "set colorbox user origin screen 0.765, screen 0.07 size screen 0.008, screen 0.3",
        "set cbtics ('0' 0, '0.5' 0.5, '0.8' 0.8, '1' 1, '1.5' 1.5, '2+' 2) font ',9'",
    ] + RATIO_PALETTE + [plot.command(), "unset label 4", "unset xtics", "unset ytics", "unset colorbox"]
    worst_plot = Plot(tables, "worst")
    worst_plot.add("list", list_rows, "using 1:2:3 with labels left font ',9' notitle")
    script += [
        "set origin 0.80,0.0", "set size 0.20,0.45", "set lmargin 0", "set rmargin 0", "set tmargin 0",
        "set bmargin 0", "unset border", "set xrange [0:1]", "set yrange [0:1]",
        "set label 5 worst_title at graph 0.0, graph 0.93 left font ',10'",
        worst_plot.command(), "unset label 5", "set border",
    ]
    return script


def device_chart(chosen: List[Device], groups: Dict[tuple, Group], share: float, mads: float, max_bytes: int):
    """Each record's chunk map: every chunk's speed at its place, against the device's own median
    and its group's median and slow line (why a slow device was flagged); slow regions shaded,
    chunks read back wrong and memory faults marked in red."""
    tables, texts = {}, {}
    labels = device_labels(chosen)
    script = list(STYLE) + ["set multiplot layout %d,1" % len(chosen)]
    colours = ["#3b75af", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b"]
    for number, d in enumerate(chosen):
        chunks, faults = [], []
        for item in records.Records(d.path, max_bytes=max_bytes, keep=KEEP):
            kind = item["record"]
            if kind == "chunk":
                speed = item["speed_mib_per_ms"]
                if speed is not None and speed > PLAUSIBLE_SPEED:
                    speed = None        # no device writes that fast: drawn as n/a, as the report counts it
                chunks.append((item.get("loop", 1), item["mib_start"], item["mib_end"], speed, item["ok"]))
            elif kind == "memory_test" and (item["mismatches"] or not item["ok"]):
                faults.append((item.get("loop", 1), item["mib_start"], item["mib_end"]))
        group = groups.get(d.group())
        lines = [("device median", d.median or 0.0, 2, "#333333")]
        if group is not None:
            lines += [("group median", group.median, 1, "#555555"),
                      ("slow line of its group", group.slow_below(share, mads), 3, SLOW_LINE)]
        lines = [line for line in lines if line[1] > 0]
        loops = sorted({c[0] for c in chunks}) or [1]
        speeds = [c[3] for c in chunks if c[3] is not None]
        top = max(speeds + [line[1] for line in lines] + [0.0]) * 1.3 or 1.0
        start = min((c[1] for c in chunks), default=0)
        end = max((c[2] for c in chunks), default=1)
        span = max(end - start, 1)
        # A burn-in is drawn over time: its loops side by side in the order they ran, each chunk
        # at its place within its loop; one loop is drawn over the device's memory.
        over_time = len(loops) > 1
        order_of = {loop: order for order, loop in enumerate(loops)}

        def x(loop, mib):
            return order_of.get(loop, 0) + (mib - start) / span if over_time else mib

        def width(mib_start, mib_end):
            return (mib_end - mib_start) / span if over_time else mib_end - mib_start

        plot = Plot(tables, "d%d" % number)
        plot.add("regions", [((x(r.loop, r.mib_start) + x(r.loop, r.mib_end)) / 2, top / 2,
                              width(r.mib_start, r.mib_end) / 2, top / 2) for r in d.regions],
                 "using 1:2:3:4 with boxxyerror fs transparent solid 0.22 noborder lc rgb '#f2b134' "
                 "title 'slow region'")
        rows = [(x(c[0], (c[1] + c[2]) / 2), c[3], width(c[1], c[2])) for c in sorted(chunks) if c[3] is not None]
        if over_time:
            plot.add("speeds", [(at, speed) for at, speed, _ in rows],
                     "using 1:2 with linespoints pt 7 ps 0.3 lw 1 lc rgb '%s' title 'chunk speed'" % colours[0])
        else:
            plot.add("speeds", rows,
                     "using 1:2:3 with boxes fs solid 0.75 noborder lc rgb '%s' title 'chunk speed'" % colours[0])
        bad = sorted({x(c[0], (c[1] + c[2]) / 2) for c in chunks if not c[4]})
        plot.add("bad", [(at, top * 0.94) for at in bad],
                 "using 1:2 with points pt 2 ps 1.4 lw 2 lc rgb '%s' title 'read back wrong'" % FAULT_RED)
        plot.add("faults", [(x(loop, (a + b) / 2), top * 0.88) for loop, a, b in sorted(set(faults))],
                 "using 1:2 with points pt 9 ps 1.4 lc rgb '%s' title 'memory fault'" % FAULT_RED)
        plot.add("na", [(x(c[0], (c[1] + c[2]) / 2), top * 0.82) for c in chunks if c[3] is None],
                 "using 1:2 with points pt 4 ps 1.2 lc rgb '#555555' title 'n/a'")
        heading = text_lines(texts, "d%dt" % number, [
            "%s: %s" % (chart_text(labels[id(d)], 70), chart_text(d.name, 70)),
            "%s; mean %s, median %s MiB/ms over %d chunk%s; %d slow region%s, %d memory fault%s, %d failed check%s"
            % (d.settings.text(chart_text), figure(d.mean), figure(d.median), d.chunks, "" if d.chunks == 1 else "s",
               len(d.regions), "" if len(d.regions) == 1 else "s", d.memory_faults,
               "" if d.memory_faults == 1 else "s", d.failed_checks, "" if d.failed_checks == 1 else "s")])
        if over_time:
            tics = ", ".join("'loop %d' %r" % (loop, order + 0.5) for loop, order in sorted(order_of.items())
                             if len(loops) <= 12 or order % max(1, len(loops) // 12) == 0)
            axis = ["set xlabel 'loops in the order they ran, each across the memory of the device'",
                    "set xrange [0:%d]" % len(loops), "set xtics (%s)" % tics,
                    "set grid xtics lc rgb '#e4e4e4'"]
        else:
            axis = ["set xlabel 'MiB from the start of the device'",
                    "set xrange [%r:%r]" % (start, max(end, start + 1))]
        script += [
            "set title %s . \"\\n\" . %s" % tuple(heading), "set ylabel 'chunk write speed (MiB/ms)'",
            *axis, "set yrange [0:%r]" % top,
            "set key outside right top vertical font ',9'", "set rmargin 34",
        ]
        for arrow, (title, level, dash, colour) in enumerate(lines, start=1):
            script.append("set arrow %d from graph 0, first %r to graph 1, first %r nohead front dt %d lw 1.5 "
                          "lc rgb '%s'" % (arrow, level, level, dash, colour))
            plot.parts.append("NaN with lines dt %d lw 1.5 lc rgb '%s' title '%s'" % (dash, colour, title))
        script += [plot.command()] + ["unset arrow %d" % arrow for arrow in range(1, len(lines) + 1)]
        if over_time:
            script += ["set xtics autofreq", "set grid noxtics"]
    script.append("unset multiplot")
    return script, tables, texts
