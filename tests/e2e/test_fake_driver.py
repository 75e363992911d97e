"""Tests of the fake OpenCL driver itself, driven through the real loader.

The client is tests/fakecl/probe/clprobe.py (ctypes on libOpenCL.so.1), run
in a child process set up by harness.run_fake_command, so these tests need
FAKECL_LIB only, not drovantis.
"""
import json
import os
import sys
import textwrap
import unittest

import harness
from harness import scenario

PROBE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakecl", "probe")

KERNEL_SOURCE = (
    "__kernel void membench_write(__global int4* out)"
    " { out[get_global_id(0)] = (int4)(125); }"
)

# Probe lines that leave the first device's queue `q` and the built write kernel `k` at hand
# (with the context `c` and device `d`).
WRITE_KERNEL_READY = f"""st, ps = platforms(); d = devices(ps[0])[1][0]
            st, c = context(d); st, q = queue(c, d)
            st, g = program(c, {KERNEL_SOURCE!r}); build(g)
            st, k = kernel(g, "membench_write")"""

# A well-behaved run: every object made, used and released once.
FULL_SEQUENCE = f"""
st, ps = platforms(); st, ds = devices(ps[0]); d = ds[0]
ok(retain("device", d), "retain device")
st, c = context(d); ok(st, "context")
st, q = queue(c, d); ok(st, "queue")
st, g = program(c, {KERNEL_SOURCE!r}); ok(st, "program")
ok(build(g), "build")
st, k = kernel(g, "membench_write"); ok(st, "kernel")
st, m = buffer(c, 1 << 20); ok(st, "buffer")
ok(set_mem_arg(k, 0, m), "arg")
st, e = launch(q, k, 65536); ok(st, "launch")
ok(cl.clWaitForEvents(1, byref(c_void_p(e))), "wait")
out["value"] = read_int32(q, m)
ok(cl.clFinish(c_void_p(q)), "finish")
"""

RELEASES = """
for kind, h in [("event", e), ("mem", m), ("kernel", k), ("program", g), ("queue", q),
                ("context", c), ("device", d)]:
    ok(release(kind, h), "release " + kind)
"""


def probe_command(code: str) -> list[str]:
    """A python command running clprobe `code`, which fills the dict `out`."""
    script = "\n".join([
        "import json, sys",
        f"sys.path.insert(0, {PROBE_DIR!r})",
        "from clprobe import *",
        "out = {}",
        textwrap.dedent(code),
        "print(json.dumps(out))",
    ])
    return [sys.executable, "-c", script]


def probe(code: str, text: str | None, env: dict | None = None):
    """Runs clprobe `code` (which fills the dict `out`) on the scenario `text`;
    returns (out, run)."""
    run = harness.run_fake_command(probe_command(code), text, env)
    if run.status != 0:
        raise AssertionError("probe failed\n" + run.describe())
    lines = run.stdout.decode().splitlines()
    return (json.loads(lines[-1]) if lines else None), run


