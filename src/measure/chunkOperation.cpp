/*
 * Runs one row of the operation table on a chunk, in a fixed order per chunk: prepare sets the
 * kernel's arguments and fills the buffers, launch is called once per timed launch, and check
 * judges what the launches left. The constructor makes the result buffer and the mapped pinned
 * host buffer once for the whole run and records its failures in setupFailures. prepare copies
 * those failures into every chunk's failed calls, so a broken setup fails every chunk's check.
 * prepareStatus carries the outcome of the last prepare to the next check, and the destructor
 * unmaps the host buffer.
 */
#include "measure/chunkOperation.hpp"

#include "facts/benchMath.hpp"
#include "measure/memoryCheck.hpp"

#include <algorithm>
#include <array>

namespace {

// Waits on the queue after the fill so the words are in place before any launch is timed; when the
// enqueue itself fails, finish is skipped and the enqueue's status is returned.
cl_int fill(const cl::CommandQueue& queue, const cl::Buffer& buffer, std::uint32_t bytes, std::uint32_t word,
            RunControl& control, const CallStep& step)
{
    const cl_int status = control.watched(step, [&] { return queue.enqueueFillBuffer(buffer, word, 0, bytes); });
    return status != CL_SUCCESS ? status : control.watched(step, [&] { return queue.finish(); });
}

// True when the row lists at least one buffer in this role.
bool has(const Operation& operation, BufferRole role)
{
    return operation.buffers.count(role) != 0;
}

} // namespace

ChunkOperation::ChunkOperation(const BenchSettings& settings, const Selection& selection,
                               const cl::CommandQueue& queue, cl::Kernel& kernel, const KernelShape& shape,
                               std::optional<std::uint32_t> localSize, const std::vector<cl::Buffer>& spares,
                               RunControl& control)
    : operation(settings.operation), shape(shape), queue(queue), kernel(kernel), spares(spares), control(control),
      chunkBytes(chunkBytesFor(settings.sizeMiB)), global(chunkBytes / shape.bytesPerWorkItem),
      local(localSize ? cl::NDRange(*localSize) : cl::NullRange), localSize(localSize.value_or(0))
{
    // Each setup call is watched under the operation's setup step, not under any chunk's step.
    const CallStep step{StepKind::operationSetup};
    cl_int status = CL_SUCCESS;
    // A kernel that reduces in local memory needs a local size it knows.
    if (operation.localWordsPerItem != 0 && this->localSize == 0) {
        // Recorded rather than thrown: construction goes on, and prepare later fails every chunk
        // with this status.
        noteFailure(setupFailures, "clGetKernelWorkGroupInfo", CL_INVALID_WORK_GROUP_SIZE);
    }
    if (has(operation, BufferRole::result)) {
        // At least one word, so the buffer is never asked for zero bytes; a resultWords of 0 gives
        // 4 bytes.
        resultBytes = std::max<std::uint32_t>(1, resultWords(operation, shape, chunkBytes, this->localSize)) *
                      static_cast<std::uint32_t>(sizeof(std::uint32_t));
        resultBuffer = control.watched(
            step, [&] { return cl::Buffer(selection.context, CL_MEM_READ_WRITE, resultBytes, nullptr, &status); });
        noteFailure(setupFailures, "clCreateBuffer", status);
    }
    // A row without a host buffer ends here, leaving hostWords null.
    if (!has(operation, BufferRole::hostBuffer)) {
        return;
    }
    host = control.watched(step, [&] {
        return cl::Buffer(selection.context, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, chunkBytes, nullptr, &status);
    });
    noteFailure(setupFailures, "clCreateBuffer", status);
    // With no host buffer nothing is mapped; hostWords stays null, so prepare skips its fill and
    // checkStored fails with CL_INVALID_VALUE.
    if (status != CL_SUCCESS) {
        return;
    }
    // The map is blocking and kept for the run: uploads and downloads read from or write into
    // hostWords directly, and the destructor unmaps it.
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
    // Only a mapping that succeeded is undone; finish waits for the unmap to complete.
    if (hostWords != nullptr) {
        queue.enqueueUnmapMemObject(host, hostWords);
        queue.finish();
    }
}

