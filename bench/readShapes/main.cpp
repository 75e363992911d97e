// drovantis_read_shapes: which shape of verifying read kernel reads a chunk fastest on the
// first OpenCL device, side by side with the host's widest all-core read of the same size;
// then every kernel of the program (read, the memory test's write, verify and invert, copy)
// in its shape beside the others it could take (kernelShapes.hpp).
//
//   drovantis_read_shapes [--size MiB] [--repeats N] [--rounds N]
//
// Every shape does the same work as the read operation's kernel: every 32-bit word of the
// chunk compared with the value it was filled with, the wrong ones counted in result[0] and
// the lowest wrong index kept in result[1]. Shapes differ in the work per item (4 or 16 words,
// a contiguous block), the global size (every word its item, or a multiple of the compute
// units), the local size (the driver's, or given), the vector width, and where the branch on
// a difference sits. Each shape is checked first on a clean chunk (no word wrong) and on one
// with one planted wrong word (found, its index exact), then timed: one untimed launch, then
// `repeats` launches by their events, in rounds that take every shape in turn, so that a
// disturbed moment costs each alike. The host's read is measured first, before the driver is
// loaded: a CPU driver's worker threads keep cores busy between launches, and the host's
// threads would share them. The table gives each median over rounds as MiB per ms (bytes /
// 2^20 over ms), drovantis's unit, and each shape's share of the host's read.

#include "../hostbench/hostWrite.hpp"
#include "deviceCalls.hpp"
#include "kernelShapes.hpp"
#include "facts/benchMath.hpp"
#include "measure/clBindings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t filled = 125;

// What a shape asks of the launch, given the chunk's words and the device's compute units.
struct Shape {
    std::string name;
    std::string kernel;          // the kernel's name in `source`
    std::uint64_t wordsPerItem;  // 0: a loop that strides by the global size
    std::uint64_t itemsPerUnit;  // with a strided loop: the global size is units * this
    std::size_t local;           // 0: the driver chooses
};

// Every kernel takes (src, result, words); a mismatch goes to `mismatch`, which rescans a
// range word by word: the common path, a chunk that holds what it should, never reaches it.
const char* const source = R"CLC(
void mismatch(__global const uint *words, ulong from, ulong to, __global uint *result)
{
    for (ulong w = from; w < to; ++w) {
        if (words[w] != EXPECTED) {
            atomic_inc(&result[0]);
            atomic_min(&result[1], (uint)w);
        }
    }
}

// 4 words per item, the branch per item.
__kernel void v4(__global const uint4 *src, __global uint *result, ulong words)
{
    size_t no = get_global_id(0);
    if (any(src[no] != (uint4)EXPECTED)) {
        mismatch((__global const uint *)src, no * 4, no * 4 + 4, result);
    }
}

// 16 words per item as one 16-wide vector.
__kernel void v16(__global const uint16 *src, __global uint *result, ulong words)
{
    size_t no = get_global_id(0);
    if (any(src[no] != (uint16)EXPECTED)) {
        mismatch((__global const uint *)src, no * 16, no * 16 + 16, result);
    }
}

// 16 words per item as two 8-wide vectors, their differences folded before the branch.
__kernel void v8x2(__global const uint8 *src, __global uint *result, ulong words)
{
    size_t no = get_global_id(0);
    uint8 d = (src[2 * no] ^ (uint8)EXPECTED) | (src[2 * no + 1] ^ (uint8)EXPECTED);
    if (any(d != (uint8)0)) {
        mismatch((__global const uint *)src, no * 16, no * 16 + 16, result);
    }
}

// A contiguous block of BLOCK words per item, folded in the loop, one branch after it.
__kernel void block(__global const uint16 *src, __global uint *result, ulong words)
{
    size_t no = get_global_id(0);
    ulong first = no * (BLOCK / 16);
    uint16 d = (uint16)0;
    for (ulong v = first; v < first + BLOCK / 16; ++v) {
        d |= src[v] ^ (uint16)EXPECTED;
    }
    if (any(d != (uint16)0)) {
        mismatch((__global const uint *)src, first * 16, (first + BLOCK / 16) * 16, result);
    }
}

// A contiguous block per item, the branch inside the loop.
__kernel void block_branch_inside(__global const uint16 *src, __global uint *result, ulong words)
{
    size_t no = get_global_id(0);
    ulong first = no * (BLOCK / 16);
    for (ulong v = first; v < first + BLOCK / 16; ++v) {
        if (any(src[v] != (uint16)EXPECTED)) {
            mismatch((__global const uint *)src, v * 16, v * 16 + 16, result);
        }
    }
}

