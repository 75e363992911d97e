#pragma once

#include "facts/benchSettings.hpp"
#include "facts/elapsed.hpp"
#include "facts/runObserver.hpp"

#include <functional>
#include <optional>
#include <string>

// One line on a terminal's standard error that says where a run stands: drawn in place
// while a chunk is measured, cleared before the chunk's line is finished on standard
// output and before any other line. It must be told each event before the text report,
// so that on a terminal shared with standard output it is gone before a line there ends.
class ProgressLine final : public RunObserver {
public:
    using Sink = std::function<void(const std::string&)>;

    // Without `bottomLine`, the run's bottom line is left to standard output (--bottom-line).
    ProgressLine(Sink write, const BenchSettings& settings, SteadyClock::time_point started, bool bottomLine = true);

    void deviceFound(const DeviceFacts& device) override;
    void benchStarted(const std::string& deviceName) override;
    void allocationDone(const AllocationFacts& allocation) override;
    void loopStarted(const LoopStart& loop) override;
    void chunkStarted(const ChunkPlace& place) override;
    void chunkDone(const ChunkResult& chunk) override;
    void chunkAbandoned(const ChunkPlace& place) override;
    void fadeWaited(const FadeWait& wait) override;
    void runEnded(const RunEnd& end, const RunOutcome& outcome) override;

    // Removes the line if it is drawn. After a run that measured, its last act is the
    // run's bottom line (resultText), written where the progress line stood.
    void clear();

private:
    Sink write;
    const BenchSettings& settings;
    SteadyClock::time_point started;
    SteadyClock::time_point firstChunk;
    std::uint64_t chunks = 0;
    std::uint64_t loop = 1;
    std::uint64_t chunksDone = 0;
    bool drawn = false;
    DeviceFacts selected;
    bool measured = false;   // the bench started on the selected device
    bool bottomLine;
};
