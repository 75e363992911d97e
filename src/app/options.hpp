#pragma once

#include "facts/benchSettings.hpp"

#include <string>
#include <variant>
#include <vector>

// What the command line asks of a run: the selection, the settings and the outputs.
struct BenchOptions {
    int platform = -1;   // -1: the first platform
    int device = -1;     // -1: the first device of the platform
    BenchSettings settings;
    std::string jsonPath;   // empty: no record; "-": the record on standard output
    bool listOnly = false;
    bool bottomLine = false;   // the run's Result: line on standard output too, for logs and scripts
    std::vector<std::string> given;   // the arguments after the program name
    std::vector<std::string> ignored; // words that are neither options nor their values
};

// A command line that ends the program before any run: help, version, or a refusal,
// with what goes to standard output and standard error, and the exit status.
struct EarlyExit {
    int status = 0;
    std::string out;
    std::string err;
};

std::variant<BenchOptions, EarlyExit> parseCommandLine(int argc, const char* const* argv);
