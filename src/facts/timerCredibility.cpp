/*
 * Judges whether a chunk's device timers can be believed, by running up to three checks in order
 * and returning at the first that fails. The first is a speed ceiling, the second is the median
 * ratio of device to host time over long launches, and the third is the device's longest launch
 * against the host's shortest bracket. describeVerdict names each result, and figureTrusted lets a
 * figure stand only when the result is credible or notChecked.
 */
#include "facts/timerCredibility.hpp"

#include "facts/benchMath.hpp"

#include <algorithm>
#include <iterator>

namespace {

// The values are taken by value and sorted, so the caller's order is untouched.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return medianOfSorted(values);
}

} // namespace

std::optional<double> medianDeviceToHost(const std::vector<LaunchClocks>& launches)
{
    std::vector<double> ratios;
    for (const LaunchClocks& launch : launches) {
        // Launches with no host time are skipped, which avoids a division by zero.
        if (launch.hostNs > 0) {
            ratios.push_back(launch.deviceNs / launch.hostNs);
        }
    }
    if (ratios.empty()) {
        return std::nullopt;
    }
    return median(std::move(ratios));
}

TimerVerdict judgeTimers(double deviceMiBPerMs, const std::vector<LaunchClocks>& launches)
{
    using namespace timerLimits;
    // This runs before the launches are looked at, so an impossible speed fails even with no
    // launch clocks.
    if (deviceMiBPerMs > fastestCredibleMiBPerMs) {
        return TimerVerdict::fasterThanAnyMemory;
    }
    if (launches.empty()) {
        return TimerVerdict::credible;
    }
    std::vector<LaunchClocks> compared;
    std::copy_if(launches.begin(), launches.end(), std::back_inserter(compared),
                 [](const LaunchClocks& launch) { return launch.hostNs >= hostNsPerLaunchToCompare; });
    const std::optional<double> ratio = medianDeviceToHost(compared);
    // Example: of 10 launches, 4 at 1 ms or more give 8 < 10, so the median is ignored; 5 give 10
    // >= 10, so it is used.
    if (ratio && 2 * compared.size() >= launches.size()) {
        if (*ratio < smallestDeviceShareOfHost) {
            return TimerVerdict::farBelowHost;
        }
        if (*ratio > largestDeviceShareOfHost) {
            return TimerVerdict::aboveHost;
        }
    }
    const auto byHost = [](const LaunchClocks& a, const LaunchClocks& b) { return a.hostNs < b.hostNs; };
    const auto byDevice = [](const LaunchClocks& a, const LaunchClocks& b) { return a.deviceNs < b.deviceNs; };
    // Launches are known to be non-empty here because of the early return above, so both iterators
    // can be dereferenced.
    const double shortestHostNs = std::min_element(launches.begin(), launches.end(), byHost)->hostNs;
    const double longestDeviceNs = std::max_element(launches.begin(), launches.end(), byDevice)->deviceNs;
    // Example: with a 2 ms shortest bracket and a 10 us longest launch, 1e4 < 0.01 × 2e6 = 2e4, so
    // the result is belowShortestBracket.
    if (shortestHostNs >= hostNsPerLaunchToCompare &&
        longestDeviceNs < smallestDeviceShareOfShortestBracket * shortestHostNs) {
        return TimerVerdict::belowShortestBracket;
    }
    return TimerVerdict::credible;
}

const char* describeVerdict(TimerVerdict verdict)
{
    switch (verdict) {
    case TimerVerdict::credible:
        return "credible";
    case TimerVerdict::notChecked:
        return "not checked";
    case TimerVerdict::fasterThanAnyMemory:
        return "faster than any memory";
    case TimerVerdict::farBelowHost:
        return "under a ten-thousandth of the host's clock";
    case TimerVerdict::belowShortestBracket:
        return "under a hundredth of the host's shortest bracket";
    case TimerVerdict::aboveHost:
        return "more than 10% above the host's clock";
    }
    return "unknown";
}

bool figureTrusted(TimerVerdict verdict)
{
    // notChecked is trusted because no check found the timers wrong.
    return verdict == TimerVerdict::credible || verdict == TimerVerdict::notChecked;
}
