#pragma once

#include "facts/faultCounts.hpp"
#include "facts/kernelShape.hpp"
#include "facts/deviceIdentity.hpp"
#include "facts/memorySuite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// OpenCL's status of success; every other status is a failure. Facts hold statuses as
// the fixed-width integers OpenCL defines them to be, and include no OpenCL header.
inline constexpr std::int32_t statusSuccess = 0;

// The facts a run measures, as plain values. The engine produces them; the text report
// and the JSON record are both written from them and compute no figure of their own.

struct PlatformFacts {
    std::size_t index = 0;
    std::string name;
    std::string vendor;
    std::string version;
    bool selected = false;
};

// The report writes a device's name and type lines before the other properties are
// queried, so a device arrives in two steps: first these two, then the whole.
struct DeviceFacts {
    std::size_t platformIndex = 0;
    std::size_t index = 0;
    bool selected = false;
    std::string name;
    std::uint64_t type = 0;
    std::string vendor;
    std::uint32_t computeUnits = 0;
    std::uint64_t globalMemoryBytes = 0;
    std::uint32_t clockMHz = 0;
    std::uint64_t maxAllocBytes = 0;
    std::uint64_t localMemoryBytes = 0;
    std::uint32_t available = 0;
    std::string deviceVersion;
    std::string driverVersion;
    std::string openclCVersion;
    std::size_t timerResolutionNs = 0;
    DeviceIdentity identity;
    // Whether the device corrects memory errors itself; none when it does not answer.
    std::optional<bool> ecc;
};

struct BuildFacts {
    std::int32_t status = statusSuccess;
    std::string log;   // fetched only when the build failed
    std::vector<KernelFacts> kernels;   // the run's, as each launches: none when the build failed
    bool succeeded() const { return status == statusSuccess; }
};

struct RefusedAttempt {
    std::uint64_t attempt = 0;
    std::int32_t createStatus = statusSuccess;
    std::int32_t sizeStatus = statusSuccess;
};

struct AllocationFacts {
    std::uint32_t chunkBytes = 0;
    std::uint64_t attempts = 0;        // what the device's global memory allowed for
    std::uint64_t attemptsMade = 0;    // fewer when a chunk limit was reached
    std::uint64_t accepted = 0;
    std::vector<RefusedAttempt> refused;
    std::optional<std::uint64_t> chunkLimit;
    std::uint64_t globalMemoryBytes = 0;
    std::uint64_t maxAllocBytes = 0;
    // An operation's spare buffers, of the chunk's size, allocated before the chunks.
    std::uint64_t spares = 0;
    std::optional<std::int32_t> spareStatus;   // a spare the device refused
    std::uint64_t heldBytes() const { return std::uint64_t{chunkBytes} * (accepted + spares); }
};

// Which clock a chunk's figure comes from.
enum class Clock { device, host };

// How much of each chunk is checked after its launches.
enum class CheckMode { first, full, patterns };

// A call that failed while a chunk was measured or checked, with how often it did.
struct FailedCall {
    std::string call;
    std::int32_t status = statusSuccess;
    std::uint64_t count = 0;
};

// Counts a failed call under its name and status; a success is not counted.
void noteFailure(std::vector<FailedCall>& failures, const char* call, std::int32_t status);

// The outcome of checking words of one chunk against the value they should hold.
struct WordCheck {
    std::uint32_t expected = 0;
    std::uint64_t words = 0;          // words read and compared
    std::uint64_t mismatches = 0;
    std::optional<std::uint64_t> firstBadOffsetBytes;
    std::optional<std::uint32_t> firstBadValue;
    std::optional<std::int32_t> readStatus; // set when a read or map of the chunk failed
    bool incomplete = false;                // a kernel that verified words did not run all its items
    // The read's launches, when its kernel's own count of the items that ran (32 bits that
    // wrap) is not the items they launched (a launch that ran nothing, or not every group):
    // that count, and the items launched. Such a check is `incomplete` too.
    std::optional<std::uint64_t> itemsRan;
    std::uint64_t itemsLaunched = 0;
    std::uint64_t checkNs = 0;
    bool ok() const { return mismatches == 0 && !readStatus && !incomplete; }
};

// Whether a chunk's device time can be believed, judged against the host's clock.
enum class TimerVerdict { credible, notChecked, fasterThanAnyMemory, farBelowHost, belowShortestBracket, aboveHost };

// One measured launch, by both clocks.
struct LaunchClocks {
    double deviceNs = 0;
    double hostNs = 0;
};

struct DurationStats {
    double meanNs = 0;
    double minNs = 0;
    double maxNs = 0;
    double medianNs = 0;
    double stddevNs = 0;
};