// A loop per item that strides by the global size, so that neighbouring items read
// neighbouring vectors; one branch after it.
__kernel void strided(__global const uint16 *src, __global uint *result, ulong words)
{
    size_t no = get_global_id(0);
    size_t stride = get_global_size(0);
    uint16 d = (uint16)0;
    for (ulong v = no; v < words / 16; v += stride) {
        d |= src[v] ^ (uint16)EXPECTED;
    }
    if (any(d != (uint16)0)) {
        for (ulong v = no; v < words / 16; v += stride) {
            mismatch((__global const uint *)src, v * 16, v * 16 + 16, result);
        }
    }
}

// A contiguous share of the chunk per item, for a global size of a few items per unit.
__kernel void share(__global const uint16 *src, __global uint *result, ulong words)
{
    size_t no = get_global_id(0);
    ulong vectors = words / 16;
    ulong each = (vectors + get_global_size(0) - 1) / get_global_size(0);
    ulong first = min(vectors, no * each);
    ulong last = min(vectors, first + each);
    uint16 d = (uint16)0;
    for (ulong v = first; v < last; ++v) {
        d |= src[v] ^ (uint16)EXPECTED;
    }
    if (any(d != (uint16)0)) {
        mismatch((__global const uint *)src, first * 16, last * 16, result);
    }
}
)CLC";

constexpr std::uint64_t block = 1024;   // words per item of the block shapes: 4 KiB

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return medianOfSorted(values);
}

class Device {
public:
    explicit Device(std::uint64_t bytes) : bytes(bytes)
    {
        std::vector<cl::Platform> platforms;
        check(cl::Platform::get(&platforms), "clGetPlatformIDs");
        if (platforms.empty()) {
            throw Failure("no OpenCL platform");
        }
        std::vector<cl::Device> devices;
        check(platforms[0].getDevices(CL_DEVICE_TYPE_ALL, &devices), "clGetDeviceIDs");
        if (devices.empty()) {
            throw Failure("no OpenCL device");
        }
        device = devices[0];
        cl_int status = CL_SUCCESS;
        check(device.getInfo(CL_DEVICE_MAX_COMPUTE_UNITS, &units), "clGetDeviceInfo");
        check(device.getInfo(CL_DEVICE_NAME, &name), "clGetDeviceInfo");
        context = cl::Context(device, nullptr, nullptr, nullptr, &status);
        check(status, "clCreateContext");
        queue = cl::CommandQueue(context, device, CL_QUEUE_PROFILING_ENABLE, &status);
        check(status, "clCreateCommandQueue");
        chunk = cl::Buffer(context, CL_MEM_READ_ONLY, bytes, nullptr, &status);
        check(status, "clCreateBuffer");
        result = cl::Buffer(context, CL_MEM_READ_WRITE, 2 * sizeof(cl_uint), nullptr, &status);
        check(status, "clCreateBuffer");
        program = built(context, device, source,
                        "-cl-std=CL1.2 -DEXPECTED=" + std::to_string(filled) + "U -DBLOCK=" + std::to_string(block),
                        "the shapes' build failed");
        fill();
    }

    void fill()
    {
        check(queue.enqueueFillBuffer(chunk, filled, 0, bytes), "clEnqueueFillBuffer");
        check(queue.finish(), "clFinish");
    }

    void plant(std::uint64_t word, std::uint32_t value)
    {
        check(queue.enqueueWriteBuffer(chunk, CL_TRUE, word * 4, 4, &value), "clEnqueueWriteBuffer");
    }

    // One launch of the shape; its duration in ms by its event, and what it found.
    double launch(const Shape& shape, std::uint32_t found[2])
    {
        cl_int status = CL_SUCCESS;
        cl::Kernel kernel(program, shape.kernel.c_str(), &status);
        check(status, "clCreateKernel " + shape.kernel);
        const std::uint64_t words = bytes / 4;
        kernel.setArg(0, chunk);
        kernel.setArg(1, result);
        kernel.setArg(2, static_cast<cl_ulong>(words));
        const std::uint32_t start[2] = {0, 0xffffffffu};
        check(queue.enqueueWriteBuffer(result, CL_TRUE, 0, sizeof start, start), "clEnqueueWriteBuffer");
        const std::size_t global =
            shape.wordsPerItem != 0 ? words / shape.wordsPerItem : std::size_t{units} * shape.itemsPerUnit;
        const double ms = timedLaunchMs(queue, kernel, global, shape.local, shape.name);
        check(queue.enqueueReadBuffer(result, CL_TRUE, 0, 2 * sizeof(cl_uint), found), "clEnqueueReadBuffer");
        return ms;
    }

