#include "facts/timerCredibility.hpp"

TimerVerdict judgeTimers(double deviceMiBPerMs, double deviceSumNs, double hostSumNs, std::uint64_t launches)
{
    using namespace timerLimits;
    if (deviceMiBPerMs > fastestCredibleMiBPerMs) {
        return TimerVerdict::fasterThanAnyMemory;
    }
    if (launches == 0 || hostSumNs / static_cast<double>(launches) < hostNsPerLaunchToCompare) {
        return TimerVerdict::credible;
    }
    if (deviceSumNs < smallestDeviceShareOfHost * hostSumNs) {
        return TimerVerdict::farBelowHost;
    }
    if (deviceSumNs > largestDeviceShareOfHost * hostSumNs) {
        return TimerVerdict::aboveHost;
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
        return "under a hundredth of the host's clock";
    case TimerVerdict::aboveHost:
        return "more than 10% above the host's clock";
    }
    return "unknown";
}

bool figureTrusted(TimerVerdict verdict)
{
    return verdict == TimerVerdict::credible || verdict == TimerVerdict::notChecked;
}
