#pragma once

#include "facts/runControl.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// A thread that watches the run's calls that can block: armed before each such call and
// disarmed when it returns. A call still running `seconds` after it was armed is reported
// through `expired`, which writes the run's end and ends the process without returning:
// the driver is never waited for again. Between arm and disarm the run's thread writes
// nothing, so what `expired` writes cannot meet a line of the run's.
class Watchdog {
public:
    using Expired = std::function<void(const CallStep& step)>;

    Watchdog(double seconds, Expired expired);
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog();

    void arm(const CallStep& step);
    void disarm();

private:
    void watch();

    const double seconds;
    const Expired expired;
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    CallStep step;
    bool stopping = false;
    std::thread thread;   // last: it starts once the rest is in place
};
