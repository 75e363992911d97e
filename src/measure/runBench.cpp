#include "measure/runBench.hpp"

#include "facts/benchMath.hpp"
#include "facts/timerCredibility.hpp"
#include "measure/allocateChunks.hpp"
#include "measure/buildProgram.hpp"
#include "measure/chunkChecks.hpp"
#include "measure/clQueries.hpp"
#include "measure/deviceIdentity.hpp"
#include "measure/chunkOperation.hpp"
#include "measure/kernelShapes.hpp"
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
// launches it asks whether a signal ends the run; false when one did. `result.launched`
// tells afterwards whether a launch ran.
bool timeChunk(const cl::CommandQueue& queue, const ChunkOperation& operation, const cl::Buffer& chunk,
               const BenchSettings& settings, ChunkResult& result, std::vector<double>& durationsNs,
               std::vector<LaunchClocks>& clocks, RunControl& control, CallStep step)
{
    const auto enqueue = [&](cl::Event* event) { return operation.launch(chunk, event); };
    // The first launch commits the chunk's pages and warms the kernel; it is not timed,
    // and it is finished before the first timed launch, whose host clock it would join.
    step.kind = StepKind::untimedLaunch;
    const cl_int untimed = control.watched(step, [&] { return enqueue(nullptr); });
    noteFailure(result.failedCalls, operation.launchCall(), untimed);
    noteFailure(result.failedCalls, "clFinish", control.watched(step, [&] { return queue.finish(); }));
    result.launched = untimed == CL_SUCCESS;

    durationsNs.clear();
    clocks.clear();
    step.kind = StepKind::timedLaunch;
    for (int repeat = 0; repeat < settings.repeats; ++repeat) {
        if (control.stopSignal() != 0) {
            return false;
        }
        step.launch = static_cast<std::uint64_t>(repeat) + 1;
        const LaunchTiming timing = control.watched(step, [&] { return timeLaunch(enqueue); });
        ++result.launchesAttempted;
        result.launched = result.launched || timing.hostMeasured();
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

// What a run holds of the driver's: handed back in one watched step, in the order the
// driver expects, before the run's end is written.
struct RunObjects {
    Allocation allocation;
    cl::Program program;
    cl::Kernel kernel;
    cl::CommandQueue queue;
    std::unique_ptr<ChunkCheck> check;
    std::unique_ptr<ChunkOperation> operation;   // holds the queue, the kernel and the spares

    void release(RunControl& control)
    {
        control.watched({StepKind::release}, [this] {
            operation.reset();
            check.reset();
            queue = cl::CommandQueue();
            kernel = cl::Kernel();
            program = cl::Program();
            allocation.chunks.clear();
            allocation.spares.clear();
        });
    }
};

// The chunk loop over the objects made: every loop, every chunk, its check.
void measureChunks(RunObjects& run, const BenchSettings& settings, RunObserver& observer, RunOutcome& outcome,
                   RunControl& control);

} // namespace

void runBench(const Selection& selection, const BenchSettings& settings, RunObserver& observer, RunOutcome& outcome,
              RunControl& control)
{
    outcome.benchStarted = true;
    outcome.contextStatus = selection.contextStatus;
    outcome.timerResolutionNs =
        watchedInfo<CL_DEVICE_PROFILING_TIMER_RESOLUTION>(control, StepKind::deviceQuery, selection.device);
    outcome.deviceIdentity = control.watched({StepKind::deviceQuery, 0, 0, 1, 1, "clGetDeviceInfo"},
                                             [&] { return queryDeviceIdentity(selection.device); });

    RunObjects run;
    BuildFacts build;
    // A transfer builds no kernel.
    const std::optional<RunKernel> kernelChosen = runKernel(settings);
    // The kernel is made with its program: its local size is asked of it, and the build
    // line names what each kernel of the run launches with.
    cl_int kernelStatus = CL_SUCCESS;
    KernelFacts operationKernel;
    // Asked of the device only where the kernel's shape depends on it.
    KernelShape shape = vectorPerItem;
    if (kernelChosen) {
        const ShapeByDevice& shapes = kernelChosen->shapes;
        shape = shapes.cpu.name == shapes.other.name
                    ? shapes.other
                    : shapeFor(shapes, watchedInfo<CL_DEVICE_TYPE>(control, StepKind::build, selection.device));
        const std::string options = buildOptionsFor(*kernelChosen, shape);
        run.program = control.watched(
            {StepKind::build}, [&] { return buildProgram(selection, kernelChosen->source, build, options); });
        run.kernel = control.watched({StepKind::kernelCreate}, [&] {
            return cl::Kernel(run.program, std::string(kernelChosen->name).c_str(), &kernelStatus);
        });
        if (build.succeeded() && kernelStatus == CL_SUCCESS) {
            operationKernel = shapeKernel("operation", kernelChosen->name, shape, run.kernel,
                                          selection.device, chunkBytesFor(settings.sizeMiB), control,
                                          StepKind::kernelCreate, options);
            build.kernels.push_back(operationKernel);
        }
    }
    outcome.kernelStatus = kernelStatus;
    // The queue it will use is made after the chunks; the check holds it by reference.
    run.check = makeChunkCheck(settings, selection, run.queue, observer, control);
    if (build.succeeded()) {
        for (const KernelFacts& kernel : run.check->kernels()) {
            build.kernels.push_back(kernel);
        }
    }
    observer.buildDone(build);
    outcome.build = build;
    // A signal that came during the build (which it may have cut short) ends the run here.
    if (control.stopSignal() != 0) {
        outcome.endedBy = EndedBy::signal;
        outcome.where = describeStep({StepKind::build});
        run.release(control);
        return;
    }

    run.allocation = allocateChunks(selection, settings.sizeMiB, settings.chunkLimit, settings.operation.spares(),
                                    observer, control);
    outcome.allocation = run.allocation.facts;

    outcome.platformIndex = selection.platformIndex;
    outcome.deviceIndex = selection.deviceIndex;
    outcome.deviceName = watchedInfo<CL_DEVICE_NAME>(control, StepKind::deviceQuery, selection.device);
    observer.benchStarted(outcome.deviceName);
    observer.operationStarted(settings.operation, settings.sizeMiB);

    // Its status reaches the outcome once the call returned, as nothing of it may change
    // inside a watched call.
    cl_int queueStatus = CL_SUCCESS;
    run.queue = control.watched({StepKind::queueCreate}, [&] {
        return cl::CommandQueue(selection.context, selection.device, selection.queueProperties, &queueStatus);
    });
    outcome.queueStatus = queueStatus;
    run.operation = std::make_unique<ChunkOperation>(settings, selection, run.queue, run.kernel, shape,
                                                     operationKernel.localSize, run.allocation.spares, control);

    measureChunks(run, settings, observer, outcome, control);

    control.watched({StepKind::queueFinish}, [&] { return run.queue.finish(); });
    run.release(control);
}

namespace {

void measureChunks(RunObjects& run, const BenchSettings& settings, RunObserver& observer, RunOutcome& outcome,
                   RunControl& control)
{
    const std::uint32_t chunkBytes = chunkBytesFor(settings.sizeMiB);
    std::vector<double> durationsNs;
    std::vector<LaunchClocks> clocks;
    const std::uint64_t chunks = run.allocation.chunks.size();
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
        for (const cl::Buffer& chunk : run.allocation.chunks) {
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
            const bool ready = run.operation->prepare(chunk, result, step);
            observer.chunkStarted(result.place());

            if (!timeChunk(run.queue, *run.operation, chunk, settings, result, durationsNs, clocks, control, step)) {
                observer.chunkAbandoned(result.place());
                stopAt(EndedBy::signal, index, loop);
                break;
            }
            // Launches on a chunk that was not ready (its argument not set, its fill not
            // done) say nothing of its words. An operation that only reads the chunk has
            // its words from the fill.
            result.chunkJudged = ready && (chunkFilled(settings.operation) || result.launched);
            // The operation's own check reads what its launches left, before the --check
            // (the memory test writes every word of the chunk) reads the chunk.
            step.kind = StepKind::chunkCheck;
            run.operation->check(chunk, result.launched ? result.launchesAttempted + 1 : 0, result, step,
                                 [&](const WordCheck& soFar) { outcome.readWrong(result, soFar); });
            outcome.readDone();
            run.check->afterChunk(chunk, result, outcome);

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
            run.check->finish(run.allocation.chunks, observer, outcome);
            // A signal in the fade test's wait ends the run there: that loop is not complete.
            if (outcome.endedBy == EndedBy::completed) {
                outcome.completeLoop();
            }
        }
    }
}

} // namespace
