#pragma once

#include "facts/benchSettings.hpp"
#include "facts/results.hpp"
#include "facts/runOutcome.hpp"

#include <cstdint>
#include <string>
#include <vector>

// What measuring tells as it goes: each fact the moment it is known. An observer writes
// the events it cares for and leaves the others to these empty defaults; measuring code
// knows observers only through this interface.
class RunObserver {
public:
    virtual void runStarted(const RunStart& /*start*/) {}
    virtual void platformFound(const PlatformFacts& /*platform*/) {}
    // A device's name and type, told before the rest of it is queried.
    virtual void deviceStarted(const DeviceFacts& /*device*/) {}
    virtual void deviceFound(const DeviceFacts& /*device*/) {}
    virtual void buildDone(const BuildFacts& /*build*/) {}
    virtual void allocationRefused(const RefusedAttempt& /*refused*/) {}
    virtual void allocationDone(const AllocationFacts& /*allocation*/) {}
    virtual void benchStarted(const std::string& /*deviceName*/) {}
    // What each launch does and counts, told before the first chunk.
    virtual void operationStarted(const Operation& /*operation*/, const int& /*sizeMiB*/) {}
    // A pass over every chunk begins; told before each loop's first chunk.
    virtual void loopStarted(const LoopStart& /*loop*/) {}
    // A chunk's place, told before its launches.
    virtual void chunkStarted(const ChunkPlace& /*place*/) {}
    virtual void chunkDone(const ChunkResult& /*chunk*/) {}
    // A signal ended the run between a chunk's launches: the chunk has no result.
    virtual void chunkAbandoned(const ChunkPlace& /*place*/) {}
    virtual void patternChecked(const PatternCheck& /*pattern*/) {}
    virtual void memoryChecked(const MemoryCheckFacts& /*facts*/) {}
    // One test of the memory test on one chunk, as soon as it is done.
    virtual void memoryTestDone(const MemoryTestResult& /*test*/) {}
    // The fade test's wait: begun, going on, over.
    virtual void fadeWaited(const FadeWait& /*wait*/) {}
    // The memory test's summary, after its last pass.
    virtual void memorySuiteDone(const MemorySuiteFacts& /*facts*/) {}
    virtual void runEnded(const RunEnd& /*end*/, const RunOutcome& /*outcome*/) {}

protected:
    RunObserver() = default;
    RunObserver(const RunObserver&) = default;
    RunObserver& operator=(const RunObserver&) = default;
    ~RunObserver() = default;
};

// Every observer of a run, told each event in turn.
class RunObservers final : public RunObserver {
public:
    void add(RunObserver& observer) { observers.push_back(&observer); }

    void runStarted(const RunStart& start) override { tell(&RunObserver::runStarted, start); }
    void platformFound(const PlatformFacts& platform) override { tell(&RunObserver::platformFound, platform); }
    void deviceStarted(const DeviceFacts& device) override { tell(&RunObserver::deviceStarted, device); }
    void deviceFound(const DeviceFacts& device) override { tell(&RunObserver::deviceFound, device); }
    void buildDone(const BuildFacts& build) override { tell(&RunObserver::buildDone, build); }
    void allocationRefused(const RefusedAttempt& refused) override { tell(&RunObserver::allocationRefused, refused); }
    void allocationDone(const AllocationFacts& allocation) override { tell(&RunObserver::allocationDone, allocation); }
    void benchStarted(const std::string& deviceName) override { tell(&RunObserver::benchStarted, deviceName); }
    void operationStarted(const Operation& operation, const int& sizeMiB) override
    {
        tell(&RunObserver::operationStarted, operation, sizeMiB);
    }
    void loopStarted(const LoopStart& loop) override { tell(&RunObserver::loopStarted, loop); }
    void chunkStarted(const ChunkPlace& place) override { tell(&RunObserver::chunkStarted, place); }
    void chunkDone(const ChunkResult& chunk) override { tell(&RunObserver::chunkDone, chunk); }
    void chunkAbandoned(const ChunkPlace& place) override { tell(&RunObserver::chunkAbandoned, place); }
    void patternChecked(const PatternCheck& pattern) override { tell(&RunObserver::patternChecked, pattern); }
    void memoryChecked(const MemoryCheckFacts& facts) override { tell(&RunObserver::memoryChecked, facts); }
    void memoryTestDone(const MemoryTestResult& test) override { tell(&RunObserver::memoryTestDone, test); }
    void fadeWaited(const FadeWait& wait) override { tell(&RunObserver::fadeWaited, wait); }
    void memorySuiteDone(const MemorySuiteFacts& facts) override { tell(&RunObserver::memorySuiteDone, facts); }
    void runEnded(const RunEnd& end, const RunOutcome& outcome) override { tell(&RunObserver::runEnded, end, outcome); }

private:
    template <typename... Facts>
    void tell(void (RunObserver::*event)(const Facts&...), const Facts&... facts)
    {
        for (RunObserver* observer : observers) {
            (observer->*event)(facts...);
        }
    }

    std::vector<RunObserver*> observers;
};
