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
    Finding finding = Finding::pass;
    std::string memoryFault;   // empty when the memory held what was written
    std::string reason;        // the failed measurement; empty when there was none
    std::string error;         // what stopped the program itself; empty when nothing did
    // All of them, as the record's end line keeps them: the memory fault first.
    std::string summary() const;
};

// The run's own course: what it measured and what the memory held.
Verdict judgeRun(const RunOutcome& outcome, const BenchSettings& settings);

// What ended a run other than its own course, as its ending knows it.
struct RunStop {
    std::string error;        // a runtime error's text: status 1
    std::string timeout;      // the watchdog's reason: a call did not return
    int signal = 0;           // the stop signal that ends it: status 128 + signal
    std::string lostOutput;   // what could not be written, and why: the run failed
};

// The one verdict of every ending (a normal end, the time limit, an error, the watchdog, a
// signal): a memory fault found before it outranks whatever ended the run, so the status is
// 3 (a signal still ends the process by the signal, and the finding says memoryFault); a
// timeout is a failed measurement, and so is output that could not be written (named
// first, as it is why the run stopped early); a signal's finding is interrupted, and a
// failed measurement it caused is not told.
Verdict concludeRun(const RunOutcome& outcome, const BenchSettings& settings, const RunStop& stop);
