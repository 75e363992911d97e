#pragma once

// SIGINT, SIGTERM and SIGHUP ask a run to stop: the first is kept for the chunk loop, which
// reads it between launches, a second ends the process at once by its default action (a
// SIGTERM within a second of the first SIGTERM is taken as the same request). A signal
// that was ignored when the program started (nohup, a shell's background job) stays
// ignored.
//
// The stop signals are blocked from the start, in the thread that makes this and so in every
// thread it starts later, the driver's among them, and taken from the pending set by
// `requested()`. A driver's call therefore never sees one: no call is cut short, and a
// compiler inside the driver that installs a handler of its own (one that deletes its
// output files) never runs it. A thread that unblocks them still reaches the handler, which
// keeps the same request.
class StopSignals {
public:
    // Blocks the signals and installs the handlers for the rest of the process. Made before
    // any other thread starts.
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first stop signal, or 0. Takes any that is pending: safe from any thread, and a
    // second request ends the process here.
    int requested() const;

    // Ends the process as `number` would have by its default action, so a shell sees
    // 128 + number. Everything to keep must be flushed before.
    [[noreturn]] static void endBy(int number);
};
