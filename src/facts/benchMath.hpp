#pragma once

#include "facts/operations.hpp"
#include "facts/results.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// The arithmetic of a run, in the widths the report depends on. Every figure a writer
// prints is computed here.

// Chunk size in bytes as a 32-bit product; sizes of 1 to 4095 MiB fit.
std::uint32_t chunkBytesFor(int sizeMiB);

// How many buffers to try: the device's global memory divided by one less than the
// chunk size. That adds an attempt only when the memory is a few bytes short of a whole
// number of chunks (4 GiB at 128 MiB gives exactly 32).
std::uint64_t allocationAttempts(std::uint64_t globalMemoryBytes, std::uint32_t chunkBytes);

// The bytes a launch of `operation` counts on a chunk of `chunkBytes`.
std::uint64_t bytesPerLaunch(const Operation& operation, std::uint32_t chunkBytes);

// Mean speed in MiB per millisecond over `launches` launches of `bytes` each, whose
// durations add up to `durationSumNs`. Not finite when the mean time is 0.
double speedOf(std::uint64_t bytes, double durationSumNs, std::uint64_t launches);

// The words a read kernel's fold found wrong on a chunk: it counts every wrong read over
// `launches` launches, so a word wrong in every launch counts once, and one wrong in any
// launch counts at least once.
std::uint64_t foldedWrongWords(std::uint64_t wrongReads, std::uint64_t launches);

// Whether a kernel's own count of the items that ran (`counted`, 32 bits that wrap) holds
// every item of `launches` launches of `items` each: the read's over a chunk's launches, a
// memory test's verifier over its one launch.
bool allItemsRan(std::uint32_t counted, std::uint64_t items, std::uint64_t launches);

// The same speed in 10^9 bytes per second.
double gigabytesPerSecond(double mibPerMs);

// Mean, extremes, median and (population) standard deviation of measured durations.
// Sorts them in place for the median; needs at least one.
DurationStats durationStats(std::vector<double>& durationsNs);

// The middle value of sorted values (the mean of the middle two of an even count); needs one.
double medianOfSorted(const std::vector<double>& sorted);

// The time a run still needs: the seconds its chunks took so far, per chunk, times the
// chunks left (none when the count is open: --loops 0), and never past what the time
// limit leaves. None before a chunk is done, unless the limit says.
std::optional<double> secondsLeft(double chunkSeconds, std::uint64_t chunksDone, std::optional<std::uint64_t> chunksLeft,
                                  std::optional<double> limitLeftSeconds);
