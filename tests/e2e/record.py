"""Reading and validating drovantis's JSON Lines record."""
from __future__ import annotations

import json
import os
from pathlib import Path

import jsonschema

SCHEMA_PATH = Path(__file__).resolve().parents[2] / "docs" / "record.schema.json"
_validator = None


def _schema_validator():
    global _validator
    if _validator is None:
        schema = json.loads(SCHEMA_PATH.read_text())
        _validator = jsonschema.Draft202012Validator(schema)
    return _validator


def parse(data: bytes) -> list[dict]:
    """Every line of a record as an object; each must be whole and valid against the schema."""
    records = []
    for number, line in enumerate(data.decode("utf-8").splitlines(), 1):
        record = json.loads(line)
        errors = sorted(_schema_validator().iter_errors(record), key=str)
        if errors:
            raise AssertionError(f"record line {number} does not fit the schema: {errors[0].message}\n{line[:500]}")
        records.append(record)
    return records


def of_kind(records: list[dict], kind: str) -> list[dict]:
    return [r for r in records if r["record"] == kind]


def read(path: str | os.PathLike) -> list[dict]:
    with open(path, "rb") as f:
        return parse(f.read())
