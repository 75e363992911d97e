#pragma once

#include "facts/benchSettings.hpp"
#include "facts/results.hpp"
#include "facts/runControl.hpp"
#include "measure/clBindings.hpp"
#include "measure/memoryCheck.hpp"
#include "measure/selection.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// The calls of one operation of the table on a chunk, driven by its row: what gets the
// chunk and the row's other buffers ready for its launches, one launch (a kernel or a
// transfer), and the operation's own check after them. The chunk loop times the launches
// and runs the --check. Every call is a watched call of the step it is given; the launch
// is watched by the chunk loop.
class ChunkOperation {
public:
    // A transfer's pinned host buffer and a kernel's result are made here, once for the run;
    // the host buffer is mapped once. A kernel's launches cover the chunk in `shape`, the one
    // the device got, in groups of `localSize` (none: the driver's).
    ChunkOperation(const BenchSettings& settings, const Selection& selection, const cl::CommandQueue& queue,
                   cl::Kernel& kernel, const KernelShape& shape, std::optional<std::uint32_t> localSize,
                   const std::vector<cl::Buffer>& spares, RunControl& control);
    ChunkOperation(const ChunkOperation&) = delete;
    ChunkOperation& operator=(const ChunkOperation&) = delete;
    // Unmaps the host buffer: destroyed only inside the run's watched release.
    ~ChunkOperation();

    // The kernel's arguments, and every buffer's words as the row says: its fill, or for the
    // buffer it stores into a word it never stores, so a launch that stored nothing shows.
    // False when a call failed (counted in the chunk's failed calls): the words then say
    // nothing of the memory.
    bool prepare(const cl::Buffer& chunk, ChunkResult& result, const CallStep& step);

    // One launch on the chunk prepared last, with its event when one is asked for.
    cl_int launch(const cl::Buffer& chunk, cl::Event* event) const;
    // The call a launch makes, for the chunk's failed calls.
    const char* launchCall() const;

    // After the launches, of which `launches` ran: what the operation left, judged as its row
    // says. Sets the chunk's operation check and tells `read` of the words found wrong as it
    // reads them, when they are the memory's fault; a chunk whose preparation failed fails
    // its check with that status, as a read that failed.
    void check(const cl::Buffer& chunk, std::uint64_t launches, ChunkResult& result, const CallStep& step,
               const WordsRead& read);

private:
    // The device buffer of the row's argument `index` on `chunk`.
    const cl::Buffer& bufferOf(std::size_t index, const cl::Buffer& chunk) const;
    std::uint32_t bytesOf(BufferRole role) const;
    WordCheck checkFold(const cl::Buffer& chunk, std::uint64_t launches, ChunkResult& result, const CallStep& step,
                        const WordsRead& wrong);
    WordCheck checkStored(const cl::Buffer& chunk, ChunkResult& result, const CallStep& step,
                          const WordsRead& wrong);
    WordCheck checkSums(const cl::Buffer& chunk, ChunkResult& result, const CallStep& step, const WordsRead& wrong);

    const Operation& operation;
    KernelShape shape;
    const cl::CommandQueue& queue;
    cl::Kernel& kernel;
    const std::vector<cl::Buffer>& spares;
    RunControl& control;
    const std::uint32_t chunkBytes;
    const cl::NDRange global;
    const cl::NDRange local;
    const std::uint32_t localSize;    // 0: the driver's choice
    std::uint32_t resultBytes = 0;
    cl::Buffer resultBuffer;          // a kernel's result: the read's fold, the dot's sums
    cl::Buffer host;                  // a transfer's pinned host memory
    cl::Buffer missing;               // what stands for a spare the device refused
    std::uint32_t* hostWords = nullptr;   // `host`, mapped
    std::vector<FailedCall> setupFailures;
    cl_int prepareStatus = CL_SUCCESS;   // the first failure of the last prepare
};
