#include "app/options.hpp"
#include "app/outputFiles.hpp"
#include "app/runStart.hpp"
#include "app/stopSignals.hpp"
#include "app/watchdog.hpp"
#include "facts/elapsed.hpp"
#include "facts/runControl.hpp"
#include "facts/runVerdict.hpp"
#include "measure/listDevices.hpp"
#include "measure/runBench.hpp"
#include "measure/selection.hpp"
#include "report/jsonRecord.hpp"
#include "report/outputLines.hpp"
#include "report/outputSink.hpp"
#include "report/progressLine.hpp"
#include "report/textReport.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <variant>

namespace {

// The common convention of command-line tools: set and not empty turns colour off.
bool colourWanted()
{
    const char* noColour = std::getenv("NO_COLOR");
    return noColour == nullptr || noColour[0] == '\0';
}

// Straight to standard error's descriptor: unlike std::cerr, this does not flush a chunk
// line that standard output holds unfinished.
void writeToStderr(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        done += static_cast<std::size_t>(wrote);
    }
}

// What was measured and could not be written did not reach anyone: the run failed, unless
// a memory fault outranks that. The lost output is named first, as it is why the run
// stopped early.
void addLostOutput(Verdict& verdict, const std::string& lostOutput)
{
    if (lostOutput.empty()) {
        return;
    }
    verdict.reason = verdict.reason.empty() ? lostOutput : lostOutput + "; " + verdict.reason;
    verdict.status = verdict.status == memoryFault ? memoryFault : measurementFailed;
}

// What may end a run early: a stop signal, the time limit, a failed write, and the
// watchdog if any.
class LongRunControl final : public RunControl {
public:
    LongRunControl(const StopSignals& signals, const BenchSettings& settings, SteadyClock::time_point started,
                   Watchdog* watchdog, const RunOutputs& outputs)
        : signals(signals), settings(settings), started(started), watchdog(watchdog), outputs(outputs)
    {
    }

    int stopSignal() const override { return signals.requested(); }
    bool timeUp() const override
    {
        return settings.timeLimitS &&
               std::chrono::duration<double>(SteadyClock::now() - started).count() >= *settings.timeLimitS;
    }
    bool outputFailed() const override { return outputs.failed(); }
    void calling(const CallStep& step) override
    {
        if (watchdog != nullptr) {
            watchdog->arm(step);
        }
    }
    void returned() override
    {
        if (watchdog != nullptr) {
            watchdog->disarm();
        }
    }

private:
    const StopSignals& signals;
    const BenchSettings& settings;
    SteadyClock::time_point started;
    Watchdog* watchdog;
    const RunOutputs& outputs;
};

} // namespace

