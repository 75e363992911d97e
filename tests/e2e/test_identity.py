"""Which card: the UUIDs, PCI address and board a device offers, asked only when it lists
their extension, in the record's device lines and the Memory fault line; the text report
and --list stay byte for byte what they are without them."""
import os
import tempfile
import unittest

import record
from harness import run_fake

# Two chunks of 1 MiB, the second one's first word wrong: status 3 and its fault line.
FAULTY = "platform\ndevice\nglobal_mem 2097150\n"
FAULT = "readback 1 7\n"
ARGS = ["-s", "1", "-r", "1"]
UUID = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"
DRIVER_UUID = "ffeeddcc-bbaa-9988-7766-554433221100"
IDENTITY_KEYS = ("uuid", "driver_uuid", "pci", "board")
IDENTITY_PARAMS = ("UUID_KHR", "DRIVER_UUID_KHR", "PCI_BUS_INFO_KHR", "TOPOLOGY_AMD", "BOARD_NAME_AMD",
                   "PCI_BUS_ID_NV", "PCI_SLOT_ID_NV", "PCI_DOMAIN_ID_NV")
EVERY_EXTENSION = ("extensions cl_khr_icd cl_khr_device_uuid cl_khr_pci_bus_info cl_amd_device_attribute_query "
                   "cl_nv_device_attribute_query\n")


def identity(uuid=None, driver_uuid=None, pci=None, board=None):
    return {"uuid": uuid, "driver_uuid": driver_uuid, "pci": pci, "board": board}


# What the device's section adds, what the record's device line then holds, and how the
# fault line names the device (None: as it does today).
KINDS = [
    ("the UUIDs", f"extensions cl_khr_device_uuid\nuuid {UUID}\ndriver_uuid {DRIVER_UUID.replace('-', '')}\n",
     identity(UUID, DRIVER_UUID), f"device uuid {UUID}"),
    ("the standard PCI address", "extensions cl_khr_icd cl_khr_pci_bus_info\npci 0 0x41 0 0\n",
     identity(pci="0000:41:00.0"), "device 0000:41:00.0"),
    ("the UUID and the PCI address", f"extensions cl_khr_device_uuid cl_khr_pci_bus_info\nuuid {UUID}\n"
                                     "pci 0x10000 0xc1 0x1f 7\n",
     identity(UUID, pci="10000:c1:1f.7"), f"device 10000:c1:1f.7 (uuid {UUID})"),
    # The topology's bus is a signed char: 0xc1 must not come out negative.
    ("AMD's topology and board", "extensions cl_amd_device_attribute_query\namd_topology 0xc1 0 1\n"
                                 "board Example Radeon\n",
     identity(pci="0000:c1:00.1", board="Example Radeon"), "device 0000:c1:00.1"),
    # Slot 0x0b is device 1, function 3.
    ("NVIDIA's attributes with a domain", "extensions cl_nv_device_attribute_query\nnv_pci 0x41 0x0b 2\n",
     identity(pci="0002:41:01.3"), "device 0002:41:01.3"),
    ("NVIDIA's attributes of an old driver, without a domain",
     "extensions cl_nv_device_attribute_query\nnv_pci 0x41 0x0b\n",
     identity(pci="0000:41:01.3"), "device 0000:41:01.3"),
    # Slot 0x0f is device 1, function 7: the function is the slot's three low bits.
    ("NVIDIA's highest function", "extensions cl_nv_device_attribute_query\nnv_pci 0x41 0x0f\n",
     identity(pci="0000:41:01.7"), "device 0000:41:01.7"),
    ("an empty AMD board name is no board", "extensions cl_amd_device_attribute_query\namd_topology 3 0 0\nboard\n",
     identity(pci="0000:03:00.0"), "device 0000:03:00.0"),
    ("the standard address before AMD's and NVIDIA's", EVERY_EXTENSION + "pci 1 2 3 4\namd_topology 5 6 7\n"
                                                                         "nv_pci 8 0x49 1\n",
     identity(pci="0001:02:03.4"), "device 0001:02:03.4"),
    ("AMD's address before NVIDIA's", EVERY_EXTENSION + "amd_topology 5 6 7\nnv_pci 8 0x49 1\n",
     identity(pci="0000:05:06.7"), "device 0000:05:06.7"),
    ("NVIDIA's address when the others fail", EVERY_EXTENSION + "nv_pci 8 0x49 1\n",
     identity(pci="0001:08:09.1"), "device 0001:08:09.1"),
    ("a UUID of zeros names nothing", "extensions cl_khr_device_uuid\nuuid 00000000000000000000000000000000\n",
     identity(), None),
    ("every extension listed, every query failing", EVERY_EXTENSION, identity(), None),
    ("the answers there, no extension listed", f"uuid {UUID}\npci 0 0x41 0 0\namd_topology 1 2 3\nboard B\n"
                                               "nv_pci 1 2 3\n",
     identity(), None),
    ("a longer name is not the extension", f"extensions cl_khr_device_uuid_x cl_khr_pci_bus_info2\nuuid {UUID}\n"
                                           "pci 0 0x41 0 0\n",
     identity(), None),
    ("the extensions' query failing", f"fail extensions\nuuid {UUID}\npci 0 0x41 0 0\n", identity(), None),
]


