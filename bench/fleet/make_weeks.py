#!/usr/bin/env python3
"""Weeks of a small fleet's records from one real record, for the history's walk-through.

    bench/fleet/make_weeks.py --template REC --out DIR [--weeks 16] [--nodes 6] [--per-node 2]

DIR/<date>/ holds one week's records (NODE-p0-dD.jsonl), a week apart from 2026-09-02. Each
card has its own UUID and a speed of its own with a little spread from week to week; the
template's lines are kept and only the host, place, UUID, start time, chunk speeds and end
change (make_records.py's chunk pattern). Three cards are made to stand out:
node03's device 1 loses 1% a week after week 7, node02's device 0 finds 2 bad words in
week 5 (exit status 3), and node05's two cards change places in week 8.
"""

import argparse
import json
import os
import random
import statistics
import time

import make_records

WEEK = 7 * 86400
FIRST = 1788318000          # 2026-09-02 03:00 UTC


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--template", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--weeks", type=int, default=16)
    parser.add_argument("--nodes", type=int, default=6)
    parser.add_argument("--per-node", type=int, default=2)
    args = parser.parse_args()
    head, chunks, end = make_records.read_template(args.template)
    pattern = make_records.chunk_pattern(chunks[0])
    fastest = make_records.fastest_ratio(chunks)
    chunk_mib = chunks[0]["mib_end"] - chunks[0]["mib_start"]
    base = statistics.median(c["speed_mib_per_ms"] for c in chunks if c["speed_mib_per_ms"] is not None)
    rng = random.Random(12)
    cards = [(n, d) for n in range(args.nodes) for d in range(args.per_node)]
    factors = {card: rng.uniform(0.97, 1.03) for card in cards}
    for week in range(args.weeks):
        start = FIRST + week * WEEK
        folder = os.path.join(args.out, time.strftime("%Y-%m-%d", time.gmtime(start)))
        os.makedirs(folder, exist_ok=True)
        for node, card in cards:
            index = card
            if node == 5 and week >= 8:
                index = args.per_node - 1 - card
            factor = factors[(node, card)] * rng.uniform(0.997, 1.003)
            if (node, card) == (3, 1) and week > 7:
                factor *= 0.99 ** (week - 7)
            host = "node%02d" % node
            name = "%s-p0-d%d.jsonl" % (host, index)
            out = []
            for line in head:
                line = dict(line)
                if line["record"] == "run":
                    line.update(host=host, start_time=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(start)))
                    line["options"] = dict(line["options"], platform=0, device=index, json=name)
                elif line["record"] == "device":
                    line.update(index=index, platform_index=0, board=None, driver_uuid=None, pci=None,
                                uuid="5c0ffee0-0000-4000-8000-%04x%08x" % (node, card))
                elif line["record"] == "platform":
                    line["index"] = 0
                out.append(json.dumps(line, separators=(",", ":")) + "\n")
            speeds = [base * factor * rng.uniform(0.99, 1.01) for _ in range(len(chunks))]
            for i, speed in enumerate(speeds):
                out.append(make_records.chunk_line(pattern, fastest, i, chunk_mib, speed, "true"))
            last = dict(end, chunks=len(speeds), chunks_ok=len(speeds), chunks_na=0,
                        speed_mean_mib_per_ms=statistics.fmean(speeds), speed_min_mib_per_ms=min(speeds),
                        speed_max_mib_per_ms=max(speeds))
            if (node, card) == (2, 0) and week == 5:
                last.update(exit_status=3, reason="memory fault", memory_faults=2, memory_fault_chunks=1)
            out.append(json.dumps(last, separators=(",", ":")) + "\n")
            with open(os.path.join(folder, name), "w", encoding="utf-8") as stream:
                stream.write("".join(out))


if __name__ == "__main__":
    main()
