/*
 * Builds every candidate kernel for one device, proves each one correct on the device, then times
 * all of them in rounds and prints a table measured against a host figure. benchKernelShapes
 * assembles Candidates from three programs that Bench holds: the read kernel at three vector
 * widths, the pattern kernels, and the extra shapes in previousSource. It marks the candidates the
 * program itself would launch. Bench owns the chunk, spare and result buffers and one profiling
 * queue. Every prove runs before any ready and timed, and timed depends on held, which ready
 * resets and each invert launch flips.
 */
#include "kernelShapes.hpp"

#include "deviceCalls.hpp"

#include "facts/benchMath.hpp"
#include "facts/kernelShape.hpp"
#include "facts/kernels.hpp"
#include "facts/memoryPatterns.hpp"
#include "facts/memorySuite.hpp"
#include "measure/patternKernels.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <tuple>
#include <utility>
#include <stdexcept>
#include <vector>

namespace {

// Shapes the program does not use, timed beside its own: the read kernel it had before
// (16 contiguous words per item as two 8-word vectors, a branch per item), the coalesced
// block with 4-byte loads, clpeak's global-bandwidth kernel (a peer's yardstick, which
// checks nothing), and copies.
const char* const previousSource = R"CLC(
__kernel void previous_read(__global const uint8 *src, __global uint *result)
{
    size_t no = get_global_id(0);
    uint8 wrong = (src[2 * no] ^ (uint8)(125U)) | (src[2 * no + 1] ^ (uint8)(125U));
    if (any(wrong != (uint8)(0))) {
        __global const uint *words = (__global const uint *)(src + 2 * no);
        for (uint k = 0; k < 16u; ++k) if (words[k] != 125U) { atomic_inc(&result[0]); atomic_min(&result[1], (uint)no * 16u + k); }
    }
}
// The coalesced block with 4-byte loads, as a measure of what the vector loads bring.
__kernel void coalesced_uint_read(__global const uint *src, __global uint *result)
{
    size_t step = get_local_size(0);
    size_t first = get_group_id(0) * 64 * step + get_local_id(0);
    uint bad = 0U;
    for (uint k = 0; k < 64u; ++k) bad += (uint)(src[first + k * step] != 125U);  // a scalar comparison gives 1
    if (bad != 0U) {
        atomic_add(&result[0], bad);
        for (uint k = 0; k < 64u; ++k) if (src[first + k * step] != 125U) { atomic_min(&result[1], (uint)(first + k * step)); return; }
    }
}
// clpeak's float8 kernel (global_bandwidth_v8_local_offset), as clpeak launches it with
// local size 256: 16 loads per item strided by the local size, summed, one store per item.
__kernel void clpeak_float8(__global const float8 *src, __global float *sums)
{
    size_t step = get_local_size(0);
    size_t at = get_group_id(0) * 16 * step + get_local_id(0);
    float8 sum = (float8)(0.0f);
    for (uint k = 0; k < 16u; ++k) sum += src[at + k * step];
    sums[get_global_id(0)] = sum.s0 + sum.s1 + sum.s2 + sum.s3 + sum.s4 + sum.s5 + sum.s6 + sum.s7;
}
// Copies: one vector per item (the copy operation's kernel), and the coalesced block.
__kernel void copy_vector(__global int4 *dst, __global const int4 *src)
{
    size_t no = get_global_id(0);
    dst[no] = src[no];
}
__kernel void copy_coalesced(__global uint4 *dst, __global const uint4 *src)
{
    size_t step = get_local_size(0);
    size_t first = get_group_id(0) * 16 * step + get_local_id(0);
    for (uint k = 0; k < 16U; ++k) dst[first + k * step] = src[first + k * step];
}
// The same two with 64-byte vectors.
__kernel void copy_vector16(__global uint16 *dst, __global const uint16 *src)
{
    size_t no = get_global_id(0);
    dst[no] = src[no];
}
__kernel void copy_coalesced16(__global uint16 *dst, __global const uint16 *src)
{
    size_t step = get_local_size(0);
    size_t first = get_group_id(0) * 16 * step + get_local_id(0);
    for (uint k = 0; k < 16U; ++k) dst[first + k * step] = src[first + k * step];
}
)CLC";

