#include "app/stopSignals.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <csignal>
#include <cstdlib>
#include <signal.h>

namespace {

// The program's one global: a handler can reach nothing else. It holds the first stop
// signal caught in its low byte, and when it came, in ms of the monotonic clock, above it.
// Lock-free, so setting it is safe in a handler.
std::atomic<std::int64_t> caught{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

constexpr std::int64_t signalBits = 0xff;
// A batch system can deliver one SIGTERM both to a task and through its launcher within
// moments: a repeat that close is the same request, not a second one.
constexpr std::int64_t sameRequestMs = 1000;

std::int64_t monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);   // async-signal-safe
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Keeps the first request; ends the process on a second. Only async-signal-safe calls: it
// runs in a handler too.
void takeStopSignal(int number)
{
    const std::int64_t nowMs = monotonicMs();
    std::int64_t expected = 0;
    if (caught.compare_exchange_strong(expected, (nowMs << 8) | number)) {
        return;
    }
    const bool repeat = (expected & signalBits) == SIGTERM && number == SIGTERM &&
                        nowMs - (expected >> 8) < sameRequestMs;
    if (!repeat) {
        StopSignals::endBy(number);
    }
}

extern "C" void onStopSignal(int number)
{
    takeStopSignal(number);
}

constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signals this run listens for: those not ignored when it started.
sigset_t listenedFor()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int number : stopSignals) {
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&set, number);
        }
    }
    return set;
}

} // namespace

StopSignals::StopSignals()
{
    const sigset_t listened = listenedFor();
    for (const int number : stopSignals) {
        if (sigismember(&listened, number) != 1) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(number, &action, nullptr);
    }
    pthread_sigmask(SIG_BLOCK, &listened, nullptr);
}

int StopSignals::requested() const
{
    sigset_t pending;
    sigemptyset(&pending);
    for (const int number : stopSignals) {
        sigaddset(&pending, number);
    }
    const timespec now{};
    for (;;) {
        const int number = sigtimedwait(&pending, nullptr, &now);
        if (number > 0) {
            takeStopSignal(number);
        } else if (errno != EINTR) {
            break;   // EAGAIN: none is pending
        }
    }
    return static_cast<int>(caught.load() & signalBits);
}

void StopSignals::endBy(int number)
{
    std::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(number);
    // Not reached for the stop signals; a caller that passes another still ends.
    std::_Exit(128 + number);
}
