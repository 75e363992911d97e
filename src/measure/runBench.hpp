#pragma once

#include "facts/benchSettings.hpp"
#include "facts/runObserver.hpp"
#include "measure/selection.hpp"

// Builds the kernel, allocates the chunks, and measures the kernel's writes on every
// chunk. Every fact goes to the observer as soon as it is known and into `outcome`,
// which outlives a failure.
void runBench(const Selection& selection, const BenchSettings& settings, RunObserver& observer, RunOutcome& outcome);
