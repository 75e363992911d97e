#include "app/options.hpp"
#include "app/outputFiles.hpp"
#include "app/runEnding.hpp"
#include "app/runStart.hpp"
#include "app/stopSignals.hpp"
#include "app/watchdog.hpp"
#include "facts/elapsed.hpp"
#include "facts/runControl.hpp"
#include "facts/runVerdict.hpp"
#include "measure/runSession.hpp"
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

// What may end a run early: a stop signal, the time limit, a failed write; and the guard
// of its calls.
class LongRunControl final : public RunControl {
public:
    LongRunControl(const StopSignals& signals, const BenchSettings& settings, SteadyClock::time_point started,
                   Watchdog& watchdog, const RunOutputs& outputs)
        : signals(signals), settings(settings), started(started), watchdog(watchdog), outputs(outputs)
    {
    }

    int stopSignal() const override
    {
        const int signal = signals.requested();
        if (signal != 0) {
            watchdog.signalSeen();
        }
        return signal;
    }
    bool timeUp() const override
    {
        return settings.timeLimitS &&
               std::chrono::duration<double>(SteadyClock::now() - started).count() >= *settings.timeLimitS;
    }
    bool outputFailed() const override { return outputs.failed(); }

private:
    void calling(const CallStep& step) override { watchdog.arm(step); }
    void returned() override { watchdog.disarm(); }

    const StopSignals& signals;
    const BenchSettings& settings;
    SteadyClock::time_point started;
    Watchdog& watchdog;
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
        // The bottom line once: on standard output when it is asked there.
        progress.emplace(writeToStderr, options.settings, started, !(options.bottomLine && !recordOnStdout));
        observers.add(*progress);
    }
    if (!recordOnStdout) {
        text.emplace(outputs.standardOutput(), colourWanted(), options.bottomLine);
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
    RunEnding ending(options.settings, started, outcome,
                     {std::cerr, observers, json ? &*json : nullptr, clearProgress, [&outputs] { return outputs.flush(); },
                      [&outputs] { return outputs.failureText(); }});
    // The guard ends the process from its own thread, for a call that does not return in
    // --timeout or a signal the run's thread cannot act on; it never waits for the driver
    // (its threads and the device's memory are the operating system's to reclaim at exit).
    Watchdog watchdog(
        options.settings.timeoutS, [&stopSignals] { return stopSignals.requested(); },
        [&ending, &stopSignals](const CallStep& step, Watchdog::Cause cause) {
            ending.expire(step, cause, stopSignals.requested());
        });
    LongRunControl control(stopSignals, options.settings, started, watchdog, outputs);

    RunStop stop;
    try {
        observers.runStarted(describeRunStart(options));
        runSession({options.platform, options.device, options.listOnly}, options.settings, observers, outcome, control);
    } catch (const std::runtime_error& error) {
        clearProgress();
        std::cerr << "Runtime error:" << error.what() << std::endl;
        stop.error = error.what();
    } catch (...) {
        // Above all exhausted host memory; a failed run must never look like a completed one.
        clearProgress();
        std::cerr << "Unknown error!" << std::endl;
        stop.error = "Unknown error!";
    }
    stop.signal = stopSignals.requested();
    return ending.finish(stop);
}
