#pragma once

#include "engine/clBindings.hpp"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

// The selected platform, device and context of one run, and the device memory chunks
// that the benchmark fills. Every OpenCL object is held by a binding handle, so the
// chunks, the context and the device are released, in that order, when the engine goes.
class OclEngine {
public:
    // -1 selects the first platform or device; any other index that names nothing throws
    // std::runtime_error. A context that cannot be created is left null without a word.
    OclEngine(int platformIndex, int deviceIndex);
    virtual ~OclEngine();

    OclEngine(const OclEngine&) = delete;
    OclEngine& operator=(const OclEngine&) = delete;

    // Every platform and its devices with their properties, the selected ones marked.
    void listDevices(std::ostream& out) const;

    // The write kernel's program, built for the device or not; a failed build prints its log.
    cl::Program buildProgram();

    // Fills the device's global memory with buffers of `size` MiB and prints what it got.
    std::size_t allocateChunks(int size);

    // Builds, allocates, and times `repeats` launches of `kernelName` on every chunk.
    int runBench(const std::string& kernelName, int size, int repeats);

private:
    cl::Platform platform;
    cl::Device device;
    cl::Context context;
    std::vector<cl::Buffer> chunks;
};
