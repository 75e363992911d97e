#include "app/options.hpp"
#include "app/runStart.hpp"
#include "facts/elapsed.hpp"
#include "facts/runVerdict.hpp"
#include "measure/listDevices.hpp"
#include "measure/runBench.hpp"
#include "measure/selection.hpp"
#include "report/jsonRecord.hpp"
#include "report/textReport.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace {

// The common convention of command-line tools: set and not empty turns colour off.
bool colourWanted()
{
    const char* noColour = std::getenv("NO_COLOR");
    return noColour == nullptr || noColour[0] == '\0';
}

} // namespace

int main(int argc, char** argv)
{
    const SteadyClock::time_point started = SteadyClock::now();
    const std::variant<BenchOptions, EarlyExit> parsed = parseCommandLine(argc, argv);
    if (const EarlyExit* early = std::get_if<EarlyExit>(&parsed)) {
        std::cout << early->out << std::flush;
        std::cerr << early->err << std::flush;
        return early->status;
    }
    const BenchOptions& options = std::get<BenchOptions>(parsed);

    // The record's file is opened before any OpenCL call, so a bad path costs nothing.
    std::ofstream recordFile;
    const bool recordOnStdout = options.jsonPath == "-";
    if (!options.jsonPath.empty() && !recordOnStdout) {
        recordFile.open(options.jsonPath, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!recordFile) {
            std::cerr << "problem: cannot open '" << options.jsonPath << "' for writing: " << std::strerror(errno)
                      << std::endl;
            return 1;
        }
    }

    RunObservers observers;
    std::optional<TextReport> text;
    std::optional<JsonRecord> json;
    if (!recordOnStdout) {
        text.emplace(std::cout, colourWanted());
        observers.add(*text);
    }
    if (!options.jsonPath.empty()) {
        json.emplace(recordOnStdout ? static_cast<std::ostream&>(std::cout) : recordFile, options.settings);
        observers.add(*json);
    }

    RunOutcome outcome;
    RunEnd end;
    try {
        observers.runStarted(describeRunStart(options));
        const std::vector<cl::Platform> platforms = fetchPlatforms();
        const Selection selection = selectDevice(platforms, options.platform, options.device);
        listDevices(platforms, &selection, observers);
        if (!options.listOnly) {
            runBench(selection, options.settings, observers, outcome);
        }
    } catch (const std::runtime_error& error) {
        std::cerr << "Runtime error:" << error.what() << std::endl;
        end = {1, error.what(), 0};
    } catch (...) {
        // Above all exhausted host memory; a failed run must never look like a completed one.
        std::cerr << "Unknown error!" << std::endl;
        end = {1, "Unknown error!", 0};
    }
    if (end.exitStatus == 0 && outcome.benchStarted) {
        const Verdict verdict = judgeRun(outcome, options.settings);
        if (!verdict.memoryFault.empty()) {
            std::cerr << "Memory fault: " << verdict.memoryFault << std::endl;
        }
        if (!verdict.reason.empty()) {
            std::cerr << "Measurement failed: " << verdict.reason << std::endl;
        }
        end = {verdict.status, verdict.summary(), 0};
    }
    end.wallNs = nsSince(started);
    observers.runEnded(end, outcome);
    // A record that could not be written whole must not pass for a good run.
    if (recordFile.is_open() && !recordFile.flush()) {
        std::cerr << "problem: the record could not be written to '" << options.jsonPath << "'" << std::endl;
        return end.exitStatus == 0 ? 1 : end.exitStatus;
    }
    return end.exitStatus;
}
