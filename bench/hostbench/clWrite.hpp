#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The write kernel run the way drovantis runs it (chunks of one size filling the device's
// global memory, one untimed launch per chunk, then timed launches and a 4-byte read-back),
// with every timed launch clocked twice: by its profiling counters (END - START) and by the
// host's monotonic clock around enqueue-and-wait.

struct ClChunkResult {
    double hostMibPerMs = 0.0;
    double deviceMibPerMs = 0.0;
    double firstLaunchMs = 0.0; // the untimed launch, waited for and clocked on the host
    bool readBackOk = false;
};

struct ClWriteResult {
    std::string platformName;
    std::string deviceName;
    std::uint64_t globalMemoryBytes = 0;
    std::vector<ClChunkResult> chunks;
    double timedHostSeconds = 0.0;   // all timed launches, host clock
    double timedDeviceSeconds = 0.0; // all timed launches, profiling counters
    double firstLaunchSeconds = 0.0; // all untimed launches
};

struct ClWriteSettings {
    int platform = 0;
    int device = 0;
    int sizeMiB = 128;
    int repeats = 100;
    int chunks = 0; // 0: as many as the device's global memory holds
};

// Fails with std::runtime_error naming the OpenCL call and its status.
ClWriteResult measureClWrite(const ClWriteSettings& settings);
