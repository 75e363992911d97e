#include "measure/chunkOperation.hpp"

#include "facts/benchMath.hpp"
#include "facts/kernels.hpp"
#include "measure/memoryCheck.hpp"

#include <algorithm>
#include <array>

namespace {

constexpr std::uint32_t written = static_cast<std::uint32_t>(writtenValue);
// What a destination holds before the launches: never the written value.
constexpr std::uint32_t cleared = 0;

cl_int fill(const cl::CommandQueue& queue, const cl::Buffer& buffer, std::uint32_t bytes, std::uint32_t word,
            RunControl& control, const CallStep& step)
{
    const cl_int status = control.watched(step, [&] { return queue.enqueueFillBuffer(buffer, word, 0, bytes); });
    return status != CL_SUCCESS ? status : control.watched(step, [&] { return queue.finish(); });
}

} // namespace

ChunkOperation::ChunkOperation(const BenchSettings& settings, const Selection& selection,
                               const cl::CommandQueue& queue, cl::Kernel& kernel,
                               std::optional<std::uint32_t> localSize, const cl::Buffer& spare, RunControl& control)
    : operation(settings.operation), queue(queue), kernel(kernel), spare(spare), control(control),
      chunkBytes(chunkBytesFor(settings.sizeMiB)), global(chunkBytes / operation.shape.bytesPerWorkItem),
      local(localSize ? cl::NDRange(*localSize) : cl::NullRange)
{
    const CallStep step{StepKind::operationSetup};
    cl_int status = CL_SUCCESS;
    if (operation.checks == OperationCheck::fold) {
        fold = control.watched(step, [&] {
            return cl::Buffer(selection.context, CL_MEM_READ_WRITE, foldWords * sizeof(std::uint32_t), nullptr, &status);
        });
        noteFailure(setupFailures, "clCreateBuffer", status);
    }
    if (!operation.hostBuffer) {
        return;
    }
    host = control.watched(step, [&] {
        return cl::Buffer(selection.context, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, chunkBytes, nullptr, &status);
    });
    noteFailure(setupFailures, "clCreateBuffer", status);
    if (status != CL_SUCCESS) {
        return;
    }
    void* mapped = control.watched(step, [&] {
        return queue.enqueueMapBuffer(host, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, 0, chunkBytes, nullptr, nullptr,
                                      &status);
    });
    noteFailure(setupFailures, "clEnqueueMapBuffer", status);
    if (status == CL_SUCCESS) {
        hostWords = static_cast<std::uint32_t*>(mapped);
    }
}

ChunkOperation::~ChunkOperation()
{
    if (hostWords != nullptr) {
        queue.enqueueUnmapMemObject(host, hostWords);
        queue.finish();
    }
}

bool ChunkOperation::prepare(const cl::Buffer& chunk, ChunkResult& result, const CallStep& step)
{
    for (const FailedCall& failure : setupFailures) {
        noteFailure(result.failedCalls, failure.call.c_str(), failure.status);
    }
    prepareStatus = setupFailures.empty() ? CL_SUCCESS : setupFailures.front().status;
    const auto note = [&](const char* call, cl_int status) {
        noteFailure(result.failedCalls, call, status);
        if (prepareStatus == CL_SUCCESS) {
            prepareStatus = status;
        }
    };
    if (operation.filledFirst) {
        note("clEnqueueFillBuffer", fill(queue, chunk, chunkBytes, written, control, step));
    }
    const auto setArg = [&](cl_uint index, const cl::Buffer& buffer) {
        note("clSetKernelArg", control.watched(step, [&] { return kernel.setArg(index, buffer); }));
    };
    switch (operation.checks) {
    case OperationCheck::none:
        setArg(0, chunk);
        break;
    case OperationCheck::fold: {
        setArg(0, chunk);
        setArg(1, fold);
        const std::array<std::uint32_t, foldWords> start{0, foldNoWrongWord};
        note("clEnqueueWriteBuffer", control.watched(step, [&] {
                 return queue.enqueueWriteBuffer(fold, CL_TRUE, 0, sizeof start, start.data());
             }));
        break;
    }
    case OperationCheck::spare:
        setArg(0, spare);
        setArg(1, chunk);
        note("clEnqueueFillBuffer", fill(queue, spare, chunkBytes, cleared, control, step));
        break;
    case OperationCheck::chunk:
        if (hostWords != nullptr) {
            std::fill_n(hostWords, chunkBytes / sizeof *hostWords, written);
        }
        note("clEnqueueFillBuffer", fill(queue, chunk, chunkBytes, cleared, control, step));
        break;
    case OperationCheck::hostBuffer:
        if (hostWords != nullptr) {
            std::fill_n(hostWords, chunkBytes / sizeof *hostWords, cleared);
        }
        break;
    }
    return prepareStatus == CL_SUCCESS;
}

