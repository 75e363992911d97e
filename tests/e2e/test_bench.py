"""The benchmark on the fake driver: allocation, timed launches, chunk lines, clean-up."""
import unittest

from harness import MIB, run_fake


def device(**properties):
    """A one-platform, one-device scenario with the given device keys and global directives."""
    lines = ["platform", "device"] + [f"{key} {value}" for key, value in properties.items()]
    return "\n".join(lines) + "\n"


def bench_of(run):
    """Standard output from the first line after the report."""
    lines = run.stdout.splitlines(keepends=True)
    first = next(i for i, line in enumerate(lines) if not line.startswith((b"[", b"\t")))
    return b"".join(lines[first:])


TWO_CHUNKS_OF_128 = 268435456   # 268435456 // (128 MiB - 1) == 2 attempts


def failed(reason):
    """What a run that measured nothing, or something wrong, writes on standard error."""
    return b"Measurement failed: " + reason + b"\n"


def faulty(reason, chunk):
    """What a run whose memory returned wrong data writes on standard error: the device, what
    was found, and the first faulty chunk."""
    return b"Memory fault: platform 0 device 0 (Fake Device 0.0): " + reason + b"; first: chunk %d\n" % chunk


class BenchCase(unittest.TestCase):
    def run_bench(self, args, scenario, stderr=b""):
        """Runs and checks the status that `stderr` implies: 3 for a memory fault, 2 for a
        failed measurement, else 0."""
        run = run_fake(args, scenario)
        self.assertEqual((run.stderr, run.status), (stderr, 3 if stderr.startswith(b"Memory fault: ") else 2 if stderr else 0))
        self.assertEqual(run.leaks(), {})
        return run


class WorkedExample(BenchCase):
    def test_reference_durations_give_the_reference_speeds(self):
        run = self.run_bench([], device(name="Example GPU", global_mem=TWO_CHUNKS_OF_128,
                                        durations="100x550832 100x543129"))
        self.assertEqual(bench_of(run), (
            b"allocated 268435456 bytes 0.25 GB\n"
            b"Running Bench test on:Example GPU\n"
            b"Chunk:   0 (   0- 128)MB Speed: 232.38 GByte/s OK\n"
            b"Chunk:   1 ( 128- 256)MB Speed: 235.67 GByte/s OK\n"))

    def test_one_repeat_is_that_one_duration(self):
        run = self.run_bench(["-s", "1", "-r", "1"], device(global_mem=MIB, durations="250000"))
        self.assertIn(b"Chunk:   0 (   0-   1)MB Speed: 4.00 GByte/s OK\n", run.stdout)


