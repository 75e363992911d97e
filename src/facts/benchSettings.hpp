#pragma once

#include "facts/kernelShape.hpp"
#include "facts/kernels.hpp"
#include "facts/operations.hpp"
#include "facts/results.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How a kernel stores, as --writes chooses: its name there is the kernel's `writes`.
enum class Writes { normal, streaming };

constexpr std::string_view writesName(Writes writes)
{
    return writes == Writes::streaming ? streamingWrites.writes : normalWrites.writes;
}

// What a benchmark run is asked to do, as the command line chose it.
struct BenchSettings {
    Operation operation = writeOperation;
    Writes writes = Writes::normal;           // where the operation's kernel stores an array
    int sizeMiB = 128;
    int repeats = 100;                        // timed launches per chunk
    Clock clock = Clock::device;
    CheckMode check = CheckMode::first;
    std::optional<std::uint64_t> chunkLimit;  // none: as many chunks as the device takes
    std::optional<std::uint32_t> fillSeed;    // the memory test's seed as given
    std::uint32_t seed = 0;                   // the seed the memory test uses: given, or drawn
    std::uint64_t loops = 1;                  // passes over every chunk; 0: until the time limit
    std::optional<double> timeLimitS;         // no chunk is started after this long since the start
    std::optional<double> timeoutS;           // a call that has not returned after this long ends the run
    std::optional<double> fadeS;              // --check patterns: the fade test's wait; none: no fade test
};

// The kernel a run builds: its name, its source and its build options, which carry its
// constants, as the operation's row and --writes choose them. None for a transfer.
struct RunKernel {
    std::string_view name;
    std::string source;
    std::string options;   // those every device gets
    ShapeByDevice shapes{vectorPerItem, vectorPerItem};
    bool stepsOption = false;
    bool lanesOption = false;
};
std::optional<RunKernel> runKernel(const BenchSettings& settings);

// The options a device built in `shape` gets: the kernel's own, and its step count and its
// vectors' width where its source takes them.
std::string buildOptionsFor(const RunKernel& kernel, const KernelShape& shape);