cl_int ChunkOperation::launch(const cl::Buffer& chunk, cl::Event* event) const
{
    switch (operation.runs) {
    case OperationRuns::upload:
        return queue.enqueueWriteBuffer(chunk, CL_FALSE, 0, chunkBytes, hostWords, nullptr, event);
    case OperationRuns::download:
        return queue.enqueueReadBuffer(chunk, CL_FALSE, 0, chunkBytes, hostWords, nullptr, event);
    case OperationRuns::kernel:
        break;
    }
    return queue.enqueueNDRangeKernel(kernel, cl::NDRange(0), global, local, nullptr, event);
}

const char* ChunkOperation::launchCall() const
{
    switch (operation.runs) {
    case OperationRuns::upload:
        return "clEnqueueWriteBuffer";
    case OperationRuns::download:
        return "clEnqueueReadBuffer";
    case OperationRuns::kernel:
        break;
    }
    return "clEnqueueNDRangeKernel";
}

void ChunkOperation::check(const cl::Buffer& chunk, std::uint64_t launches, ChunkResult& result,
                           const CallStep& step, const WordsRead& read)
{
    // Words are the memory's fault only when a launch ran on a chunk that was ready.
    const WordsRead wrong = [&](const WordCheck& soFar) {
        if (launches != 0 && result.written) {
            read(soFar);
        }
    };
    WordCheck check;
    check.expected = written;
    if (operation.checks != OperationCheck::none && prepareStatus != CL_SUCCESS) {
        check.readStatus = prepareStatus;
        result.operationCheck = check;
        return;
    }
    switch (operation.checks) {
    case OperationCheck::none:
        return;
    case OperationCheck::fold:
        checkFold(chunk, launches, result, step, wrong);
        return;
    case OperationCheck::spare:
        check = checkEveryWord(queue, spare, chunkBytes, written, control, step, wrong);
        noteFailure(result.failedCalls, "clEnqueueMapBuffer", check.readStatus.value_or(CL_SUCCESS));
        break;
    case OperationCheck::chunk:
        check = checkEveryWord(queue, chunk, chunkBytes, written, control, step, wrong);
        noteFailure(result.failedCalls, "clEnqueueMapBuffer", check.readStatus.value_or(CL_SUCCESS));
        break;
    case OperationCheck::hostBuffer:
        // The last launch's transfer is done: every launch was waited for.
        if (hostWords != nullptr) {
            check = checkHostWords(hostWords, chunkBytes / sizeof *hostWords, written);
            wrong(check);
        } else {
            check.readStatus = CL_INVALID_VALUE;
        }
        break;
    }
    result.operationCheck = check;
}

void ChunkOperation::checkFold(const cl::Buffer& chunk, std::uint64_t launches, ChunkResult& result,
                               const CallStep& step, const WordsRead& wrong)
{
    WordCheck check;
    check.expected = written;
    std::array<std::uint32_t, foldWords> folded{};
    cl_int status =
        control.watched(step, [&] { return queue.enqueueReadBuffer(fold, CL_TRUE, 0, sizeof folded, folded.data()); });
    noteFailure(result.failedCalls, "clEnqueueReadBuffer", status);
    if (status != CL_SUCCESS) {
        check.readStatus = status;
        result.operationCheck = check;
        return;
    }
    check.words = launches != 0 ? chunkBytes / sizeof(std::uint32_t) : 0;
    check.mismatches = foldedWrongWords(folded[0], launches);
    if (folded[1] != foldNoWrongWord) {
        check.firstBadOffsetBytes = std::uint64_t{folded[1]} * sizeof(std::uint32_t);
    }
    wrong(check);
    if (check.firstBadOffsetBytes) {
        // The word itself, read again by the host, for the record.
        std::uint32_t word = 0;
        status = control.watched(step, [&] {
            return queue.enqueueReadBuffer(chunk, CL_TRUE, *check.firstBadOffsetBytes, sizeof word, &word);
        });
        noteFailure(result.failedCalls, "clEnqueueReadBuffer", status);
        if (status == CL_SUCCESS) {
            check.firstBadValue = word;
        }
    }
    result.operationCheck = check;
}
