#include "app/stopSignals.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <signal.h>

namespace {

// The program's one global: a handler can reach nothing else. Lock-free, so setting it
// is safe in a handler.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int number)
{
    // Only async-signal-safe calls here. A second signal is not asked twice.
    if (caught.exchange(number) != 0) {
        std::signal(number, SIG_DFL);
        std::raise(number);
    }
}

constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

StopSignals::StopSignals()
{
    for (const int number : stopSignals) {
        struct sigaction previous {};
        if (sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        // Calls in progress go on: the run stops at the next launch boundary.
        action.sa_flags = SA_RESTART;
        sigaction(number, &action, nullptr);
    }
}

int StopSignals::requested() const
{
    return caught.load();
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
