#pragma once

#include "measure/chunkChecks.hpp"

#include <memory>

// --check patterns: every test of the memory suite on each chunk, written and verified by
// kernels on the device, then the cross-chunk pass after the last chunk.
std::unique_ptr<ChunkCheck> makeMemoryTest(const BenchSettings& settings, const Selection& selection,
                                           const cl::CommandQueue& queue, RunObserver& observer, RunControl& control);