    const std::uint64_t bytes;
    cl_uint units = 0;
    std::string name;
    cl::Device device;

private:
    cl::Context context;
    cl::CommandQueue queue;
    cl::Buffer chunk;
    cl::Buffer result;
    cl::Program program;
};

std::uint64_t option(int argc, char** argv, const std::string& name, std::uint64_t fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) {
            std::uint64_t value = 0;
            const std::string text = argv[i + 1];
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size() || value == 0) {
                throw Failure(name + " takes a positive whole number");
            }
            return value;
        }
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::uint64_t mib = option(argc, argv, "--size", 128);
        const auto repeats = static_cast<int>(option(argc, argv, "--repeats", 10));
        const auto rounds = static_cast<int>(option(argc, argv, "--rounds", 3));
        std::vector<double> host;
        std::string hostInstructions;
        for (int round = 0; round < rounds; ++round) {
            const HostWriteResult read = measureHost(HostMethod::wideRead, mib << 20, repeats, usableCpuCount());
            if (!read.verified) {
                throw Failure("the host's read found a wrong word");
            }
            host.push_back(read.mibPerMs);
            hostInstructions = read.instructions;
        }
        Device device(mib << 20);
        const std::vector<Shape> shapes = {
            {"4 words per item (uint4), branch per item", "v4", 4, 0, 0},
            {"16 words per item (uint16)", "v16", 16, 0, 0},
            {"16 words per item (2 x uint8, folded)", "v8x2", 16, 0, 0},
            {"16 words per item (uint16), local 64", "v16", 16, 0, 64},
            {"16 words per item (uint16), local 1024", "v16", 16, 0, 1024},
            {"block of 1024 words per item, one branch", "block", block, 0, 0},
            {"block of 1024 words per item, local 1", "block", block, 0, 1},
            {"block of 1024 words, branch inside the loop", "block_branch_inside", block, 0, 0},
            {"strided loop, 64 items per unit, local 64", "strided", 0, 64, 64},
            {"strided loop, 1024 items per unit", "strided", 0, 1024, 0},
            {"contiguous share, 1 item per unit, local 1", "share", 0, 1, 1},
            {"contiguous share, 4 items per unit, local 1", "share", 0, 4, 1},
            {"contiguous share, 64 items per unit", "share", 0, 64, 0},
        };
        // Each shape must find nothing in a clean chunk and exactly the one planted word.
        const std::uint64_t planted = (device.bytes / 4) * 3 / 5 + 7;
        for (const Shape& shape : shapes) {
            std::uint32_t found[2] = {};
            device.launch(shape, found);
            if (found[0] != 0) {
                throw Failure(shape.name + ": found " + std::to_string(found[0]) + " wrong words in a clean chunk");
            }
        }
        device.plant(planted, filled ^ 0x100u);
        for (const Shape& shape : shapes) {
            std::uint32_t found[2] = {};
            device.launch(shape, found);
            if (found[0] != 1 || found[1] != planted) {
                throw Failure(shape.name + ": found " + std::to_string(found[0]) + " wrong words, the lowest at " +
                              std::to_string(found[1]) + ", not the one at " + std::to_string(planted));
            }
        }
        device.fill();

        std::vector<std::vector<double>> speeds(shapes.size());
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t s = 0; s < shapes.size(); ++s) {
                std::uint32_t found[2] = {};
                device.launch(shapes[s], found);   // untimed
                std::vector<double> ms;
                ms.reserve(static_cast<std::size_t>(repeats));
                for (int r = 0; r < repeats; ++r) {
                    ms.push_back(device.launch(shapes[s], found));
                }
                speeds[s].push_back(static_cast<double>(device.bytes) / (1 << 20) / median(ms));
            }
        }
        const double hostMedian = median(host);
        std::printf("device: %s, %u compute units; chunk %llu MiB; %d launches x %d rounds\n", device.name.c_str(),
                    device.units, static_cast<unsigned long long>(mib), repeats, rounds);
        std::printf("%-50s %10s %8s\n", "shape", "MiB/ms", "of host");
        std::printf("%-50s %10.2f %8.3f\n",
                    ("host read, " + std::to_string(usableCpuCount()) + " threads, " + hostInstructions).c_str(),
                    hostMedian, 1.0);
        for (std::size_t s = 0; s < shapes.size(); ++s) {
            const double speed = median(speeds[s]);
            std::printf("%-50s %10.2f %8.3f\n", shapes[s].name.c_str(), speed, speed / hostMedian);
        }
        std::fflush(stdout);
        benchKernelShapes(device.device, device.bytes, repeats, rounds, hostMedian,
                          "host read, " + std::to_string(usableCpuCount()) + " threads, " + hostInstructions);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "drovantis_read_shapes: " << error.what() << "\n";
        return 1;
    }
}
