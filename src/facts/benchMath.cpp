/*
 * Computes chunk sizes, allocation counts, speeds, fold counts and duration statistics from raw
 * counts and nanosecond sums, in fixed binary and decimal units.
 */
#include "facts/benchMath.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {
constexpr std::uint32_t bytesPerMiB = std::uint32_t{1} << 20;
constexpr double nsPerMs = 1e6;
constexpr double bytesPerGB = 1e9;
constexpr double msPerS = 1e3;
}

std::uint32_t chunkBytesFor(int sizeMiB)
{
    // The product is 32-bit, so 4096 MiB and above wrap modulo 2^32.
    return bytesPerMiB * static_cast<std::uint32_t>(sizeMiB);
}

std::uint64_t allocationAttempts(std::uint64_t globalMemoryBytes, std::uint32_t chunkBytes)
{
    const std::uint32_t divisor = chunkBytes - 1;
    // For example, 4 GiB less 32 bytes still gives 32 attempts, while 4 GiB less 33 bytes gives
    // 31. A chunk of 1 byte gives 0 instead of dividing by zero.
    return divisor == 0 ? 0 : globalMemoryBytes / std::uint64_t{divisor};
}

std::uint64_t bytesPerLaunch(const Operation& operation, std::uint32_t chunkBytes)
{
    return std::uint64_t{operation.streamed} * chunkBytes;
}

double speedOf(std::uint64_t bytes, double durationSumNs, std::uint64_t launches)
{
    const double meanMs = durationSumNs / nsPerMs / static_cast<double>(launches);
    // For example, 128 MiB over 100 launches summing 10 ms is a mean of 0.1 ms, which gives 1280
    // MiB per ms.
    return static_cast<double>(bytes) / meanMs / static_cast<double>(bytesPerMiB);
}

std::uint64_t foldedWrongWords(std::uint64_t wrongReads, std::uint64_t launches)
{
    if (launches == 0) {
        return wrongReads;
    }
    // Rounds up: 250 wrong reads over 100 launches give 3.
    return (wrongReads + launches - 1) / launches;
}

bool allItemsRan(std::uint32_t counted, std::uint64_t items, std::uint64_t launches)
{
    // The product is cut to 32 bits, so it wraps just as the kernel's counter does.
    return counted == static_cast<std::uint32_t>(items * launches);
}

double gigabytesPerSecond(double mibPerMs)
{
    // For example, 1280 MiB per ms is about 1342.18 GB per second.
    return mibPerMs * static_cast<double>(bytesPerMiB) * msPerS / bytesPerGB;
}

DurationStats durationStats(std::vector<double>& durationsNs)
{
    const double count = static_cast<double>(durationsNs.size());
    DurationStats stats;
    stats.meanNs = std::accumulate(durationsNs.begin(), durationsNs.end(), 0.0) / count;
    double squares = 0;
    for (const double duration : durationsNs) {
        squares += (duration - stats.meanNs) * (duration - stats.meanNs);
    }
    // The mean and deviation are taken before the sort, over the same values, so the order does
    // not change them.
    stats.stddevNs = std::sqrt(squares / count);

    std::sort(durationsNs.begin(), durationsNs.end());
    stats.minNs = durationsNs.front();
    stats.maxNs = durationsNs.back();
    stats.medianNs = medianOfSorted(durationsNs);
    return stats;
}

double medianOfSorted(const std::vector<double>& sorted)
{
    const std::size_t middle = sorted.size() / 2;
    // For example, four values give the mean of the second and third.
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

std::optional<double> secondsLeft(double chunkSeconds, std::uint64_t chunksDone, std::optional<std::uint64_t> chunksLeft,
                                  std::optional<double> limitLeftSeconds)
{
    std::optional<double> left;
    if (chunksDone != 0 && chunksLeft) {
        left = chunkSeconds / static_cast<double>(chunksDone) * static_cast<double>(*chunksLeft);
    }
    if (limitLeftSeconds) {
        const double limit = std::max(0.0, *limitLeftSeconds);
        // A negative limit counts as 0. For example, 12 s over 4 chunks with 6 left is 18 s, cut
        // to 10 s when the limit leaves 10.
        left = left ? std::min(*left, limit) : limit;
    }
    return left;
}
