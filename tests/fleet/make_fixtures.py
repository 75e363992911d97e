#!/usr/bin/env python3
"""Writes the fixture records of drovantis-fleet's tests into fixtures/ beside this file.

    tests/fleet/make_fixtures.py        # rewrites fixtures/ from the cases below

The records are what `drovantis --json` writes (format_version 1), kept small: a few chunks
of 64 MiB each. fixtures/fleet/ is a healthy fleet of three nodes, each with two device
models; fixtures/faults/ holds one file per fault, each of them on node n4 unless the fault
is about a node of the fleet. test_fleet.py checks that these files are what this script
writes, so edit the cases here and run it again.
"""

import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
MIB = 1 << 20
CHUNK_MIB = 64

MODELS = {
    "Alpha": {"vendor": "Alpha Labs", "type": 4, "speed": 400.0},
    "Beta": {"vendor": "Beta Systems", "type": 2, "speed": 12.0},
}


def run_record(host, platform, device):
    argv = ["-p", str(platform), "-d", str(device), "-s", str(CHUNK_MIB), "-r", "5",
            "--json", "%s-p%d-d%d.jsonl" % (host, platform, device)]
    return {
        "record": "run", "format_version": 1, "tool": "drovantis", "version": "0.91",
        "start_time": "2026-12-16T09:30:00Z", "host": host, "argv": argv,
        "options": {"platform": platform, "device": device, "size_mib": CHUNK_MIB, "repeats": 5,
                    "clock": "device", "check": "first", "chunks": None, "list": False,
                    "writes": "normal", "json": argv[-1]},
        "kernel": {"name": "membench_write", "writes": "normal",
                   "source": "__kernel void membench_write(__global int *p) { p[get_global_id(0)] = 125; }",
                   "build_options": "-cl-std=CL1.2"},
    }


def device_records(selected_device, models):
    records = [{"record": "platform", "index": 0, "name": "Fixture Platform", "vendor": "Fixtures",
                "version": "OpenCL 3.0 fixtures", "selected": True}]
    for index, model in enumerate(models):
        facts = MODELS[model]
        records.append({
            "record": "device", "platform_index": 0, "index": index, "selected": index == selected_device,
            "name": model, "type": facts["type"], "vendor": facts["vendor"], "max_compute_units": 8,
            "global_memory_bytes": 4 * CHUNK_MIB * MIB, "max_clock_frequency_mhz": 1500,
            "max_alloc_bytes": CHUNK_MIB * MIB, "local_memory_bytes": 65536, "available": True,
            "device_version": "OpenCL 3.0", "driver_version": "1.0", "opencl_c_version": "OpenCL C 1.2",
            "timer_resolution_ns": 1})
    return records


def chunk_record(index, speed, ok=True, read_back=125):
    size = CHUNK_MIB * MIB
    chunk = {"record": "chunk", "index": index, "mib_start": index * CHUNK_MIB,
             "mib_end": (index + 1) * CHUNK_MIB, "bytes": size, "clock": "device",
             "launches_attempted": 5, "launches_measured": 5 if speed is not None else 0}
    if speed is None:
        chunk.update({
            "duration_ns": {"mean": None, "min": None, "max": None, "median": None, "stddev": None},
            "device_sum_ns": None, "host_sum_ns": 0, "device_to_host": None,
            "timers_credible": None, "timers_verdict": None,
            "speed_mib_per_ms": None, "speed_gb_per_s": None, "fastest_launch_mib_per_ms": None,
            "failed_calls": [{"call": "clEnqueueNDRangeKernel", "status": -5, "count": 5}]})
    else:
        mean_ns = CHUNK_MIB / speed * 1e6
        chunk.update({
            "duration_ns": {"mean": mean_ns, "min": mean_ns * 0.98, "max": mean_ns * 1.03,
                            "median": mean_ns, "stddev": mean_ns * 0.01},
            "device_sum_ns": mean_ns * 5, "host_sum_ns": mean_ns * 5.1, "device_to_host": 0.98,
            "timers_credible": True, "timers_verdict": "credible",
            "speed_mib_per_ms": speed, "speed_gb_per_s": round(speed * 1.048576, 3),
            "fastest_launch_mib_per_ms": round(speed / 0.98, 3), "failed_calls": []})
    chunk["read_back"] = read_back
    chunk["check"] = {"mode": "first", "ok": ok, "words": 1, "mismatches": 0 if ok else 1,
                      "first_bad_offset_bytes": None if ok else 0,
                      "first_bad_value": None if ok else read_back,
                      "read_status": None, "check_ns": 1500}
    chunk["ok"] = ok
    return chunk


