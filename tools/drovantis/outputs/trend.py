"""One device's runs over time, from its history: the table --trend prints and its chart.

Each run is judged as the report judged it, against the runs before it (history.own_judgement),
so the table and the chart show when the device would have been flagged, week by week."""

import datetime
from typing import List, Optional, Sequence, Tuple

import drovantis_records as records
from drovantis import history

HEADER = ["started", "place", "model", "settings", "mean", "own median", "ratio", "faults", "exit", "ended",
          "flags"]
NUMERIC = {4, 5, 6, 7, 8}
PLOT_WIDTH, PLOT_HEIGHT = 1600, 900


def figure(value: Optional[float]) -> str:
    return "-" if value is None else "%.2f" % value


def started(seconds: Optional[float]) -> str:
    if seconds is None:
        return "?"
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")


def judged(runs: Sequence[history.Run], share: float, mads: float,
           min_runs: int) -> List[Tuple[history.Run, history.Verdict]]:
    """Each run with its verdict against the runs before it (runs: oldest first)."""
    pasts = [history.past_of(run) for run in runs]
    return [(run, history.own_judgement(run, pasts[:i], share, mads, min_runs)) for i, run in enumerate(runs)]


def below_line(verdict: history.Verdict, share: float, mads: float) -> Optional[float]:
    """The mean under which a run is flagged: below both the share and the spread."""
    if verdict.own_median is None:
        return None
    return min(share * verdict.own_median, verdict.own_median - mads * history.MAD_SCALE * verdict.own_mad)


def table(runs: Sequence[history.Run], share: float, mads: float, min_runs: int) -> str:
    rows = []
    for run, verdict in judged(runs, share, mads, min_runs):
        ratio = None if verdict.own_median in (None, 0) or run.mean is None else run.mean / verdict.own_median
        rows.append([started(run.start_time), records.printable(run.place(), 60),
                     records.printable(run.model or "-", 40), records.printable(run.settings, 48),
                     figure(run.mean), figure(verdict.own_median), figure(ratio), str(run.faults),
                     "-" if run.exit_status is None else str(run.exit_status), run.ended or "?",
                     "; ".join([f.text for f in verdict.flags] + verdict.notes) or "ok"])
    widths = [max(len(r[i]) for r in rows + [HEADER]) for i in range(len(HEADER))]
    return "\n".join("  ".join(cell.rjust(widths[i]) if i in NUMERIC else cell.ljust(widths[i])
                               for i, cell in enumerate(cells)).rstrip() for cells in [HEADER] + rows)


def chart(runs: Sequence[history.Run], share: float, mads: float, min_runs: int, named: Optional[str] = None):
    """(script, tables, texts) for drovantis_gnuplot: the runs under the latest run's settings,
    their own-median band, the trend rule's line through the last runs it judged, flagged runs
    (below the band, or declining) and runs with memory faults marked. Titled `named` (the
    NODE:P:D the device was asked by) when given, by the device's identity otherwise."""
    settings = runs[-1].settings
    shown = [r for r in runs if r.settings == settings and r.start_time is not None]
    points, band, flagged, declining, faulty = [], [], [], [], []
    latest = None
    for run, verdict in judged(shown, share, mads, min_runs):
        latest = verdict.trend or latest
        mean = run.mean
        points.append((run.start_time, mean))
        line = below_line(verdict, share, mads)
        if line is not None:
            # A run's band holds until the next run, as the median it was judged by did.
            if band:
                band.append((run.start_time, band[-1][1], band[-1][2]))
            band.append((run.start_time, line, verdict.own_median))
        if any(f.kind == "own_history" for f in verdict.flags):
            flagged.append((run.start_time, mean))
        if any(f.kind == "declining" for f in verdict.flags):
            declining.append((run.start_time, mean))
        if run.faults:
            # A faulty run without a figure is marked at the bottom of the chart.
            words = "%d bad word%s" % (run.faults, "" if run.faults == 1 else "s")
            faulty.append((run.start_time, mean if mean is not None else 0.0, words))
    if band:
        gap = (points[-1][0] - points[0][0]) / max(1, len(points) - 1)
        band.append((band[-1][0] + gap / 2, band[-1][1], band[-1][2]))
    last = runs[-1]
    weak = " (weak: host, names and indices)" if last.weak else ""
    if named is None:
        title = "%s%s: speed over time" % (last.identity, weak)
        notes = ""
    else:
        title = "%s: speed over time" % named
        notes = "the device there last, %s%s; " % (last.identity, weak)
    notes += "%s, %s; %d runs" % (last.model or "?", settings, len(shown))
    # The two rules, one line each: a chart 1600 pixels wide holds about 190 characters a line.
    rule = ("flagged below %g of its own median and %g MADs under it, after %d runs; declining when its last %d "
            "runs fall (p <= %g) by %g noises, or lie %g noises below those before, and %g%% down, after %d runs"
            % (share, mads, min_runs, history.TREND_RUNS, history.TREND_P, history.TREND_NOISES,
               history.FALL_NOISES, 100 * history.TREND_FLOOR, history.TREND_MIN_RUNS))
    script = [
        "set title title_text . \"\\n\" . notes_text . \"\\n\" . rule_text",
        "set xdata time", "set timefmt \"%s\"", "set format x \"%Y-%m-%d\"", "set xtics rotate by -30",
        "set ylabel \"mean write speed (MiB/ms)\"", "set grid", "set key bottom left box opaque",
        "set yrange [0:*]" if faulty and any(p[1] == 0.0 for p in faulty) else "set yrange [*:*]",
        "set autoscale xfix", "set offsets graph 0.03, graph 0.05, graph 0.08, graph 0.08", "set rmargin 10",
    ]
    tables = {"runs": [(t, m) for t, m in points]}
    plots = []
    if band:
        tables["band"] = band
        plots += ["'band.dat' using 1:2:3 with filledcurves fc rgb \"#cfe2f3\" "
                  "title \"own median of the earlier runs, down to where a run is flagged\"",
                  "'band.dat' using 1:3 with lines lw 2 lc rgb \"#3d85c6\" title \"own median\""]
    if latest is not None:
        # The line the trend rule fitted to the last runs it judged: where the card is heading.
        tables["fit"] = [(latest.first, latest.at(latest.first)), (latest.last, latest.at(latest.last))]
        plots.append("'fit.dat' using 1:2 with lines lw 3 dt 2 lc rgb \"#6a3d9a\" title \"trend of its last %d "
                     "runs: %+.2f%% a week (p %.2g)\"" % (latest.runs, latest.percent_per_week, latest.p))
    plots.append("'runs.dat' using 1:2 with linespoints pt 7 ps 1 lw 1.5 lc rgb \"#333333\" title \"mean of a run\"")
    if declining:
        tables["declining"] = declining
        plots.append("'declining.dat' using 1:2 with points pt 6 ps 2.6 lw 2 lc rgb \"#6a3d9a\" "
                     "title \"declining: its trend or its level falls\"")
    if flagged:
        tables["flagged"] = flagged
        plots.append("'flagged.dat' using 1:2 with points pt 7 ps 1.8 lc rgb \"#cc0000\" "
                     "title \"slower than its own history\"")
    if faulty:
        tables["faulty"] = faulty
        plots += ["'faulty.dat' using 1:2 with points pt 2 ps 3 lw 3 lc rgb \"#e69138\" title \"memory fault\"",
                  "'faulty.dat' using 1:2:3 with labels offset 0,1.6 tc rgb \"#b45f06\" notitle"]
    script.append("plot " + ", \\\n     ".join(plots))
    return script, tables, {"title_text": title, "notes_text": notes, "rule_text": rule}
