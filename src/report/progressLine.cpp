/*
 * Keeps one in-place status line on a terminal up to date from run events, writing its text
 * through the Sink rather than to a stream. allocationDone and loopStarted supply the chunk count
 * and the current loop. chunkStarted redraws the line with elapsed and remaining time, and
 * chunkDone, chunkAbandoned and a finished fade wait erase it; `drawn` records whether anything is
 * on screen to erase. runEnded erases the line and then, after a run that measured, writes the
 * bottom line in its place.
 */
#include "report/progressLine.hpp"

#include "facts/benchMath.hpp"
#include "report/outputLines.hpp"

#include <chrono>
#include <utility>

namespace {

// Back to the line's start, and everything to its end erased.
constexpr const char* eraseLine = "\r\x1b[K";

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

ProgressLine::ProgressLine(Sink write, const BenchSettings& settings, SteadyClock::time_point started,
                           bool bottomLine)
    : write(std::move(write)), settings(settings), started(started), bottomLine(bottomLine)
{
}

void ProgressLine::deviceFound(const DeviceFacts& device)
{
    if (device.selected) {
        selected = device;
    }
}

void ProgressLine::benchStarted(const std::string& /*deviceName*/)
{
    measured = true;
}

void ProgressLine::allocationDone(const AllocationFacts& allocation)
{
    chunks = allocation.accepted;
}

void ProgressLine::loopStarted(const LoopStart& start)
{
    loop = start.loop;
}

void ProgressLine::chunkStarted(const ChunkPlace& place)
{
    const SteadyClock::time_point now = SteadyClock::now();
    // Reset at every chunk start until a chunk completes, so the pace is timed from the start of
    // the first chunk that finishes.
    if (chunksDone == 0) {
        firstChunk = now;
    }
    std::optional<std::uint64_t> chunksLeft;
    // Example: 2 loops of 8 chunks with 5 done leave 11 chunks; a loop count of 0 gives
    // secondsLeft no chunk bound.
    if (settings.loops != 0) {
        chunksLeft = settings.loops * chunks - chunksDone;
    }
    std::optional<double> limitLeft;
    if (settings.timeLimitS) {
        // Goes negative once the time limit has passed.
        limitLeft = *settings.timeLimitS - secondsBetween(started, now);
    }
    const std::optional<double> left = secondsLeft(secondsBetween(firstChunk, now), chunksDone, chunksLeft, limitLeft);
    // No newline is written: the carriage return and erase sequence make the next draw overwrite
    // this one in place.
    write(eraseLine + progressText(place.index, chunks, loop, settings.loops, secondsBetween(started, now), left));
    drawn = true;
}

void ProgressLine::chunkDone(const ChunkResult& /*chunk*/)
{
    ++chunksDone;
    clear();
}

void ProgressLine::chunkAbandoned(const ChunkPlace& /*place*/)
{
    clear();
}

void ProgressLine::fadeWaited(const FadeWait& wait)
{
    if (wait.over) {
        clear();
        return;
    }
    write(eraseLine + fadeProgressText(wait, secondsBetween(started, SteadyClock::now())));
    drawn = true;
}

void ProgressLine::runEnded(const RunEnd& end, const RunOutcome& outcome)
{
    clear();
    if (measured && bottomLine) {
        write(resultText(selected, outcome, end, settings.operation, settings.sizeMiB) + "\n");
    }
}

void ProgressLine::clear()
{
    if (drawn) {
        write(eraseLine);
        drawn = false;
    }
}
