#include "app/options.hpp"
#include "app/runStart.hpp"
#include "engine/OclEngine.hpp"
#include "engine/runVerdict.hpp"
#include "engine/runWriters.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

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
    const auto started = std::chrono::steady_clock::now();
    const BenchOptions options(argc, argv);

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

    RunWriters writers;
    if (!recordOnStdout) {
        writers.text.emplace(std::cout, colourWanted());
    }
    if (!options.jsonPath.empty()) {
        writers.json.emplace(recordOnStdout ? static_cast<std::ostream&>(std::cout) : recordFile);
    }
    const BenchSettings settings = options.settings();

    RunOutcome outcome;
    RunEnd end;
    try {
        writers.runStarted(describeRunStart(options), settings);
        OclEngine engine(options.platform, options.device);
        engine.listDevices(writers);
        if (!options.listOnly) {
            engine.runBench(settings, writers, outcome);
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
        const Verdict verdict = judgeRun(outcome);
        if (verdict.status != 0) {
            std::cerr << "Measurement failed: " << verdict.reason << std::endl;
        }
        end = {verdict.status, verdict.reason, 0};
    }
    end.wallNs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    writers.runEnded(end, outcome);
    // A record that could not be written whole must not pass for a good run.
    if (recordFile.is_open() && !recordFile.flush()) {
        std::cerr << "problem: the record could not be written to '" << options.jsonPath << "'" << std::endl;
        return end.exitStatus == 0 ? 1 : end.exitStatus;
    }
    return end.exitStatus;
}
