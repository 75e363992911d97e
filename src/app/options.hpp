#pragma once

#include "engine/benchSettings.hpp"

#include <boost/program_options.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The parsed command line. Construction answers help and version, and reports command-line
// errors, itself; in each of those cases it ends the process, so a constructed record
// always means the run goes ahead.
class BenchOptions {
public:
    BenchOptions(int argc, char** argv);

    BenchOptions(const BenchOptions&) = delete;
    BenchOptions& operator=(const BenchOptions&) = delete;

    // What the benchmark is asked to do.
    BenchSettings settings() const;

private:
    // Today's options, then the further ones in a group of their own: the help text
    // prints them apart so the first group keeps its layout.
    boost::program_options::options_description description;
    boost::program_options::options_description further;
    boost::program_options::variables_map variablesMap;

public:
    int platform = -1;   // -1: the first platform
    int device = -1;     // -1: the first device of the platform
    int repeats = 100;   // timed launches per chunk
    int size = 128;      // chunk size in MiB

    std::string jsonPath;   // empty: no record; "-": the record on standard output
    bool listOnly = false;
    Clock clock = Clock::device;
    CheckMode check = CheckMode::first;
    std::optional<std::uint64_t> chunkLimit;
    WriteKernel kernel = normalWrites;
    std::vector<std::string> given;   // the arguments after the program name
};
