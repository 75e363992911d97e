"""The report over the system's own vendor folder: PoCL, Mesa's rusticl and Clover.

Only PoCL has a device by default; rusticl gets one with RUSTICL_ENABLE=llvmpipe and
Clover none without a GPU. The loader sorts the platforms itself, so every test finds
them by name in the report it gets.
"""
import unittest

from harness import SELECTED
from real_drivers import parse_report, platform_named, run, system_icd

DRIVERS = {"pocl": b"Portable Computing Language", "rusticl": b"rusticl", "mesa": b"Clover"}
MISSING = [name for name in DRIVERS if system_icd(name) is None]


@unittest.skipIf(MISSING, f"not installed in the system vendor folder: {', '.join(n + '.icd' for n in MISSING)} "
                          "(pocl-opencl-icd, mesa-opencl-icd)")
class SystemVendorFolder(unittest.TestCase):
    def report(self, args, env=None):
        done = run(["--list", *args], env)  # no OCL_ICD_VENDORS: the system folder
        self.assertEqual((done.stderr, done.status), (b"", 0), done.describe())
        return parse_report(done.stdout, SELECTED), done

    def test_report_lists_every_driver_and_marks_the_selection(self):
        platforms, done = self.report([])
        self.assertEqual([p.index for p in platforms], list(range(len(platforms))))
        pocl, rusticl, clover = (platform_named(platforms, name) for name in DRIVERS.values())
        self.assertEqual([len(p.devices) for p in (pocl, rusticl, clover)], [1, 0, 0])
        self.assertIn(b"\t       Global Memory: 1073741824", done.stdout.splitlines())
        # By default the first platform and its first device.
        self.assertTrue(platforms[0].selected and platforms[0].devices[0].selected, done.stdout)
        self.assertEqual(done.stdout.count(SELECTED), 2)

        platforms, done = self.report(["-p", str(pocl.index), "-d", "0"])
        pocl = platform_named(platforms, DRIVERS["pocl"])
        self.assertTrue(pocl.selected and pocl.devices[0].selected, done.stdout)
        self.assertEqual(done.stdout.count(SELECTED), 2)

    def test_platform_without_devices_is_a_runtime_error(self):
        platforms, _ = self.report([])
        for name in (DRIVERS["rusticl"], DRIVERS["mesa"]):
            for args in (["--list"], ["-s", "1", "-r", "1"]):
                with self.subTest(platform=name, args=args):
                    done = run(["-p", str(platform_named(platforms, name).index), *args])
                    self.assertEqual((done.stderr, done.status), (b"Runtime error:No OpenCL Devices found\n", 1),
                                     done.describe())
                    self.assertNotIn(SELECTED, done.stdout)
                    self.assertNotIn(b"Running Bench test on:", done.stdout)

    def test_rusticl_device_selected_by_index(self):
        enabled = {"RUSTICL_ENABLE": "llvmpipe"}
        platforms, _ = self.report([], enabled)
        rusticl = platform_named(platforms, DRIVERS["rusticl"])
        self.assertEqual(len(rusticl.devices), 1)
        self.assertTrue(rusticl.devices[0].name.startswith(b"llvmpipe"), rusticl.devices[0].name)
        self.assertEqual(len(platform_named(platforms, DRIVERS["mesa"]).devices), 0)

        platforms, done = self.report(["-p", str(rusticl.index), "-d", "0"], enabled)
        rusticl = platform_named(platforms, DRIVERS["rusticl"])
        self.assertTrue(rusticl.selected and rusticl.devices[0].selected, done.stdout)
        self.assertEqual(done.stdout.count(SELECTED), 2)
        # A device index past rusticl's one device names none.
        done = run(["--list", "-p", str(rusticl.index), "-d", "1"], enabled)
        self.assertEqual((done.stderr, done.status), (b"Runtime error:Device nr:1 not found\n", 1), done.describe())


if __name__ == "__main__":
    unittest.main()