@unittest.skipUnless(os.path.isfile(harness.FAKECL), "FAKECL_LIB is not set to the built driver")
class EnumerationTest(unittest.TestCase):
    def test_platforms_devices_and_their_values_follow_the_scenario(self):
        text = scenario(
            r"""
            # comment lines and blank lines are skipped

            platform
              name Tab\there \e[1mbold\x21
              vendor Acme
            device
              type 4
              name  two leading spaces kept
              compute_units 64
              global_mem 68719476736
              clock 0x10
              available 0
            device
            platform
              version OpenCL 3.0 Other
            device
              vendor
            """
        )
        out, _ = probe(
            """
            st, ps = platforms()
            out["platforms"] = []
            for p in ps:
                texts = [platform_text(p, x)[2].decode() for x in
                         (PLATFORM_NAME, PLATFORM_VENDOR, PLATFORM_VERSION)]
                st, ds = devices(p)
                devs = [[device_text(d, DEVICE_NAME)[2].decode(),
                         device_text(d, DEVICE_VENDOR)[2].decode(),
                         device_number(d, DEVICE_TYPE, c_uint64)[1],
                         device_number(d, DEVICE_MAX_COMPUTE_UNITS, c_uint32)[1],
                         device_number(d, DEVICE_GLOBAL_MEM_SIZE, c_uint64)[1],
                         device_number(d, DEVICE_MAX_CLOCK_FREQUENCY, c_uint32)[1],
                         device_number(d, DEVICE_AVAILABLE, c_uint32)[1]] for d in ds]
                out["platforms"].append([texts, devs])
            """,
            text,
        )
        defaults = [4, 1073741824, 1000, 1]
        self.assertEqual(
            out["platforms"],
            [
                [
                    ["Tab\there \x1b[1mbold!\0", "Acme\0", "OpenCL 1.2 Fake\0"],
                    [
                        [" two leading spaces kept\0", "Fake Vendor\0", 4, 64, 68719476736, 16, 0],
                        ["Fake Device 0.1\0", "Fake Vendor\0", 2, *defaults],
                    ],
                ],
                [
                    ["Fake Platform 1\0", "Fake Vendor\0", "OpenCL 3.0 Other\0"],
                    [["Fake Device 1.0\0", "\0", 2, *defaults]],
                ],
            ],
        )

    def test_no_platform_without_a_usable_scenario(self):
        cases = {
            "empty vendors folder": (None, {}),
            "missing scenario file": ("platform\n", {"FAKECL_SCENARIO": "/nonexistent/x.txt"}),
            "scenario without platforms": ("build_status 0\n", {}),
        }
        for label, (text, env) in cases.items():
            with self.subTest(label):
                out, run = probe('out["status"] = platforms()[0]', text, env)
                self.assertEqual(out["status"], -1001)
                self.assertEqual(run.calls, [])

    def test_section_faults_and_oversize_answers(self):
        text = scenario(
            """
            platform
              fail devices
              oversize vendor
              fail version
            platform
              fail devices -6
            platform
            device
              fail clock
              oversize name
              fail vendor
            """
        )
        out, _ = probe(
            """
            st, ps = platforms()
            out["devices"] = [devices(p)[0] for p in ps]
            out["vendor"] = platform_text(ps[0], PLATFORM_VENDOR)[:2]
            small = ctypes.create_string_buffer(64)
            out["vendor_data"] = cl.clGetPlatformInfo(c_void_p(ps[0]), PLATFORM_VENDOR, 64, small, None)
            out["version"] = platform_text(ps[0], PLATFORM_VERSION)[0]
            d = devices(ps[2])[1][0]
            out["clock"] = device_number(d, DEVICE_MAX_CLOCK_FREQUENCY, c_uint32)
            out["name"] = device_text(d, DEVICE_NAME)[:2]
            out["dev_vendor"] = device_text(d, DEVICE_VENDOR)[0]
            out["units"] = device_number(d, DEVICE_MAX_COMPUTE_UNITS, c_uint32)
            """,
            text,
        )
        self.assertEqual(out["devices"], [-1, -6, 0])
        self.assertEqual(out["vendor"], [0, 1 << 62])
        self.assertEqual(out["vendor_data"], -30)
        self.assertEqual(out["version"], -30)
        self.assertEqual(out["clock"], [-30, 0])  # the out-value is left untouched
        self.assertEqual(out["name"], [0, 1 << 62])
        self.assertEqual(out["dev_vendor"], -30)
        self.assertEqual(out["units"], [0, 4])

    def test_malformed_scenarios_stop_the_program_with_the_line(self):
        cases = {
            "unknown keyword": ("platform\nflavour x\n", "line 2"),
            "device before platform": ("device\n", "line 1"),
            "device key outside a device": ("platform\nclock 5\n", "line 2"),
            "bad number": ("platform\ndevice\nclock fast\n", "line 3"),
            "bad escape": ("platform\nname a\\qb\n", "line 2"),
            "half hex escape": ("platform\nname a\\x4\n", "line 2"),
            "fail ordinal 0": ("fail clFinish 0\n", "line 1"),
            "unknown fail key": ("platform\nfail colour\n", "line 2"),
            "unaligned stuck word": ("corrupt 0 6 1\n", "line 1"),
            "buffer shared with itself": ("share 2 2\n", "line 1"),
            "buffer shared twice": ("share 0 2\nshare 1 2\n", "line 2"),
            "block ordinal 0": ("block clFinish 0\n", "line 1"),
            "bad wait item": ("waits 3xfast\n", "line 1"),
            "device text on a platform": ("platform\ndriver_version 1\n", "line 2"),
            "bit past 31": ("stuck_bit 0 0 32 1\n", "line 1"),
            "bit stuck at 2": ("stuck_bit 0 0 3 2\n", "line 1"),
            "word aliased to itself": ("alias 0 8 8\n", "line 1"),
            "unaligned transient": ("transient 0 2 1\n", "line 1"),
            "uuid of 31 digits": ("platform\ndevice\nuuid 0a1b2c3d4e5f60718293a4b5c6d7e8f\n", "line 3"),
            "uuid not hex": ("platform\ndevice\ndriver_uuid 0a1b2c3d4e5f60718293a4b5c6d7e8fg\n", "line 3"),
            "pci address of three numbers": ("platform\ndevice\npci 0 1 2\n", "line 3"),
            "topology bus past a byte": ("platform\ndevice\namd_topology 256 0 0\n", "line 3"),
            "identity outside a device": ("platform\nnv_pci 1 2\n", "line 2"),
        }
        for label, (text, where) in cases.items():
            with self.subTest(label):
                run = harness.run_fake_command(
                    [sys.executable, "-c",
                     f"import sys; sys.path.insert(0, {PROBE_DIR!r}); import clprobe; clprobe.platforms()"],
                    text)
                self.assertEqual(run.status, 86, run.describe())
                self.assertIn(f"fakecl: ", run.stderr.decode())
                self.assertIn(where + ":", run.stderr.decode())


