#include "facts/timerCredibility.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

constexpr double ms = 1e6;

// `count` launches alike, by the device's and the host's clock.
std::vector<LaunchClocks> alike(std::size_t count, double deviceNs, double hostNs)
{
    return std::vector<LaunchClocks>(count, LaunchClocks{deviceNs, hostNs});
}

std::vector<LaunchClocks> joined(std::vector<LaunchClocks> first, const std::vector<LaunchClocks>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

struct TimerCase {
    const char* what;
    double deviceMiBPerMs;
    std::vector<LaunchClocks> launches;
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
    EXPECT_EQ(judgeTimers(c.deviceMiBPerMs, c.launches), c.expected);
}

// Each threshold from both sides, and the loads a busy host puts on an honest timer.
INSTANTIATE_TEST_SUITE_P(EachSideOfEachThreshold, Timers, ::testing::Values(
    TimerCase{"at the fastest credible figure", 1e5, alike(10, 1, 1), TimerVerdict::credible},
    TimerCase{"just above it", 1.0001e5, alike(10, 1, 1), TimerVerdict::fasterThanAnyMemory},
    TimerCase{"1 ns launches of a 128 MiB chunk", 1.28e8, alike(10, 1, 97 * ms), TimerVerdict::fasterThanAnyMemory},
    TimerCase{"infinitely fast: zero durations", std::numeric_limits<double>::infinity(), alike(10, 0, 5 * ms),
              TimerVerdict::fasterThanAnyMemory},
    // The host's comparison starts at a median of 1 ms per launch.
    TimerCase{"host just under 1 ms per launch, device tiny", 10, alike(10, 1, 0.999 * ms), TimerVerdict::credible},
    TimerCase{"host at 1 ms per launch, device tiny", 10, alike(10, 1, 1 * ms), TimerVerdict::farBelowHost},
    TimerCase{"a timer that says 1 ns for 97 ms", 10, alike(3, 1, 97 * ms), TimerVerdict::farBelowHost},
    // The median's floor, where one launch as long as its bracket clears the shortest bracket's.
    TimerCase{"the median just at its floor", 10, joined(alike(1, 1 * ms, 1 * ms), alike(9, 100, 1 * ms)),
              TimerVerdict::credible},
    TimerCase{"the median just under its floor", 10, joined(alike(1, 1 * ms, 1 * ms), alike(9, 99.9, 1 * ms)),
              TimerVerdict::farBelowHost},
    // The device's longest launch against the host's shortest bracket of 1 ms or more.
    TimerCase{"the longest launch at a hundredth of the shortest bracket", 10, alike(10, 10e3, 1 * ms),
              TimerVerdict::credible},
    TimerCase{"just under it", 10, alike(10, 9.99e3, 1 * ms), TimerVerdict::belowShortestBracket},
    TimerCase{"a timer off by 1000: 2 us for a 128 MiB chunk in 3 ms", 64000, alike(10, 2e3, 3 * ms),
              TimerVerdict::belowShortestBracket},
    TimerCase{"a shortest bracket under 1 ms is the host's overhead", 10, alike(10, 1e3, 0.999 * ms),
              TimerVerdict::credible},
    TimerCase{"a fast GPU's 65 us on a host 20 times late", 10, alike(10, 0.065 * ms, 1.3 * ms), TimerVerdict::credible},
    TimerCase{"a 2 ms launch whose brackets are 20 times late, one of them 1.25 times", 10,
              joined(alike(9, 2 * ms, 40 * ms), alike(1, 2 * ms, 2.5 * ms)), TimerVerdict::credible},
    // What the rule gives up: every bracket 1000 times the work looks like a timer off by 1000.
    TimerCase{"a 2 ms launch whose every bracket returns 1000 times late", 10, alike(10, 2 * ms, 2000 * ms),
              TimerVerdict::belowShortestBracket},
    TimerCase{"device 10% above the host", 10, alike(10, 2.2 * ms, 2 * ms), TimerVerdict::credible},
    TimerCase{"device just over 10% above", 10, alike(10, 2.201 * ms, 2 * ms), TimerVerdict::aboveHost},
    TimerCase{"device far above, host under 1 ms per launch", 10, alike(10, 5 * ms, 0.9 * ms), TimerVerdict::credible},
    // The median, not the sum: a few launches woken very late do not make a liar, nor a
    // few honest-looking ones an honest timer.
    TimerCase{"three of seven launches woken very late", 10, joined(alike(4, 2 * ms, 2 * ms), alike(3, 2 * ms, 1e6 * ms)),
              TimerVerdict::credible},
    TimerCase{"three of seven launches above their bracket", 10,
              joined(alike(4, 2 * ms, 2 * ms), alike(3, 200 * ms, 2 * ms)), TimerVerdict::credible},
    TimerCase{"four of seven launches above their bracket", 10,
              joined(alike(3, 2 * ms, 2 * ms), alike(4, 200 * ms, 2 * ms)), TimerVerdict::aboveHost},
    TimerCase{"a liar with a few honest launches", 10, joined(alike(2, 2 * ms, 2 * ms), alike(5, 1, 97 * ms)),
              TimerVerdict::farBelowHost},
    // Only launches of 1 ms or more by the host's clock are compared, when they are half of
    // the chunk's or more: a scripted 1 ms in a 50 us bracket beside one woken 3 ms late...
    TimerCase{"one of two launches woken late", 10, {{1 * ms, 0.05 * ms}, {1 * ms, 3 * ms}}, TimerVerdict::credible},
    TimerCase{"one of two launches above a bracket of 1 ms or more", 10, {{1 * ms, 0.05 * ms}, {3 * ms, 2 * ms}},
              TimerVerdict::aboveHost},
    // ... and an honest fast launch, once in a hundred woken a second late, is not judged by that one.
    TimerCase{"one of a hundred short launches woken a second late", 10,
              joined(alike(99, 0.065 * ms, 0.1 * ms), alike(1, 0.065 * ms, 1000 * ms)), TimerVerdict::credible},
    TimerCase{"half of them woken 15000 times late: past the floor", 10,
              joined(alike(50, 0.065 * ms, 0.1 * ms), alike(50, 0.065 * ms, 1000 * ms)), TimerVerdict::farBelowHost},
    TimerCase{"nothing measured", 0, {}, TimerVerdict::credible}));

TEST(MedianDeviceToHost, IsTheMiddleLaunchsRatio)
{
    EXPECT_EQ(medianDeviceToHost({}), std::nullopt);
    EXPECT_EQ(medianDeviceToHost(alike(2, 1, 0)), std::nullopt);
    EXPECT_DOUBLE_EQ(*medianDeviceToHost({{1, 2}, {3, 4}, {1, 100}}), 0.5);
    EXPECT_DOUBLE_EQ(*medianDeviceToHost({{1, 2}, {3, 4}, {1, 100}, {9, 10}}), (0.5 + 0.75) / 2);
}

} // namespace
