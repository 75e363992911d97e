#!/usr/bin/env python3
"""A fleet of drovantis records made from one real record, for the fleet report at scale.

    bench/fleet/make_records.py --template REC --out DIR --devices 10000 [--chunks 640]
                                [--per-node 4] [--seed 1]

The template is a record drovantis wrote (bench/fleet/run_fleet_bench.py makes one on a
capped PoCL device; bench/samples/ has one). Every generated record keeps the template's
lines as they are (run, platform, device, build, allocation, the chunk line's every
field, end) and changes only what makes it another device's run: the host, the chunk's
index and place, its speed (the template's median times a device factor, with a little
spread), its fastest launch (as far above that speed as the template's are, by their
median), and the end's figures. Chunk lines are written from one text pattern, not through
the JSON encoder, so 10,000 records of 640 chunks take seconds, not minutes.

A few devices are made faulty on purpose, and listed in DIR/expected.json so a reader
can check the report flags exactly those: one in 500 slow (0.6 of the others), one in 700
with a slow region (16 chunks at 0.5 of its own median), one in 900 that read a chunk
back wrong (exit status 2). Node n of the fleet holds devices 0..per-node-1 of platform 0.
"""

import argparse
import json
import os
import random
import statistics
import sys

SENTINELS = {"index": -101, "mib_start": -102, "mib_end": -103, "speed_mib_per_ms": -104.5,
             "speed_gb_per_s": -105.5, "fastest_launch_mib_per_ms": -106.5, "ok": "@OK@"}


def read_template(path):
    with open(path, encoding="utf-8") as stream:
        lines = [json.loads(line) for line in stream if line.strip()]
    head = [r for r in lines if r["record"] in ("run", "platform", "device", "build", "allocation")]
    chunks = [r for r in lines if r["record"] == "chunk"]
    ends = [r for r in lines if r["record"] == "end"]
    if not head or head[0]["record"] != "run" or not chunks or not ends:
        sys.exit("make_records.py: %s is not a whole drovantis record with chunks" % path)
    return head, chunks, ends[-1]


def chunk_pattern(chunk):
    """The template's chunk line as a %-format of index, start, end, speed, GB/s, fastest launch and ok."""
    line = dict(chunk)
    line.update({key: value for key, value in SENTINELS.items()
                 if key != "fastest_launch_mib_per_ms" or chunk.get(key) is not None})
    line["check"] = dict(chunk["check"], ok="@OK@")
    text = json.dumps(line, separators=(",", ":")).replace("%", "%%")
    for sentinel, slot in ((-101, "%d"), (-102, "%d"), (-103, "%d"), (-104.5, "%r"), (-105.5, "%r"), (-106.5, "%r")):
        text = text.replace(":%s," % json.dumps(sentinel), ":%s," % slot, 1)
    return text.replace('"@OK@"', "%s") + "\n"


def fastest_ratio(chunks):
    """How far above its speed a chunk's fastest launch lies, by the template's median; None
    when the template's chunks have no fastest launch (chunk_pattern() then has no slot for it)."""
    if chunks[0].get("fastest_launch_mib_per_ms") is None:
        return None
    ratios = [c["fastest_launch_mib_per_ms"] / c["speed_mib_per_ms"] for c in chunks
              if c.get("fastest_launch_mib_per_ms") and c["speed_mib_per_ms"]]
    return statistics.median(ratios) if ratios else 1.0


def chunk_line(pattern, fastest, index, chunk_mib, speed, ok):
    """One chunk line of chunk_pattern()'s pattern: the chunk's place, its speed and its check."""
    figures = (speed, speed * 1.048576) + (() if fastest is None else (speed * fastest,))
    return pattern % ((index, index * chunk_mib, (index + 1) * chunk_mib) + figures + (ok, ok))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--template", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--devices", type=int, default=10000)
    parser.add_argument("--chunks", type=int, default=640)
    parser.add_argument("--per-node", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    head, chunks, end = read_template(args.template)
    pattern = chunk_pattern(chunks[0])
    chunk_mib = chunks[0]["mib_end"] - chunks[0]["mib_start"]
    base = statistics.median(c["speed_mib_per_ms"] for c in chunks if c["speed_mib_per_ms"] is not None)
    # A chunk's fastest launch is as far above its speed as the template's are, most of them.
    fastest = fastest_ratio(chunks)
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)
    expected = {"slow": [], "slow_region": [], "false_chunk": []}
    for number in range(args.devices):
        node, device = "n%05d" % (number // args.per_node), number % args.per_node
        name = "%s-p0-d%d.jsonl" % (node, device)
        factor = rng.uniform(0.97, 1.03)
        region = None
        bad_chunk = None
        if number % 500 == 250:
            factor *= 0.6
            expected["slow"].append(name)
        elif number % 700 == 350:
            start = rng.randrange(0, max(1, args.chunks - 16))
            region = range(start, start + 16)
            expected["slow_region"].append(name)
        elif number % 900 == 450:
            bad_chunk = rng.randrange(args.chunks)
            expected["false_chunk"].append(name)
        out = []
        for line in head:
            line = dict(line)
            if line["record"] == "run":
                line["host"] = node
                line["options"] = dict(line["options"], platform=0, device=device, json=name)
            elif line["record"] in ("platform", "device"):
                if line["record"] == "device":
                    line["index"] = device
                    line["platform_index"] = 0
                else:
                    line["index"] = 0
            out.append(json.dumps(line, separators=(",", ":")) + "\n")
        speeds = []
        for index in range(args.chunks):
            speed = base * factor * rng.uniform(0.98, 1.02) * (0.5 if region and index in region else 1.0)
            speeds.append(speed)
            ok = "false" if index == bad_chunk else "true"
            out.append(chunk_line(pattern, fastest, index, chunk_mib, speed, ok))
        last = dict(end, chunks=args.chunks, chunks_ok=args.chunks - (bad_chunk is not None), chunks_na=0,
                    speed_mean_mib_per_ms=statistics.fmean(speeds), speed_min_mib_per_ms=min(speeds),
                    speed_max_mib_per_ms=max(speeds),
                    exit_status=2 if bad_chunk is not None else 0,
                    reason="1 of %d chunks read back FALSE" % args.chunks if bad_chunk is not None else None)
        out.append(json.dumps(last, separators=(",", ":")) + "\n")
        with open(os.path.join(args.out, name), "w", encoding="utf-8") as stream:
            stream.write("".join(out))
    with open(os.path.join(args.out, "expected.json"), "w", encoding="utf-8") as stream:
        json.dump(dict(expected, devices=args.devices, chunks=args.chunks), stream)


if __name__ == "__main__":
    main()