const cl::Buffer& ChunkOperation::bufferOf(std::size_t index, const cl::Buffer& chunk) const
{
    // Each row argument is resolved by its role. Spares are the one role found by position,
    // through the loop below.
    switch (operation.buffers[index].role) {
    case BufferRole::chunk: return chunk;
    case BufferRole::result: return resultBuffer;
    case BufferRole::hostBuffer: return host;
    case BufferRole::spare: break;
    }
    // The row's spares are allocated in its order.
    std::size_t spare = 0;
    // The spare's index is the count of spare roles before this argument. For roles chunk, spare,
    // result, spare, argument 3 gets spares[1].
    for (std::size_t before = 0; before < index; ++before) {
        spare += operation.buffers[before].role == BufferRole::spare ? 1 : 0;
    }
    // A spare the device refused leaves spares shorter, and the default-constructed `missing`
    // stands in for it.
    return spare < spares.size() ? spares[spare] : missing;
}

std::uint32_t ChunkOperation::bytesOf(BufferRole role) const
{
    // Only the result buffer has its own size; every other role is chunk-sized.
    return role == BufferRole::result ? resultBytes : chunkBytes;
}

bool ChunkOperation::prepare(const cl::Buffer& chunk, ChunkResult& result, const CallStep& step)
{
    for (const FailedCall& failure : setupFailures) {
        noteFailure(result.failedCalls, failure.call.c_str(), failure.status);
    }
    // The first setup failure becomes this chunk's status before any call is made, so setup
    // failures outrank this prepare's own.
    prepareStatus = setupFailures.empty() ? CL_SUCCESS : setupFailures.front().status;
    // Every failure is counted, but only the first sets prepareStatus.
    const auto note = [&](const char* call, cl_int status) {
        noteFailure(result.failedCalls, call, status);
        if (prepareStatus == CL_SUCCESS) {
            prepareStatus = status;
        }
    };
    for (std::size_t index = 0; index < operation.buffers.size(); ++index) {
        const OperationBuffer& buffer = operation.buffers[index];
        // The row's buffer order is the kernel's argument order; transfers set no arguments.
        if (operation.kernel) {
            note("clSetKernelArg", control.watched(step, [&] {
                     return kernel.setArg(static_cast<cl_uint>(index), bufferOf(index, chunk));
                 }));
        }
        // The local scratch goes in the argument after the last buffer, set once on reaching the
        // last buffer. Its size is localWordsPerItem × localSize × 4 bytes, e.g. 2 × 256 × 4 =
        // 2048.
        if (index + 1 == operation.buffers.size() && operation.localWordsPerItem != 0) {
            const cl::LocalSpaceArg scratch = cl::Local(std::size_t{operation.localWordsPerItem} * localSize *
                                                        sizeof(std::uint32_t));
            note("clSetKernelArg", control.watched(step, [&] {
                     return kernel.setArg(static_cast<cl_uint>(operation.buffers.size()), scratch);
                 }));
        }
        if (buffer.role == BufferRole::result && operation.judge == Judge::fold) {
            // Words 0 and 2 start at zero, and word 1 at foldNoWrongWord, which checkFold reads as
            // "no wrong word found". The write is blocking, so the seed is in place before any
            // launch.
            const std::array<std::uint32_t, foldWords> start{0, foldNoWrongWord, 0};
            note("clEnqueueWriteBuffer", control.watched(step, [&] {
                     return queue.enqueueWriteBuffer(resultBuffer, CL_TRUE, 0, sizeof start, start.data());
                 }));
        }
        // A buffer with no fill keeps whatever it held.
        if (!buffer.fill) {
            continue;
        }
        if (buffer.role == BufferRole::hostBuffer) {
            // The host buffer is filled through its mapping with no driver call; if mapping
            // failed, it is skipped.
            if (hostWords != nullptr) {
                std::fill_n(hostWords, chunkBytes / sizeof *hostWords, *buffer.fill);
            }
        } else {
            note("clEnqueueFillBuffer",
                 fill(queue, bufferOf(index, chunk), bytesOf(buffer.role), *buffer.fill, control, step));
        }
    }
    return prepareStatus == CL_SUCCESS;
}