class Identity(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="identity-")
        self.addCleanup(tmp.cleanup)
        self.path = os.path.join(tmp.name, "run.jsonl")

    def test_each_kind_in_the_record_and_the_fault_line_and_nowhere_else(self):
        plain = run_fake(ARGS, FAULTY + FAULT)
        self.assertEqual(plain.status, 3, plain.describe())
        device = b"platform 0 device 0 (Fake Device 0.0): "
        self.assertTrue(plain.stderr.startswith(b"Memory fault: " + device + b"1 of 2 chunks read back FALSE"),
                        plain.describe())
        plain_list = run_fake(["--list"], FAULTY)
        for what, lines, expected, named in KINDS:
            with self.subTest(what):
                run = run_fake(ARGS + ["--json", self.path], FAULTY + lines + FAULT)
                self.assertEqual((run.stdout, run.status), (plain.stdout, 3), run.describe())
                prefix = b"Memory fault: " + (named.encode() + b", " if named else b"")
                self.assertEqual(run.stderr, prefix + plain.stderr[len(b"Memory fault: "):])
                device, = record.of_kind(record.read(self.path), "device")
                self.assertEqual({key: device[key] for key in IDENTITY_KEYS}, expected)
                listed = run_fake(["--list"], FAULTY + lines)
                self.assertEqual((listed.stdout, listed.stderr, listed.status),
                                 (plain_list.stdout, plain_list.stderr, plain_list.status))

    def test_only_the_listed_extensions_are_asked(self):
        def asked(run):
            return [param for call in run.calls_named("clGetDeviceInfo") for param in IDENTITY_PARAMS
                    if f"param={param} " in call]

        answers = f"uuid {UUID}\npci 0 0x41 0 0\namd_topology 1 2 3\nboard B\nnv_pci 1 2 3\n"
        self.assertEqual(asked(run_fake(ARGS, FAULTY + answers)), [])
        # Once for the device's report, once for the run's own lines.
        uuid_only = asked(run_fake(ARGS, FAULTY + "extensions cl_khr_device_uuid\n" + answers))
        self.assertEqual(uuid_only, ["UUID_KHR", "DRIVER_UUID_KHR"] * 2)
        # The vendors' addresses are not asked once the standard one has answered; the
        # board, a text, is asked for its size, then for itself.
        every = asked(run_fake(ARGS, FAULTY + EVERY_EXTENSION + answers))
        self.assertEqual(every, (["UUID_KHR", "DRIVER_UUID_KHR", "PCI_BUS_INFO_KHR"] + ["BOARD_NAME_AMD"] * 2) * 2)

    def test_every_device_of_the_report_carries_its_own(self):
        scenario = (f"platform\ndevice\nglobal_mem 0\nextensions cl_khr_device_uuid\nuuid {UUID}\n"
                    "device\nextensions cl_khr_pci_bus_info\npci 0 0x41 0 0\n"
                    "platform\ndevice\nglobal_mem 1048576\nextensions cl_amd_device_attribute_query\n"
                    "amd_topology 3 0 0\nboard Card\n")
        run = run_fake(ARGS + ["-p", "1", "--json", self.path], scenario)
        self.assertEqual(run.status, 0, run.describe())
        records = record.read(self.path)
        self.assertEqual([(d["platform_index"], d["index"], d["selected"], {k: d[k] for k in IDENTITY_KEYS})
                          for d in record.of_kind(records, "device")],
                         [(0, 0, False, identity(UUID)),
                          (0, 1, False, identity(pci="0000:41:00.0")),
                          (1, 0, True, identity(pci="0000:03:00.0", board="Card"))])


class ErrorCorrection(unittest.TestCase):
    """Whether the card corrects its own errors: asked once per device, in the record's device
    lines; the report and the fault line stay what they are whatever the device answers."""

    def test_the_record_says_what_the_device_answered(self):
        with tempfile.TemporaryDirectory(prefix="ecc-") as tmp:
            path = os.path.join(tmp, "run.jsonl")
            plain = run_fake(ARGS, FAULTY + FAULT)
            plain_list = run_fake(["--list"], FAULTY)
            for lines, ecc in (("ecc 1\n", True), ("ecc 0\n", False), ("fail ecc\n", None)):
                with self.subTest(lines, ecc=ecc):
                    run = run_fake(ARGS + ["--json", path], FAULTY + lines + FAULT)
                    self.assertEqual((run.stdout, run.stderr, run.status), (plain.stdout, plain.stderr, 3))
                    device, = record.of_kind(record.read(path), "device")
                    self.assertIs(device["ecc"], ecc)
                    self.assertEqual(len([c for c in run.calls_named("clGetDeviceInfo")
                                          if "param=ERROR_CORRECTION_SUPPORT " in c]), 1)
                    listed = run_fake(["--list"], FAULTY + lines)
                    self.assertEqual((listed.stdout, listed.stderr, listed.status),
                                     (plain_list.stdout, plain_list.stderr, plain_list.status))


if __name__ == "__main__":
    unittest.main()
