"""Kernels in their shapes on the fake driver: each launch's local size never above what the
kernel and the device allow, every word of a chunk covered once (the driver's own count), and
the record's build line naming the kernel, its shape and the sizes it launched with."""
import os
import re
import tempfile
import unittest

import record
from harness import MIB, run_fake

CHUNK_WORDS = MIB // 4
SHAPE_LOCAL = 256  # the coalesced block's own local size


def device(kind, *directives):
    """A device of CL_DEVICE_TYPE `kind` that holds two chunks of 1 MiB."""
    return "\n".join(["platform", "device", f"type {kind}", f"global_mem {2 * (MIB - 1)}", f"max_alloc {MIB}",
                      *directives]) + "\n"


def run_shapes(args, scenario):
    with tempfile.TemporaryDirectory(prefix="drovantis-shapes-") as tmp:
        path = os.path.join(tmp, "run.jsonl")
        run = run_fake(["-s", "1", "-r", "1", "--json", path, *args], scenario)
        records = record.read(path)
    build = next(r for r in records if r["record"] == "build")
    return run, build


def launches(run):
    """(kernel name, local size or None, words covered, words beyond the end) of every launch."""
    names = {}
    for line in run.calls_named("clCreateKernel"):
        created = re.search(r"name=(\S+) -> 0 (K\d+)", line)
        if created:
            names[created.group(2)] = created.group(1)
    out = []
    for line in run.calls_named("clEnqueueNDRangeKernel"):
        fields = dict(re.findall(r"(\w+)=(\S+)", line.split(" -> ")[0]))
        out.append((names[fields["kernel"]], None if fields["local"] == "NULL" else int(fields["local"]),
                    int(fields["words"]), int(fields["beyond"])))
    return out


