#pragma once

// SIGINT, SIGTERM and SIGHUP ask a run to stop: the first sets a flag that the chunk loop
// reads between launches, a second ends the process at once by its default action (a
// SIGTERM within a second of the first SIGTERM is taken as the same request). A
// signal that was ignored when the program started (nohup, a shell's background job)
// stays ignored.
class StopSignals {
public:
    // Installs the handlers for the rest of the process.
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first stop signal caught, or 0.
    int requested() const;

    // Ends the process as `number` would have by its default action, so a shell sees
    // 128 + number. Everything to keep must be flushed before.
    [[noreturn]] static void endBy(int number);
};
