#include "facts/timerCredibility.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct TimerCase {
    const char* what;
    double deviceMiBPerMs;
    double deviceSumNs;
    double hostSumNs;
    std::uint64_t launches;
    TimerVerdict expected;
};

void PrintTo(const TimerCase& c, std::ostream* os)
{
    *os << c.what;
}

class Timers : public ::testing::TestWithParam<TimerCase> {};

TEST_P(Timers, JudgedAgainstPhysicsAndTheHostsClock)
{
    const TimerCase& c = GetParam();
    EXPECT_EQ(judgeTimers(c.deviceMiBPerMs, c.deviceSumNs, c.hostSumNs, c.launches), c.expected);
}

constexpr double ms = 1e6;

// Each threshold from both sides: 10 launches throughout.
INSTANTIATE_TEST_SUITE_P(EachSideOfEachThreshold, Timers, ::testing::Values(
    TimerCase{"at the fastest credible figure", 1e5, 1, 1, 10, TimerVerdict::credible},
    TimerCase{"just above it", 1.0001e5, 1, 1, 10, TimerVerdict::fasterThanAnyMemory},
    TimerCase{"1 ns launches of a 128 MiB chunk", 1.28e8, 10, 970 * ms, 10, TimerVerdict::fasterThanAnyMemory},
    TimerCase{"infinitely fast: zero durations", std::numeric_limits<double>::infinity(), 0, 5 * ms, 10, TimerVerdict::fasterThanAnyMemory},
    // The host's comparison starts at 1 ms per launch.
    TimerCase{"host just under 1 ms per launch, device tiny", 10, 1, 9.99 * ms, 10, TimerVerdict::credible},
    TimerCase{"host at 1 ms per launch, device tiny", 10, 1, 10 * ms, 10, TimerVerdict::farBelowHost},
    TimerCase{"device just at a hundredth of the host", 10, 0.1 * ms, 10 * ms, 10, TimerVerdict::credible},
    TimerCase{"device just under a hundredth", 10, 0.0999 * ms, 10 * ms, 10, TimerVerdict::farBelowHost},
    TimerCase{"a fast GPU's 100 us behind a 2 ms wait", 10, 1 * ms, 20 * ms, 10, TimerVerdict::credible},
    TimerCase{"device 10% above the host", 10, 22 * ms, 20 * ms, 10, TimerVerdict::credible},
    TimerCase{"device just over 10% above", 10, 22.01 * ms, 20 * ms, 10, TimerVerdict::aboveHost},
    TimerCase{"device far above, host under 1 ms per launch", 10, 50 * ms, 9 * ms, 10, TimerVerdict::credible},
    TimerCase{"nothing measured", 0, 0, 0, 0, TimerVerdict::credible}));

} // namespace
