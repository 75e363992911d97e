#pragma once

#include "engine/benchSettings.hpp"
#include "engine/clBindings.hpp"
#include "engine/results.hpp"
#include "engine/runOutcome.hpp"

#include <vector>

class RunWriters;

// The selected platform, device and context of one run, and the device memory chunks
// that the benchmark fills. Every OpenCL object is held by a binding handle, so the
// chunks, the context and the device are released, in that order, when the engine goes.
class OclEngine {
public:
    // -1 selects the first platform or device; any other index that names nothing throws
    // std::runtime_error. A context that cannot be created is left null; its status is
    // kept for the run's verdict.
    OclEngine(int platformIndex, int deviceIndex);
    virtual ~OclEngine();

    OclEngine(const OclEngine&) = delete;
    OclEngine& operator=(const OclEngine&) = delete;

    // Every platform and its devices with their properties, the selected ones marked.
    void listDevices(RunWriters& writers) const;

    // The kernel's program, built for the device or not; `facts` tells which.
    cl::Program buildProgram(const WriteKernel& kernel, BuildFacts& facts);

    // Fills the device's global memory with buffers of `size` MiB, at most `chunkLimit`
    // of them, telling the writers of every refusal as it happens.
    AllocationFacts allocateChunks(int size, std::optional<std::uint64_t> chunkLimit, RunWriters& writers);

    // Builds, allocates, and measures the kernel's writes on every chunk. Every fact goes
    // to the writers as soon as it is known and into `outcome`, which outlives a failure.
    void runBench(const BenchSettings& settings, RunWriters& writers, RunOutcome& outcome);

private:
    cl::Platform platform;
    cl::Device device;
    cl::Context context;
    cl_int contextStatus = CL_SUCCESS;
    std::vector<cl::Buffer> chunks;
};