def end_record(chunks, exit_status=0, reason=None):
    speeds = [c["speed_mib_per_ms"] for c in chunks if c["speed_mib_per_ms"] is not None]
    return {"record": "end", "exit_status": exit_status, "reason": reason, "chunks": len(chunks),
            "chunks_ok": sum(1 for c in chunks if c["ok"]),
            "chunks_na": sum(1 for c in chunks if c["speed_mib_per_ms"] is None),
            "speed_mean_mib_per_ms": sum(speeds) / len(speeds) if speeds else None,
            "speed_min_mib_per_ms": min(speeds) if speeds else None,
            "speed_max_mib_per_ms": max(speeds) if speeds else None,
            "check_ns": None, "wall_time_ns": 1200000000}


def device_run(host, device, models=("Alpha", "Beta"), factor=1.0, chunks=None, checks=(),
               exit_status=0, reason=None, ended=True):
    """The records of one run on device `device` of platform 0 of `host`."""
    base = MODELS[models[device]]["speed"] * factor
    if chunks is None:
        # A little spread, the same on every run, so that every device has a min and a max.
        chunks = [chunk_record(i, round(base * (1.0 + 0.01 * ((i % 3) - 1)), 3)) for i in range(4)]
    records = [run_record(host, 0, device)] + device_records(device, models)
    records.append({"record": "build", "status": 0, "succeeded": True, "log": None})
    records.append({"record": "allocation", "chunk_bytes": CHUNK_MIB * MIB, "attempts": len(chunks),
                    "accepted": len(chunks), "refused": [], "held_bytes": len(chunks) * CHUNK_MIB * MIB,
                    "chunk_limit": None})
    records += chunks
    records += list(checks)
    if ended:
        records.append(end_record(chunks, exit_status, reason))
    return records


def lines(records):
    return "".join(json.dumps(r, separators=(",", ":")) + "\n" for r in records)


def cases():
    """File path under fixtures/ -> its text."""
    files = {}
    for host in ("n1", "n2", "n3"):
        for device in (0, 1):
            files["fleet/%s-p0-d%d.jsonl" % (host, device)] = lines(device_run(host, device))

    def fault(name, text):
        files["faults/%s.jsonl" % name] = text

    # Half the speed of its model's other devices.
    fault("slow", lines(device_run("n4", 0, factor=0.5)))
    # Chunk 2 read back 0 where the kernel writes 125: the text report's FALSE.
    fast = MODELS["Alpha"]["speed"]
    fault("false-chunk", lines(device_run("n4", 0, chunks=[
        chunk_record(0, fast), chunk_record(1, fast), chunk_record(2, fast, ok=False, read_back=0),
        chunk_record(3, fast)], exit_status=2, reason="1 of 4 chunks read back FALSE")))
    # Every chunk said OK, but the full check's pattern pass found a mismatch in chunk 1.
    checks = [{"record": "check", "index": i, "pattern": 0x80000000 | i, "fill_status": None, "ok": i != 1,
               "words": 16 * MIB, "mismatches": 3 if i == 1 else 0, "first_bad_offset_bytes": 4096 if i == 1 else None,
               "first_bad_value": 0 if i == 1 else None, "read_status": None, "check_ns": 900000}
              for i in range(4)]
    fault("check-mismatch", lines(device_run("n4", 0, checks=checks, exit_status=2,
                                             reason="1 of 4 chunks lost their own pattern in the full check")))
    # No launch of chunk 1 could be enqueued: its speed is n/a.
    fault("na-chunk", lines(device_run("n4", 0, chunks=[
        chunk_record(0, fast), chunk_record(1, None), chunk_record(2, fast), chunk_record(3, fast)],
        exit_status=2, reason="1 of 4 chunks had no measured launch")))
    # Killed between two chunks: no end line.
    fault("cut-off", lines(device_run("n4", 0, ended=False)[:-2]))
    # Killed while writing a line: the last line is half a record.
    whole = lines(device_run("n4", 1))
    fault("torn-line", whole[: whole.rindex('{"record":"chunk"') + 40])
    # A selection error: drovantis stops before it measures anything.
    fault("selection-error", lines([run_record("n4", 0, 5)] + device_records(None, ["Alpha"])
                                   + [end_record([], 1, "no device 5 on platform 0")]))
    # A record from a later drovantis than this tool knows.
    later = device_run("n4", 0)
    later[0] = dict(later[0], format_version=2)
    fault("later-version", lines(later))
    return files


def write_all(directory=FIXTURES):
    for path, text in cases().items():
        target = os.path.join(directory, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8") as out:
            out.write(text)


if __name__ == "__main__":
    write_all()