@unittest.skipUnless(os.path.isfile(harness.FAKECL), "FAKECL_LIB is not set to the built driver")
class CallFaultTest(unittest.TestCase):
    def test_nth_call_fails_and_counting_ignores_the_loader(self):
        # The loader queries clGetPlatformInfo itself while it starts; only the
        # program's calls are counted, so the 2nd is the program's data query.
        text = scenario(
            """
            platform
            device
            device
            fail clGetPlatformInfo 2 -33
            fail clGetDeviceIDs 1
            """
        )
        out, run = probe(
            """
            st, ps = platforms()
            out["name"] = platform_text(ps[0], PLATFORM_NAME)[0]
            out["name_again"] = platform_text(ps[0], PLATFORM_NAME)[0]
            n = c_uint32(77)
            out["first"] = [cl.clGetDeviceIDs(c_void_p(ps[0]), c_uint64(DEVICE_TYPE_ALL), 0, None, byref(n)), n.value]
            st, ds = devices(ps[0])
            out["second"] = [st, len(ds)]
            """,
            text,
        )
        self.assertEqual(out["name"], -33)
        self.assertEqual(out["name_again"], 0)
        self.assertEqual(out["first"], [-5, 77])
        self.assertEqual(out["second"], [0, 2])
        self.assertEqual(
            run.calls_named("clGetPlatformInfo"),
            [
                "clGetPlatformInfo platform=P0 param=NAME size=0 -> 0",
                "clGetPlatformInfo platform=P0 param=NAME size=16 fault=injected -> -33",
                "clGetPlatformInfo platform=P0 param=NAME size=0 -> 0",
                "clGetPlatformInfo platform=P0 param=NAME size=16 -> 0",
            ],
        )

    def test_every_call_fails_with_star_creation_returns_null(self):
        text = scenario(
            """
            platform
            device
            fail clCreateBuffer * -61
            fail clCreateUserEvent *
            """
        )
        out, run = probe(
            """
            st, ps = platforms(); d = devices(ps[0])[1][0]
            st, c = context(d)
            out["buffers"] = [buffer(c, 64), buffer(c, 64)]
            err = c_int32(0)
            cl.clCreateUserEvent.restype = c_void_p
            out["user_event"] = [cl.clCreateUserEvent(c_void_p(c), byref(err)), err.value]
            release("context", c)
            """,
            text,
        )
        self.assertEqual(out["buffers"], [[-61, None], [-61, None]])
        self.assertEqual(out["user_event"], [None, -5])
        self.assertEqual(len(run.calls_named("clCreateBuffer")), 2)
        self.assertTrue(all("fault=injected -> -61" in c for c in run.calls_named("clCreateBuffer")))
        self.assertEqual(run.leaks(), {})  # failed creations hand nothing out

    def test_unimplemented_calls_fail_safely_and_are_logged(self):
        out, run = probe(
            """
            st, ps = platforms(); d = devices(ps[0])[1][0]
            st, c = context(d)
            err = c_int32(0)
            cl.clCreateUserEvent.restype = c_void_p
            out["user_event"] = [cl.clCreateUserEvent(c_void_p(c), byref(err)), err.value]
            out["marker"] = cl.clEnqueueMarker(c_void_p(queue(c, d)[1]), None)
            """,
            "platform\ndevice\n",
        )
        self.assertEqual(out, {"user_event": [None, -59], "marker": -59})
        self.assertEqual(run.calls_named("clCreateUserEvent"),
                         ["clCreateUserEvent unimplemented -> -59"])
        self.assertEqual(run.calls_named("clEnqueueMarker"),
                         ["clEnqueueMarker unimplemented -> -59"])


@unittest.skipUnless(os.path.isfile(harness.FAKECL), "FAKECL_LIB is not set to the built driver")
class ReferenceCountTest(unittest.TestCase):
    def test_balanced_sequence_leaves_no_reference(self):
        out, run = probe(FULL_SEQUENCE + RELEASES, "platform\ndevice\n")
        self.assertEqual(out["value"], [0, 125])
        self.assertEqual(set(run.refs), {"D0.0", "C1", "Q1", "G1", "K1", "M1", "E1"})
        self.assertEqual(run.leaks(), {})

    def test_missing_and_extra_releases_show(self):
        cases = {
            "buffer never released": ("m", "", {"M1": 1}),
            "event released twice": ("", 'release("event", e)', {"E1": -1}),
            "extra device retain": ("", 'retain("device", d)', {"D0.0": 1}),
            "event retained, never released": ("", 'retain("event", e)', {"E1": 1}),
        }
        for label, (skip, extra, leaks) in cases.items():
            with self.subTest(label):
                releases = RELEASES.replace('("mem", m), ', "") if skip == "m" else RELEASES
                _, run = probe(FULL_SEQUENCE + releases + extra, "platform\ndevice\n")
                self.assertEqual(run.leaks(), leaks)

    def test_released_handles_are_marked_in_the_log(self):
        _, run = probe(FULL_SEQUENCE + RELEASES + 'read_int32(q, m)', "platform\ndevice\n")
        self.assertEqual(
            run.calls[-1],
            "clEnqueueReadBuffer queue=Q1(released) mem=M1(released) blocking=1 offset=0"
            " size=4 wait=0 event=no -> 0",
        )

    def test_report_is_written_when_the_program_calls_exit(self):
        out, run = probe(FULL_SEQUENCE + "sys.exit(0)", "platform\ndevice\n")
        self.assertIsNone(out)  # left before printing its results
        self.assertEqual(run.leaks(), {"D0.0": 1, "C1": 1, "Q1": 1, "G1": 1, "K1": 1,
                                       "M1": 1, "E1": 1})