int main(int argc, char** argv)
{
    const bool standardOutputClosed = openClosedStandardDescriptors();
    takeBrokenPipesAsWriteErrors();
    const SteadyClock::time_point started = SteadyClock::now();
    const std::variant<BenchOptions, EarlyExit> parsed = parseCommandLine(argc, argv);
    if (const EarlyExit* early = std::get_if<EarlyExit>(&parsed)) {
        // Help or a version that did not arrive was not given.
        RunOutputs outputs(standardOutputClosed);
        if (!early->out.empty()) {
            outputs.standardOutput() << early->out;
        }
        const bool written = early->out.empty() || outputs.flush();
        std::cerr << early->err << std::flush;
        if (!written) {
            std::cerr << "problem: " << outputs.failureText() << std::endl;
            return early->status == 0 ? 1 : early->status;
        }
        return early->status;
    }
    const BenchOptions& options = std::get<BenchOptions>(parsed);
    const bool stderrIsTerminal = isatty(STDERR_FILENO) == 1;

    // The record's file is opened before any OpenCL call, so a bad path costs nothing.
    RunOutputs outputs(standardOutputClosed);
    const bool recordOnStdout = options.jsonPath == "-";
    if (!options.jsonPath.empty() && !recordOnStdout) {
        const RecordFile recordFile = openRecordFile(options.jsonPath);
        if (recordFile.descriptor == -1) {
            std::cerr << "problem: cannot open '" << options.jsonPath << "' for writing: " << recordFile.problem
                      << std::endl;
            return 1;
        }
        outputs.openRecord(recordFile.descriptor, options.jsonPath);
    }
    // Stray words stay ignored, as scripts rely on; someone at a terminal is told.
    if (stderrIsTerminal && !options.ignored.empty()) {
        writeIgnoredWordsLine(std::cerr, options.ignored);
    }
    const StopSignals stopSignals;

    RunObservers observers;
    std::optional<ProgressLine> progress;
    std::optional<TextReport> text;
    std::optional<JsonRecord> json;
    // First, so that it is cleared before the text report ends a line.
    const bool showProgress = stderrIsTerminal && !options.listOnly;
    if (showProgress) {
        progress.emplace(writeToStderr, options.settings, started);
        observers.add(*progress);
    }
    if (!recordOnStdout) {
        text.emplace(outputs.standardOutput(), colourWanted());
        observers.add(*text);
    }
    if (!options.jsonPath.empty()) {
        json.emplace(outputs.record(), options.settings);
        observers.add(*json);
    }
    const auto clearProgress = [&progress] {
        if (progress) {
            progress->clear();
        }
    };

    RunOutcome outcome;
    RunEnd end;
    // The watchdog ends the process from its own thread; it holds the run's thread while
    // it writes, and never waits for the driver (its threads and the device's memory are
    // the operating system's to reclaim at exit).
    std::optional<Watchdog> watchdog;
    if (options.settings.timeoutS) {
        watchdog.emplace(*options.settings.timeoutS, [&, showProgress](const CallStep& step) {
            if (showProgress) {
                writeToStderr("\r\x1b[K");
            }
            outputs.flush();
            const std::string reason = timeoutReason(step, *options.settings.timeoutS);
            writeMeasurementFailedLine(std::cerr, reason);
            if (json) {
                RunEnd timedOut;
                timedOut.exitStatus = measurementFailed;
                timedOut.reason = reason;
                timedOut.wallNs = nsSince(started);
                timedOut.endedBy = EndedBy::timeout;
                timedOut.where = stepPosition(step, outcome.allocation ? outcome.allocation->accepted : 0);
                json->runEnded(timedOut, outcome);
            }
            _exit(measurementFailed);
        });
    }
    LongRunControl control(stopSignals, options.settings, started, watchdog ? &*watchdog : nullptr, outputs);

    try {
        observers.runStarted(describeRunStart(options));
        const std::vector<cl::Platform> platforms = fetchPlatforms();
        Selection selection;
        try {
            selection = selectDevice(platforms, options.platform, options.device);
        } catch (const std::runtime_error&) {
            // A list asked for shows what there is before it says what was not found.
            if (options.listOnly) {
                listDevices(platforms, nullptr, observers);
            }
            throw;
        }
        listDevices(platforms, &selection, observers);
        if (!options.listOnly && stopSignals.requested() == 0 && !control.outputFailed()) {
            runBench(selection, options.settings, observers, outcome, control);
        }
    } catch (const std::runtime_error& error) {
        // A call left armed by the exception must not trip the watchdog now.
        control.returned();
        clearProgress();
        std::cerr << "Runtime error:" << error.what() << std::endl;
        end.exitStatus = 1;
        end.reason = error.what();
    } catch (...) {
        // Above all exhausted host memory; a failed run must never look like a completed one.
        control.returned();
        clearProgress();
        std::cerr << "Unknown error!" << std::endl;
        end.exitStatus = 1;
        end.reason = "Unknown error!";
    }
    clearProgress();
    const std::string lostOutput = outputs.failureText();
    if (end.exitStatus == 0 && (outcome.benchStarted || !lostOutput.empty())) {
        Verdict verdict = outcome.benchStarted ? judgeRun(outcome, options.settings) : Verdict{};
        addLostOutput(verdict, lostOutput);
        if (!verdict.memoryFault.empty()) {
            writeMemoryFaultLine(std::cerr, outcome.deviceIdentity, verdict.memoryFault);
        }
        if (!verdict.reason.empty()) {
            writeMeasurementFailedLine(std::cerr, verdict.reason);
        }
        end.exitStatus = verdict.status;
        end.reason = verdict.summary();
    }
    end.endedBy = outcome.endedBy;
    if (!lostOutput.empty() && end.endedBy == EndedBy::completed) {
        end.endedBy = EndedBy::outputFailed;
        end.where = outcome.benchStarted ? "the run's last step" : "the device report";
    } else if (end.endedBy == EndedBy::outputFailed) {
        end.where = outcome.where;
    }
    const int stopSignal = stopSignals.requested();
    if (stopSignal != 0) {
        end.endedBy = EndedBy::signal;
        end.signal = signalName(stopSignal);
        end.where = !outcome.where.empty() ? outcome.where
                    : outcome.benchStarted   ? "the run's last step"
                                             : "the device report";
        end.exitStatus = 128 + stopSignal;
        writeInterruptedLine(std::cerr, end.signal, end.where);
    }
    end.wallNs = nsSince(started);
    observers.runEnded(end, outcome);
    outputs.flush();
    // A write that failed only now (the record's end line, the text's last line) still
    // fails the run, though the record can no longer say so.
    if (lostOutput.empty() && !outputs.failureText().empty()) {
        writeMeasurementFailedLine(std::cerr, outputs.failureText());
        end.exitStatus = end.exitStatus == 0 ? measurementFailed : end.exitStatus;
    }
    if (stopSignal != 0) {
        StopSignals::endBy(stopSignal);
    }
    return end.exitStatus;
}
