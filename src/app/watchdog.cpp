#include "app/watchdog.hpp"

#include <chrono>
#include <utility>

Watchdog::Watchdog(double seconds, Expired expired)
    : seconds(seconds), expired(std::move(expired)), thread(&Watchdog::watch, this)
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
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }
    changed.notify_one();
}

void Watchdog::disarm()
{
    const std::lock_guard<std::mutex> locked(lock);
    deadline.reset();
}

void Watchdog::watch()
{
    std::unique_lock<std::mutex> locked(lock);
    while (!stopping) {
        if (!deadline) {
            changed.wait(locked);
        } else if (changed.wait_until(locked, *deadline) == std::cv_status::timeout && deadline &&
                   std::chrono::steady_clock::now() >= *deadline) {
            // Held to the end: the run's thread cannot disarm, write or go on meanwhile.
            expired(step);
            deadline.reset();
        }
    }
}
