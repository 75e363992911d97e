/*
 * Runs the benchmark on the engine's device. It builds the chosen kernel and allocates the chunks.
 * Then, for each chunk in order, it binds the chunk, launches once untimed, makes the set number
 * of timed launches, reads the chunk back to check it and turns the durations into figures. Every
 * fact goes to the writers and into the outcome as soon as it is known. With the full check, a
 * second pass gives every chunk its own pattern, and the first pass's failed chunks reach that
 * pass through the shared memory-check facts.
 */
#include "engine/OclEngine.hpp"
#include "engine/benchMath.hpp"
#include "engine/clQueries.hpp"
#include "engine/launchTiming.hpp"
#include "engine/memoryCheck.hpp"
#include "engine/runWriters.hpp"
#include "engine/timerCredibility.hpp"

#include <algorithm>
#include <cmath>

namespace {

// Counts a failed call of a chunk under its name and status.
void noteFailure(std::vector<FailedCall>& failures, const char* call, cl_int status)
{
    // A success is not a failure, so a clean chunk's list stays empty.
    if (status == CL_SUCCESS) {
        return;
    }
    // The same call with the same status folds into one entry with a count, so 100 launches
    // failing alike make one entry of count 100.
    for (FailedCall& failure : failures) {
        if (failure.call == call && failure.status == status) {
            ++failure.count;
            return;
        }
    }
    failures.push_back({call, status, 1});
}

void noteFailures(std::vector<FailedCall>& failures, const LaunchTiming& timing)
{
    noteFailure(failures, "clEnqueueNDRangeKernel", timing.enqueueStatus);
    noteFailure(failures, "clWaitForEvents", timing.waitStatus);
    // Both profiling queries share one name, so an end and a start failing with the same status
    // add to the same entry.
    noteFailure(failures, "clGetEventProfilingInfo", timing.endStatus);
    noteFailure(failures, "clGetEventProfilingInfo", timing.startStatus);
}

// The figures of a chunk from the durations of its measured launches, by the chosen
// clock. The device's timers are judged against the host's clock over the same launches.
void completeFigures(ChunkResult& chunk, std::vector<double>& durationsNs)
{
    // With no measured launch the chunk keeps no stats and no speed, and durationStats, which
    // needs at least one duration, is never called.
    if (durationsNs.empty()) {
        return;
    }
    const double sumNs = chunk.clock == Clock::device ? chunk.deviceSumNs : chunk.hostSumNs;
    const double speed = writeSpeed(chunk.bytes, sumNs, chunk.launchesMeasured);
    // This sorts durationsNs in place, which is why it comes by non-const reference; the fastest
    // figure below reads the sorted minimum.
    chunk.stats = durationStats(durationsNs);
    // Timers are judged only on the device clock, with the host sum over the same launches as the
    // reference; on the host clock the chunk keeps its default verdict.
    if (chunk.clock == Clock::device) {
        chunk.timers = judgeTimers(speed, chunk.deviceSumNs, chunk.hostSumNs, chunk.launchesMeasured);
    }
    // A speed is kept only when it is finite and not judged implausible in one of these three
    // ways; otherwise RunOutcome leaves the chunk out of min, max and mean.
    if (std::isfinite(speed) && chunk.timers != TimerVerdict::fasterThanAnyMemory &&
        chunk.timers != TimerVerdict::farBelowHost && chunk.timers != TimerVerdict::aboveHost) {
        chunk.speedMiBPerMs = speed;
        // The fastest launch is taken alone: the chunk's bytes over the shortest measured
        // duration, as one launch.
        chunk.fastestMiBPerMs = writeSpeed(chunk.bytes, chunk.stats->minNs, 1);
    }
}

// The untimed launch of a chunk, then its timed ones, each measured on its own.
void timeChunk(const cl::CommandQueue& queue, const cl::Kernel& kernel, const cl::NDRange& global,
               const BenchSettings& settings, ChunkResult& result, std::vector<double>& durationsNs)
{
    const cl::NDRange offset(0);
    // The first launch commits the chunk's pages and warms the kernel; it is not timed,
    // and it is finished before the first timed launch, whose host clock it would join.
    noteFailure(result.failedCalls, "clEnqueueNDRangeKernel", queue.enqueueNDRangeKernel(kernel, offset, global));
    noteFailure(result.failedCalls, "clFinish", queue.finish());

    // The vector is reused across chunks, so this drops the previous chunk's durations.
    durationsNs.clear();
    for (int repeat = 0; repeat < settings.repeats; ++repeat) {
        const LaunchTiming timing = timeLaunch(queue, kernel, offset, global);
        // Every launch counts as attempted, so attempted minus measured is the number of launches
        // with no usable time.
        ++result.launchesAttempted;
        noteFailures(result.failedCalls, timing);
        const bool measured = settings.clock == Clock::device ? timing.deviceMeasured() : timing.hostMeasured();
        if (!measured) {
            continue;
        }
        ++result.launchesMeasured;
        result.hostSumNs += timing.hostNs;
        // The device sum also grows on the host clock whenever a device time exists.
        if (timing.deviceMeasured()) {
            result.deviceSumNs += timing.deviceNs();
        }
        durationsNs.push_back(settings.clock == Clock::device ? timing.deviceNs() : timing.hostNs);
    }
}

// The full check's second pass. Every chunk gets a pattern of its own, and only then is
// each one read: chunks that share memory, or lose data while others are written, show here.
void checkPatterns(const cl::CommandQueue& queue, const std::vector<cl::Buffer>& chunks, int sizeMiB,
                   RunWriters& writers, RunOutcome& outcome, MemoryCheckFacts& memory)
{
    const std::uint32_t chunkBytes = chunkBytesFor(sizeMiB);
    // There is one slot per chunk; an empty slot means the fill succeeded.
    std::vector<std::optional<cl_int>> fillFailures(chunks.size());
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const cl_int status = fillChunk(queue, chunks[k], chunkBytes, chunkPattern(static_cast<std::int32_t>(k)));
        // A failed fill is kept and the loop goes on, so every chunk is still read and its fill
        // failure shows beside its result.
        if (status != CL_SUCCESS) {
            fillFailures[k] = status;
        }
    }
    memory.chunks = chunks.size();
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        PatternCheck pattern;
        pattern.index = static_cast<std::int32_t>(k);
        // For example, at 128 MiB chunk 3 covers 384 to 512 MiB.
        pattern.mibStart = pattern.index * sizeMiB;
        pattern.mibEnd = pattern.mibStart + sizeMiB;
        pattern.fillStatus = fillFailures[k];
        pattern.check = checkEveryWord(queue, chunks[k], chunkBytes, chunkPattern(pattern.index));
        writers.patternChecked(pattern);
        outcome.add(pattern);
        memory.count(pattern.check);
        // A chunk counts as sound only when both its first-pass value and its pattern check out;
        // the first-pass failures were gathered by runBench before this pass.
        const bool writeFailed = std::any_of(memory.failedWrites.begin(), memory.failedWrites.end(),
                                             [&](const ChunkResult& failed) { return failed.index == pattern.index; });
        memory.chunksOk += pattern.ok() && !writeFailed ? 1 : 0;
        if (!pattern.ok()) {
            memory.failedPatterns.push_back(pattern);
        }
    }
}

} // namespace

