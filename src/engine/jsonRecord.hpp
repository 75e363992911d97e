#pragma once

#include "engine/benchSettings.hpp"
#include "engine/results.hpp"
#include "engine/runOutcome.hpp"

#include <ostream>
#include <string>

// The run as JSON Lines: one object per line, each written and flushed as soon as its
// facts are known, so a run killed midway leaves only whole lines. Each line's "record"
// names its kind; numbers that do not exist are null; units are in the field names.
// docs/record.schema.json describes every kind.
class JsonRecord {
public:
    static constexpr int formatVersion = 1;

    explicit JsonRecord(std::ostream& out);

    void runStarted(const RunStart& start, const BenchSettings& settings);
    void platformFound(const PlatformFacts& platform);
    void deviceFound(const DeviceFacts& device);
    void buildDone(const BuildFacts& build);
    void allocationDone(const AllocationFacts& allocation);
    void chunkDone(const ChunkResult& chunk);
    void patternChecked(const PatternCheck& pattern);
    void runEnded(const RunEnd& end, const RunOutcome& outcome);

private:
    std::ostream& out;
};