@unittest.skipUnless(os.path.isfile(harness.FAKECL), "FAKECL_LIB is not set to the built driver")
class ProgramAndMemoryTest(unittest.TestCase):
    def test_log_lines_name_the_function_objects_and_status(self):
        _, run = probe(FULL_SEQUENCE + RELEASES, "platform\ndevice\n")
        for line in run.calls:
            self.assertRegex(line, r"^cl[A-Z]\w* .*-> -?\d+( \S+)?$")
        first = {line.split()[0]: line for line in reversed(run.calls)}
        self.assertEqual(first["clCreateContext"], "clCreateContext devices=D0.0 -> 0 C1")
        self.assertEqual(
            first["clBuildProgram"],
            'clBuildProgram program=G1 devices=0 options="-cl-std=CL1.2" -> 0')
        self.assertEqual(
            first["clEnqueueNDRangeKernel"],
            "clEnqueueNDRangeKernel queue=Q1 kernel=K1 dim=1 offset=0 global=65536"
            " local=NULL wait=0 event=yes words=262144 beyond=0 -> 0 E1")
        self.assertEqual(first["clSetKernelArg"],
                         "clSetKernelArg kernel=K1 index=0 size=8 value=M1 -> 0")

    def test_build_and_kernel_errors(self):
        code = f"""
            st, ps = platforms(); d = devices(ps[0])[1][0]
            st, c = context(d)
            st, g = program(c, {KERNEL_SOURCE!r})
            out["kernel_unbuilt"] = kernel(g, "membench_write")[0]
            out["build"] = build(g)
            size = c_size_t()
            cl.clGetProgramBuildInfo(c_void_p(g), c_void_p(d), PROGRAM_BUILD_LOG, 0, None, byref(size))
            buf = ctypes.create_string_buffer(size.value)
            cl.clGetProgramBuildInfo(c_void_p(g), c_void_p(d), PROGRAM_BUILD_LOG, size, buf, None)
            out["log"] = buf.raw.decode()
            out["kernel"] = kernel(g, "membench_write")[0]
            out["unknown"] = kernel(g, "membench_read")[0]
        """
        cases = {
            "build succeeds": ("", 0, "\0", 0),
            "build fails": ("build_status -11\nbuild_log error: x\\nline 2\n", -11,
                            "error: x\nline 2\0", -45),
        }
        for label, (extra, build, log, made) in cases.items():
            with self.subTest(label):
                out, _ = probe(code, "platform\ndevice\n" + extra)
                self.assertEqual(out["kernel_unbuilt"], -45)
                self.assertEqual(out["build"], build)
                self.assertEqual(out["log"], log)
                self.assertEqual(out["kernel"], made)
                self.assertEqual(out["unknown"], -46 if made == 0 else -45)

    def test_launch_writes_the_pattern_and_readback_overrides(self):
        out, _ = probe(
            f"""
            {WRITE_KERNEL_READY}
            out["too_big"] = buffer(c, 4097)[0]
            m = [buffer(c, 4096)[1] for _ in range(3)]
            out["unset_arg"] = launch(q, k, 1)[0]
            out["before"] = read_int32(q, m[0])[1]
            for b in m:
                ok(set_mem_arg(k, 0, b)); ok(launch(q, k, 1, want_event=False)[0])
            out["after"] = [read_int32(q, b)[1] for b in m]
            size = c_size_t()
            cl.clGetMemObjectInfo(c_void_p(m[0]), MEM_SIZE, 8, byref(size), None)
            out["mem_size"] = size.value
            """,
            "platform\ndevice\nmax_alloc 4096\nreadback 1 -7\nmem_size 123\n",
        )
        self.assertEqual(out["too_big"], -61)
        self.assertEqual(out["unset_arg"], -52)
        self.assertEqual(out["before"], 0)
        # readback counts created buffers only: the refused one is not #0
        self.assertEqual(out["after"], [125, -7, 125])
        self.assertEqual(out["mem_size"], 123)

    def test_durations_replay_in_order_on_a_monotonic_clock(self):
        out, _ = probe(
            f"""
            {WRITE_KERNEL_READY}; st, m = buffer(c, 64); set_mem_arg(k, 0, m)
            out["times"] = []
            for i in range(5):
                if i == 2:
                    launch(q, k, 1, want_event=False)  # no event: takes no duration
                st, e = launch(q, k, 1)
                out["times"].append([profile(e, PROFILING_START)[1], profile(e, PROFILING_END)[1]])
            st, plain = queue(c, d, props=0)
            st, e = launch(plain, k, 1)
            out["unprofiled"] = profile(e, PROFILING_END)
            """,
            "platform\ndevice\ndurations 2x500 7\ndurations 40\n",
        )
        self.assertEqual(
            out["times"],
            [[1000, 1500], [2500, 3000], [4000, 4007], [5007, 5047], [6047, 1006047]],
        )
        self.assertEqual(out["unprofiled"], [-7, 0])


@unittest.skipUnless(os.path.isfile(harness.FAKECL), "FAKECL_LIB is not set to the built driver")
class DeviceTextTest(unittest.TestCase):
    def test_version_texts_and_timer_resolution(self):
        text = scenario(
            """
            platform
            device
            device
              device_version OpenCL 3.0 Other
              driver_version 23.1
              opencl_c_version OpenCL C 3.0
              timer_resolution 0
            device
              fail device_version
              oversize driver_version
              oversize opencl_c_version
              fail timer_resolution
            """
        )
        out, _ = probe(
            """
            st, ps = platforms()
            out["devices"] = []
            for d in devices(ps[0])[1]:
                texts = [device_text(d, key) for key in
                         (DEVICE_VERSION, DRIVER_VERSION, DEVICE_OPENCL_C_VERSION)]
                out["devices"].append(
                    [[st, size, raw.decode() if raw else raw] for st, size, raw in texts]
                    + [device_number(d, DEVICE_PROFILING_TIMER_RESOLUTION, c_size_t)])
            """,
            text,
        )
        self.assertEqual(out["devices"], [
            [[0, 16, "OpenCL 1.2 Fake\0"], [0, 4, "1.0\0"], [0, 13, "OpenCL C 1.2\0"], [0, 1]],
            [[0, 17, "OpenCL 3.0 Other\0"], [0, 5, "23.1\0"], [0, 13, "OpenCL C 3.0\0"], [0, 0]],
            [[-30, None, None], [0, 1 << 62, None], [0, 1 << 62, None], [-30, 0]],
        ])


