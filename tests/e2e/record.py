"""Reading drovantis's JSON Lines record, each line validated against docs/record.schema.json."""
from __future__ import annotations

import io
import json
import os
import sys
from pathlib import Path

import jsonschema

ROOT = Path(__file__).resolve().parents[2]
SCHEMA_PATH = ROOT / "docs" / "record.schema.json"
sys.path.insert(0, str(ROOT / "tools"))
import drovantis_records  # noqa: E402  (the tools' one reader of records)

_validator = None


def _schema_validator():
    global _validator
    if _validator is None:
        schema = json.loads(SCHEMA_PATH.read_text())
        cls = jsonschema.validators.validator_for(schema)
        cls.check_schema(schema)
        _validator = cls(schema)
    return _validator


def _schema_errors(records: list[dict]) -> None:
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


def _read_strictly(data: bytes, complete: bool) -> None:
    """The tools' own reader: types, strict JSON, the order of the kinds, the end line."""
    reader = drovantis_records.Records(io.BytesIO(data))
    list(reader)
    wanted = (drovantis_records.ENDED,) if complete else (drovantis_records.ENDED, drovantis_records.CUT_OFF)
    if reader.status not in wanted or reader.torn:
        raise AssertionError(f"the record reader says {reader.status}"
                             f"{': ' + str(reader.problem) if reader.problem else ''}")


def validate(records: list[dict], complete: bool = True) -> None:
    """Every line against the schema, and through the tools' reader: a complete record runs
    from its run line to its one end line, a cut-off one (a killed run) stops anywhere."""
    _schema_errors(records)
    _read_strictly("".join(json.dumps(r) + "\n" for r in records).encode(), complete)


def parse(data: bytes, complete: bool = True) -> list[dict]:
    """The records of a JSON Lines text, validated; every line must be whole."""
    if not data.endswith(b"\n"):
        raise AssertionError(f"a record ends with a newline: {data[-200:]!r}")
    records = []
    for number, line in enumerate(data.split(b"\n")[:-1], 1):
        try:
            records.append(drovantis_records.parse_line(line))
        except ValueError as error:
            raise AssertionError(f"record line {number}: {error}: {line[:300]!r}") from None
    _schema_errors(records)
    _read_strictly(data, complete)
    return records


def read(path: str | os.PathLike, complete: bool = True) -> list[dict]:
    with drovantis_records.open_file(path) as f:
        return parse(f.read(), complete)


def of_kind(records: list[dict], kind: str) -> list[dict]:
    return [r for r in records if r["record"] == kind]


def assert_chunks_tell_the_text(test, stdout: bytes, records: list[dict]) -> list[dict]:
    """The record's chunks are the text's chunk lines: place, figure to 2 decimals, check word."""
    texts = [line for line in stdout.splitlines() if line.startswith(b"Chunk:")]
    lines = [drovantis_records.parse_text_chunk(line.decode("utf-8", "replace")) for line in texts]
    chunks = of_kind(records, "chunk")
    test.assertEqual(len(chunks), len(lines))
    for text, line, chunk in zip(texts, lines, chunks):
        test.assertIsNotNone(line, text)
        test.assertTrue(line.finished, text)
        test.assertEqual((line.index, line.mib_start, line.mib_end), (chunk["index"], chunk["mib_start"], chunk["mib_end"]))
        speed = chunk["speed_mib_per_ms"]
        test.assertEqual(line.speed_text, "n/a" if speed is None else f"{speed:.2f}")
        test.assertEqual(line.ok, chunk["ok"])
    return chunks
