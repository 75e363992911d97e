#!/usr/bin/env python3
"""Writes the fixture records of drovantis-fleet's tests into fixtures/ beside this file.

    tests/fleet/make_fixtures.py        # rewrites fixtures/ from the cases below

The records are what `drovantis --json` writes (format_version 1), kept small: a few chunks
of 64 MiB each. fixtures/fleet/ is a healthy fleet of three nodes, each with two device
models; fixtures/faults/ holds one file per fault, each of them on node n4 unless the fault
is about a node of the fleet. fixtures/streaming/ measures the fleet's Alpha devices again
with streaming writes (other settings, so other peers); fixtures/noisy/ is a healthy model
whose devices spread widely, and fixtures/share/ a model whose devices sit exactly on and
just under the share. The files whose names start with "long-" or "memory-" carry this
round's record additions (loops, ends by signal, watchdog or time limit, memory tests).
test_fleet.py checks that these files are what this script writes, so edit the cases here
and run it again.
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
    "Gamma": {"vendor": "Gamma Works", "type": 4, "speed": 100.0},
    "Delta": {"vendor": "Delta Devices", "type": 4, "speed": 400.0},
}


def run_record(host, platform, device, writes="normal", check="first", loops=None):
    argv = ["-p", str(platform), "-d", str(device), "-s", str(CHUNK_MIB), "-r", "5",
            "--json", "%s-p%d-d%d.jsonl" % (host, platform, device)]
    record = {
        "record": "run", "format_version": 1, "tool": "drovantis", "version": "0.91",
        "start_time": "2026-12-16T09:30:00Z", "host": host, "argv": argv,
        "options": {"platform": platform, "device": device, "size_mib": CHUNK_MIB, "repeats": 5,
                    "clock": "device", "check": check, "chunks": None, "list": False,
                    "writes": writes, "json": argv[-1]},
        "kernel": {"name": "membench_write", "writes": writes,
                   "source": "__kernel void membench_write(__global int *p) { p[get_global_id(0)] = 125; }",
                   "build_options": "-cl-std=CL1.2"},
    }
    if loops is not None:
        record["options"].update(loops=loops, time_limit_s=None, timeout_s=None, fill_seed=None)
        record["seed"] = 12345
    return record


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


def chunk_record(index, speed, ok=True, read_back=125, loop=None, check="first"):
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
    chunk["check"] = {"mode": check, "ok": ok, "words": 1, "mismatches": 0 if ok else 1,
                      "first_bad_offset_bytes": None if ok else 0,
                      "first_bad_value": None if ok else read_back,
                      "read_status": None, "check_ns": 1500}
    chunk["ok"] = ok
    if loop is not None:   # this round's chunk lines name their loop, right after the index
        chunk = dict([("record", "chunk"), ("loop", loop)] + [(k, v) for k, v in chunk.items() if k != "record"])
    return chunk


def memory_test_record(chunk, test, loop=1, mismatches=0, bits=()):
    """One memory test of one chunk; mismatches words wrong, in the failing bits given."""
    failing_bits = [0] * 32
    for bit in bits:
        failing_bits[bit] = mismatches
    faults = [{"offset_bytes": 4096 * (i + 1), "expected": 4096 * (i + 1), "read": (4096 * (i + 1)) ^ (1 << bits[0]),
               "xor": 1 << bits[0], "read_again": (4096 * (i + 1)) ^ (1 << bits[0]), "transient": False}
              for i in range(min(mismatches, 16))] if mismatches else []
    return {"record": "memory_test", "loop": loop, "index": chunk["index"], "mib_start": chunk["mib_start"],
            "mib_end": chunk["mib_end"], "test": test, "ok": mismatches == 0, "words": CHUNK_MIB * MIB // 4,
            "mismatches": mismatches, "persistent": mismatches, "transient": 0, "failing_bits": failing_bits,
            "faults": faults, "read_status": None, "write_speed_mib_per_ms": None, "check_ns": 800000}


def end_record(chunks, exit_status=0, reason=None, **additions):
    speeds = [c["speed_mib_per_ms"] for c in chunks if c["speed_mib_per_ms"] is not None]
    return {"record": "end", "exit_status": exit_status, "reason": reason, "chunks": len(chunks),
            "chunks_ok": sum(1 for c in chunks if c["ok"]),
            "chunks_na": sum(1 for c in chunks if c["speed_mib_per_ms"] is None),
            "speed_mean_mib_per_ms": sum(speeds) / len(speeds) if speeds else None,
            "speed_min_mib_per_ms": min(speeds) if speeds else None,
            "speed_max_mib_per_ms": max(speeds) if speeds else None,
            "check_ns": None, "wall_time_ns": 1200000000, **additions}


def long_end(chunks, ended_by="completed", exit_status=0, reason=None, signal=None, where=None, loops_done=1,
             memory_faults=0, memory_fault_chunks=0, drift=None, degraded=None):
    return end_record(chunks, exit_status, reason, ended_by=ended_by, signal=signal, where=where,
                      loops_done=loops_done, memory_faults=memory_faults, memory_fault_chunks=memory_fault_chunks,
                      transient_faults=0, drift=drift, degraded=degraded)


def device_run(host, device, models=("Alpha", "Beta"), factor=1.0, chunks=None, checks=(),
               exit_status=0, reason=None, ended=True, writes="normal", check="first", end=None, loops=None):
    """The records of one run on device `device` of platform 0 of `host`."""
    base = MODELS[models[device]]["speed"] * factor
    if chunks is None:
        # A little spread, the same on every run, so that every device has a min and a max.
        chunks = [chunk_record(i, round(base * (1.0 + 0.01 * ((i % 3) - 1)), 3)) for i in range(4)]
    records = [run_record(host, 0, device, writes, check, loops)] + device_records(device, models)
    records.append({"record": "build", "status": 0, "succeeded": True, "log": None})
    records.append({"record": "allocation", "chunk_bytes": CHUNK_MIB * MIB, "attempts": len(chunks),
                    "accepted": len(chunks), "refused": [], "held_bytes": len(chunks) * CHUNK_MIB * MIB,
                    "chunk_limit": None})
    records += chunks
    records += list(checks)
    if end is not None:
        records.append(end)
    elif ended:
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

    # The same Alpha devices again with streaming writes: other settings, other peers.
    for host in ("n1", "n2", "n3"):
        files["streaming/%s-p0-d0.jsonl" % host] = lines(device_run(host, 0, factor=2.2, writes="streaming"))
    # A healthy model whose devices spread widely: its MAD keeps the slowest unflagged.
    for number, factor in enumerate((0.80, 0.85, 0.90, 0.95, 1.00, 1.05, 1.10, 1.15, 1.20)):
        files["noisy/g%d-p0-d0.jsonl" % number] = lines(device_run("g%d" % number, 0, models=("Gamma",),
                                                                   factor=factor))
    # A third of the median is beyond 3 MADs even of that spread.
    fault("noisy-outlier", lines(device_run("g9", 0, models=("Gamma",), factor=0.35)))
    # Exactly at the share of the median is not below it.
    flat = [chunk_record(i, 400.0) for i in range(4)]
    for host in ("d1", "d2", "d3", "d4"):
        files["share/%s-p0-d0.jsonl" % host] = lines(device_run(host, 0, models=("Delta",), chunks=flat))
    files["share/d5-p0-d0.jsonl"] = lines(device_run("d5", 0, models=("Delta",),
                                                     chunks=[chunk_record(i, 360.0) for i in range(4)]))
    fault("share-below", lines(device_run("d6", 0, models=("Delta",),
                                          chunks=[chunk_record(i, 359.99) for i in range(4)])))
    # Chunks 4..7 (256-512 MiB) at 0.62 of the device's own median; its mean is not slow.
    fault("slow-region", lines(device_run("n4", 0, chunks=[
        chunk_record(i, 248.0 if 4 <= i < 8 else 400.0) for i in range(16)])))
    # One chunk far above anything the model can do: a broken timer.
    fault("above-peak", lines(device_run("n4", 0, chunks=[
        chunk_record(0, 400.0), chunk_record(1, 2400.0), chunk_record(2, 400.0), chunk_record(3, 400.0)])))

    # This round's additions: memory tests, loops, and how a long run ended.
    def loop_chunks(count=4, loops=1, speed=400.0, last_loop_factor=1.0):
        return [chunk_record(i, speed * (last_loop_factor if loop == loops and loops > 1 else 1.0), loop=loop)
                for loop in range(1, loops + 1) for i in range(count)]

    patterns = [chunk_record(i, 400.0, loop=1, check="patterns") for i in range(4)]
    tested = []
    for chunk in patterns:
        for test in ("written", "address", "inverse-address", "moving-inversions", "random"):
            bad = chunk["index"] == 2 and test in ("address", "random")
            tested.append(memory_test_record(chunk, test, mismatches=3 if bad else 0, bits=(5, 17) if bad else ()))
        tested.append(chunk)
    fault("memory-fault", lines(device_run("n4", 0, chunks=tested, check="patterns", loops=1, end=long_end(
        patterns, exit_status=3, reason="memory fault: chunk 2 (128-192 MiB), tests address, random",
        memory_faults=6, memory_fault_chunks=1))))
    chunks = loop_chunks(loops=2)
    fault("long-time-limit", lines(device_run("n4", 0, chunks=chunks, loops=0, end=long_end(
        chunks, ended_by="time_limit", loops_done=2, drift=1.0, degraded=False))))
    chunks = loop_chunks()[:3]
    fault("long-signal", lines(device_run("n4", 0, chunks=chunks, loops=1, end=long_end(
        chunks, ended_by="signal", exit_status=143, signal="SIGTERM", where="chunk 3 of 4, loop 1",
        reason="interrupted by SIGTERM"))))
    chunks = loop_chunks()[:2]
    fault("long-timeout", lines(device_run("n4", 0, chunks=chunks, loops=1, end=long_end(
        chunks, ended_by="timeout", exit_status=2, where="chunk 3 of 4, loop 1",
        reason="chunk 2's timed launch 3 did not finish in 10 s"))))
    chunks = loop_chunks(loops=3, last_loop_factor=0.8)
    fault("long-degraded", lines(device_run("n4", 0, chunks=chunks, loops=3, end=long_end(
        chunks, loops_done=3, drift=0.8, degraded=True))))
    # Slow and cut off: its figures must not pull its group's median down (three of them).
    for host in ("c1", "c2", "c3", "c4"):
        files["faults/cut-slow-%s.jsonl" % host] = lines(device_run(host, 0, factor=0.3, ended=False))
    return files


def write_all(directory=FIXTURES):
    for path, text in cases().items():
        target = os.path.join(directory, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8") as out:
            out.write(text)


if __name__ == "__main__":
    write_all()
