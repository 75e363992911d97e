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
    std::vector<cl::Buffer> spares;   // an operation's spare buffers, in its row's order
};

// Fills the device's global memory with buffers of `sizeMiB`, at most `chunkLimit` of
// them, telling the observer of every refusal as it happens; first `spares` buffers of the
// same size, which are no chunks.
Allocation allocateChunks(const Selection& selection, int sizeMiB, std::optional<std::uint64_t> chunkLimit,
                          std::size_t spares, RunObserver& observer, RunControl& control);
