#pragma once

#include "facts/benchSettings.hpp"
#include "facts/runOutcome.hpp"

#include <string>

// Whether a run that went through its stages measured what it set out to, and whether
// the memory held what was written. A run that measured nothing, or something wrong, ends
// with measurementFailed and one line that names what failed with the numbers a user
// needs; memory that returned wrong data after a write that ran and a read that succeeded
// ends it with memoryFault, which outranks a failed measurement, and a line of its own.
inline constexpr int measurementFailed = 2;
inline constexpr int memoryFault = 3;

struct Verdict {
    int status = 0;
    std::string memoryFault;   // empty when the memory held what was written
    std::string reason;        // the failed measurement; empty when there was none
    // Both, as the record's end line keeps them: the memory fault first.
    std::string summary() const
    {
        return memoryFault.empty() || reason.empty() ? memoryFault + reason : memoryFault + "; " + reason;
    }
};

Verdict judgeRun(const RunOutcome& outcome, const BenchSettings& settings);