class Allocation(BenchCase):
    def chunk_lines(self, run):
        return [line for line in run.stdout.splitlines() if line.startswith(b"Chunk:")]

    def test_attempts_follow_global_memory(self):
        cases = [
            (4294967296, 32, b"allocated 4294967296 bytes 4.00 GB\n", b"Chunk:  31 (3968-4096)MB", b""),
            (8589934591, 64, b"allocated 8589934592 bytes 8.00 GB\n", b"Chunk:  63 (8064-8192)MB", b""),
            (134217726, 0, b"allocated 0 bytes 0.00 GB\n", None,
             failed(b"no chunk of 128 MiB was accepted: the device's global memory of 134217726 bytes holds none")),
        ]
        for memory, attempts, summary, last, stderr in cases:
            with self.subTest(memory=memory):
                run = self.run_bench(["-r", "1"], device(global_mem=memory, max_alloc=memory), stderr)
                self.assertEqual(len(run.calls_named("clCreateBuffer")), attempts)
                self.assertIn(summary, run.stdout)
                lines = self.chunk_lines(run)
                self.assertEqual(len(lines), attempts)
                if last:
                    self.assertTrue(lines[-1].startswith(last), lines[-1])

    def test_no_chunk_still_makes_and_releases_kernel_and_queue(self):
        run = self.run_bench([], device(name="D", global_mem=0),
                             failed(b"no chunk of 128 MiB was accepted: the device's global memory of 0 bytes holds none"))
        self.assertEqual(bench_of(run), b"allocated 0 bytes 0.00 GB\nRunning Bench test on:D\n")
        for call in ("clCreateKernel", "clCreateCommandQueue", "clReleaseCommandQueue", "clReleaseKernel"):
            self.assertEqual(len(run.calls_named(call)), 1, call)

    def test_refused_attempts(self):
        none = failed(b"no chunk of 1 MiB was accepted (5 attempts; the device's largest allocation is 1073741824 bytes)")
        cases = [
            ("every create fails", "fail clCreateBuffer *\n", 0, none),
            ("every size reads 0", "mem_size 0\n", 0, none),
            ("above the largest allocation", "max_alloc 1048575\n", 0, none.replace(b"1073741824", b"1048575")),
            ("second and fourth fail", "fail clCreateBuffer 2\nfail clCreateBuffer 4\n", 3, b""),
        ]
        for what, directives, accepted, stderr in cases:
            with self.subTest(what):
                run = self.run_bench(["-s", "1", "-r", "1"], device(global_mem=5 * (MIB - 1)) + directives, stderr)
                bench = bench_of(run).splitlines()
                problems = 5 - accepted
                self.assertEqual(bench.count(b"Problem !!!"), problems)
                self.assertEqual(bench[problems], b"allocated %d bytes %.2f GB" % (accepted * MIB, accepted / 1024))
                self.assertEqual(len(self.chunk_lines(run)), accepted)

    def test_fields_grow_past_their_widths(self):
        cases = [
            (["-s", "128"], 101 * (128 * MIB - 1), b"Chunk: 100 (12800-12928)MB Speed: "),
            (["-s", "1"], 1001 * (MIB - 1), b"Chunk: 1000 (1000-1001)MB Speed: "),
        ]
        for args, memory, last in cases:
            with self.subTest(args=args):
                run = self.run_bench(args + ["-r", "1"], device(global_mem=memory))
                self.assertTrue(self.chunk_lines(run)[-1].startswith(last))

    def test_largest_size(self):
        run = self.run_bench(["-s", "4095", "-r", "1"], device(global_mem=4293918719, max_alloc=4293918720))
        self.assertEqual(run.calls_named("clCreateBuffer")[0].count("size=4293918720"), 1)
        self.assertIn(b"allocated 4293918720 bytes 4.00 GB\nRunning Bench", run.stdout)


class BuildFailure(BenchCase):
    def test_failure_lines(self):
        not_built = failed(b"the kernel did not build (status -11)")
        cases = [
            ("log ending in a line feed", "build_status -11\nbuild_log line 2: bad\\n\n",
             b"error:-11 info:line 2: bad\\n\nallocated 1048576 ", not_built),
            ("log over several lines", "build_status -43\nbuild_log a\\n\\tb\n", b"error:-43 info:a\\n\\tb\nallocated ",
             failed(b"the kernel did not build (status -43)")),
            ("log query fails", "build_status -11\nbuild_log ignored\nfail clGetProgramBuildInfo *\n",
             b"error:-11 info:\nallocated ", not_built),
            ("no context: no program, and every buffer refused", "fail clCreateContext 1\n",
             b"error:-44 info:\nProblem !!!\nallocated 0 bytes 0.00 GB\n",
             failed(b"no OpenCL context could be created on the device (status -5)")),
        ]
        for what, directives, start, stderr in cases:
            with self.subTest(what):
                run = self.run_bench(["-s", "1", "-r", "2"], device(global_mem=MIB) + directives, stderr)
                self.assertTrue(bench_of(run).startswith(start), bench_of(run))

    def test_run_goes_on_without_a_kernel(self):
        run = self.run_bench(["-s", "1", "-r", "2"], device(name="D", global_mem=2 * MIB) + "build_status -11\n",
                             failed(b"the kernel did not build (status -11)"))
        self.assertEqual(bench_of(run), (
            b"error:-11 info:\n"
            b"allocated 2097152 bytes 0.00 GB\n"
            b"Running Bench test on:D\n"
            b"Chunk:   0 (   0-   1)MB Speed: n/a GByte/s FALSE\n"
            b"Chunk:   1 (   1-   2)MB Speed: n/a GByte/s FALSE\n"))

    def test_build_gets_the_exact_source_and_options(self):
        run = self.run_bench(["-s", "1", "-r", "1"], device(global_mem=MIB))
        self.assertIn("lengths=103", run.calls_named("clCreateProgramWithSource")[0])
        self.assertIn("-cl-std=CL1.2", run.calls_named("clBuildProgram")[0])
        self.assertEqual(run.calls_named("clGetProgramBuildInfo"), [], "no log is fetched after a good build")


