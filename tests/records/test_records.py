"""tools/drovantis_records.py: hostile records become problems with a reason, never a
traceback or a silent default; files that could stall or exhaust the reader are refused."""

import io
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import drovantis_records as records  # noqa: E402

SAMPLE = ROOT / "bench" / "samples" / "pocl-cpu-1gib-s128-r3-check-full.jsonl"
LINES = SAMPLE.read_bytes().splitlines()
KINDS = [json.loads(line)["record"] for line in LINES]


def line_of(kind):
    return KINDS.index(kind)


def changed(kind, change):
    """The sample with the first line of `kind` replaced by change(its text)."""
    lines = list(LINES)
    at = line_of(kind)
    lines[at] = change(lines[at].decode()).encode()
    return b"\n".join(lines) + b"\n", at + 1


def with_field(kind, path, raw):
    """The sample with one field of the first `kind` line given the raw JSON text `raw`."""
    def change(text):
        item = json.loads(text)
        inner = item
        for name in path[:-1]:
            inner = inner[name]
        inner[path[-1]] = "@@VALUE@@"
        return json.dumps(item).replace('"@@VALUE@@"', raw)
    return changed(kind, change)


def status_of(data, **caps):
    reader = records.Records(io.BytesIO(data), **caps)
    return list(reader), reader


class Sample(unittest.TestCase):
    def test_the_real_record_reads_whole(self):
        got, reader = status_of(SAMPLE.read_bytes())
        self.assertEqual((reader.status, reader.problem, reader.torn), (records.ENDED, None, False))
        self.assertEqual([r["record"] for r in got], KINDS)
        self.assertEqual(reader.format_version, 1)

    def test_unknown_kinds_and_fields_are_ignored(self):
        data, _ = changed("chunk", lambda t: t[:-1] + ', "later_field": [1, {"x": null}]}')
        lines = data.splitlines()
        lines.insert(3, b'{"record": "later_kind", "anything": "goes"}')
        got, reader = status_of(b"\n".join(lines) + b"\n")
        self.assertEqual(reader.status, records.ENDED, reader.problem)
        self.assertNotIn("later_kind", [r["record"] for r in got])
        self.assertEqual(got[line_of("chunk")]["later_field"], [1, {"x": None}])

    def test_additions_are_optional_but_typed(self):
        for kind, path, raw, fine in (("chunk", ("loop",), "2", True), ("chunk", ("loop",), "0", False),
                                      ("chunk", ("loop",), "true", False),
                                      ("chunk", ("random_speed_mib_per_ms",), "null", True),
                                      ("chunk", ("random_speed_mib_per_ms",), '"fast"', False),
                                      ("device", ("pci",), '"0000:41:00.0"', True), ("device", ("uuid",), "null", True),
                                      ("device", ("board",), "7", False),
                                      ("end", ("memory_fault_words",), "3", True),
                                      ("end", ("memory_fault_words",), "-1", False),
                                      ("end", ("memory_fault_words_exact",), "1", False),
                                      ("end", ("transient_fault_words",), "null", False)):
            with self.subTest(kind=kind, path=path, raw=raw):
                data, _ = with_field(kind, path, raw)
                _, reader = status_of(data)
                self.assertEqual(reader.status == records.ENDED, fine, reader.problem)


