"""Reading drovantis's JSON Lines record, each line validated against docs/record.schema.json."""
from __future__ import annotations

import json
import os
import re
from pathlib import Path

import jsonschema

SCHEMA_PATH = Path(__file__).resolve().parents[2] / "docs" / "record.schema.json"

# The order the record's kinds come in; platform and device lines interleave.
_RANK = {"run": 0, "platform": 1, "device": 1, "build": 2, "allocation": 3, "chunk": 4, "check": 5, "end": 6}
_validator = None


def _schema_validator():
    global _validator
    if _validator is None:
        schema = json.loads(SCHEMA_PATH.read_text())
        cls = jsonschema.validators.validator_for(schema)
        cls.check_schema(schema)
        _validator = cls(schema)
    return _validator


def validate(records: list[dict], complete: bool = True) -> None:
    """Every line against the schema, and the kinds in order; a complete record runs from
    its run line to its one end line, a cut-off one (a killed run) stops anywhere."""
    validator = _schema_validator()
    for number, record in enumerate(records, 1):
        error = jsonschema.exceptions.best_match(validator.iter_errors(record))
        if error is not None:
            # Against its own kind's definition the error names the field at fault.
            kind = record.get("record")
            if kind in validator.schema.get("$defs", {}):
                narrowed = type(validator)({**validator.schema, "oneOf": [{"$ref": f"#/$defs/{kind}"}]})
                error = jsonschema.exceptions.best_match(narrowed.iter_errors(record)) or error
            raise AssertionError(f"record line {number} does not fit the schema: {error.message}\n"
                                 f"at {list(error.absolute_path)}\nline: {json.dumps(record)[:1500]}")
    kinds = [r["record"] for r in records]
    if not kinds or kinds[0] != "run" or kinds.count("end") > 1 or (complete and kinds[-1] != "end"):
        raise AssertionError(f"a record runs from one run line to one end line: {kinds}")
    # Each loop's chunk lines, then its check lines; loops in order. A check line belongs
    # to the loop of the chunk line before it.
    ranks, loop = [], 1
    for record in records:
        loop = record.get("loop", loop) if record["record"] == "chunk" else loop
        rank = _RANK[record["record"]]
        ranks.append((_RANK["chunk"], loop, rank) if rank in (_RANK["chunk"], _RANK["check"]) else (rank, 0, 0))
    if ranks != sorted(ranks):
        raise AssertionError(f"record lines out of order: {kinds}")


def parse(data: bytes, complete: bool = True) -> list[dict]:
    """The records of a JSON Lines text, validated; every line must be whole."""
    if not data.endswith(b"\n"):
        raise AssertionError(f"a record ends with a newline: {data[-200:]!r}")
    records = [json.loads(line) for line in data.decode("utf-8").splitlines()]
    validate(records, complete)
    return records


def read(path: str | os.PathLike, complete: bool = True) -> list[dict]:
    with open(path, "rb") as f:
        return parse(f.read(), complete)


def of_kind(records: list[dict], kind: str) -> list[dict]:
    return [r for r in records if r["record"] == kind]


# A text chunk line: index, MiB start and end, the figure (or n/a) and the check word.
CHUNK_LINE = re.compile(rb"^Chunk: +(\d+) \( *(\d+)- *(\d+)\)MB Speed: (\d+\.\d\d|n/a) GByte/s (OK|FALSE)$")


def assert_chunks_tell_the_text(test, stdout: bytes, records: list[dict]) -> list[dict]:
    """The record's chunks are the text's chunk lines: place, figure to 2 decimals, check word."""
    lines = [CHUNK_LINE.match(line) for line in stdout.splitlines() if line.startswith(b"Chunk:")]
    chunks = of_kind(records, "chunk")
    test.assertEqual(len(chunks), len(lines))
    for line, chunk in zip(lines, chunks):
        test.assertIsNotNone(line)
        test.assertEqual((int(line[1]), int(line[2]), int(line[3])), (chunk["index"], chunk["mib_start"], chunk["mib_end"]))
        speed = chunk["speed_mib_per_ms"]
        test.assertEqual(line[4].decode(), "n/a" if speed is None else f"{speed:.2f}")
        test.assertEqual(line[5] == b"OK", chunk["ok"])
    return chunks
