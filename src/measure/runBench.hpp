#pragma once

#include "facts/benchSettings.hpp"
#include "facts/runControl.hpp"
#include "facts/runObserver.hpp"
#include "measure/selection.hpp"

// Builds the kernel, allocates the chunks, and measures the kernel's writes on every
// chunk. Every fact goes to the observer as soon as it is known and into `outcome`,
// which outlives a failure. With more than one loop every chunk is measured again after
// the last; `control` may end the run early and is told of every call that can block.
void runBench(const Selection& selection, const BenchSettings& settings, RunObserver& observer, RunOutcome& outcome,
              RunControl& control);