class StreamingWrites(BenchCase):
    def test_the_streaming_kernel_is_built_and_launched_by_its_name(self):
        normal = self.run_bench(["-s", "1", "-r", "1"], device(global_mem=MIB))
        run = self.run_bench(["-s", "1", "-r", "1", "--writes", "streaming"], device(global_mem=MIB))
        self.assertEqual(run.stdout, normal.stdout, "the chunk lines keep their shape")
        self.assertIn("name=membench_write_streaming", run.calls_named("clCreateKernel")[0])
        self.assertNotIn("lengths=103", run.calls_named("clCreateProgramWithSource")[0])

    def test_a_compiler_without_the_builtin_fails_plainly(self):
        log = 'input.cl:5:2: error: "streaming writes need __builtin_nontemporal_store, which this OpenCL C compiler does not have"'
        run = self.run_bench(["-s", "1", "-r", "1", "--writes", "streaming"],
                             device(name="D", global_mem=MIB) + f"build_status -11\nbuild_log {log}\\n\n",
                             failed(b"the kernel did not build (status -11)"))
        self.assertEqual(bench_of(run), (b"error:-11 info:" + log.encode() + b"\\n\nallocated 1048576 bytes 0.00 GB\n"
                                         b"Running Bench test on:D\nChunk:   0 (   0-   1)MB Speed: n/a GByte/s FALSE\n"))


class TimedLaunches(BenchCase):
    def line(self, args, directives, stderr=b"", memory=MIB):
        run = self.run_bench(["-s", "1"] + args, device(global_mem=memory) + directives, stderr)
        return [line for line in run.stdout.splitlines() if line.startswith(b"Chunk:")][0]

    def test_each_launch_is_measured_on_its_own(self):
        # Three timed launches of 0.25, 0.5 and 1 ms (the driver hands each successful enqueue with
        # an event the next duration). A launch counts only when its enqueue, its wait and
        # both profiling queries succeed; the mean is over the launches that count.
        three = ["-r", "3"]
        durations = "durations 250000 500000 1000000\n"
        unmeasured = failed(b"1 of 1 chunk had no measured launch")
        cases = [
            ("every launch measured", "", b"Speed: 1.71 GByte/s OK", b""),      # 1 MiB / (1.75/3 ms)
            ("the END query of the second launch fails", "fail clGetEventProfilingInfo 3\n", b"Speed: 1.60 GByte/s OK", b""),
            ("the START query of the second launch fails", "fail clGetEventProfilingInfo 4\n", b"Speed: 1.60 GByte/s OK", b""),
            ("the first timed enqueue fails", "fail clEnqueueNDRangeKernel 2\n", b"Speed: 2.67 GByte/s OK", b""),
            ("the middle timed enqueue fails", "fail clEnqueueNDRangeKernel 3\n", b"Speed: 2.67 GByte/s OK", b""),
            ("the last timed enqueue fails", "fail clEnqueueNDRangeKernel 4\n", b"Speed: 2.67 GByte/s OK", b""),
            ("the second wait fails", "fail clWaitForEvents 2\n", b"Speed: 1.60 GByte/s OK", b""),
            ("every timed enqueue fails", "fail clEnqueueNDRangeKernel 2\nfail clEnqueueNDRangeKernel 3\n"
             "fail clEnqueueNDRangeKernel 4\n", b"Speed: n/a GByte/s OK", unmeasured),
            ("every profiling query fails", "fail clGetEventProfilingInfo *\n", b"Speed: n/a GByte/s OK", unmeasured),
        ]
        for what, directives, result, stderr in cases:
            with self.subTest(what):
                self.assertEqual(self.line(three, durations + directives, stderr), b"Chunk:   0 (   0-   1)MB " + result)

    def test_speed_and_check_word(self):
        cases = [
            ("mean of the durations", ["-r", "2"], "durations 250000 750000\n", b"Speed: 2.00 GByte/s OK", b""),
            ("no repeats: a fill-and-check run", ["-r", "0"], "", b"Speed: n/a GByte/s OK", b""),
            ("no queue", ["-r", "2"], "fail clCreateCommandQueue 1\n", b"Speed: n/a GByte/s FALSE",
             failed(b"the command queue could not be created (status -5)")),
            ("no kernel", ["-r", "2"], "fail clCreateKernel 1\n", b"Speed: n/a GByte/s FALSE",
             failed(b"the kernel could not be created (status -5)")),
            ("corrupted chunk", ["-r", "1"], "readback 0 124\n", b"Speed: 1.00 GByte/s FALSE",
             faulty(b"1 of 1 chunk read back FALSE", 0)),
            ("failed read-back", ["-r", "1"], "fail clEnqueueReadBuffer 1\n", b"Speed: 1.00 GByte/s FALSE",
             failed(b"1 of 1 chunk read back FALSE")),
        ]
        for what, args, directives, result, stderr in cases:
            with self.subTest(what):
                self.assertEqual(self.line(args, directives, stderr), b"Chunk:   0 (   0-   1)MB " + result)

    def test_the_fault_line_names_the_selected_device_and_its_first_faulty_chunk(self):
        scenario = "platform\nplatform\ndevice\ndevice\nname Second GPU\nglobal_mem %d\nreadback 2 0\n" % (3 * MIB)
        run = self.run_bench(["-s", "1", "-r", "1", "-p", "1", "-d", "1"], scenario,
                             b"Memory fault: platform 1 device 1 (Second GPU): 1 of 3 chunks read back FALSE; first: "
                             b"chunk 2\n")
        self.assertIn(b"Running Bench test on:Second GPU", run.stdout)

    def test_only_the_corrupted_chunk_is_false(self):
        run = self.run_bench(["-s", "1", "-r", "1"], device(global_mem=3 * MIB) + "readback 1 0\n",
                             faulty(b"1 of 3 chunks read back FALSE", 1))
        words = [line.rsplit(b" ", 1)[1] for line in run.stdout.splitlines() if line.startswith(b"Chunk:")]
        self.assertEqual(words, [b"OK", b"FALSE", b"OK"])


