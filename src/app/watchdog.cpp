/*
 * Runs one guard thread that sleeps on a condition variable until the nearest deadline: the armed
 * call's timeout, the end of the signal grace, or the next signal poll. arm, disarm and signalSeen
 * change the shared state under the lock, and the destructor sets stopping and joins the thread. A
 * deadline that passes while a call is armed makes the guard call expired, with the lock held.
 */
#include "app/watchdog.hpp"

#include <algorithm>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration durationOf(double seconds)
{
    // Fractional seconds are kept; for example, 0.5 becomes 500 ms in the clock's ticks.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A stop signal wakes nothing: the guard takes pending ones this often, so that a second
// request ends the process at once even while the run's thread is inside a call.
constexpr std::chrono::milliseconds signalPoll{50};

} // namespace

Watchdog::Watchdog(std::optional<double> seconds, PendingSignal pendingSignal, Expired expired)
    : timeout(seconds ? std::optional<Clock::duration>(durationOf(*seconds)) : std::nullopt),
      pendingSignal(std::move(pendingSignal)), expired(std::move(expired)), thread(&Watchdog::watch, this)
{
}

Watchdog::~Watchdog()
{
    {
        const std::lock_guard<std::mutex> locked(lock);
        stopping = true;
    }
    changed.notify_one();
    thread.join();
}

void Watchdog::arm(const CallStep& called)
{
    {
        const std::lock_guard<std::mutex> locked(lock);
        step = called;
        armedAt = Clock::now();
    }
    changed.notify_one();
}

void Watchdog::disarm()
{
    const std::lock_guard<std::mutex> locked(lock);
    // No wake is needed here: at its next pass, at most 50 ms later, the guard finds nothing
    // armed.
    armedAt.reset();
}

void Watchdog::signalSeen()
{
    {
        const std::lock_guard<std::mutex> locked(lock);
        // Only the first call counts. It restarts the grace from now, replacing any earlier time
        // at which the guard saw the signal.
        if (seenByRun) {
            return;
        }
        seenByRun = true;
        signalledAt = Clock::now();
    }
    changed.notify_one();
}

void Watchdog::watch()
{
    const Clock::duration grace = durationOf(signalGraceS);
    std::unique_lock<std::mutex> locked(lock);
    while (!stopping) {
        const Clock::time_point now = Clock::now();
        // Polled on every pass because a blocked stop signal never wakes the condition variable.
        // Only the first sighting sets the time.
        if (pendingSignal() != 0 && !signalledAt) {
            signalledAt = now;
        }
        std::optional<Clock::time_point> wake;
        if (armedAt) {
            const std::optional<Clock::time_point> timedOut =
                timeout ? std::optional<Clock::time_point>(*armedAt + *timeout) : std::nullopt;
            const std::optional<Clock::time_point> graceOver =
                signalledAt ? std::optional<Clock::time_point>(*signalledAt + grace) : std::nullopt;
            // Held to the end of `expired`: the run's thread cannot disarm, write or go on.
            if (timedOut && now >= *timedOut) {
                expired(step, Cause::timeout);
                // Reset in case expired returns, so the same call is not expired twice.
                armedAt.reset();
                continue;
            }
            if (graceOver && now >= *graceOver) {
                expired(step, Cause::signal);
                armedAt.reset();
                continue;
            }
            wake = timedOut;
            if (graceOver) {
                wake = wake ? std::min(*wake, *graceOver) : *graceOver;
            }
        }
        // Even with 10 s left before a timeout, the guard wakes every 50 ms to look for signals.
        wake = wake ? std::min(*wake, now + signalPoll) : now + signalPoll;
        changed.wait_until(locked, *wake);
    }
}
