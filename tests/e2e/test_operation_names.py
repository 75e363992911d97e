"""The operations' names, listed once in the binary's table: its help text, its error for an
unknown name, both schemas, the manual page and the README's options table all list the
same names, so a row added or a name dropped anywhere by hand fails here."""
import json
import re
import unittest
from pathlib import Path

from operations_table import NAMES
from real_drivers import run

ROOT = Path(__file__).resolve().parents[2]


def the_binarys_names():
    """The names the binary refuses an unknown one with, in its table's order."""
    done = run(["--operation", "none"], {})
    match = re.fullmatch(rb"problem: the argument \('none'\) for option '--operation' is invalid: "
                         rb"it must be one of ([a-z, ]+)\n", done.stderr)
    if done.status != 1 or match is None:
        raise AssertionError(f"unexpected answer to an unknown operation: {done.describe()}")
    return tuple(match[1].decode().split(", "))


class EveryListOfOperations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.names = the_binarys_names()

    def test_the_record_schema_lists_the_binarys_names(self):
        self.assertEqual(NAMES, self.names)

    def test_the_limits_schema_lists_the_binarys_names(self):
        schema = json.loads((ROOT / "docs" / "fleet-limits.schema.json").read_text())
        found = [node["operation"]["enum"] for node in _walk(schema) if isinstance(node.get("operation"), dict)]
        self.assertEqual([tuple(enum) for enum in found], [self.names])

    def test_the_help_text_lists_them(self):
        done = run(["--help"], {})
        self.assertEqual(done.status, 0, done.describe())
        entry = re.search(rb"\n  --operation OP \(=write\) +([a-z|]+)\n", done.stdout)
        self.assertIsNotNone(entry, done.stdout)
        self.assertEqual(tuple(entry[1].decode().split("|")), self.names)

    def test_the_manual_page_lists_them_twice(self):
        page = (ROOT / "docs" / "drovantis.1").read_text()
        synopsis = re.search(r"^\.RB \[ \\-\\-operation\n\.BR (.*) \]$", page, re.M)
        option = re.search(r'^\.BR \\-\\-operation " (.*)"$', page, re.M)
        self.assertIsNotNone(synopsis)
        self.assertIsNotNone(option)
        self.assertEqual(tuple(synopsis[1].split(" | ")), self.names)
        self.assertEqual(tuple(re.findall(r"\\fB([a-z]+)\\fR", option[1])), self.names)

    def test_the_readmes_options_table_lists_them(self):
        readme = (ROOT / "README.md").read_text()
        row = re.search(r"^\| `--operation ([a-z\\|]+)` \|", readme, re.M)
        self.assertIsNotNone(row)
        self.assertEqual(tuple(row[1].split("\\|")), self.names)


def _walk(node):
    if isinstance(node, dict):
        yield node
        for value in node.values():
            yield from _walk(value)
    elif isinstance(node, list):
        for value in node:
            yield from _walk(value)


if __name__ == "__main__":
    unittest.main()
