#pragma once

#include "engine/results.hpp"

#include <ostream>
#include <string_view>

// The text report: each fact of a run written as the lines it has always had, at the
// moment the fact is known. The line shapes themselves are in outputLines.
class TextReport {
public:
    TextReport(std::ostream& out, bool colour);

    void platformFound(const PlatformFacts& platform);
    // The name and type lines go out before the rest of the device is queried.
    void deviceStarted(const DeviceFacts& device);
    void deviceFound(const DeviceFacts& device);
    void buildDone(const BuildFacts& build);
    void allocationRefused(const RefusedAttempt& refused);
    void allocationDone(const AllocationFacts& allocation);
    void benchStarted(const std::string& deviceName);
    void chunkStarted(std::int32_t index, std::int32_t mibStart, std::int32_t mibEnd);
    void chunkDone(const ChunkResult& chunk);
    void memoryChecked(const MemoryCheckFacts& facts);

private:
    std::ostream& out;
    std::string_view marker;
};
