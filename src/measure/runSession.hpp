#pragma once

#include "facts/benchSettings.hpp"
#include "facts/runControl.hpp"
#include "facts/runObserver.hpp"

// What the command line asks of the driver: which platform and device (-1: the first), and
// whether to list them only.
struct SessionRequest {
    int platform = -1;
    int device = -1;
    bool listOnly = false;
};

// The whole of a run's work with the driver: the platforms fetched, the device selected,
// the listing, the bench unless only a list was asked or a signal came first, and every
// handle released again, all of it through `control`'s watched calls, so that nothing of
// the driver's is left to be called once the run's end is written. Throws
// std::runtime_error when the selection names nothing.
void runSession(const SessionRequest& request, const BenchSettings& settings, RunObserver& observer,
                RunOutcome& outcome, RunControl& control);
