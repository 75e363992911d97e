#pragma once

#include "facts/results.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// When a chunk's device time cannot be believed. The host's clock brackets every timed
// launch (enqueue to the return of its wait), so a launch cannot take longer than the
// host saw; and no memory that exists writes faster than fastestCredibleMiBPerMs. Each
// launch is held against its own bracket and the median of those ratios is judged: one
// launch whose wait returned late moves the median nowhere. And a load only lengthens a
// bracket, never shortens it: the host's shortest bracket is the one nearest the work, so
// the device's longest launch is held against it too, which a timer off by 1000 fails.
namespace timerLimits {
// About 105 TB/s; the fastest memories today write under 10 TB/s.
inline constexpr double fastestCredibleMiBPerMs = 1e5;
// Only launches of at least this host time are compared, and only when they are at least
// half of the chunk's: below it, the host's own overhead dominates its bracket.
inline constexpr double hostNsPerLaunchToCompare = 1e6;
// A device time under this share of the host's is a timer that lies. A busy host wakes
// late, not early: 100 times late still leaves an honest launch at 1/100, a hundred
// times above this floor, while a timer that says 1 ns for 97 ms (1e-8) stays far below.
inline constexpr double smallestDeviceShareOfHost = 1e-4;
// The device's longest launch under this share of the host's shortest bracket, when that
// bracket is hostNsPerLaunchToCompare or more, is a timer in the wrong unit: 2 us reported
// for a 3 ms bracket (microseconds read as nanoseconds) is 1/1500, 15 times below; an
// honest launch stays 10 times above it until even the shortest of its brackets is 10
// times its work, which the host's overhead is not once a bracket reaches 1 ms.
inline constexpr double smallestDeviceShareOfShortestBracket = 1e-2;
// A device time above this multiple of the host's is a timer running too slow.
inline constexpr double largestDeviceShareOfHost = 1.10;
}

// The median over the launches of each one's device time over its host time; none
// without a launch whose host time is above 0.
std::optional<double> medianDeviceToHost(const std::vector<LaunchClocks>& launches);

TimerVerdict judgeTimers(double deviceMiBPerMs, const std::vector<LaunchClocks>& launches);

// A short phrase for the record and the failure line.
const char* describeVerdict(TimerVerdict verdict);

// Whether a chunk's figure may come from timers judged so: not when they were found wrong.
bool figureTrusted(TimerVerdict verdict);
