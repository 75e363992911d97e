#pragma once

#include <cstdint>
#include <string>

// What may end a run before its last chunk, as the chunk loop sees it: it asks between
// launches and between chunks whether to stop, and tells before and after each call that
// can block, so a watchdog can name the call that did not return.

// The calls that can block, as precisely as the chunk loop knows them.
enum class StepKind { build, untimedLaunch, timedLaunch, readBack, chunkCheck, loopCheck, queueFinish };

struct CallStep {
    StepKind kind = StepKind::build;
    std::int32_t chunk = 0;     // the chunk's index, as its line prints it
    std::uint64_t launch = 0;   // 1-based, for a timed launch
    std::uint64_t loop = 1;
    std::uint64_t loops = 1;    // the loop is named only when there is more than one
};

// "chunk 3's timed launch 7", "the final check of loop 2", ...
std::string describeStep(const CallStep& step);

// The watchdog's reason: "chunk 3's timed launch 7 did not finish in 10 s".
std::string timeoutReason(const CallStep& step, double seconds);

// A chunk's place as its line numbers it (from 0), and as a count: "chunk 6, the 7th of 8".
std::string chunkPosition(std::int32_t chunk, std::uint64_t chunks);

// Where a run stood: "chunk 3, the 4th of 16, loop 1".
std::string describePosition(std::int32_t chunk, std::uint64_t chunks, std::uint64_t loop);

// Where a run stood in a step: "chunk 3, the 4th of 16, loop 1" for a chunk's step, else the step.
std::string stepPosition(const CallStep& step, std::uint64_t chunks);

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N" for any other.
std::string signalName(int number);

class RunControl {
public:
    // The signal that asked the run to stop, or 0.
    virtual int stopSignal() const { return 0; }
    // The time limit has passed: no further chunk may start.
    virtual bool timeUp() const { return false; }
    // A write to the run's output failed: what it measures next could not be told.
    virtual bool outputFailed() const { return false; }
    virtual void calling(const CallStep& /*step*/) {}
    virtual void returned() {}

protected:
    RunControl() = default;
    RunControl(const RunControl&) = default;
    RunControl& operator=(const RunControl&) = default;
    ~RunControl() = default;
};