class HostileRecords(unittest.TestCase):
    # name: (kind, field path, raw JSON) -> a problem on that line naming the fault
    CASES = {
        "NaN speed": ("chunk", ("speed_mib_per_ms",), "NaN", "NaN"),
        "Infinity speed": ("chunk", ("speed_mib_per_ms",), "Infinity", "Infinity"),
        "-Infinity duration": ("chunk", ("duration_ns", "min"), "-Infinity", "Infinity"),
        "speed 10**400 as an integer": ("chunk", ("speed_mib_per_ms",), "1" + "0" * 400, "digits"),
        "speed 1e400": ("chunk", ("speed_mib_per_ms",), "1e400", "out of range"),
        "mib_end 2**64": ("chunk", ("mib_end",), str(2 ** 64), "out of range"),
        "speed true": ("chunk", ("speed_mib_per_ms",), "true", "speed_mib_per_ms"),
        "negative speed": ("chunk", ("speed_mib_per_ms",), "-3.5", "at least 0"),
        "ok as a number": ("chunk", ("ok",), "1", "ok must be true or false"),
        "lone surrogate in a name": ("device", ("name",), '"ev\\ud800il"', "surrogate"),
        "name as a list": ("device", ("name",), '["a", "b"]', "name must be a text"),
        "name as a number": ("device", ("name",), "7", "name must be a text"),
        "platform_index as text": ("device", ("platform_index",), '"0"', "platform_index must be an integer"),
        "reason as a list": ("end", ("reason",), '["x"]', "reason must be a text"),
        "exit_status false": ("end", ("exit_status",), "false", "exit_status must be an integer"),
        "format_version true": ("run", ("format_version",), "true", "format_version must be an integer"),
        "options as text": ("run", ("options",), '"abc"', "options must be an object"),
        "build status as text": ("build", ("status",), '"0"', "status must be an integer"),
        "build status null": ("build", ("status",), "null", "status must be an integer"),
        "a refused attempt as a number": ("allocation", ("refused",), "[3]", "refused[0] must be an object"),
        "200,000 nested brackets": ("device", ("name",), "[" * 200000 + "]" * 200000, "nested deeper"),
        "duration_ns missing a field": ("chunk", ("duration_ns",), '{"mean": 1}', "duration_ns.min is missing"),
        # Finite, but beyond what any device measures: a sum or a quotient of them overflows.
        "speed 1.7e308": ("chunk", ("speed_mib_per_ms",), "1.7e308", "speed_mib_per_ms is implausible"),
        "speed just above 1e9 MiB/ms": ("chunk", ("speed_mib_per_ms",), "1000000001", "above"),
        "fastest launch 1e300": ("chunk", ("fastest_launch_mib_per_ms",), "1e300", "fastest_launch_mib_per_ms"),
        "GB/s 1e300": ("chunk", ("speed_gb_per_s",), "1e300", "speed_gb_per_s is implausible"),
        "a minimum duration of 5e-324 ns": ("chunk", ("duration_ns", "min"), "5e-324",
                                            "duration_ns.min is implausible: 5e-324 ns is below"),
        "device_sum_ns 1e300": ("chunk", ("device_sum_ns",), "1e300", "device_sum_ns is implausible"),
        "a ratio of 1e-300": ("chunk", ("device_to_host",), "1e-300", "device_to_host is implausible"),
        "the end's check_ns 5e-324": ("end", ("check_ns",), "5e-324", "check_ns is implausible"),
        "the end's mean 1.5e308": ("end", ("speed_mean_mib_per_ms",), "1.5e308", "speed_mean_mib_per_ms"),
        "a drift of 1e300": ("end", ("drift",), "1e300", "drift is implausible"),
        "the end's wall time 1e300": ("end", ("wall_time_ns",), "1e300", "wall_time_ns is implausible"),
        "the end's min 1e300": ("end", ("speed_min_mib_per_ms",), "1e300", "speed_min_mib_per_ms is implausible"),
        "the end's max 1e300": ("end", ("speed_max_mib_per_ms",), "1e300", "speed_max_mib_per_ms is implausible"),
        "host_sum_ns 1e300": ("chunk", ("host_sum_ns",), "1e300", "host_sum_ns is implausible"),
        "a random-order speed of 1e300": ("chunk", ("random_speed_mib_per_ms",), "1e300",
                                          "random_speed_mib_per_ms is implausible"),
        "a chunk's check_ns 1e300": ("chunk", ("check", "check_ns"), "1e300", "check.check_ns is implausible"),
        "a pattern check's check_ns 1e300": ("check", ("check_ns",), "1e300", "check_ns is implausible"),
        "format_version 1.0": ("run", ("format_version",), "1.0",
                               "format_version must be an integer, not the number 1.0"),
        "a UUID in capitals": ("device", ("uuid",), '"0123ABCD-4567-89ef-0123-456789abcdef"', "uuid must be a UUID"),
        "a UUID as a number": ("device", ("driver_uuid",), "7", "driver_uuid must be a"),
        "a PCI address without its domain": ("device", ("pci",), '"41:00.0"', "pci must be a PCI address"),
    }

    def test_plausible_edges_and_the_new_fields_read(self):
        cases = [("chunk", ("speed_mib_per_ms",), "1e9"), ("chunk", ("duration_ns", "min"), "0"),
                 ("chunk", ("duration_ns", "min"), "1e-9"), ("chunk", ("device_to_host",), "1e-8"),
                 ("end", ("verdict",), '"memory_fault"'), ("end", ("memory_fault_words",), "3"),
                 ("device", ("uuid",), '"0123abcd-4567-89ef-0123-456789abcdef"'),
                 ("device", ("pci",), '"0000:41:00.0"'), ("device", ("pci",), '"10000:c1:1f.7"'),
                 ("device", ("pci",), "null"), ("device", ("board",), '"Fake Board"')]
        for kind, path, raw in cases:
            with self.subTest(path=path, raw=raw):
                data, _ = with_field(kind, path, raw)
                _, reader = status_of(data)
                self.assertEqual(reader.status, records.ENDED, reader.problem)

    def test_each_is_a_problem_on_its_line(self):
        for name, (kind, path, raw, reason) in self.CASES.items():
            with self.subTest(name):
                data, number = with_field(kind, path, raw)
                got, reader = status_of(data)
                self.assertEqual(reader.status, records.PROBLEM)
                self.assertEqual(reader.problem.line, number)
                self.assertIn(reason, reader.problem.reason)
                self.assertEqual(len(got), number - 1, "nothing at or after the bad line is given")

    def test_lines_that_are_not_records(self):
        good = LINES
        cases = {
            "invalid UTF-8": (good[:2] + [b'{"record": "x", "a": "\xff"}'] + good[2:], 3, "UTF-8"),
            "a key given twice": (good[:2] + [b'{"record": "x", "a": 1, "a": 2}'] + good[2:], 3, "twice"),
            "a list": (good[:2] + [b"[1, 2]"] + good[2:], 3, "JSON object"),
            "no kind": (good[:2] + [b'{"index": 1}'] + good[2:], 3, "kind"),
            "not JSON mid-file": (good[:2] + [b"Chunk: 0"] + good[2:], 3, "not strict JSON"),
            "no run line first": (good[1:], 1, "run line"),
            "another tool": ([good[0].replace(b'"tool":"drovantis"', b'"tool":"other"')] + good[1:], 1, "tool"),
            "a line after the end": (good + good[-2:-1], len(good) + 1, "after the end"),
            "two records pasted": (good + good, len(good) + 1, "after the end"),
            "second run line": (good[:1] + good, 2, "second run line"),
            "chunk before the allocation": (good[:line_of("allocation")] + [good[line_of("chunk")]]
                                            + good[line_of("allocation"):], line_of("allocation") + 2,
                                            "out of order"),
        }
        for name, (lines, number, reason) in cases.items():
            with self.subTest(name):
                got, reader = status_of(b"\n".join(lines) + b"\n")
                self.assertEqual(reader.status, records.PROBLEM)
                self.assertEqual(reader.problem.line, number)
                self.assertIn(reason, reader.problem.reason)

    def test_cut_off_torn_empty_and_later_format(self):
        whole = b"\n".join(LINES) + b"\n"
        _, reader = status_of(whole[: whole.rindex(b"\n", 0, -1) + 1])
        self.assertEqual((reader.status, reader.torn), (records.CUT_OFF, False))
        _, reader = status_of(whole[:-40])
        self.assertEqual((reader.status, reader.torn, reader.problem), (records.CUT_OFF, True, None))
        _, reader = status_of(b"")
        self.assertEqual(reader.status, records.PROBLEM)
        self.assertIn("empty", reader.problem.reason)
        got, reader = status_of(whole.replace(b'"format_version":1', b'"format_version":2', 1))
        self.assertEqual((got, reader.status, reader.later_run_line["host"]),
                         ([], records.LATER_FORMAT, json.loads(LINES[0])["host"]))


