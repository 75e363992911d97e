#pragma once

#include "facts/results.hpp"

#include <cstdint>

// When a chunk's device time cannot be believed. The host's clock brackets every timed
// launch (enqueue to the return of its wait), so a launch cannot take longer than the
// host saw; and no memory that exists writes faster than fastestCredibleMiBPerMs.
namespace timerLimits {
// About 105 TB/s; the fastest memories today write under 10 TB/s.
inline constexpr double fastestCredibleMiBPerMs = 1e5;
// The host's comparison applies only from this many ns per launch: below it, the host's
// own overhead dominates its bracket.
inline constexpr double hostNsPerLaunchToCompare = 1e6;
// A device sum under this share of the host's is a timer running too fast (or a lost
// factor of 1000). The margin leaves room for a wait that returns late: 100 us of work
// inside 2 ms of waiting is still credible.
inline constexpr double smallestDeviceShareOfHost = 0.01;
// A device sum above this multiple of the host's is a timer running too slow.
inline constexpr double largestDeviceShareOfHost = 1.10;
}

TimerVerdict judgeTimers(double deviceMiBPerMs, double deviceSumNs, double hostSumNs, std::uint64_t launches);

// A short phrase for the record and the failure line.
const char* describeVerdict(TimerVerdict verdict);

// Whether a chunk's figure may come from timers judged so: not when they were found wrong.
bool figureTrusted(TimerVerdict verdict);