// The settings and context status are recorded first, so the outcome says what was asked even when
// a later step fails.
void OclEngine::runBench(const BenchSettings& settings, RunWriters& writers, RunOutcome& outcome)
{
    outcome.benchStarted = true;
    outcome.contextStatus = contextStatus;
    outcome.sizeMiB = settings.sizeMiB;
    outcome.repeats = settings.repeats;
    outcome.check = settings.check;
    outcome.timerResolutionNs = queryInfo<CL_DEVICE_PROFILING_TIMER_RESOLUTION>(device);

    BuildFacts build;
    const cl::Program program = buildProgram(settings.kernel, build);
    writers.buildDone(build);
    outcome.build = build;

    outcome.allocation = allocateChunks(settings.sizeMiB, settings.chunkLimit, writers);

    const std::uint32_t chunkBytes = chunkBytesFor(settings.sizeMiB);
    // There is one work item per bytesPerWorkItem bytes of a chunk.
    const cl::NDRange global(chunkBytes / bytesPerWorkItem);

    writers.benchStarted(queryInfo<CL_DEVICE_NAME>(device));

    // The statuses of creating the kernel and the queue are stored in the outcome, not tested
    // here.
    cl::Kernel kernel(program, std::string(settings.kernel.name).c_str(), &outcome.kernelStatus);
    const cl::CommandQueue queue(context, device, CL_QUEUE_PROFILING_ENABLE, &outcome.queueStatus);

    MemoryCheckFacts memory;
    std::vector<double> durationsNs;
    std::int32_t index = 0;
    std::int32_t mibStart = 0;
    for (const cl::Buffer& chunk : chunks) {
        ChunkResult result;
        result.index = index;
        result.mibStart = mibStart;
        result.mibEnd = mibStart + settings.sizeMiB;
        result.bytes = chunkBytes;
        result.clock = settings.clock;
        result.checkMode = settings.check;
        // The next chunk starts where this one ends: at 128 MiB, chunk 0 is 0 to 128 and chunk 1
        // is 128 to 256.
        mibStart = result.mibEnd;

        // One kernel object serves every chunk, so each chunk is bound as argument 0 before its
        // launches.
        noteFailure(result.failedCalls, "clSetKernelArg", kernel.setArg(0, chunk));
        writers.chunkStarted(result.index, result.mibStart, result.mibEnd);

        timeChunk(queue, kernel, global, settings, result, durationsNs);

        // Checked after the timed launches, so the check is never part of the figure.
        result.check = checkFirstWord(queue, chunk, result.readBack);
        // An absent read status counts as no failure.
        noteFailure(result.failedCalls, "clEnqueueReadBuffer", result.check.readStatus.value_or(CL_SUCCESS));
        if (settings.check == CheckMode::full) {
            // The full check replaces the first-word result, so result.check holds only the
            // every-word check against the written value.
            result.check = checkEveryWord(queue, chunk, chunkBytes, static_cast<std::uint32_t>(writtenValue));
            noteFailure(result.failedCalls, "clEnqueueMapBuffer", result.check.readStatus.value_or(CL_SUCCESS));
        }

        completeFigures(result, durationsNs);
        writers.chunkDone(result);
        outcome.add(result);
        if (settings.check == CheckMode::full) {
            memory.count(result.check);
            if (!result.ok()) {
                // These are kept for checkPatterns, which must not count these chunks as sound.
                memory.failedWrites.push_back(result);
            }
        }
        ++index;
    }

    if (settings.check == CheckMode::full) {
        checkPatterns(queue, chunks, settings.sizeMiB, writers, outcome, memory);
        writers.memoryChecked(memory);
    }

    // Waits for every queued command before returning.
    queue.finish();
}
