/*
 * Converts MiB to bytes and divides the device's memory into allocation attempts. Example:
 * 268435456 bytes over 10000000 ns and 10 launches gives 256 per ms.
 */
#include "engine/benchMath.hpp"

namespace {
constexpr std::uint32_t bytesPerMiB = std::uint32_t{1} << 20;
}

std::uint32_t chunkBytesFor(int sizeMiB)
{
    return bytesPerMiB * static_cast<std::uint32_t>(sizeMiB);
}

std::uint64_t allocationAttempts(std::uint64_t globalMemoryBytes, std::uint32_t chunkBytes)
{
    const std::uint32_t divisor = chunkBytes - 1;
    return divisor == 0 ? 0 : globalMemoryBytes / std::uint64_t{divisor};
}

double writeSpeed(std::uint32_t chunkBytes, double durationSumNs, int repeats)
{
    const double meanMs = durationSumNs / 1e6 / static_cast<double>(repeats);
    return static_cast<double>(chunkBytes) / meanMs / static_cast<double>(bytesPerMiB);
}
