#pragma once

#include "facts/benchSettings.hpp"
#include "facts/runOutcome.hpp"

#include <string>

// Whether a run that went through its stages measured what it set out to. A run that
// measured nothing, or something wrong, ends with measurementFailed and one line that
// names what failed with the numbers a user needs.
inline constexpr int measurementFailed = 2;

struct Verdict {
    int status = 0;
    std::string reason;   // empty when the status is 0
};

Verdict judgeRun(const RunOutcome& outcome, const BenchSettings& settings);