// Transfers are non-blocking, so the caller must wait on the event or the queue before hostWords
// is read. The kernel covers the whole chunk from offset 0.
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
    case OperationRuns::upload: return "clEnqueueWriteBuffer";
    case OperationRuns::download: return "clEnqueueReadBuffer";
    case OperationRuns::kernel: break;
    }
    return "clEnqueueNDRangeKernel";
}

void ChunkOperation::check(const cl::Buffer& chunk, std::uint64_t launches, ChunkResult& result,
                           const CallStep& step, const WordsRead& read)
{
    // This row leaves operationCheck unset; the --check alone judges the chunk.
    if (operation.judge == Judge::chunkCheck) {
        return;
    }
    // Words are the memory's fault only when a launch ran on a chunk that was ready.
    const WordsRead wrong = [&](const WordCheck& soFar) {
        // Words with no launch behind them, or on a chunk not judged, are counted in the check but
        // not reported.
        if (launches != 0 && result.chunkJudged) {
            read(soFar);
        }
    };
    WordCheck check;
    // The expected word is set even when nothing is read, so a failed preparation still shows what
    // was wanted.
    check.expected = operation.judge == Judge::fold ? chunkWord : expectedWord(operation);
    if (prepareStatus != CL_SUCCESS) {
        // No read is made: the words say nothing of the memory.
        check.readStatus = prepareStatus;
    } else {
        switch (operation.judge) {
        case Judge::fold: check = checkFold(chunk, launches, result, step, wrong); break;
        case Judge::storedWords: check = checkStored(chunk, result, step, wrong); break;
        case Judge::sums: check = checkSums(chunk, result, step, wrong); break;
        case Judge::chunkCheck: break;
        }
    }
    result.operationCheck = check;
}

WordCheck ChunkOperation::checkFold(const cl::Buffer& chunk, std::uint64_t launches, ChunkResult& result,
                                    const CallStep& step, const WordsRead& wrong)
{
    WordCheck check;
    check.expected = chunkWord;
    std::array<std::uint32_t, foldWords> folded{};
    cl_int status = control.watched(
        step, [&] { return queue.enqueueReadBuffer(resultBuffer, CL_TRUE, 0, sizeof folded, folded.data()); });
    noteFailure(result.failedCalls, "clEnqueueReadBuffer", status);
    if (status != CL_SUCCESS) {
        check.readStatus = status;
        return check;
    }
    // With no launch the fold covers no words.
    check.words = launches != 0 ? chunkBytes / sizeof(std::uint32_t) : 0;
    check.mismatches = foldedWrongWords(folded[0], launches);
    // Items per launch. With a chunk of 268435456 bytes and 16 bytes per item, that is 16777216
    // items, so 3 launches should report 50331648.
    const std::uint64_t items = chunkBytes / shape.bytesPerWorkItem;
    if (!allItemsRan(folded[2], items, launches)) {
        check.incomplete = true;
        check.itemsRan = folded[2];
        check.itemsLaunched = items * launches;
    }
    if (folded[1] != foldNoWrongWord) {
        // folded[1] is a word index, so word 1000 is at byte 4000.
        check.firstBadOffsetBytes = std::uint64_t{folded[1]} * sizeof(std::uint32_t);
    }
    wrong(check);
    if (check.mismatches != 0) {
        // The wrong words are attributed to the row's first argument.
        result.operationCheckArgument = 0;
    }
    if (check.firstBadOffsetBytes) {
        // The word itself, read again by the host, for the record.
        std::uint32_t word = 0;
        // The read is blocking and only adds to the record: its failure is counted but leaves the
        // check as it stands.
        status = control.watched(step, [&] {
            return queue.enqueueReadBuffer(chunk, CL_TRUE, *check.firstBadOffsetBytes, sizeof word, &word);
        });
        noteFailure(result.failedCalls, "clEnqueueReadBuffer", status);
        if (status == CL_SUCCESS) {
            check.firstBadValue = word;
        }
    }
    return check;
}