// Where a chunk lies in the device's memory, and the loop measuring it (1-based).
struct ChunkPlace {
    std::int32_t index = 0;
    std::int32_t mibStart = 0;
    std::int32_t mibEnd = 0;
    std::uint64_t loop = 1;
};

// A pass over every chunk begins: its number (1-based), of `loops` (0: until the time
// limit), over `chunks` chunks.
struct LoopStart {
    std::uint64_t loop = 1;
    std::uint64_t loops = 1;
    std::uint64_t chunks = 0;
};

struct ChunkResult {
    std::int32_t index = 0;
    std::int32_t mibStart = 0;
    std::int32_t mibEnd = 0;
    std::uint32_t bytes = 0;
    std::uint64_t bytesPerLaunch = 0;     // what the operation counts per launch: the figure's bytes
    std::uint64_t launchesAttempted = 0;
    std::uint64_t launchesMeasured = 0;
    std::optional<DurationStats> stats;   // of the figure's clock; none when nothing was measured
    double deviceSumNs = 0;               // over the measured launches
    double hostSumNs = 0;                 // the same launches, by the host's clock
    TimerVerdict timers = TimerVerdict::notChecked;
    std::optional<double> deviceToHost;   // the median launch's device time over its host time
    std::optional<double> speedMiBPerMs;  // the text figure; none when it reads n/a
    std::optional<double> fastestMiBPerMs;
    std::int32_t readBack = 0;
    WordCheck check;                      // first word, every word, or every test of the memory test
    // The operation's own check of what it read, copied, moved or computed; none for the write.
    std::optional<WordCheck> operationCheck;
    // The operation's argument (its row's buffer) holding the first word its check found wrong.
    std::optional<std::uint32_t> operationCheckArgument;
    bool launched = false;                // a launch of the operation ran
    // The chunk holds what the run put there (its fill, or a launch's stores), so the words
    // the --check reads can be judged.
    bool chunkJudged = false;
    // Words the checks found wrong after a write that ran and a read that succeeded: the
    // memory's fault, not the measurement's (RunOutcome::readWrong counts them).
    std::uint64_t wrongWords = 0;
    std::optional<double> randomSpeedMiBPerMs;   // the memory test's seeded random write
    std::vector<FailedCall> failedCalls;
    std::uint64_t loop = 1;               // the pass over every chunk that measured this
    bool ok() const { return check.ok() && (!operationCheck || operationCheck->ok()); }
    ChunkPlace place() const { return {index, mibStart, mibEnd, loop}; }
};

// The second pass of a full check: every chunk filled with a pattern of its own, then read.
struct PatternCheck {
    std::int32_t index = 0;
    std::int32_t mibStart = 0;
    std::int32_t mibEnd = 0;
    std::optional<std::int32_t> fillStatus;
    WordCheck check;
    bool ok() const { return !fillStatus && check.ok(); }
    // Its pattern was filled and read, and came back wrong.
    bool lost() const { return !fillStatus && !check.readStatus && check.mismatches != 0; }
};

// The failed checks of a full check, for the lines after the chunk lines.
struct MemoryCheckFacts {
    std::uint64_t bytesChecked = 0;
    std::uint64_t checkNs = 0;
    std::uint64_t chunks = 0;
    std::uint64_t chunksOk = 0;                // passed both passes
    std::vector<ChunkResult> failedWrites;     // chunks whose written words were wrong
    std::vector<PatternCheck> failedPatterns;  // chunks whose own pattern came back wrong

    // Counts one pass over one chunk into the bytes and the time.
    void count(const WordCheck& check)
    {
        bytesChecked += check.words * sizeof(std::uint32_t);
        checkNs += check.checkNs;
    }
};

// What a run was asked to do and where it runs: the record's first line.
struct RunStart {
    std::string startTimeUtc;   // ISO 8601
    std::string host;
    std::vector<std::string> argv;   // as given, after the program name
    int platform = -1;
    int device = -1;
    bool listOnly = false;
    std::string jsonPath;
    bool bottomLine = false;
};

// What ended a run: its last chunk, the time limit, a signal, or the watchdog.
// outputFailed: a write to standard output or to the record failed, so the run stopped.
enum class EndedBy { completed, timeLimit, signal, timeout, outputFailed };

// What a run found, whatever ended it: a memory fault found before a timeout, a signal or
// the time limit is still the finding.
enum class Finding { pass, memoryFault, measurementFailed, error, interrupted };

// How a run ended: the record's last line.
struct RunEnd {
    int exitStatus = 0;
    std::string reason;   // empty for a run that ended well
    std::uint64_t wallNs = 0;
    EndedBy endedBy = EndedBy::completed;
    std::string signal = {};   // "SIGTERM" and the like when a signal ended the run
    std::string where = {};    // where a signal or the watchdog found the run; empty otherwise
    Finding finding = Finding::pass;
};
