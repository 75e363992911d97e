#pragma once

#include "facts/runObserver.hpp"
#include "measure/selection.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// The device memory chunks a run fills, and how they were had.
struct Allocation {
    AllocationFacts facts;
    std::vector<cl::Buffer> chunks;
    cl::Buffer spare;   // an operation's spare buffer; empty when it needs none
};

// Fills the device's global memory with buffers of `sizeMiB`, at most `chunkLimit` of
// them, telling the observer of every refusal as it happens; with `spare`, one buffer of
// the same size first, which is no chunk.
Allocation allocateChunks(const Selection& selection, int sizeMiB, std::optional<std::uint64_t> chunkLimit,
                          bool spare, RunObserver& observer, RunControl& control);
