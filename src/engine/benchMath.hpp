#pragma once

#include <cstdint>

// The arithmetic of a run, in the widths the report depends on.

// Chunk size in bytes as a 32-bit product; sizes of 1 to 4095 MiB fit.
std::uint32_t chunkBytesFor(int sizeMiB);

// How many buffers to try: the device's global memory divided by one less than the
// chunk size, so a device whose memory is a whole number of chunks gets one attempt
// more than fits, and a device that commits lazily may take it.
std::uint64_t allocationAttempts(std::uint64_t globalMemoryBytes, std::uint32_t chunkBytes);

// Mean write speed in MiB per millisecond over `repeats` launches whose device
// durations add up to `durationSumNs`. Not finite when the mean time is 0 or negative.
double writeSpeed(std::uint32_t chunkBytes, double durationSumNs, int repeats);