class HostileFiles(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="drovantis-records-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder])

    def read_promptly(self, path, **caps):
        started = time.monotonic()
        got, reader = records.read(path, **caps)
        self.assertLess(time.monotonic() - started, 5)
        return got, reader

    def test_fifo_zero_link_and_oversized_end_promptly(self):
        fifo = os.path.join(self.folder, "x.jsonl")
        os.mkfifo(fifo)
        zero = os.path.join(self.folder, "zero.jsonl")
        os.symlink("/dev/zero", zero)
        big_line = os.path.join(self.folder, "big.jsonl")
        with open(big_line, "wb") as out:
            out.write(LINES[0] + b"\n" + b'{"record": "x", "pad": "' + b"a" * (2 ** 20) + b'"}\n')
        big_file = os.path.join(self.folder, "huge.jsonl")
        with open(big_file, "wb") as out:
            out.write(b"\n".join(LINES) + b"\n")
        cases = {
            "a FIFO": (fifo, {}, "not a regular file"),
            "a link to /dev/zero": (zero, {}, "symbolic link"),
            "an oversized line": (big_line, {"max_line": 2 ** 19}, "longer than the cap"),
            "a file over the size cap": (big_file, {"max_bytes": 1000}, "more than the cap"),
            "no such file": (os.path.join(self.folder, "absent.jsonl"), {}, "cannot be opened"),
        }
        for name, (path, caps, reason) in cases.items():
            with self.subTest(name):
                got, reader = self.read_promptly(path, **caps)
                self.assertEqual(reader.status, records.PROBLEM)
                self.assertIn(reason, reader.problem.reason)
        # Raising the cap reads the same file.
        _, reader = self.read_promptly(big_file, max_bytes=10 ** 6)
        self.assertEqual(reader.status, records.ENDED)

    def test_a_stream_past_the_cap_stops_reading(self):
        with open("/dev/zero", "rb") as zero:
            reader = records.Records(zero, max_bytes=2 ** 20, max_line=2 ** 16)
            self.assertEqual(list(reader), [])
        self.assertIn("longer than the cap", reader.problem.reason)


PATTERNS = ROOT / "bench" / "tests" / "fixtures" / "patterns-3-chunks-1mib.jsonl"


def patterns_record(edit=None, cut_at=None):
    """The memory test fixture (three clean chunks), each line passed through edit, the
    lines from cut_at on left out."""
    items = [json.loads(line) for line in PATTERNS.read_text().splitlines()][:cut_at]
    for item in items:
        if edit:
            edit(item)
    return b"".join(json.dumps(item).encode() + b"\n" for item in items)


def faulty(chunks, transient=False):
    def edit(item):
        if item["record"] == "memory_test" and item["index"] in chunks and item["test"] in ("address", "random"):
            item.update(ok=False, mismatches=2, persistent=0 if transient else 2, transient=2 if transient else 0)
    return edit


class Findings(unittest.TestCase):
    """What a record found, whatever ended the run."""

    def find(self, data):
        return records.finding(io.BytesIO(data))

    def test_the_end_line_tells_of_a_fault_its_lines_do_not_show(self):
        ends = {
            # the end's fields -> a memory fault
            "a clean end": ({}, False),
            "verdict memory_fault, status 143": ({"verdict": "memory_fault", "exit_status": 143}, True),
            "faults counted, status 2 (a timeout)": ({"memory_faults": 6, "exit_status": 2}, True),
            "distinct words counted": ({"memory_fault_words": 1}, True),
            "status 3 alone": ({"exit_status": 3}, True),
            "interrupted, nothing found": ({"verdict": "interrupted", "exit_status": 130}, False),
        }
        for name, (fields, fault) in ends.items():
            with self.subTest(name):
                found = self.find(patterns_record(
                    lambda item: item.update(fields) if item["record"] == "end" else None))
                self.assertEqual((found.status, found.memory_fault), (records.ENDED, fault))

    def test_a_fault_line_is_a_fault_whatever_the_end_line_says(self):
        def failed_call_after(item):
            if item["record"] == "memory_test" and item["index"] == 0 and item["test"] == "random":
                item.update(ok=False, mismatches=1, persistent=1, read_status=-5, failed_call="clEnqueueReadBuffer")

        def operation_check(item):
            if item["record"] == "chunk" and item["index"] == 1:
                item["operation_check"] = dict(item["check"], ok=False, mismatches=1, first_bad_offset_bytes=40,
                                               first_bad_value=117)
                item["ok"] = False

        silent_end = {"verdict": "interrupted", "exit_status": 143, "memory_faults": 0, "memory_fault_chunks": 0,
                      "memory_fault_words": 0}
        cases = {
            # name: (what the lines hold, the fault the reader names first)
            "a memory test's line": (faulty({0}), (0, "address")),
            "a memory test that failed a call after it read wrong words": (failed_call_after, (0, "random")),
            "an operation's own check": (operation_check, (1, "operation")),
        }
        for name, (edit, first) in cases.items():
            with self.subTest(name):
                found = self.find(patterns_record(
                    lambda item: item.update(silent_end) if item["record"] == "end" else edit(item)))
                self.assertEqual((found.status, found.memory_fault), (records.ENDED, True))
                self.assertEqual((found.faults[0].chunk, found.faults[0].test), first)

    def test_faulty_chunks_tests_and_transience(self):
        found = self.find(patterns_record(faulty({1, 2})))
        self.assertEqual([(f.chunk, f.test) for f in found.faults],
                         [(1, "address"), (1, "random"), (2, "address"), (2, "random")])
        self.assertEqual((found.faulty_chunks, found.transient_only), ([1, 2], False))
        self.assertTrue(self.find(patterns_record(faulty({0}, transient=True))).transient_only)

    def test_a_record_cut_short_tells_by_its_check_lines(self):
        cut_at = -3   # the end line and the last memory_test lines lost
        found = self.find(patterns_record(faulty({0}), cut_at=cut_at))
        self.assertEqual((found.status, found.end, found.memory_fault), (records.CUT_OFF, None, True))
        self.assertFalse(self.find(patterns_record(cut_at=cut_at)).memory_fault)

    def test_identity_uuid_before_pci(self):
        def device(**fields):
            return patterns_record(lambda item: item.update(fields) if item["record"] == "device" else None)
        uuid = "0123abcd-4567-89ef-0123-456789abcdef"
        self.assertEqual(self.find(device(uuid=uuid, pci="0000:41:00.0")).identity, uuid)
        self.assertEqual(self.find(device(uuid=None, pci="0000:41:00.0")).identity, "0000:41:00.0")
        self.assertIsNone(self.find(device()).identity)


class ExitNames(unittest.TestCase):
    def test_names(self):
        for status, name in ((0, "pass"), (2, "measurement failed"), (3, "memory fault"), (143, "SIGTERM"),
                             (137, "SIGKILL"), (-9, "SIGKILL"), (77, "exit status 77")):
            self.assertEqual(records.exit_name(status), name)


class Printing(unittest.TestCase):
    def test_control_characters_are_escaped(self):
        self.assertEqual(records.printable("n3\r\x1b[2K\x1b[1A\x00\u202ex\\y\n"),
                         "n3\\r\\x1b[2K\\x1b[1A\\x00\\u202ex\\\\y\\n")
        self.assertEqual(records.printable("Intel(R) Xeon(R) — ü"), "Intel(R) Xeon(R) — ü")
        self.assertEqual(records.printable("abcdefgh", limit=6), "abc...")


class TextChunks(unittest.TestCase):
    def test_chunk_lines(self):
        cases = {
            "Chunk:   3 ( 384- 512)MB Speed: 12.19 GByte/s OK": (3, 384, 512, "12.19", True),
            "Chunk: 171 (21888-22016)MB Speed: n/a GByte/s FALSE": (171, 21888, 22016, "n/a", False),
            "Chunk:  16 (2048-2176)MB": (16, 2048, 2176, None, None),
            "Chunk: %s (   0- 128)MB Speed: 1.00 GByte/s OK" % ("9" * 5000): None,
            "Chunk: \u0663 (   0- 128)MB Speed: 1.00 GByte/s OK": None,   # an Arabic-Indic three
            "Chunk:   0 (   0- 128)MB Speed: 1.00 GByte/s MAYBE": None,
        }
        for line, wanted in cases.items():
            with self.subTest(line[:60]):
                chunk = records.parse_text_chunk(line)
                self.assertEqual(None if chunk is None else
                                 (chunk.index, chunk.mib_start, chunk.mib_end, chunk.speed_text, chunk.ok), wanted)


if __name__ == "__main__":
    unittest.main()


FIXTURE_WITH_MEMORY_TESTS = ROOT / "tests" / "fleet" / "fixtures" / "faults" / "memory-fault.jsonl"
SCHEMA = json.loads((ROOT / "docs" / "record.schema.json").read_text())


def first_lines():
    """A valid line of every kind the schema knows, from the sample and a fixture."""
    found = {}
    for path in (SAMPLE, FIXTURE_WITH_MEMORY_TESTS):
        for line in path.read_bytes().splitlines():
            item = json.loads(line)
            found.setdefault(item["record"], item)
    return found


WRONG = {"integer": "7", "number": "7", "string": 7, "boolean": 7, "array": 7, "object": 7}


class SchemaContract(unittest.TestCase):
    """The reader's kinds are the schema's, field by field: every required field, and every
    field's type, as docs/record.schema.json gives them."""

    def test_the_reader_knows_every_kind_of_the_schema(self):
        kinds = {SCHEMA["$defs"][c["$ref"].rsplit("/", 1)[-1]]["properties"]["record"]["const"]
                 for c in SCHEMA["oneOf"]}
        self.assertEqual(set(records.KINDS), kinds)
        self.assertIsNone(records.SCHEMA_PROBLEM)
        self.assertEqual(set(first_lines()), kinds)

    def test_each_field_is_required_and_typed_as_the_schema_says(self):
        checked = 0
        for kind, item in first_lines().items():
            rule = records.KINDS[kind]
            for name, field in list(rule.required.items()) + list(rule.optional.items()):
                if name == "record":
                    continue
                cases = []
                if name in rule.required:
                    cases.append(("missing", {k: v for k, v in item.items() if k != name}))
                if field.kind in WRONG:
                    cases.append(("wrong type", dict(item, **{name: WRONG[field.kind]})))
                if field.nullable:
                    with self.subTest(kind=kind, field=name, case="null where the schema allows it"):
                        self.assertIsNone(records.check_record(dict(item, **{name: None})))
                elif field.kind != "any":
                    cases.append(("null", dict(item, **{name: None})))
                for what, changed_item in cases:
                    with self.subTest(kind=kind, field=name, case=what):
                        reason = records.check_record(changed_item)
                        self.assertIsNotNone(reason)
                        self.assertIn(name, reason)
                        checked += 1
        self.assertGreater(checked, 100)

    def test_without_its_schema_the_reader_refuses_every_record(self):
        code = ("import sys; sys.path.insert(0, %r); import drovantis_records as r, os; "
                "print(r.SCHEMA_PROBLEM is not None, r.check_record({'record': 'end'}) is not None)")
        scratch = tempfile.mkdtemp()
        try:
            os.mkdir(os.path.join(scratch, "tools"))
            with open(os.path.join(scratch, "tools", "drovantis_records.py"), "wb") as stream:
                stream.write((ROOT / "tools" / "drovantis_records.py").read_bytes())
            done = subprocess.run([sys.executable, "-c", code % os.path.join(scratch, "tools")],
                                  capture_output=True, text=True, timeout=60)
        finally:
            import shutil
            shutil.rmtree(scratch)
        self.assertEqual(done.stdout.split(), ["True", "True"], done.stderr)


KEEP = {"chunk": ("mib_start", "mib_end", "loop", "speed_mib_per_ms", "ok"),
        "memory_test": ("loop", "mib_start", "test", "ok", "mismatches", "failing_bits")}


class KeptFields(unittest.TestCase):
    """A caller keeping a few fields reads lines of a known shape without the JSON parser: it
    must take and refuse exactly what the strict reader takes and refuses."""

    def read_both(self, data):
        """The record read strictly, with KEEP, and with KEEP gathering its chunks: the same
        status and problem, the same fields of every line."""
        strict = records.Records(io.BytesIO(data))
        everything = list(strict)
        kept = records.Records(io.BytesIO(data), keep=KEEP)
        few = list(kept)
        gathering = records.Records(io.BytesIO(data), keep=KEEP, gather=("chunk",))
        rest = list(gathering)
        for reader in (kept, gathering):
            self.assertEqual((reader.status, reader.problem), (strict.status, strict.problem))
        wanted = [{k: v for k, v in item.items() if item["record"] not in KEEP or k == "record"
                   or k in KEEP[item["record"]]} for item in everything]
        self.assertEqual(few, wanted)
        self.assertEqual(rest, [item for item in wanted if item["record"] != "chunk"])
        chunks = [item for item in wanted if item["record"] == "chunk"]
        self.assertEqual(gathering.gathered("chunk"), {name: [c.get(name) for c in chunks] for name in KEEP["chunk"]})
        self.assertEqual(gathering.gathered("chunk", ("ok",)), {"ok": [c["ok"] for c in chunks]})
        return kept, gathering

    def test_kept_fields_are_the_strict_readers(self):
        for path in (SAMPLE, FIXTURE_WITH_MEMORY_TESTS):
            self.read_both(path.read_bytes())

    def test_a_line_of_a_known_shape_is_refused_as_strictly(self):
        last = max(i for i, kind in enumerate(KINDS) if kind == "chunk")
        speed = r'"speed_mib_per_ms":[0-9.e+]+'
        changes = {
            "nothing": lambda t: t,
            "a key twice": lambda t: t.replace('"ok":true,"failed_calls"', '"ok":true,"ok":true,"failed_calls"'),
            "an overflowing number": lambda t: re.sub(speed, '"speed_mib_per_ms":1e400', t),
            "NaN": lambda t: re.sub(speed, '"speed_mib_per_ms":NaN', t),
            "a negative speed": lambda t: re.sub(speed, '"speed_mib_per_ms":-1.5', t),
            "a speed of 25 digits": lambda t: re.sub(speed, '"speed_mib_per_ms":1234567890123456789012345', t),
            "a speed as text": lambda t: re.sub(speed, '"speed_mib_per_ms":"9"', t),
            "a speed no device reaches": lambda t: re.sub(speed, '"speed_mib_per_ms":9.9e99', t),
            "a speed of ten digits": lambda t: re.sub(speed, '"speed_mib_per_ms":2000000000.5', t),
            "a fastest launch of ten digits": lambda t: re.sub(r'"fastest_launch_mib_per_ms":[0-9.e+]+',
                                                               '"fastest_launch_mib_per_ms":2000000000', t),
            "a sum of launches under 1e-9 ns": lambda t: re.sub(r'"device_sum_ns":[0-9.e+]+',
                                                                '"device_sum_ns":0.00000000001', t),
            "ok as a number": lambda t: t.replace('"ok":true,"failed_calls"', '"ok":1,"failed_calls"'),
            "a missing field": lambda t: re.sub(r'"mib_end":[0-9]+,', "", t),
            "a lone surrogate": lambda t: t.replace('"clock":"device"', '"clock":"\\ud800"'),
            "an escaped text": lambda t: t.replace('"clock":"device"', '"clock":"dev\\u0069ce"'),
            "an unknown field": lambda t: t.replace('"failed_calls":[]', '"failed_calls":[],"later":[1,2]'),
            "a zero-byte chunk": lambda t: re.sub(r'"bytes":[0-9]+', '"bytes":0', t),
            "an index of 2**64": lambda t: re.sub(r'"index":[0-9]+', '"index":18446744073709551616', t),
        }
        compact = [json.dumps(json.loads(line), separators=(",", ":")).encode() for line in LINES]
        for name, change in changes.items():
            with self.subTest(name):
                lines = list(compact)
                lines[last] = change(lines[last].decode()).encode()
                self.assertEqual(lines[last] == compact[last], name == "nothing", "the change applies")
                for reader in self.read_both(b"\n".join(lines) + b"\n"):
                    self.assertGreater(reader.shaped, 0, "lines of a known shape were taken by it")

    def test_integers_no_device_could_produce_are_refused_read_either_way(self):
        # An index, a MiB bound or a loop up to 2**53, any other integer up to 2**63-1: what
        # every tool holds as it is (an int64 array, SQLite's INTEGER, the page's doubles).
        place, count = records.MAX_PLACE, records.MAX_COUNT
        table = [("chunk", ("index",), place), ("chunk", ("mib_start",), place), ("chunk", ("mib_end",), place),
                 ("chunk", ("loop",), place), ("check", ("index",), place), ("platform", ("index",), place),
                 ("device", ("platform_index",), place), ("device", ("index",), place),
                 ("run", ("options", "platform"), place), ("run", ("options", "device"), place),
                 ("run", ("options", "loops"), place), ("end", ("loops_done",), place),
                 ("chunk", ("bytes",), count), ("chunk", ("launches_attempted",), count),
                 ("chunk", ("check", "mismatches"), count), ("check", ("words",), count),
                 ("device", ("global_memory_bytes",), count), ("end", ("exit_status",), count),
                 ("end", ("memory_faults",), count), ("end", ("memory_fault_words",), count)]
        last = max(i for i, kind in enumerate(KINDS) if kind == "chunk")
        compact = [json.dumps(dict(json.loads(line), **({"loop": 1} if kind == "chunk" else {})),
                              separators=(",", ":")) for line, kind in zip(LINES, KINDS)]
        for kind, path, top in table:
            values = [(top, True), (top + 1, False), (2 ** 64 - 1, False)]
            if path == ("exit_status",):
                values.append((-2 ** 63 - 1, False))
            for value, taken in values:
                with self.subTest(kind=kind, path=path, value=value):
                    data, number = with_field(kind, path, str(value))
                    _, reader = status_of(data)
                    self.assertEqual(reader.status, records.ENDED if taken else records.PROBLEM, reader.problem)
                    if not taken:
                        self.assertEqual(reader.problem.line, number)
                        self.assertIn("%s" % ".".join(path), reader.problem.reason)
                        self.assertIn("out of range" if value >= 2 ** 64 else "is implausible", reader.problem.reason)
                    if kind != "chunk" or len(path) > 1:
                        continue
                    # A chunk line of a shape already learned, read without the JSON parser.
                    lines = list(compact)
                    lines[last] = re.sub(r'"%s":[0-9]+' % path[0], '"%s":%d' % (path[0], value), lines[last], count=1)
                    kept, _ = self.read_both(("\n".join(lines) + "\n").encode())
                    self.assertEqual(kept.status, records.ENDED if taken else records.PROBLEM, kept.problem)

    def test_a_line_of_a_known_shape_is_placed_as_strictly(self):
        # Readers of one keep share the shapes they learn: after the sample, each of its chunk
        # lines is of a known shape wherever it stands, and must be placed as the strict reader places it.
        compact = [json.dumps(dict(json.loads(line), **({"loop": 1} if kind == "chunk" else {})),
                              separators=(",", ":")).encode() for line, kind in zip(LINES, KINDS)]
        self.read_both(b"\n".join(compact) + b"\n")
        chunk, check = compact[line_of("chunk")], line_of("check")
        later = chunk.replace(b',"loop":1}', b',"loop":2}')
        cases = {
            "before the run line": ([chunk] + compact, "line 1: the first record must be a run line, not chunk"),
            "after the end line": (compact + [chunk], "line %d: a line after the end line" % (len(compact) + 1)),
            "after its loop's checks": (compact[:check + 1] + [chunk] + compact[check + 1:],
                                        "line %d: a chunk line out of order" % (check + 2)),
            "of a later loop after the checks": (compact[:check + 1] + [later] + compact[check + 1:], None),
            "of an earlier loop after a later one": (compact[:check] + [later, chunk] + compact[check:], None),
            "without its loop": ([line.replace(b',"loop":1}', b"}") for line in compact], None),
            "of two shapes in turn": ([re.sub(rb'"speed_mib_per_ms":[0-9.]+', b'"speed_mib_per_ms":null', line)
                                       if number % 2 else line for number, line in enumerate(compact)], None),
        }
        for name, (lines, problem) in cases.items():
            with self.subTest(name):
                kept, gathering = self.read_both(b"\n".join(lines) + b"\n")
                self.assertEqual(None if kept.problem is None else str(kept.problem), problem)
                self.assertGreater(gathering.shaped, 0)
