#pragma once

#include <chrono>
#include <cstdint>

// The host's monotonic clock, for the launches' host time and the checks' time alike.
using SteadyClock = std::chrono::steady_clock;

inline std::uint64_t nsSince(SteadyClock::time_point start)
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count());
}