WordCheck ChunkOperation::checkStored(const cl::Buffer& chunk, ChunkResult& result, const CallStep& step,
                                      const WordsRead& wrong)
{
    // The index of the row argument the operation stores into.
    const std::size_t stored = *operation.buffers.stored();
    WordCheck check;
    if (operation.buffers[stored].role == BufferRole::hostBuffer) {
        // The last launch's transfer is done: every launch was waited for.
        if (hostWords != nullptr) {
            // The transfers completed before check, so the comparison runs on the host with no
            // driver call.
            check = checkHostWords(hostWords, chunkBytes / sizeof *hostWords, expectedWord(operation));
            wrong(check);
        } else {
            check.expected = expectedWord(operation);
            check.readStatus = CL_INVALID_VALUE;
        }
    } else {
        // A device buffer is mapped and compared word by word over the chunk's size.
        check = checkEveryWord(queue, bufferOf(stored, chunk), chunkBytes, expectedWord(operation), control, step,
                               wrong);
        noteFailure(result.failedCalls, "clEnqueueMapBuffer", check.readStatus.value_or(CL_SUCCESS));
    }
    if (check.mismatches != 0) {
        // The stored argument's index names where the wrong words are.
        result.operationCheckArgument = static_cast<std::uint32_t>(stored);
    }
    return check;
}

WordCheck ChunkOperation::checkSums(const cl::Buffer& chunk, ChunkResult& result, const CallStep& step,
                                    const WordsRead& wrong)
{
    // The arrays are the row's first two arguments, the sums its third.
    const std::array<const cl::Buffer*, 3> buffers{&bufferOf(0, chunk), &bufferOf(1, chunk), &bufferOf(2, chunk)};
    // A row without a factor uses 1, and the row's expected function gives each sum from its two
    // input words.
    const std::uint32_t factor = operation.factor.value_or(1);
    const SumsCheck checked = ::checkSums(
        queue, buffers, chunkBytes, inputWords(operation), groupWords(shape, localSize),
        [&](std::uint32_t a, std::uint32_t b) { return (*operation.expected)({a, b}, factor); }, control, step, wrong);
    // One check of the three buffers: every word compared, every wrong one counted, the
    // first in argument order shown.
    WordCheck check = checked.sums;
    // The sums' own check is the base; words and mismatches total all three buffers, but checkNs
    // is the sums' alone.
    check.words = checked.first.words + checked.second.words + checked.sums.words;
    check.mismatches = checked.first.mismatches + checked.second.mismatches + checked.sums.mismatches;
    check.checkNs = checked.sums.checkNs;
    const std::array<const WordCheck*, 3> each{&checked.first, &checked.second, &checked.sums};
    for (std::size_t index = 0; index < each.size(); ++index) {
        // The two arrays are mapped and the sums read, and the first failing status in argument
        // order is kept as the check's.
        noteFailure(result.failedCalls, index == 2 ? "clEnqueueReadBuffer" : "clEnqueueMapBuffer",
                    each[index]->readStatus.value_or(CL_SUCCESS));
        if (each[index]->readStatus && !check.readStatus) {
            check.readStatus = each[index]->readStatus;
        }
    }
    // The first argument in order with wrong words supplies the expected word, offset and value
    // shown.
    for (std::size_t index = 0; index < each.size(); ++index) {
        if (each[index]->mismatches != 0) {
            result.operationCheckArgument = static_cast<std::uint32_t>(index);
            check.expected = each[index]->expected;
            check.firstBadOffsetBytes = each[index]->firstBadOffsetBytes;
            check.firstBadValue = each[index]->firstBadValue;
            break;
        }
    }
    // Unlike the per-slice reports elsewhere, the wrong words are reported once, with the totals,
    // after all three buffers are read.
    wrong(check);
    return check;
}
