#include "measure/runBench.hpp"

#include "facts/benchMath.hpp"
#include "facts/timerCredibility.hpp"
#include "measure/allocateChunks.hpp"
#include "measure/buildProgram.hpp"
#include "measure/chunkChecks.hpp"
#include "measure/clQueries.hpp"
#include "measure/launchTiming.hpp"

#include <cmath>
#include <string>

namespace {

void noteFailures(std::vector<FailedCall>& failures, const LaunchTiming& timing)
{
    noteFailure(failures, "clEnqueueNDRangeKernel", timing.enqueueStatus);
    noteFailure(failures, "clWaitForEvents", timing.waitStatus);
    noteFailure(failures, "clGetEventProfilingInfo", timing.endStatus);
    noteFailure(failures, "clGetEventProfilingInfo", timing.startStatus);
}

// The figures of a chunk from the durations of its measured launches, by the chosen
// clock. The device's timers are judged against the host's clock over the same launches.
void completeFigures(ChunkResult& chunk, Clock clock, std::vector<double>& durationsNs)
{
    if (durationsNs.empty()) {
        return;
    }
    const double sumNs = clock == Clock::device ? chunk.deviceSumNs : chunk.hostSumNs;
    const double speed = writeSpeed(chunk.bytes, sumNs, chunk.launchesMeasured);
    chunk.stats = durationStats(durationsNs);
    if (clock == Clock::device) {
        chunk.timers = judgeTimers(speed, chunk.deviceSumNs, chunk.hostSumNs, chunk.launchesMeasured);
    }
    if (std::isfinite(speed) && figureTrusted(chunk.timers)) {
        chunk.speedMiBPerMs = speed;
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
    const cl_int untimed = queue.enqueueNDRangeKernel(kernel, offset, global);
    noteFailure(result.failedCalls, "clEnqueueNDRangeKernel", untimed);
    noteFailure(result.failedCalls, "clFinish", queue.finish());
    result.written = untimed == CL_SUCCESS;

    durationsNs.clear();
    for (int repeat = 0; repeat < settings.repeats; ++repeat) {
        const LaunchTiming timing = timeLaunch(queue, kernel, offset, global);
        ++result.launchesAttempted;
        result.written = result.written || timing.hostMeasured();
        noteFailures(result.failedCalls, timing);
        const bool measured = settings.clock == Clock::device ? timing.deviceMeasured() : timing.hostMeasured();
        if (!measured) {
            continue;
        }
        ++result.launchesMeasured;
        result.hostSumNs += timing.hostNs;
        if (timing.deviceMeasured()) {
            result.deviceSumNs += timing.deviceNs();
        }
        durationsNs.push_back(settings.clock == Clock::device ? timing.deviceNs() : timing.hostNs);
    }
}

} // namespace

void runBench(const Selection& selection, const BenchSettings& settings, RunObserver& observer, RunOutcome& outcome)
{
    outcome.benchStarted = true;
    outcome.contextStatus = selection.contextStatus;
    outcome.timerResolutionNs = queryInfo<CL_DEVICE_PROFILING_TIMER_RESOLUTION>(selection.device);

    // Declared first so the chunks outlive the program, the kernel and the queue, as the
    // driver expects of objects made in that order.
    Allocation allocation;
    BuildFacts build;
    const cl::Program program = buildProgram(selection, settings.kernel.source, build);
    observer.buildDone(build);
    outcome.build = build;

    allocation = allocateChunks(selection, settings.sizeMiB, settings.chunkLimit, observer);
    outcome.allocation = allocation.facts;

    const std::uint32_t chunkBytes = chunkBytesFor(settings.sizeMiB);
    const cl::NDRange global(chunkBytes / bytesPerWorkItem);

    observer.benchStarted(queryInfo<CL_DEVICE_NAME>(selection.device));

    cl::Kernel kernel(program, std::string(settings.kernel.name).c_str(), &outcome.kernelStatus);
    const cl::CommandQueue queue(selection.context, selection.device, selection.queueProperties, &outcome.queueStatus);
    const std::unique_ptr<ChunkCheck> check = makeChunkCheck(settings, selection, queue, observer);

    std::vector<double> durationsNs;
    std::int32_t index = 0;
    std::int32_t mibStart = 0;
    for (const cl::Buffer& chunk : allocation.chunks) {
        ChunkResult result;
        result.index = index;
        result.mibStart = mibStart;
        result.mibEnd = mibStart + settings.sizeMiB;
        result.bytes = chunkBytes;
        mibStart = result.mibEnd;

        const cl_int argumentStatus = kernel.setArg(0, chunk);
        noteFailure(result.failedCalls, "clSetKernelArg", argumentStatus);
        observer.chunkStarted(result.place());

        timeChunk(queue, kernel, global, settings, result, durationsNs);
        // Launches without the chunk as their argument wrote some other chunk.
        result.written = result.written && argumentStatus == CL_SUCCESS;
        check->afterChunk(chunk, result);

        completeFigures(result, settings.clock, durationsNs);
        observer.chunkDone(result);
        outcome.add(result);
        ++index;
    }
    check->finish(allocation.chunks, observer, outcome);

    queue.finish();
}