# Both write kernels, built, and helpers to launch them and read words back.
MEMORY_SETUP = """
import array, resource, struct
st, ps = platforms(); d = devices(ps[0])[1][0]
st, c = context(d); st, q = queue(c, d)
source = (KERNEL_SOURCE + KERNEL_SOURCE.replace("membench_write", "membench_write_streaming"))
st, g = program(c, source); ok(build(g), "build")
kernels = {name: kernel(g, name)[1] for name in ("membench_write", "membench_write_streaming")}
def write(name, mem, items, offset=0):
    k = kernels[name]
    ok(set_mem_arg(k, 0, mem), "arg")
    ok(launch(q, k, items, want_event=False, offset=offset)[0], "launch")
def words(mem, offset, count):
    st, raw = read_bytes(q, mem, offset, 4 * count); ok(st, "read")
    return list(array.array("i", raw))
def word(value):
    return struct.pack("<i", value)
""".replace("KERNEL_SOURCE", repr(KERNEL_SOURCE))



def memory_probe(code: str, text: str):
    """probe() of `code` after MEMORY_SETUP."""
    return probe(MEMORY_SETUP + textwrap.dedent(code), text)


GIB = 1 << 30
CHUNK = 4095 * harness.MIB  # the largest chunk the program makes


@unittest.skipUnless(os.path.isfile(harness.FAKECL), "FAKECL_LIB is not set to the built driver")
class BufferContentsTest(unittest.TestCase):
    def test_launches_and_fills_write_their_ranges_of_huge_buffers(self):
        out, _ = memory_probe(
            f"""
            size = {CHUNK}
            m = [buffer(c, size)[1] for _ in range(16)]  # 64 GiB in all
            # items 10..1009 write bytes [160, 16160)
            write("membench_write_streaming", m[0], 1000, offset=10)
            out["launch_edges"] = [words(m[0], 156, 2), words(m[0], 16156, 2)]
            ok(fill(q, m[0], word(7), 4000, 4000))
            out["fill_edges"] = [words(m[0], 3996, 2), words(m[0], 7996, 2)]
            write("membench_write", m[0], 2, offset=size // 16 - 1)  # the 2nd item is past the end
            out["last_words"] = words(m[0], size - 20, 5)
            # as the program checks: its own pattern in every chunk, then a
            # whole-chunk launch over one of them, read in slices
            for i, b in enumerate(m):
                ok(fill(q, b, word(100 + i), 0, size))
            write("membench_write", m[3], size // 16)
            slice = 16 << 20
            out["slices"] = [[b, [words(m[b], at, slice // 4) == [expected] * (slice // 4)
                                  for at in (0, size - slice)]]
                             for b, expected in [(3, 125), (4, 104), (15, 115)]]
            out["half_written"] = words(m[5], 0, 1)
            write("membench_write", m[5], slice // 32)
            half = words(m[5], 0, slice // 4)
            out["half"] = [half.count(125), half.count(105)]
            out["max_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
            """,
            f"platform\ndevice\nglobal_mem {64 * GIB}\nmax_alloc {CHUNK}\n",
        )
        self.assertEqual(out["launch_edges"], [[0, 125], [125, 0]])
        self.assertEqual(out["fill_edges"], [[125, 7], [7, 125]])
        self.assertEqual(out["last_words"], [0, 125, 125, 125, 125])
        self.assertEqual(out["slices"], [[3, [True, True]], [4, [True, True]], [15, [True, True]]])
        self.assertEqual(out["half_written"], [105])
        self.assertEqual(out["half"], [(16 << 20) // 8, (16 << 20) // 8])
        # 64 GiB of buffers cost no memory: the client's own 16 MiB reads dominate
        self.assertLess(out["max_rss_mib"], 300)

    def test_reads_and_fills_at_any_byte_keep_byte_order(self):
        out, run = memory_probe(
            """
            st, m = buffer(c, 64)
            ok(fill(q, m, bytes([0x44, 0x33, 0x22, 0x11]), 0, 4))
            ok(fill(q, m, word(-2), 8, 8))
            out["bytes"] = list(read_bytes(q, m, 2, 12)[1])
            out["errors"] = [fill(q, m, pattern, offset, size) for pattern, offset, size in [
                (word(1), 2, 4), (word(1), 0, 6), (word(1), 60, 8), (word(1), 0, 0),
                (bytes([1]), 0, 4), (word(1) * 2, 0, 8)]]
            out["host_memory"] = buffer(c, 64, MEM_COPY_HOST_PTR)[0]
            """,
            "platform\ndevice\n",
        )
        self.assertEqual(out["bytes"],
                         [0x22, 0x11, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF])
        # misaligned offset, size, past the end, empty; patterns of other widths
        # than the program's one word, and host memory, are not emulated
        self.assertEqual(out["errors"], [-30, -30, -30, -30, -59, -59])
        self.assertEqual(out["host_memory"], -59)
        self.assertEqual(
            run.calls_named("clEnqueueFillBuffer")[0],
            "clEnqueueFillBuffer queue=Q1 mem=M1 pattern=0x11223344 pattern_size=4 offset=0"
            " size=4 wait=0 event=no -> 0")

    def test_stuck_words_and_shared_storage(self):
        out, _ = memory_probe(
            """
            m = [buffer(c, 8192)[1] for _ in range(4)]
            out["fresh"] = words(m[0], 0, 3)
            ok(fill(q, m[0], word(1), 0, 8192))
            write("membench_write", m[0], 256)
            out["written"] = [words(m[0], 0, 3), words(m[0], 4096, 1)]
            out["across"] = list(read_bytes(q, m[0], 10, 4)[1])
            ok(fill(q, m[1], word(2), 0, 8192))
            ok(fill(q, m[2], word(3), 0, 4096))
            write("membench_write", m[2], 1)
            out["shared"] = [words(m[1], 0, 5), words(m[1], 4092, 2), words(m[2], 8188, 1)]
            out["readback"] = words(m[3], 0, 2)
            """,
            scenario(
                """
                platform
                device
                corrupt 0 8 -3
                corrupt 0 4096 77
                share 2 1
                readback 3 5
                """
            ),
        )
        self.assertEqual(out["fresh"], [0, 0, -3])
        self.assertEqual(out["written"], [[125, 125, -3], [77]])
        self.assertEqual(out["across"], [0xFF, 0xFF, 125, 0])  # -3's high half, then 125's low
        self.assertEqual(out["shared"], [[125, 125, 125, 125, 3], [3, 2], [2]])
        self.assertEqual(out["readback"], [5, 0])


# The memory test's kernels, built, a 260-byte result buffer `r` made after the chunks
# `m` (CHUNKS of them, of SIZE bytes), and helpers to launch the kernels as the program
# does: a verification zeroes the result, launches, reads it back whole.
PATTERN_SETUP = """
import array, resource, struct, time
st, ps = platforms(); d = devices(ps[0])[1][0]
st, c = context(d); st, q = queue(c, d)
NAMES = ("membench_write", "drovantis_pattern_write", "drovantis_pattern_write_streaming",
         "drovantis_pattern_verify", "drovantis_pattern_invert")
st, g = program(c, "".join(f"__kernel void {n} (__global uint4* chunk) {{}}\\n" for n in NAMES))
ok(build(g), "build")
kernels = {n: kernel(g, n)[1] for n in NAMES}
m = [buffer(c, SIZE)[1] for _ in range(CHUNKS)]
st, r = buffer(c, 260); ok(st, "result buffer")
def run(name, chunk, scalars, result, items, offset):
    k = kernels[name]
    ok(set_mem_arg(k, 0, chunk), "chunk")
    for i, v in enumerate(scalars):
        ok(set_uint_arg(k, 1 + i, v), "scalar")
    if result is not None:
        ok(set_mem_arg(k, 1 + len(scalars), result), "result")
    ok(launch(q, k, items, want_event=False, offset=offset)[0], "launch")
def write(chunk, pattern, key, items=SIZE // 64, offset=0, streaming=False):
    name = "drovantis_pattern_write" + ("_streaming" if streaming else "")
    run(name, chunk, [pattern, key], None, items, offset)
def verify(chunk, pattern, key, then=None, items=SIZE // 64, offset=0, zero=True):
    if zero:
        ok(fill(q, r, bytes(4), 0, 260), "zero")
    if then is None:
        run("drovantis_pattern_verify", chunk, [pattern, key], r, items, offset)
    else:
        run("drovantis_pattern_invert", chunk, [pattern, key, then], r, items, offset)
    st, raw = read_bytes(q, r, 0, 260); ok(st, "read result")
    w = array.array("I", raw); kept = min(w[0], 16)
    return [w[0], [[b, w[1 + b]] for b in range(32) if w[1 + b]],
            [4 * i for i in w[33:33 + kept]], list(w[49:49 + kept])]
def at(chunk, offset):
    st, raw = read_bytes(q, chunk, offset, 4); ok(st, "re-read")
    return struct.unpack("<I", raw)[0]
"""

WRITTEN, ADDRESS, INVERSE_ADDRESS, CHECKERBOARD, INVERSE_CHECKERBOARD, RANDOM = range(6)
MASK = 0xFFFFFFFF


def mix_word(x: int) -> int:
    x ^= x >> 16
    x = x * 0x045D9F3B & MASK
    return x ^ (x >> 16)


def pattern_word(pattern: int, key: int, w: int) -> int:
    return {
        WRITTEN: 125,
        ADDRESS: 4 * w & MASK,
        INVERSE_ADDRESS: ~(4 * w) & MASK,
        CHECKERBOARD: 0x55555555 if w & 1 else 0xAAAAAAAA,
        INVERSE_CHECKERBOARD: 0xAAAAAAAA if w & 1 else 0x55555555,
        RANDOM: mix_word(w ^ key),
    }[pattern]


def tally(reads: dict[int, int], pattern: int, key: int) -> list:
    """What a verification of words reading `reads` (word -> value) reports."""
    wrong = [(w, v) for w, v in sorted(reads.items()) if v != pattern_word(pattern, key, w)]
    bits = [[b, n] for b in range(32)
            if (n := sum((v ^ pattern_word(pattern, key, w)) >> b & 1 for w, v in wrong))]
    return [len(wrong), bits, [4 * w for w, _ in wrong[:16]], [v for _, v in wrong[:16]]]


def pattern_probe(code: str, text: str, chunks: int = 2, size: int = 4096):
    """probe() of `code` after PATTERN_SETUP, on `chunks` buffers of `size` bytes."""
    setup = PATTERN_SETUP.replace("SIZE", str(size)).replace("CHUNKS", str(chunks))
    return probe(setup + textwrap.dedent(code), "platform\ndevice\n" + scenario(text))


@unittest.skipUnless(os.path.isfile(harness.FAKECL), "FAKECL_LIB is not set to the built driver")
class PatternKernelTest(unittest.TestCase):
    def test_the_memory_tests_kernels_and_faults(self):
        words = 1024  # in a chunk of 4096 bytes
        random_reads = {w: mix_word(w ^ 1) for w in range(words)} | {3: 7}
        cases = {
            "every pattern written and verified clean": (
                "",
                """
                out["counts"], out["words"] = [], []
                for p, streaming in [(0, False), (1, True), (2, False), (3, True), (4, False), (5, True)]:
                    write(m[0], p, 0xC0FFEE, streaming=streaming)
                    out["counts"].append(verify(m[0], p, 0xC0FFEE)[0])
                    out["words"].append([at(m[0], 4 * w) for w in (0, 1, 2, 1023)])
                run("membench_write", m[1], [], None, 256, 0)
                out["counts"].append(verify(m[1], 0, 99)[0])
                """,
                {"counts": [0] * 7,
                 "words": [[pattern_word(p, 0xC0FFEE, w) for w in (0, 1, 2, 1023)]
                           for p in range(6)]},
            ),
            "stuck bits, each seen by the pattern that writes its other value": (
                """
                stuck_bit 0 2048 7 0
                stuck_bit 0 8 31 1
                """,
                """
                write(m[0], 1, 0)
                out["address"] = verify(m[0], 1, 0)
                write(m[0], 2, 0)
                out["inverse"] = verify(m[0], 2, 0)
                out["again"] = at(m[0], 2048)
                """,
                {"address": [1, [[31, 1]], [8], [0x80000008]],
                 "inverse": [1, [[7, 1]], [2048], [~2048 & MASK & ~0x80]],
                 "again": ~2048 & MASK & ~0x80},
            ),
            "a word reading another word of its chunk": (
                "alias 0 64 2048\n",
                """
                write(m[0], 1, 0)
                out["address"] = verify(m[0], 1, 0)
                out["reads"] = [at(m[0], 64), at(m[0], 2048)]
                """,
                {"address": [1, [[6, 1], [11, 1]], [64], [2048]], "reads": [2048, 2048]},
            ),
            "shared storage written with one key, verified with another": (
                """
                share 0 1
                corrupt 1 12 7
                """,
                """
                write(m[0], 5, 1)
                out["own_key"] = verify(m[0], 5, 1)
                out["other_key"] = verify(m[1], 5, 2)
                """,
                {"own_key": [1, [[b, 1] for b in range(32) if (7 ^ mix_word(3 ^ 1)) >> b & 1],
                             [12], [7]],
                 "other_key": tally(random_reads, RANDOM, 2)},
            ),
            "a transient read: seen by the first verification only": (
                "transient 0 256 3\n",
                """
                write(m[0], 1, 0)
                out["before"] = at(m[0], 256)
                out["first"] = verify(m[0], 1, 0)
                out["re_read"] = at(m[0], 256)
                out["second"] = verify(m[0], 1, 0)
                """,
                {"before": 256, "first": [1, [[3, 1]], [256], [256 ^ 8]], "re_read": 256,
                 "second": [0, [], [], []]},
            ),
            "more mismatches than kept: the first 16 offsets, every count": (
                "".join(f"corrupt 0 {200 * i} {MASK}\n" for i in range(20)),
                """
                write(m[0], 1, 0)
                out["stuck"] = verify(m[0], 1, 0)
                ok(fill(q, m[1], struct.pack("<I", 7), 0, 4096))
                out["filled"] = verify(m[1], 0, 0)
                out["not_zeroed"] = verify(m[0], 1, 0, zero=False, items=1, offset=0)[:3]
                """,
                {"stuck": tally({50 * i: MASK for i in range(20)}, ADDRESS, 0),
                 "filled": [words, [[b, words] for b in (1, 3, 4, 5, 6)],
                            list(range(0, 64, 4)), [7] * 16],
                 # a result not zeroed: the kernel counts on from what it holds
                 "not_zeroed": [words + 1,
                                [[b, 1 + words * (b in (1, 3, 4, 5, 6))] for b in range(32)],
                                list(range(0, 64, 4))]},
            ),
            "inverting verifies, then writes the next pattern": (
                "stuck_bit 0 40 0 1\n",
                """
                write(m[0], 1, 0)
                out["invert"] = verify(m[0], 1, 0, then=2)
                out["inverse"] = verify(m[0], 2, 0)
                out["address"] = verify(m[0], 1, 0)[:2]
                verify(m[0], 2, 7, then=5)
                out["random"] = verify(m[0], 5, 7)
                """,
                {"invert": [1, [[0, 1]], [40], [41]],
                 # The word read wrong kept what it held: 40, read as 41.
                 "inverse": [1, [[b, 1] for b in range(1, 32)], [40], [41]],
                 "address": [words, [[0, words]] + [[b, words - 1] for b in range(1, 32)]],
                 "random": tally({10: 41}, RANDOM, 7)},
            ),
            "work-item offsets: writes and verifications cover their items only": (
                "",
                """
                ok(fill(q, m[0], struct.pack("<I", MASK), 0, 4096))
                write(m[0], 1, 0, items=8, offset=8)  # words 128..255
                out["written"] = verify(m[0], 1, 0, items=8, offset=8)
                out["past"] = verify(m[0], 1, 0, items=8, offset=16)[:3]
                out["past_end"] = verify(m[0], 1, 0, items=8, offset=60)[0]
                """.replace("MASK", str(MASK)),
                {"written": [0, [], [], []],
                 "past": tally({w: MASK for w in range(256, 384)}, ADDRESS, 0)[:3],
                 "past_end": 64},
            ),
        }
        for label, (text, code, expected) in cases.items():
            with self.subTest(label):
                out, _ = pattern_probe(code, text)
                self.assertEqual(out, expected)

    def test_gibibyte_chunks_cost_no_memory_and_verify_at_once(self):
        out, _ = pattern_probe(
            f"""
            began = time.monotonic()
            for i, b in enumerate(m):
                write(b, 5, i, streaming=True)
            out["random"] = [verify(b, 5, i)[:3] for i, b in enumerate(m)]
            out["inverted"] = [verify(b, 5, i, then=4)[0] for i, b in enumerate(m)]
            out["checkerboard"] = verify(m[2], 4, 0)[:3]
            out["seconds"] = time.monotonic() - began
            out["max_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
            """,
            f"global_mem {4 * GIB}\nstuck_bit 3 {GIB - 4} 0 1\nalias 2 0 {GIB - 4}\n",
            chunks=4, size=GIB,
        )
        last = GIB // 4 - 1
        self.assertEqual(out["random"], [
            [0, [], []], [0, [], []],
            tally({0: mix_word(last ^ 2)}, RANDOM, 2)[:3],
            [1, [[0, 1]], [GIB - 4]] if mix_word(last ^ 3) & 1 == 0 else [0, [], []],
        ])
        self.assertEqual(out["inverted"], [out["random"][i][0] for i in range(4)])
        # the aliased word reads the last word's (odd) checkerboard word
        self.assertEqual(out["checkerboard"], [1, [[b, 1] for b in range(32)], [0]])
        self.assertLess(out["seconds"], 5)
        self.assertLess(out["max_rss_mib"], 100)

    def test_kernels_are_known_by_name_and_take_32_bit_scalars(self):
        out, _ = probe(
            f"""
            st, ps = platforms(); d = devices(ps[0])[1][0]
            st, c = context(d)
            st, g = program(c, "__kernel void drovantis_pattern_verify(...) {{}}"
                               " // drovantis_pattern_write is elsewhere")
            build(g)
            st, k = kernel(g, "drovantis_pattern_verify")
            out["kernels"] = [st, kernel(g, "drovantis_pattern_write")[0],
                              kernel(g, "drovantis_pattern")[0]]
            wide = c_uint64(1)
            out["scalars"] = [set_uint_arg(k, 1, 5),
                              cl.clSetKernelArg(c_void_p(k), 2, 8, byref(wide))]
            """,
            "platform\ndevice\n",
        )
        self.assertEqual(out, {"kernels": [0, -46, -46], "scalars": [0, -51]})


@unittest.skipUnless(os.path.isfile(harness.FAKECL), "FAKECL_LIB is not set to the built driver")
class HostTimeTest(unittest.TestCase):
    def test_waits_sleep_in_the_nth_successful_wait(self):
        out, _ = probe(
            f"""
            import time
            {WRITE_KERNEL_READY}; st, m = buffer(c, 64); set_mem_arg(k, 0, m)
            st, e = launch(q, k, 1)
            out["waits"] = []
            for _ in range(6):
                began = time.monotonic()
                st = cl.clWaitForEvents(1, byref(c_void_p(e)))
                out["waits"].append([st, time.monotonic() - began])
            """,
            "platform\ndevice\nwaits 2x400000000\nwaits 0 150000000\nfail clWaitForEvents 1\n",
        )
        statuses = [st for st, _ in out["waits"]]
        self.assertEqual(statuses, [-5, 0, 0, 0, 0, 0])  # a failed wait takes no pause
        took = [round(t, 3) for _, t in out["waits"]]
        # Each bound tells a wait from the next longer one, with room for a busy machine's late
        # wake-up: 0.1 s over no pause, 0.25 s over 150 ms.
        for i, (low, high) in enumerate([(0, 0.1), (0.4, 2), (0.4, 2), (0, 0.1),
                                         (0.15, 0.4), (0, 0.1)]):
            self.assertTrue(low <= took[i] < high, f"wait {i + 1} took {took[i]} s: {took}")

    def test_a_blocked_call_is_logged_and_never_returns(self):
        code = """
            st, ps = platforms(); d = devices(ps[0])[1][0]
            st, c = context(d); st, q = queue(c, d)
            print("before", flush=True)
            cl.clFinish(c_void_p(q)); cl.clFinish(c_void_p(q))
            print("after", flush=True)
        """
        with harness.start_fake_command(probe_command(code),
                                        "platform\ndevice\nblock clFinish 2\n") as started:
            self.assertEqual(started.wait_for_call(" blocked"), "clFinish queue=Q1 blocked")
            with self.assertRaisesRegex(AssertionError, "within 0.3 s"):
                started.wait_for_call("clReleaseCommandQueue", timeout=0.3)
            run = started.kill()
        self.assertEqual(run.status, -9)
        self.assertEqual(run.stdout, b"before\n")
        self.assertEqual(run.calls_named("clFinish"),
                         ["clFinish queue=Q1 -> 0", "clFinish queue=Q1 blocked"])
        self.assertIsNone(run.refs)  # killed: no report


class HarnessTest(unittest.TestCase):
    def test_a_hang_is_reported_as_a_failure(self):
        with self.assertRaisesRegex(AssertionError, "hang"):
            harness.run_fake_command(["sleep", "30"], None, timeout=0.5)

    def test_waiting_for_a_call_of_a_program_that_ended_fails(self):
        with harness.start_fake_command(["true"], None) as started:
            with self.assertRaisesRegex(AssertionError, "ended before logging 'clFinish'"):
                started.wait_for_call("clFinish", timeout=5)


if __name__ == "__main__":
    unittest.main()
