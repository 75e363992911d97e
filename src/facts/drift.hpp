#pragma once

#include "facts/runOutcome.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// How a device's speed moved from the first pass over its memory to the last complete
// one: a device that slows down as it runs (throttling, failing cooling) shows here.

// Below this share of its first loop's speed, a device's last loop is degraded.
inline constexpr double degradedBelow = 0.9;

struct ChunkDrift {
    std::int32_t index = 0;
    double ratio = 0;   // the last loop's figure over the first's
};

struct Drift {
    std::uint64_t lastLoop = 0;        // the last complete loop, compared with loop 1
    std::vector<ChunkDrift> chunks;    // every chunk with a figure in both loops
    std::optional<double> device;      // the last loop's mean over the first's, over those chunks
    std::optional<ChunkDrift> slowest; // the chunk whose ratio is lowest
    std::optional<bool> degraded;      // device below degradedBelow; none without a device figure
};

// Compares the figures of two loops, by chunk index; chunks without a figure in either
// loop are left out of every figure.
Drift driftBetween(const std::vector<std::optional<double>>& first, const std::vector<std::optional<double>>& last,
                   std::uint64_t lastLoop);

// The drift of a run with two or more complete loops; none otherwise.
std::optional<Drift> measureDrift(const RunOutcome& outcome);
