#pragma once

#include "facts/operations.hpp"
#include "facts/results.hpp"
#include "facts/runObserver.hpp"

#include <ostream>
#include <string_view>

// The text report: each fact of a run written as the lines it has always had, at the
// moment the fact is known. The line shapes themselves are in outputLines.
class TextReport final : public RunObserver {
public:
    // With `bottomLine`, the text ends with the run's bottom line (resultText) once the
    // bench has started, as a terminal's standard error shows it.
    TextReport(std::ostream& out, bool colour, bool bottomLine = false);

    void platformFound(const PlatformFacts& platform) override;
    void deviceStarted(const DeviceFacts& device) override;
    void deviceFound(const DeviceFacts& device) override;
    void buildDone(const BuildFacts& build) override;
    void allocationRefused(const RefusedAttempt& refused) override;
    void allocationDone(const AllocationFacts& allocation) override;
    void benchStarted(const std::string& deviceName) override;
    void operationStarted(const Operation& operation, const int& sizeMiB) override;
    void loopStarted(const LoopStart& loop) override;
    void chunkStarted(const ChunkPlace& place) override;
    void chunkDone(const ChunkResult& chunk) override;
    void chunkAbandoned(const ChunkPlace& place) override;
    void memoryChecked(const MemoryCheckFacts& facts) override;
    void memorySuiteDone(const MemorySuiteFacts& facts) override;
    void runEnded(const RunEnd& end, const RunOutcome& outcome) override;

private:
    std::ostream& out;
    std::string_view marker;
    bool bottomLine;
    bool measured = false;   // the bench started on the selected device
    DeviceFacts selected;
    Operation measuring = writeOperation;
    int chunkMiB = 0;
};
