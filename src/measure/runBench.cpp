#include "measure/runBench.hpp"

#include "facts/benchMath.hpp"
#include "facts/timerCredibility.hpp"
#include "measure/allocateChunks.hpp"
#include "measure/buildProgram.hpp"
#include "measure/chunkChecks.hpp"
#include "measure/clQueries.hpp"
#include "measure/deviceIdentity.hpp"
#include "measure/launchTiming.hpp"

#include <cmath>
#include <optional>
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
void completeFigures(ChunkResult& chunk, Clock clock, std::vector<double>& durationsNs,
                     const std::vector<LaunchClocks>& clocks)
{
    chunk.deviceToHost = medianDeviceToHost(clocks);
    if (durationsNs.empty()) {
        return;
    }
    const double sumNs = clock == Clock::device ? chunk.deviceSumNs : chunk.hostSumNs;
    const double speed = writeSpeed(chunk.bytes, sumNs, chunk.launchesMeasured);
    chunk.stats = durationStats(durationsNs);
    if (clock == Clock::device) {
        chunk.timers = judgeTimers(speed, clocks);
    }
    if (std::isfinite(speed) && figureTrusted(chunk.timers)) {
        chunk.speedMiBPerMs = speed;
        chunk.fastestMiBPerMs = writeSpeed(chunk.bytes, chunk.stats->minNs, 1);
    }
}

// The untimed launch of a chunk, then its timed ones, each measured on its own. Between
// launches it asks whether a signal ends the run; false when one did.
bool timeChunk(const cl::CommandQueue& queue, const cl::Kernel& kernel, const cl::NDRange& global,
               const BenchSettings& settings, ChunkResult& result, std::vector<double>& durationsNs,
               std::vector<LaunchClocks>& clocks, RunControl& control, CallStep step)
{
    const cl::NDRange offset(0);
    // The first launch commits the chunk's pages and warms the kernel; it is not timed,
    // and it is finished before the first timed launch, whose host clock it would join.
    step.kind = StepKind::untimedLaunch;
    control.calling(step);
    const cl_int untimed = queue.enqueueNDRangeKernel(kernel, offset, global);
    noteFailure(result.failedCalls, "clEnqueueNDRangeKernel", untimed);
    noteFailure(result.failedCalls, "clFinish", queue.finish());
    control.returned();
    result.written = untimed == CL_SUCCESS;

    durationsNs.clear();
    clocks.clear();
    step.kind = StepKind::timedLaunch;
    for (int repeat = 0; repeat < settings.repeats; ++repeat) {
        if (control.stopSignal() != 0) {
            return false;
        }
        step.launch = static_cast<std::uint64_t>(repeat) + 1;
        control.calling(step);
        const LaunchTiming timing = timeLaunch(queue, kernel, offset, global);
        control.returned();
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
            clocks.push_back({timing.deviceNs(), timing.hostNs});
        }
        durationsNs.push_back(settings.clock == Clock::device ? timing.deviceNs() : timing.hostNs);
    }
    return control.stopSignal() == 0;
}

// Why no further chunk may start, if one may not: a signal first, as it ends the process.
std::optional<EndedBy> stopBefore(const RunControl& control)
{
    if (control.stopSignal() != 0) {
        return EndedBy::signal;
    }
    if (control.outputFailed()) {
        return EndedBy::outputFailed;
    }
    if (control.timeUp()) {
        return EndedBy::timeLimit;
    }
    return std::nullopt;
}

} // namespace

void runBench(const Selection& selection, const BenchSettings& settings, RunObserver& observer, RunOutcome& outcome,
              RunControl& control)
{
    outcome.benchStarted = true;
    outcome.contextStatus = selection.contextStatus;
    outcome.timerResolutionNs = queryInfo<CL_DEVICE_PROFILING_TIMER_RESOLUTION>(selection.device);
    outcome.deviceIdentity = queryDeviceIdentity(selection.device);

    // Declared first so the chunks outlive the program, the kernel and the queue, as the
    // driver expects of objects made in that order.
    Allocation allocation;
    BuildFacts build;
    control.calling({StepKind::build, 0, 0, 1, 1});
    const cl::Program program = buildProgram(selection, settings.kernel.source, build);
    control.returned();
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
    std::vector<LaunchClocks> clocks;
    const std::uint64_t chunks = allocation.chunks.size();
    const StepKind chunkCheck = settings.check == CheckMode::first ? StepKind::readBack : StepKind::chunkCheck;
    // Each loop measures the same chunks again; the run ends after the last loop, or at a
    // chunk boundary when the time limit passes, or after the launch in progress when a
    // signal asks. A loop cut short has no final check.
    const auto stopAt = [&](EndedBy endedBy, std::int32_t index, std::uint64_t loop) {
        outcome.endedBy = endedBy;
        outcome.where = describePosition(index, chunks, loop);
    };
    for (std::uint64_t loop = 1; outcome.endedBy == EndedBy::completed && chunks != 0 &&
                                 (settings.loops == 0 || loop <= settings.loops);
         ++loop) {
        std::int32_t index = 0;
        for (const cl::Buffer& chunk : allocation.chunks) {
            if (const std::optional<EndedBy> stop = stopBefore(control)) {
                stopAt(*stop, index, loop);
                break;
            }
            if (index == 0) {
                observer.loopStarted({loop, settings.loops, chunks});
            }
            ChunkResult result;
            result.index = index;
            result.mibStart = index * settings.sizeMiB;
            result.mibEnd = result.mibStart + settings.sizeMiB;
            result.bytes = chunkBytes;
            result.loop = loop;

            const cl_int argumentStatus = kernel.setArg(0, chunk);
            noteFailure(result.failedCalls, "clSetKernelArg", argumentStatus);
            observer.chunkStarted(result.place());

            CallStep step{StepKind::untimedLaunch, index, 0, loop, settings.loops};
            if (!timeChunk(queue, kernel, global, settings, result, durationsNs, clocks, control, step)) {
                observer.chunkAbandoned(result.place());
                stopAt(EndedBy::signal, index, loop);
                break;
            }
            // Launches without the chunk as their argument wrote some other chunk.
            result.written = result.written && argumentStatus == CL_SUCCESS;
            step.kind = chunkCheck;
            control.calling(step);
            check->afterChunk(chunk, result);
            control.returned();

            completeFigures(result, settings.clock, durationsNs, clocks);
            observer.chunkDone(result);
            outcome.add(result);
            ++index;
        }
        // The pass across chunks is the longest step of a loop: not for a run already lost.
        if (outcome.endedBy == EndedBy::completed && control.outputFailed()) {
            stopAt(EndedBy::outputFailed, index, loop);
        }
        if (outcome.endedBy == EndedBy::completed) {
            control.calling({StepKind::loopCheck, 0, 0, loop, settings.loops});
            check->finish(allocation.chunks, observer, outcome);
            control.returned();
            outcome.completeLoop();
        }
    }

    control.calling({StepKind::queueFinish, 0, 0, 1, 1});
    queue.finish();
    control.returned();
}
