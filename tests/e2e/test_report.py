"""The platform and device report, byte for byte."""
import unittest

from harness import SELECTED, run_fake


EXAMPLE = """
platform
name Example CL
vendor Example Corp
version OpenCL 1.2 Example
device
type 4
name Example GPU
vendor Example Corp
compute_units 8
global_mem 2147483648
clock 1000
max_alloc 536870912
local_mem 32768
available 1
"""

EXAMPLE_REPORT = (
    b"[0] Platform name: Example CL vendor:Example Corp version:OpenCL 1.2 Example\x1b[1;32m <-- selected \x1b[0m\n"
    b"\t[0] Device Name: Example GPU\x1b[1;32m <-- selected \x1b[0m\n"
    b"\t       Type: 4 (GPU: 4, CPU: 2)\n"
    b"\t       Vendor: Example Corp\n"
    b"\t       Max Compute Units: 8\n"
    b"\t       Global Memory: 2147483648\n"
    b"\t       Max Clock Frequency: 1000\n"
    b"\t       Max Alloc. Memory: 536870912\n"
    b"\t       Local Memory: 32768\n"
    b"\t       Available: 1\n"
)


def report_of(run):
    """The report: everything before the benchmark's first line."""
    return run.stdout.split(b"allocated ", 1)[0]


def device_block(number, name, type_bits=2, vendor=b"Fake Vendor", units=4, memory=1073741824, clock=1000,
                 alloc=1073741824, local=32768, available=1, selected=False):
    return (b"\t[%d] Device Name: %s%s\n" % (number, name, SELECTED if selected else b"")
            + b"\t       Type: %d (GPU: 4, CPU: 2)\n" % type_bits
            + b"\t       Vendor: %s\n" % vendor
            + b"\t       Max Compute Units: %d\n" % units
            + b"\t       Global Memory: %d\n" % memory
            + b"\t       Max Clock Frequency: %d\n" % clock
            + b"\t       Max Alloc. Memory: %d\n" % alloc
            + b"\t       Local Memory: %d\n" % local
            + b"\t       Available: %d\n" % available)


def platform_line(number, name, vendor=b"Fake Vendor", version=b"OpenCL 1.2 Fake", selected=False):
    return b"[%d] Platform name: %s vendor:%s version:%s%s\n" % (
        number, name, vendor, version, SELECTED if selected else b"")


class WorkedExample(unittest.TestCase):
    def test_report_bytes(self):
        for args in ([], ["-p", "0", "-d", "0"]):
            with self.subTest(args=args):
                run = run_fake(args + ["-r", "1"], EXAMPLE)
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(report_of(run), EXAMPLE_REPORT)

    def test_no_color_drops_only_the_escapes(self):
        plain = EXAMPLE_REPORT.replace(SELECTED, b" <-- selected ")
        for value, report in (("1", plain), ("no", plain), ("", EXAMPLE_REPORT), (None, EXAMPLE_REPORT)):
            with self.subTest(NO_COLOR=value):
                run = run_fake(["--list"], EXAMPLE, env={"NO_COLOR": value})
                self.assertEqual((run.stdout, run.stderr, run.status), (report, b"", 0))


class SeveralPlatforms(unittest.TestCase):
    SCENARIO = "".join(
        "platform\n" + "".join("device\nglobal_mem 0\n" for _ in range(2)) for _ in range(3))

    def test_numbering_restarts_per_platform_and_one_pair_is_marked(self):
        run = run_fake(["-p", "2", "-d", "1", "-r", "1"], self.SCENARIO)
        expected = b""
        for p in range(3):
            expected += platform_line(p, b"Fake Platform %d" % p, selected=p == 2)
            for d in range(2):
                expected += device_block(d, b"Fake Device %d.%d" % (p, d), memory=0, selected=(p, d) == (2, 1))
        self.assertEqual(report_of(run), expected)
        self.assertEqual(run.leaks(), {})


class DeviceValues(unittest.TestCase):
    SCENARIO = """
platform
version
device
type 5
available 0
global_mem 4294967296
device
type 8
name Accel\\tTab
device
type 2
platform
name Unlisted
fail devices -5
platform
name Empty
"""

    def test_values_print_raw(self):
        run = run_fake(["-r", "1"], self.SCENARIO)
        expected = (
            platform_line(0, b"Fake Platform 0", version=b"", selected=True)
            + device_block(0, b"Fake Device 0.0", type_bits=5, available=0, memory=4294967296, selected=True)
            + device_block(1, b"Accel\\tTab", type_bits=8)   # a control character is shown escaped
            + device_block(2, b"Fake Device 0.2", type_bits=2)
            + platform_line(1, b"Unlisted")       # its enumeration fails: the line stands alone
            + platform_line(2, b"Empty")
        )
        self.assertEqual(report_of(run), expected)


class FailedQueries(unittest.TestCase):
    SCENARIO = """
platform
fail name
fail vendor
fail version
device
fail name
fail vendor
fail type
fail compute_units
fail global_mem
fail clock
fail max_alloc
fail local_mem
fail available
"""

    def test_texts_empty_and_numbers_zero(self):
        run = run_fake(["--list"], self.SCENARIO)
        self.assertEqual((run.stderr, run.status), (b"", 0))
        self.assertEqual(report_of(run), (
            b"[0] Platform name:  vendor: version:" + SELECTED + b"\n"
            + device_block(0, b"", type_bits=0, vendor=b"", units=0, memory=0, clock=0, alloc=0, local=0,
                           available=0, selected=True)))
        self.assertEqual(run.leaks(), {})


if __name__ == "__main__":
    unittest.main()
