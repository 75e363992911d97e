#pragma once

#include "app/options.hpp"
#include "facts/results.hpp"

// Where and when this run started, and what it was asked, for the record's first line.
RunStart describeRunStart(const BenchOptions& options);
