#pragma once

#include "facts/benchSettings.hpp"
#include "facts/runObserver.hpp"

#include <mutex>
#include <ostream>

// The run as JSON Lines: one object per line, each written and flushed as soon as its
// facts are known, so a run killed midway leaves only whole lines. Each line's "record"
// names its kind; numbers that do not exist are null; units are in the field names.
// docs/record.schema.json describes every kind. Lines are written under a lock of their
// own, so a watchdog thread that writes the end cannot tear a line of the run's.
class JsonRecord final : public RunObserver {
public:
    static constexpr int formatVersion = 1;

    JsonRecord(std::ostream& out, const BenchSettings& settings);

    void runStarted(const RunStart& start) override;
    void platformFound(const PlatformFacts& platform) override;
    void deviceFound(const DeviceFacts& device) override;
    void buildDone(const BuildFacts& build) override;
    void allocationDone(const AllocationFacts& allocation) override;
    void chunkDone(const ChunkResult& chunk) override;
    void patternChecked(const PatternCheck& pattern) override;
    void memoryTestDone(const MemoryTestResult& test) override;
    void runEnded(const RunEnd& end, const RunOutcome& outcome) override;

private:
    void writeLine(const std::string& line);

    std::ostream& out;
    const BenchSettings& settings;
    std::mutex lineLock;
};