// Throws through check, so the Bench initializer list can build the context before its body
// creates the queue and buffers on it.
cl::Context contextOn(const cl::Device& device)
{
    cl_int status = CL_SUCCESS;
    cl::Context context(device, nullptr, nullptr, nullptr, &status);
    check(status, "clCreateContext");
    return context;
}

// The role decides which arguments setArgs binds, how prove checks a candidate, and what ready
// puts in the chunk.
enum class Role { read, peer, verify, invert, write, copy };

const char* roleName(Role role)
{
    switch (role) {
    case Role::read: return "read";
    case Role::peer: return "peer's read";
    case Role::verify: return "pattern verify";
    case Role::invert: return "pattern invert";
    case Role::write: return "pattern write";
    case Role::copy: return "copy";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

// The global size of a launch is bytes / bytesPerItem, so bytesPerItem must match what the kernel
// actually covers per item, or part of the chunk goes unread or is read out of range.
struct Candidate {
    Role role;
    std::string name;
    cl::Kernel kernel;
    std::size_t bytesPerItem;
    std::size_t local;   // 0: the driver's
    bool current;        // what the program launches now
};

class Bench {
public:
    // Each status is checked right after its call, so the first failure throws with that call's
    // name.
    Bench(const cl::Device& device, std::uint64_t bytes) : device(device), bytes(bytes), context(contextOn(device))
    {
        cl_int status = CL_SUCCESS;
        // Profiling on this queue is what lets timedLaunchMs read each event's start and end.
        queue = cl::CommandQueue(context, device, CL_QUEUE_PROFILING_ENABLE, &status);
        check(status, "clCreateCommandQueue");
        chunk = cl::Buffer(context, CL_MEM_READ_WRITE, bytes, nullptr, &status);
        check(status, "clCreateBuffer");
        // spare is the copy kernels' destination and the peer kernel's output for its sums, so it
        // has the chunk's size.
        spare = cl::Buffer(context, CL_MEM_READ_WRITE, bytes, nullptr, &status);
        check(status, "clCreateBuffer");
        result = cl::Buffer(context, CL_MEM_READ_WRITE, verifyResult::words * sizeof(cl_uint), nullptr, &status);
        check(status, "clCreateBuffer");
        // Built in the order 4, 8, 16, which is the order read() indexes as 0, 1, 2. The expected
        // value 125 matches what prove and ready fill the chunk with.
        for (const std::uint32_t lanes : {4U, 8U, 16U}) {
            reads.push_back(built(context, device, std::string(readKernelSource),
                                  std::string(kernelBuildOptions) +
                                      " -DDROVANTIS_EXPECTED=125u -DDROVANTIS_LANES=" + std::to_string(lanes),
                                  "a build failed"));
        }
        patterns = built(context, device, std::string(patternKernel::source), kernelBuildOptions, "a build failed");
        previous = built(context, device, previousSource, kernelBuildOptions, "a build failed");
    }

    // Each call makes a new kernel object, so candidates that share a function still keep their
    // own arguments.
    cl::Kernel kernel(const cl::Program& program, const std::string& name) const
    {
        cl_int status = CL_SUCCESS;
        cl::Kernel made(program, name.c_str(), &status);
        check(status, "clCreateKernel " + name);
        return made;
    }

    // The local size of the program's own choosing for this kernel on this device.
    std::size_t chosenLocal(const cl::Kernel& made, const KernelShape& shape = coalescedBlock) const
    {
        std::size_t limit = 0;
        check(made.getWorkGroupInfo(device, CL_KERNEL_WORK_GROUP_SIZE, &limit), "clGetKernelWorkGroupInfo");
        std::vector<std::size_t> items;
        check(device.getInfo(CL_DEVICE_MAX_WORK_ITEM_SIZES, &items), "clGetDeviceInfo");
        // The first dimension's item limit and the kernel's group limit bound the choice. No
        // choice gives 0, which launch passes on as the driver's groups.
        return chooseLocalSize(shape, limit, items.at(0)).items.value_or(0);
    }

    // The read kernel built with loads of `lanes` words.
    const cl::Program& read(std::uint32_t lanes) const { return reads.at(lanes == 4 ? 0 : lanes == 8 ? 1 : 2); }

    void fill(const cl::Buffer& buffer, std::uint32_t word)
    {
        check(queue.enqueueFillBuffer(buffer, word, 0, bytes), "clEnqueueFillBuffer");
        // finish returns only after the fill completes, so the next launch or readback sees the
        // filled chunk.
        check(queue.finish(), "clFinish");
    }

    // The chunk holding `pattern`, written by the host's own words.
    void hostPattern(Pattern pattern)
    {
        // The words are computed on the host with this Bench's key. The blocking write means the
        // chunk holds them when this returns.
        std::vector<std::uint32_t> words(bytes / 4);
        for (std::size_t w = 0; w < words.size(); ++w) {
            words[w] = patternWord(pattern, key, static_cast<std::uint32_t>(w));
        }
        check(queue.enqueueWriteBuffer(chunk, CL_TRUE, 0, bytes, words.data()), "clEnqueueWriteBuffer");
    }

    std::size_t wrongWords(const cl::Buffer& buffer, const std::function<std::uint32_t(std::uint32_t)>& wanted)
    {
        // A blocking read of the whole buffer, then a count of every word that differs from wanted
        // at its index.
        std::vector<std::uint32_t> words(bytes / 4);
        check(queue.enqueueReadBuffer(buffer, CL_TRUE, 0, bytes, words.data()), "clEnqueueReadBuffer");
        std::size_t wrong = 0;
        for (std::size_t w = 0; w < words.size(); ++w) {
            wrong += words[w] != wanted(static_cast<std::uint32_t>(w)) ? 1 : 0;
        }
        return wrong;
    }

    void plant(std::uint64_t word, std::uint32_t value)
    {
        // The word index is turned into a byte offset (index × 4), and exactly one 4-byte word is
        // overwritten.
        check(queue.enqueueWriteBuffer(chunk, CL_TRUE, word * 4, 4, &value), "clEnqueueWriteBuffer");
    }

    // The arguments for a launch of the candidate; a verifier expects `pattern`, an invert
    // then writes `next`.
    void setArgs(Candidate& c, Pattern pattern, Pattern next)
    {
        // Each argument list must match its kernel's parameters in order. An invert takes the next
        // pattern before the result buffer. A copy's destination is spare and its source is chunk,
        // following the copy kernels' (dst, src).
        cl::Kernel& k = c.kernel;
        switch (c.role) {
        case Role::read:
            k.setArg(0, chunk);
            k.setArg(1, result);
            break;
        case Role::write:
            k.setArg(0, chunk);
            k.setArg(1, static_cast<cl_uint>(pattern));
            k.setArg(2, key);
            break;
        case Role::verify:
            k.setArg(0, chunk);
            k.setArg(1, static_cast<cl_uint>(pattern));
            k.setArg(2, key);
            k.setArg(3, result);
            break;
        case Role::invert:
            k.setArg(0, chunk);
            k.setArg(1, static_cast<cl_uint>(pattern));
            k.setArg(2, key);
            k.setArg(3, static_cast<cl_uint>(next));
            k.setArg(4, result);
            break;
        case Role::peer:
            k.setArg(0, chunk);
            k.setArg(1, spare);
            break;
        case Role::copy:
            k.setArg(0, spare);
            k.setArg(1, chunk);
            break;
        }
    }

    // One launch, its duration in ms by its event; the result words zeroed before it
    // (the read's lowest index starts at its "none").
    double launch(Candidate& c, std::vector<cl_uint>* found = nullptr)
    {
        std::vector<cl_uint> start(verifyResult::words, 0);
        if (c.role == Role::read) {
            start[1] = foldNoWrongWord;
        }
        // The reset is a blocking write, so every launch starts from fresh result words.
        check(queue.enqueueWriteBuffer(result, CL_TRUE, 0, start.size() * sizeof(cl_uint), start.data()),
              "clEnqueueWriteBuffer");
        const double ms = timedLaunchMs(queue, c.kernel, bytes / c.bytesPerItem, c.local, c.name);
        // Only prove asks for the result words; timed launches skip the readback.
        if (found != nullptr) {
            found->assign(verifyResult::words, 0);
            check(queue.enqueueReadBuffer(result, CL_TRUE, 0, found->size() * sizeof(cl_uint), found->data()),
                  "clEnqueueReadBuffer");
        }
        return ms;
    }

    // Each candidate finds nothing in a clean chunk and exactly a planted word, or writes
    // every word it should.
    void prove(Candidate& c)
    {
        // An index late in the chunk and off any block boundary. At 128 MiB there are 33554432
        // words: × 3 / 5 gives 20132659, + 7 gives 20132666.
        const std::uint64_t planted = (bytes / 4) * 3 / 5 + 7;
        const auto fail = [&](const std::string& what) { throw Failure(c.name + " (" + roleName(c.role) + "): " + what); };
        std::vector<cl_uint> found;
        switch (c.role) {
        case Role::read:
            // 125 is the value each read kernel was built to expect.
            fill(chunk, 125);
            setArgs(c, Pattern::written, Pattern::written);
            launch(c, &found);
            if (found[0] != 0) {
                fail("a wrong word in a clean chunk");
            }
            // 125 ^ 0x100 is 381, a single flipped bit. The count must be exactly 1, and the
            // lowest wrong index must be the planted one.
            plant(planted, 125 ^ 0x100u);
            launch(c, &found);
            if (found[0] != 1 || found[1] != planted) {
                fail("the planted word not found at its index");
            }
            break;
        case Role::verify:
        case Role::invert:
            hostPattern(Pattern::address);
            setArgs(c, Pattern::address, Pattern::inverseAddress);
            // The planted value flips bit 8 of planted × 4, which this check takes as the address
            // pattern's word at that index.
            plant(planted, static_cast<std::uint32_t>(planted * 4) ^ 0x100u);
            launch(c, &found);
            if (found[verifyResult::mismatchCount] != 1 || found[verifyResult::wordIndexes] != planted) {
                fail("the planted word not found at its index");
            }
            // After an invert, every word except the planted one should hold the next pattern. So
            // exactly one word may differ, checked here with key 0.
            if (c.role == Role::invert &&
                wrongWords(chunk, [](std::uint32_t w) { return patternWord(Pattern::inverseAddress, 0, w); }) != 1) {
                fail("the next pattern not written to every word read right");
            }
            break;
        case Role::write: {
            // Every pattern's words as the host computes them, once for each kernel (at its
            // other local sizes the random pattern alone), so that the device's table of
            // patterns and memoryPatterns.hpp cannot drift apart.
            const bool first = proven.insert(c.kernel.getInfo<CL_KERNEL_FUNCTION_NAME>()).second;
            for (std::uint32_t p = 0; p < patternCount; ++p) {
                const auto pattern = static_cast<Pattern>(p);
                if (!first && pattern != Pattern::random) {
                    continue;
                }
                fill(chunk, p == 0 ? 0 : 125);
                setArgs(c, pattern, pattern);
                // Write kernels' result words are not read, so no found vector is passed.
                launch(c);
                if (wrongWords(chunk, [&](std::uint32_t w) { return patternWord(pattern, key, w); }) != 0) {
                    fail("pattern " + std::to_string(p) + ": a word not written as the host computes it");
                }
            }
            break;
        }
        case Role::peer:
            break;   // it checks nothing
        case Role::copy:
            // spare starts at 0, so any word the copy misses stays 0 and is counted as wrong.
            fill(chunk, 125);
            fill(spare, 0);
            setArgs(c, Pattern::written, Pattern::written);
            launch(c);
            if (wrongWords(spare, [](std::uint32_t) { return 125U; }) != 0) {
                fail("a word not copied");
            }
            break;
        }
    }

    // The chunk ready for the candidate's timed launches.
    void ready(Candidate& c)
    {
        // Read, peer and copy kernels need the 125 fill, and verifiers need the address pattern. A
        // write overwrites the chunk, so it gets nothing, but held is reset for every role.
        if (c.role == Role::read || c.role == Role::peer || c.role == Role::copy) {
            fill(chunk, 125);
        } else if (c.role == Role::verify || c.role == Role::invert) {
            hostPattern(Pattern::address);
        }
        held = Pattern::address;
    }

    // An invert flips the chunk between two patterns, so each launch finds what it expects.
    double timed(Candidate& c)
    {
        // A write always writes the random pattern, and a verify expects held and leaves it
        // unchanged. An invert expects held and writes the other pattern. For example, the untimed
        // launch turns address into inverseAddress, so the first timed one expects inverseAddress
        // and writes address back.
        const Pattern next = held == Pattern::address ? Pattern::inverseAddress : Pattern::address;
        setArgs(c, c.role == Role::write ? Pattern::random : held, next);
        const double ms = launch(c);
        if (c.role == Role::invert) {
            held = next;
        }
        return ms;
    }

    const cl::Device device;
    const std::uint64_t bytes;
    // A fixed key shared by hostPattern, setArgs and the write check, so host and device compute
    // the same words.
    const cl_uint key = 0x1234567u;
    Pattern held = Pattern::address;   // what the chunk holds for a verifier
    std::set<std::string> proven;      // kernels whose every pattern was checked
    std::vector<cl::Program> reads;   // loads of 4, 8 and 16 words
    cl::Program patterns;
    cl::Program previous;

private:
    // The buffers and queue are reached only through Bench's methods.
    cl::Context context;
    cl::CommandQueue queue;
    cl::Buffer chunk;
    cl::Buffer spare;
    cl::Buffer result;
};

} // namespace

void benchKernelShapes(const cl::Device& device, std::uint64_t bytes, int repeats, int rounds, double hostMiBPerMs,
                       const std::string& hostName)
{
    // Building all programs up front makes any build failure throw before a single candidate is
    // made.
    Bench bench(device, bytes);
    std::vector<Candidate> candidates;
    const auto add = [&](Role role, const std::string& name, const cl::Program& program, const std::string& kernel,
                         std::size_t bytesPerItem, std::size_t local, bool current) {
        candidates.push_back({role, name, bench.kernel(program, kernel), bytesPerItem, local, current});
    };
    const std::size_t block = coalescedBlock.bytesPerWorkItem;
    const std::uint64_t type = bench.device.getInfo<CL_DEVICE_TYPE>();
    // Decides whether the contiguous or the coalesced pattern kernels are marked as the program's
    // own for this device type.
    const bool readsCoalesced = shapeFor(memoryTestShapes, type).name == coalescedBlock.name;
    const KernelShape& readShape = shapeFor(readShapes, type);
    // For example, 64-byte vectors give 16 lanes.
    const std::uint32_t readLanes = readShape.vectorBytes / 4;
    // If chooseLocalSize makes no choice, this is 0, and no read candidate below matches it, since
    // every local listed there is nonzero.
    const std::size_t chosenRead =
        bench.chosenLocal(bench.kernel(bench.read(readLanes), std::string(readKernelName)), readShape);
    add(Role::read, "16 contiguous words per item (before)", bench.previous, "previous_read", 64, 0, false);
    // A group's block of 16 x local vectors of 64 bytes stays within a MiB up to local 1024.
    for (const auto& [lanes, locals] : std::vector<std::pair<std::uint32_t, std::vector<std::size_t>>>{
             {4, {64, 256, 1024, 4096}}, {8, {256, 1024, 2048}}, {16, {64, 256, 1024}}}) {
        for (const std::size_t local : locals) {
            add(Role::read,
                std::string(readKernelName) + ", coalesced block of uint" + std::to_string(lanes) + ", local " +
                    std::to_string(local),
                bench.read(lanes), std::string(readKernelName), 64 * std::size_t{lanes}, local,
                lanes == readLanes && local == chosenRead);
        }
    }
    // This kernel, like copy_coalesced, covers 256 bytes per item, so block must equal 256 for the
    // global size to cover the chunk.
    add(Role::read, "coalesced block of uint loads, local 1024", bench.previous, "coalesced_uint_read", block, 1024,
        false);
    // 512 bytes per item is 16 float8 loads of 32 bytes each.
    add(Role::peer, "clpeak's float8 sum (checks nothing), local 256", bench.previous, "clpeak_float8", 512, 256,
        false);
    // Each role pairs its contiguous kernel with its coalesced one. The write appears twice: once
    // for normal stores and once for streaming stores.
    const std::vector<std::tuple<Role, std::string_view, std::string_view>> memoryTest = {
        {Role::verify, patternKernel::contiguous.verify, patternKernel::coalesced.verify},
        {Role::invert, patternKernel::contiguous.invert, patternKernel::coalesced.invert},
        {Role::write, patternKernel::contiguous.write, patternKernel::coalesced.write},
        {Role::write, patternKernel::contiguous.writeStreaming, patternKernel::coalesced.writeStreaming},
    };
    for (const auto& [role, contiguous, coalesced] : memoryTest) {
        add(role, std::string(contiguous) + ", 16 contiguous words", bench.patterns, std::string(contiguous),
            contiguousWords.bytesPerWorkItem, 0, !readsCoalesced);
        // The local is chosen with the default coalescedBlock shape, so a coalesced candidate is
        // marked current only if the chosen value is one of 256, 1024 or 4096.
        const std::size_t chosen = bench.chosenLocal(bench.kernel(bench.patterns, std::string(coalesced)));
        for (std::size_t local : {256, 1024, 4096}) {
            add(role, std::string(coalesced) + ", local " + std::to_string(local), bench.patterns,
                std::string(coalesced), block, local, readsCoalesced && local == chosen);
        }
    }
    // Always marked as the program's own, whatever the device type.
    add(Role::copy, "one int4 per item, the driver's groups (the copy kernel)", bench.previous, "copy_vector", 16, 0,
        true);
    for (std::size_t local : {256, 1024, 4096}) {
        add(Role::copy, "coalesced block, local " + std::to_string(local), bench.previous, "copy_coalesced", block,
            local, false);
    }
    add(Role::copy, "one uint16 per item, the driver's groups", bench.previous, "copy_vector16", 64, 0, false);
    for (std::size_t local : {256, 1024}) {
        // 16 uint16 vectors of 64 bytes each give 1024 bytes per item.
        add(Role::copy, "coalesced block of uint16, local " + std::to_string(local), bench.previous,
            "copy_coalesced16", 1024, local, false);
    }
    // Every candidate is checked before anything is timed, so a wrong kernel ends the bench before
    // any table is printed. prove leaves planted or rewritten words behind, which ready replaces.
    for (Candidate& c : candidates) {
        bench.prove(c);
    }

    std::vector<std::vector<double>> speeds(candidates.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t s = 0; s < candidates.size(); ++s) {
            Candidate& c = candidates[s];
            // The chunk is prepared again for each candidate in each round, since the previous
            // candidate may have left another pattern.
            bench.ready(c);
            // This launch also advances held for an invert, so the timed launches still find what
            // they expect.
            bench.timed(c);   // untimed
            std::vector<double> ms;
            ms.reserve(static_cast<std::size_t>(repeats));
            for (int r = 0; r < repeats; ++r) {
                ms.push_back(bench.timed(c));
            }
            std::sort(ms.begin(), ms.end());
            // A copy moves the chunk twice: read once, written once.
            const double counted = c.role == Role::copy ? 2.0 : 1.0;
            // For example, 128 MiB in a median of 4 ms is 32 MiB/ms, and a copy with the same time
            // counts as 64.
            speeds[s].push_back(counted * static_cast<double>(bytes) / (1 << 20) / medianOfSorted(ms));
        }
    }
    std::printf("\n%-16s %-62s %9s %8s %s\n", "kernel", "shape", "MiB/ms", "of host", "");
    // The host figure is the reference row, so its share is 1.
    std::printf("%-16s %-62s %9.2f %8.3f\n", "", hostName.c_str(), hostMiBPerMs, 1.0);
    for (std::size_t s = 0; s < candidates.size(); ++s) {
        std::sort(speeds[s].begin(), speeds[s].end());
        // The median over rounds is each candidate's figure, given as MiB/ms and as its ratio to
        // the host's.
        const double speed = medianOfSorted(speeds[s]);
        std::printf("%-16s %-62s %9.2f %8.3f %s\n", roleName(candidates[s].role), candidates[s].name.c_str(), speed,
                    speed / hostMiBPerMs, candidates[s].current ? "<- the program's" : "");
    }
}
