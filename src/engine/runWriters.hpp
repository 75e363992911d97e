/*
 * Fans each event of a run out to whichever writers are present, text first and then JSON. Some
 * events reach only one writer. The run's start and end and each pattern check go only to the JSON
 * record. Device start, refused allocations, bench start, chunk start and the memory summary go
 * only to the text report. Either writer may be absent, and with neither every call does nothing.
 */
#pragma once

#include "engine/jsonRecord.hpp"
#include "engine/textReport.hpp"

#include <optional>

// The writers of one run: the text report, the JSON record, or both. Each fact is handed
// to every writer there is, the moment it is known; neither computes a figure of its own.
class RunWriters {
public:
    std::optional<TextReport> text;
    std::optional<JsonRecord> json;

    void runStarted(const RunStart& start, const BenchSettings& settings)
    {
        if (json) json->runStarted(start, settings);
    }
    void platformFound(const PlatformFacts& platform)
    {
        if (text) text->platformFound(platform);
        if (json) json->platformFound(platform);
    }
    void deviceStarted(const DeviceFacts& device)
    {
        if (text) text->deviceStarted(device);
    }
    void deviceFound(const DeviceFacts& device)
    {
        if (text) text->deviceFound(device);
        if (json) json->deviceFound(device);
    }
    void buildDone(const BuildFacts& build)
    {
        if (text) text->buildDone(build);
        if (json) json->buildDone(build);
    }
    void allocationRefused(const RefusedAttempt& refused)
    {
        if (text) text->allocationRefused(refused);
    }
    void allocationDone(const AllocationFacts& allocation)
    {
        if (text) text->allocationDone(allocation);
        if (json) json->allocationDone(allocation);
    }
    void benchStarted(const std::string& deviceName)
    {
        if (text) text->benchStarted(deviceName);
    }
    // The text report writes a chunk's place here and its result at chunkDone, so each chunk needs
    // these two calls in that order.
    void chunkStarted(std::int32_t index, std::int32_t mibStart, std::int32_t mibEnd)
    {
        if (text) text->chunkStarted(index, mibStart, mibEnd);
    }
    void chunkDone(const ChunkResult& chunk)
    {
        if (text) text->chunkDone(chunk);
        if (json) json->chunkDone(chunk);
    }
    void patternChecked(const PatternCheck& pattern)
    {
        if (json) json->patternChecked(pattern);
    }
    void memoryChecked(const MemoryCheckFacts& facts)
    {
        if (text) text->memoryChecked(facts);
    }
    void runEnded(const RunEnd& end, const RunOutcome& outcome)
    {
        if (json) json->runEnded(end, outcome);
    }
};