class CallOrder(BenchCase):
    def test_launches_waits_queries_read_back_and_releases(self):
        run = self.run_bench(["-s", "1", "-r", "2"], device(global_mem=MIB))
        names = [call.split(" ", 1)[0] for call in run.calls]
        self.assertEqual(names[names.index("clCreateProgramWithSource"):], [
            "clCreateProgramWithSource", "clBuildProgram",
            "clCreateKernel",                               # with its program, for the build line
            "clGetDeviceInfo",                              # global memory: one attempt
            "clCreateBuffer", "clGetMemObjectInfo", "clRetainMemObject", "clReleaseMemObject",
            "clGetDeviceInfo", "clGetDeviceInfo",           # the device's name, size then text
            "clCreateCommandQueue",
            "clSetKernelArg",
            "clEnqueueNDRangeKernel", "clFinish",           # untimed, no event, finished before the timed ones
            # Each timed launch has its own event, released when it has been measured.
            "clEnqueueNDRangeKernel", "clWaitForEvents",
            "clGetEventProfilingInfo", "clGetEventProfilingInfo", "clReleaseEvent",
            "clEnqueueNDRangeKernel", "clWaitForEvents",
            "clGetEventProfilingInfo", "clGetEventProfilingInfo", "clReleaseEvent",
            "clEnqueueReadBuffer",
            "clFinish", "clReleaseCommandQueue", "clReleaseKernel", "clReleaseProgram",
            "clReleaseMemObject", "clReleaseContext", "clReleaseDevice",
        ])
        self.assertEqual([c.split("param=")[1].split()[0] for c in run.calls_named("clGetEventProfilingInfo")],
                         ["END", "START"] * 2)
        untimed, timed = run.calls_named("clEnqueueNDRangeKernel")[:2]
        self.assertIn("offset=0 global=65536 local=NULL", untimed)
        self.assertIn("event=no", untimed)
        self.assertIn("event=yes", timed)
        self.assertIn("blocking=1 offset=0 size=4", run.calls_named("clEnqueueReadBuffer")[0])

    def test_chunks_keep_the_order_of_their_attempts(self):
        run = self.run_bench(["-s", "1", "-r", "1"],
                             device(global_mem=5 * (MIB - 1)) + "fail clCreateBuffer 2\nfail clCreateBuffer 4\n")
        created = [c.rsplit(" ", 1)[1] for c in run.calls_named("clCreateBuffer") if "-> 0 " in c]
        timed = [c.split("value=")[1].split()[0] for c in run.calls_named("clSetKernelArg")]
        self.assertEqual(timed, created)
        self.assertEqual(len(timed), 3)
        released = [c.split("mem=")[1].split()[0] for c in run.calls_named("clReleaseMemObject")]
        self.assertEqual(released[-3:], created, "the engine releases its chunks first to last")


if __name__ == "__main__":
    unittest.main()
