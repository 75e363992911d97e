#pragma once

#include "app/watchdog.hpp"
#include "facts/benchSettings.hpp"
#include "facts/elapsed.hpp"
#include "facts/runObserver.hpp"
#include "facts/runVerdict.hpp"

#include <functional>
#include <ostream>

// A run's end, written the same way whoever writes it: the run's thread when the run ends
// by itself (its course, an error, the time limit, a signal it saw), or the guard for a
// run stuck in a call (the watchdog's timeout, or a signal the run's thread could not act
// on). The verdict is concludeRun's; standard error gets the memory fault first, then the
// failed measurement or the interruption; the record gets its end line.
class RunEnding {
public:
    struct Outputs {
        std::ostream& err;
        RunObservers& observers;         // every observer, told at a normal end
        RunObserver* record;             // the JSON record, the one observer told by the guard
        std::function<void()> clear;     // the progress line, before any line of the end
        std::function<bool()> flush;     // standard output and the record: false once a write failed
        std::function<std::string()> lostOutput;   // what could not be written and why; empty when all was
    };

    RunEnding(const BenchSettings& settings, SteadyClock::time_point started, const RunOutcome& outcome,
              Outputs outputs);

    // The run's thread, at its end: returns the status to exit with, or ends the process
    // by `stop.signal`. A run whose outputs could not be written whole does not pass.
    int finish(RunStop stop);

    // The guard, for a run stuck in `step`: never returns.
    [[noreturn]] void expire(const CallStep& step, Watchdog::Cause cause, int signal);

private:
    // The verdict's lines on standard error and the end as the record keeps it.
    RunEnd tell(const RunStop& stop, EndedBy endedBy, const std::string& where);
    // Where a run that ended by itself stood, when that needs saying.
    std::string lastStep() const;

    const BenchSettings& settings;
    SteadyClock::time_point started;
    const RunOutcome& outcome;
    Outputs outputs;
};
