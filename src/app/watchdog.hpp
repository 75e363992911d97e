#pragma once

#include "facts/runControl.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// A thread that guards the run's calls into the driver: armed before each call and
// disarmed when it returns. It ends the run for the run's thread, through `expired`, when
// an armed call is still running `seconds` after it was armed (with a timeout only), or
// when a stop signal has waited `signalGraceS` for the run's thread to act on it and that
// thread is in a call. The run's thread that has seen the signal gets a grace again to wind
// down (its releases, its end) before the guard writes the end for it. `expired` runs with
// the guard's lock held, while the run's thread is inside its call: it cannot disarm or go
// on until `expired` returns, and since the run writes nothing inside a watched call
// (RunControl::watched), what `expired` writes cannot meet a line of the run's. In the
// program `expired` ends the process without returning: the driver is never waited for
// again.
class Watchdog {
public:
    enum class Cause { timeout, signal };
    using Expired = std::function<void(const CallStep& step, Cause cause)>;
    using PendingSignal = std::function<int()>;

    static constexpr double signalGraceS = 2.0;

    Watchdog(std::optional<double> seconds, PendingSignal pendingSignal, Expired expired);
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog();

    void arm(const CallStep& step);
    void disarm();
    // The run's thread has seen the stop signal and is on its way to its end.
    void signalSeen();

private:
    using Clock = std::chrono::steady_clock;
    void watch();

    const std::optional<Clock::duration> timeout;
    const PendingSignal pendingSignal;
    const Expired expired;
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Clock::time_point> armedAt;
    std::optional<Clock::time_point> signalledAt;   // when the guard, or then the run, saw the signal
    bool seenByRun = false;
    CallStep step;
    bool stopping = false;
    std::thread thread;   // last: it starts once the rest is in place
};
