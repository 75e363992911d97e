#include "measure/runBench.hpp"

#include "facts/benchMath.hpp"
#include "facts/timerCredibility.hpp"
#include "measure/allocateChunks.hpp"
#include "measure/buildProgram.hpp"
#include "measure/chunkChecks.hpp"
#include "measure/clQueries.hpp"
#include "measure/deviceIdentity.hpp"
#include "measure/chunkOperation.hpp"
#include "measure/launchTiming.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace {

void noteFailures(std::vector<FailedCall>& failures, const char* launchCall, const LaunchTiming& timing)
{
    noteFailure(failures, launchCall, timing.enqueueStatus);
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
    const double speed = speedOf(chunk.bytesPerLaunch, sumNs, chunk.launchesMeasured);
    chunk.stats = durationStats(durationsNs);
    if (clock == Clock::device) {
        chunk.timers = judgeTimers(speed, clocks);
    }
    if (std::isfinite(speed) && figureTrusted(chunk.timers)) {
        chunk.speedMiBPerMs = speed;
        chunk.fastestMiBPerMs = speedOf(chunk.bytesPerLaunch, chunk.stats->minNs, 1);
    }
}

// The untimed launch of a chunk, then its timed ones, each measured on its own. Between
// launches it asks whether a signal ends the run; false when one did. `result.written`
// tells afterwards whether a launch ran.
bool timeChunk(const cl::CommandQueue& queue, const ChunkOperation& operation, const cl::Buffer& chunk,
               const BenchSettings& settings, ChunkResult& result, std::vector<double>& durationsNs,
               std::vector<LaunchClocks>& clocks, RunControl& control, CallStep step)
{
    const auto enqueue = [&](cl::Event* event) { return operation.launch(chunk, event); };
    // The first launch commits the chunk's pages and warms the kernel; it is not timed,
    // and it is finished before the first timed launch, whose host clock it would join.
    step.kind = StepKind::untimedLaunch;
    control.calling(step);
    const cl_int untimed = enqueue(nullptr);
    noteFailure(result.failedCalls, operation.launchCall(), untimed);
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
        const LaunchTiming timing = timeLaunch(enqueue);
        control.returned();
        ++result.launchesAttempted;
        result.written = result.written || timing.hostMeasured();
        noteFailures(result.failedCalls, operation.launchCall(), timing);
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
    // A transfer builds no kernel.
    const std::optional<RunKernel> kernelChosen = runKernel(settings);
    cl::Program program;
    if (kernelChosen) {
        control.calling({StepKind::build, 0, 0, 1, 1});
        program = buildProgram(selection, kernelChosen->source, build, kernelChosen->options);
        control.returned();
    }
    observer.buildDone(build);
    outcome.build = build;

    allocation = allocateChunks(selection, settings.sizeMiB, settings.chunkLimit, settings.operation.spareBuffer,
                                observer);
    outcome.allocation = allocation.facts;

    const std::uint32_t chunkBytes = chunkBytesFor(settings.sizeMiB);

    observer.benchStarted(queryInfo<CL_DEVICE_NAME>(selection.device));
    observer.operationStarted(settings.operation, settings.sizeMiB);

    cl::Kernel kernel;
    if (kernelChosen) {
        kernel = cl::Kernel(program, std::string(kernelChosen->name).c_str(), &outcome.kernelStatus);
    }
    const cl::CommandQueue queue(selection.context, selection.device, selection.queueProperties, &outcome.queueStatus);
    const std::unique_ptr<ChunkCheck> check = makeChunkCheck(settings, selection, queue, observer);
    control.calling({StepKind::operationSetup, 0, 0, 1, 1});
    ChunkOperation operation(settings, selection, queue, kernel, allocation.spare);
    control.returned();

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
            result.bytesPerLaunch = bytesPerLaunch(settings.operation, chunkBytes);
            result.loop = loop;

            CallStep step{StepKind::chunkPrepare, index, 0, loop, settings.loops};
            control.calling(step);
            const bool ready = operation.prepare(chunk, result);
            control.returned();
            observer.chunkStarted(result.place());

            if (!timeChunk(queue, operation, chunk, settings, result, durationsNs, clocks, control, step)) {
                observer.chunkAbandoned(result.place());
                stopAt(EndedBy::signal, index, loop);
                break;
            }
            // Launches on a chunk that was not ready (its argument not set, its fill not
            // done) say nothing of its words. An operation that only reads the chunk has
            // its words from the fill.
            const bool launched = result.written;
            result.written = ready && (settings.operation.filledFirst || launched);
            step.kind = chunkCheck;
            control.calling(step);
            check->afterChunk(chunk, result);
            operation.check(chunk, launched ? result.launchesAttempted + 1 : 0, result);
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
