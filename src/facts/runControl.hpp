#pragma once

#include <cstdint>
#include <string>
#include <utility>

// What may end a run before its last chunk, as measuring sees it: it asks between launches
// and between chunks whether to stop, and makes every call into the driver through
// `watched`, so a watchdog can name the call that did not return.

// Where a call into the driver stands in the run, as precisely as the caller knows it.
enum class StepKind {
    platformListing,   // the platforms' queries
    deviceListing,     // each platform's devices and their queries
    selection,         // the chosen device and its context
    deviceQuery,       // a query of the chosen device during the run
    build,             // the program of the operation's kernel
    memoryTestBuild,   // the memory test's program, kernels and result buffer
    kernelCreate,
    queueCreate,
    allocation,        // one attempt to allocate a chunk; `chunk` is the attempt's index
    operationSetup,    // an operation's buffers of its own (a host buffer, a fold's result, a spare)
    chunkPrepare,      // the chunk made ready for its operation's launches
    untimedLaunch,
    timedLaunch,
    readBack,
    chunkCheck,
    loopCheck,
    fadeWait,          // the fade test's wait, in which nothing is called
    queueFinish,
    release,           // the run's OpenCL objects handed back to the driver
};

struct CallStep {
    StepKind kind = StepKind::build;
    std::int32_t chunk = 0;     // the chunk's index, as its line prints it
    std::uint64_t launch = 0;   // 1-based, for a timed launch
    std::uint64_t loop = 1;
    std::uint64_t loops = 1;    // the loop is named only when there is more than one
    const char* call = nullptr; // the OpenCL function, for the listing, the selection and queries
};

// "chunk 3's timed launch 7", "the device listing's clGetDeviceInfo", "allocating chunk 5", ...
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

    // The one way to call the driver: `step` is armed before `call` and disarmed when it
    // returns or throws. A watched call only asks the driver and keeps its answers in the
    // caller's own values: the run's record, its lines and its outcome are written between
    // watched calls, never inside one, so a watchdog that writes the run's end while a call
    // hangs never meets a line of the run's.
    template <typename Call>
    decltype(auto) watched(const CallStep& step, Call&& call)
    {
        const Armed armed(*this, step);
        return std::forward<Call>(call)();
    }

protected:
    RunControl() = default;
    RunControl(const RunControl&) = default;
    RunControl& operator=(const RunControl&) = default;
    ~RunControl() = default;

    virtual void calling(const CallStep& /*step*/) {}
    virtual void returned() {}

private:
    class Armed {
    public:
        Armed(RunControl& control, const CallStep& step) : control(control) { control.calling(step); }
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;
        ~Armed() { control.returned(); }

    private:
        RunControl& control;
    };
};