class LocalSizes(unittest.TestCase):
    # what, type, scenario lines, the coalesced kernels' local size, their fallback
    CASES = [
        ("a CPU allowing 1024", 2, ["kernel_work_group_size 1024"], SHAPE_LOCAL, None),
        ("a GPU allowing 1024", 4, ["kernel_work_group_size 1024"], SHAPE_LOCAL, None),
        ("a GPU whose kernels allow 64", 4, ["kernel_work_group_size 64"], 64, "CL_KERNEL_WORK_GROUP_SIZE is 64"),
        ("a CPU whose kernels allow 1", 2, ["kernel_work_group_size 1"], 1, "CL_KERNEL_WORK_GROUP_SIZE is 1"),
        ("a GPU whose kernels allow 1", 4, ["kernel_work_group_size 1"], 1, "CL_KERNEL_WORK_GROUP_SIZE is 1"),
        ("an accelerator whose items allow 100", 8, ["max_work_item_size 100"], 64,
         "CL_DEVICE_MAX_WORK_ITEM_SIZES[0] is 100"),
        ("a kernel limit unanswered: the driver's", 4, ["fail clGetKernelWorkGroupInfo *"], None,
         "CL_KERNEL_WORK_GROUP_SIZE unanswered: the driver's own local size"),
    ]

    def test_every_run_reads_every_word_once_within_the_limits_and_records_them(self):
        for what, kind, lines, local, fallback in self.CASES:
            for args in (["--operation", "read"], ["--check", "patterns"]):
                with self.subTest(what, args=args):
                    run, build = run_shapes(args, device(kind, *lines))
                    self.assertEqual(run.status, 0, run.describe())
                    kernels = {k["role"]: k for k in build["kernels"]}
                    coalesced_roles = {"operation"} if args[1] == "read" else set()
                    if args[1] == "patterns":
                        self.assertEqual(set(kernels), {"operation", "pattern_write", "pattern_verify",
                                                        "pattern_invert"})
                        if kind != 2:  # a CPU's memory test keeps 16 contiguous words per item
                            coalesced_roles |= {"pattern_write", "pattern_verify", "pattern_invert"}
                    # A CPU's read loads 16 words at a time; every other coalesced kernel 4.
                    wide = "coalesced_block_uint16" if kind == 2 else "coalesced_block"
                    for role, kernel in kernels.items():
                        coalesced = role in coalesced_roles
                        self.assertEqual(kernel["shape"], (wide if role == "operation" else "coalesced_block")
                                         if coalesced else
                                         "vector_per_item" if role == "operation" else "contiguous_words", role)
                        self.assertEqual((kernel["local_size"], kernel["fallback"]),
                                         (local, fallback) if coalesced else (None, None), role)
                        self.assertEqual(kernel["name"].endswith("_coalesced"), coalesced and role != "operation")
                    # Each kernel's recorded options are those its program was built with.
                    built = run.calls_named("clBuildProgram")
                    for kernel in build["kernels"]:
                        self.assertTrue(any(f'options="{kernel["build_options"]}"' in b for b in built),
                                        (kernel, built))
                    if args[1] == "read":
                        self.assertIn(f"-DDROVANTIS_LANES={16 if kind == 2 else 4}",
                                      kernels["operation"]["build_options"])
                    by_name = {k["name"]: k for k in build["kernels"]}
                    seen = launches(run)
                    self.assertGreaterEqual(len(seen), 4)
                    for name, launched_local, words, beyond in seen:
                        self.assertEqual(launched_local, by_name[name]["local_size"], name)
                        self.assertEqual((words, beyond), (CHUNK_WORDS, 0), name)

    def test_the_copy_is_coalesced_on_a_gpu_and_one_vector_per_item_on_a_cpu(self):
        # The build's step count sets the words the driver counts per item: a step count
        # that does not match the shape covers too few words, or runs past the chunk.
        for kind, shape, local, steps in ((4, "coalesced_block", SHAPE_LOCAL, 16), (2, "vector_per_item", None, 1)):
            with self.subTest(kind=kind):
                run, build = run_shapes(["--operation", "copy"], device(kind, "kernel_work_group_size 1024"))
                self.assertEqual(run.status, 0, run.describe())
                kernel, = build["kernels"]
                self.assertEqual((kernel["shape"], kernel["local_size"], kernel["global_size"]),
                                 (shape, local, MIB // (16 * steps)))
                built, = run.calls_named("clBuildProgram")
                self.assertIn(f"-DDROVANTIS_STEPS={steps}u", built)
                self.assertIn(f'options="{kernel["build_options"]}"', built)
                self.assertEqual(launches(run), [("drovantis_copy", local, CHUNK_WORDS, 0)] * 2)

    def test_a_gpus_memory_test_finds_a_wrong_word_through_its_coalesced_kernels(self):
        with tempfile.TemporaryDirectory(prefix="drovantis-shapes-") as tmp:
            path = os.path.join(tmp, "run.jsonl")
            run = run_fake(["-s", "1", "-r", "1", "--check", "patterns", "--json", path],
                           device(4, "kernel_work_group_size 64", "corrupt 0 20 117"))
            records = record.read(path)
        self.assertEqual(run.status, 3, run.describe())
        self.assertTrue({name for name, *_ in launches(run)} >= {
            "drovantis_pattern_write_coalesced", "drovantis_pattern_verify_coalesced",
            "drovantis_pattern_invert_coalesced"})
        tests = [r for r in records if r["record"] == "memory_test" and r["index"] == 0]
        written, = [t for t in tests if t["test"] == "written"]
        self.assertEqual([(f["offset_bytes"], f["expected"], f["read"]) for f in written["faults"]], [(20, 125, 117)])
        self.assertTrue(all(t["mismatches"] >= 1 for t in tests), tests)

    def test_a_failed_build_names_no_kernel(self):
        _, build = run_shapes(["--operation", "read"], device(2) + "build_status -11\n")
        self.assertIsNone(build["kernels"])


if __name__ == "__main__":
    unittest.main()
