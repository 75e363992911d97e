#pragma once

#include <boost/program_options.hpp>

// The parsed command line. Construction answers help and version, and reports command-line
// errors, itself; in each of those cases it ends the process, so a constructed record
// always means the run goes ahead.
class BenchOptions {
public:
    BenchOptions(int argc, char** argv);

    BenchOptions(const BenchOptions&) = delete;
    BenchOptions& operator=(const BenchOptions&) = delete;

private:
    boost::program_options::options_description description;
    boost::program_options::variables_map variablesMap;

public:
    int platform = -1;   // -1: the first platform
    int device = -1;     // -1: the first device of the platform
    int repeats = 100;   // timed launches per chunk
    int size = 128;      // chunk size in MiB
};
