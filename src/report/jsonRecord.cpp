/*
 * Writes each fact the observer receives as one JSON object on its own line, tagged by its
 * "record" key: run, platform, device, build, allocation, chunk, check, memory_test and end.
 * Objects are ordered_json, so keys appear in the order the code inserts them, and keys added
 * after construction land at the end of their object. Each event method builds its object,
 * serializes it with lineOf and hands it to writeLine, which holds one mutex across the write and
 * the flush. The settings held by reference decide shared fields such as the clock and check mode,
 * and which optional keys appear at all.
 */
#include "report/jsonRecord.hpp"

#include "facts/benchMath.hpp"
#include "facts/drift.hpp"
#include "facts/faultCounts.hpp"
#include "facts/kernels.hpp"
#include "facts/buildInfo.hpp"
#include "facts/timerCredibility.hpp"
#include "report/deviceIdentityText.hpp"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// An empty optional becomes JSON null rather than a missing key, so every record of a kind carries
// the same keys; an empty firstBadOffsetBytes, for example, writes "first_bad_offset_bytes": null.
template <typename Value>
Json orNull(const std::optional<Value>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// A part of a device's identity in its text form, null when the device does not offer it.
template <typename Value, typename Format>
Json orNull(const std::optional<Value>& value, Format format)
{
    return value ? Json(format(*value)) : Json(nullptr);
}

const char* clockName(Clock clock)
{
    // Any value other than Clock::device is named "host".
    return clock == Clock::device ? "device" : "host";
}

const char* checkName(CheckMode check)
{
    switch (check) {
    case CheckMode::first:
        return "first";
    case CheckMode::full:
        return "full";
    case CheckMode::patterns:
        return "patterns";
    }
    // Reached only for a value outside the three listed modes, such as one cast from a bare
    // integer.
    return "unknown";
}

Json wordCheck(const WordCheck& check)
{
    // The word-check fields shared by the chunk, operation-check and pattern-check objects;
    // callers merge them in with update, so these keys follow the caller's own.
    return {{"words", check.words},
            {"mismatches", check.mismatches},
            {"first_bad_offset_bytes", orNull(check.firstBadOffsetBytes)},
            {"first_bad_value", orNull(check.firstBadValue)},
            {"read_status", orNull(check.readStatus)},
            {"check_ns", check.checkNs}};
}

std::string lineOf(const Json& record)
{
    // Indent -1 keeps the object on one line, ensure_ascii false keeps UTF-8 text as it is, and
    // the replace handler swaps invalid UTF-8, as a driver string may hold, for the replacement
    // character instead of throwing mid-run; the newline ends the record.
    return record.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
}

const char* endedByName(EndedBy endedBy)
{
    switch (endedBy) {
    case EndedBy::completed: return "completed";
    case EndedBy::timeLimit: return "time_limit";
    case EndedBy::signal: return "signal";
    case EndedBy::timeout: return "timeout";
    case EndedBy::outputFailed: return "output_failed";
    }
    // An out-of-range value is written as "completed", as findingName writes one as "error".
    return "completed";
}

const char* findingName(Finding finding)
{
    switch (finding) {
    case Finding::pass: return "pass";
    case Finding::memoryFault: return "memory_fault";
    case Finding::measurementFailed: return "measurement_failed";
    case Finding::error: return "error";
    case Finding::interrupted: return "interrupted";
    }
    return "error";
}

Json textOrNull(const std::string& text)
{
    // An empty reason, signal or where is written as null, not as "".
    return text.empty() ? Json(nullptr) : Json(text);
}

Json kernelsOf(const std::vector<KernelFacts>& kernels)
{
    // Always an array, empty when there are no kernels, in the order the build lists them.
    Json list = Json::array();
    for (const KernelFacts& kernel : kernels) {
        list.push_back({{"role", kernel.role},
                        {"name", kernel.name},
                        {"shape", kernel.shape},
                        {"local_size", orNull(kernel.localSize)},
                        {"global_size", orNull(kernel.globalSize)},
                        {"fallback", orNull(kernel.fallback)},
                        {"build_options", kernel.buildOptions}});
    }
    return list;
}

} // namespace

// Only references are kept: the stream and the settings must outlive the record, and every line
// reads the settings as they are at that moment.
JsonRecord::JsonRecord(std::ostream& out, const BenchSettings& settings) : out(out), settings(settings) {}

// A whole line with one write, then a flush: a kill leaves whole lines only.
void JsonRecord::writeLine(const std::string& line)
{
    // Lines from several threads cannot interleave, and each reaches the stream whole before the
    // next starts.
    const std::lock_guard<std::mutex> locked(lineLock);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

void JsonRecord::runStarted(const RunStart& start)
{
    Json line = {{"record", "run"},
                    {"format_version", formatVersion},
                    {"tool", toolName},
                    {"version", toolVersion},
                    {"start_time", start.startTimeUtc},
                    {"host", start.host},
                    {"argv", start.argv},
                    {"options",
                     {{"platform", start.platform},
                      {"device", start.device},
                      {"size_mib", settings.sizeMiB},
                      {"repeats", settings.repeats},
                      {"clock", clockName(settings.clock)},
                      {"check", checkName(settings.check)},
                      {"chunks", orNull(settings.chunkLimit)},
                      {"list", start.listOnly},
                      {"writes", writesName(settings.writes)},
                      {"json", start.jsonPath},
                      {"loops", settings.loops},
                      {"time_limit_s", orNull(settings.timeLimitS)},
                      {"timeout_s", orNull(settings.timeoutS)},
                      {"fill_seed", orNull(settings.fillSeed)}}},
                    {"seed", settings.seed}};
    // The kernel the run builds, as the row and --writes choose it; null for a transfer.
    const std::optional<RunKernel> kernel = runKernel(settings);
    // Null when runKernel yields nothing; otherwise the source and options written are those
    // runKernel gives for the current settings.
    line["kernel"] = kernel ? Json{{"name", kernel->name},
                                   {"writes", writesName(settings.writes)},
                                   {"source", kernel->source},
                                   {"build_options", kernel->options}}
                            : Json(nullptr);
    // Given only: a run without it has the line it always had.
    if (start.bottomLine) {
        // Added after the object is built, so with ordered_json it comes after "fade_s"'s fellow
        // keys are placed: at the end of "options", behind "fill_seed".
        line["options"]["bottom_line"] = true;
    }
    // A run of the write, the default, has the lines it always had.
    if (!isWrite(settings.operation)) {
        line["options"]["operation"] = settings.operation.name;
    }
    // So does a run without the fade test.
    if (settings.fadeS) {
        line["options"]["fade_s"] = *settings.fadeS;
    }
    writeLine(lineOf(line));
}

void JsonRecord::platformFound(const PlatformFacts& platform)
{
    writeLine(lineOf({{"record", "platform"},
                    {"index", platform.index},
                    {"name", platform.name},
                    {"vendor", platform.vendor},
                    {"version", platform.version},
                    {"selected", platform.selected}}));
}

void JsonRecord::deviceFound(const DeviceFacts& device)
{
    // Each identity part goes through uuidText or pciText only when present, else null;
    // "available" becomes a JSON boolean from any nonzero value.
    writeLine(lineOf({{"record", "device"},
                    {"platform_index", device.platformIndex},
                    {"index", device.index},
                    {"selected", device.selected},
                    {"name", device.name},
                    {"type", device.type},
                    {"vendor", device.vendor},
                    {"max_compute_units", device.computeUnits},
                    {"global_memory_bytes", device.globalMemoryBytes},
                    {"max_clock_frequency_mhz", device.clockMHz},
                    {"max_alloc_bytes", device.maxAllocBytes},
                    {"local_memory_bytes", device.localMemoryBytes},
                    {"available", device.available != 0},
                    {"device_version", device.deviceVersion},
                    {"driver_version", device.driverVersion},
                    {"opencl_c_version", device.openclCVersion},
                    {"timer_resolution_ns", device.timerResolutionNs},
                    {"uuid", orNull(device.identity.uuid, uuidText)},
                    {"driver_uuid", orNull(device.identity.driverUuid, uuidText)},
                    {"pci", orNull(device.identity.pci, pciText)},
                    {"board", orNull(device.identity.board)},
                    {"ecc", orNull(device.ecc)}}));
}

void JsonRecord::buildDone(const BuildFacts& build)
{
    // Exactly one of log and kernels is filled: the log only when the build failed, the kernel
    // list only when it succeeded, the other null.
    writeLine(lineOf({{"record", "build"},
                    {"status", build.status},
                    {"succeeded", build.succeeded()},
                    {"log", build.succeeded() ? Json(nullptr) : Json(build.log)},
                    {"kernels", build.succeeded() ? kernelsOf(build.kernels) : Json(nullptr)}}));
}

void JsonRecord::allocationDone(const AllocationFacts& allocation)
{
    Json refused = Json::array();
    for (const RefusedAttempt& attempt : allocation.refused) {
        // A status equal to statusSuccess is written as null, so only the call that refused shows
        // a code; if creation succeeded but the size query failed, create_status is null and
        // size_status holds the failure.
        refused.push_back({{"attempt", attempt.attempt},
                           {"create_status", attempt.createStatus == statusSuccess ? Json(nullptr) : Json(attempt.createStatus)},
                           {"size_status", attempt.sizeStatus == statusSuccess ? Json(nullptr) : Json(attempt.sizeStatus)}});
    }
    Json line = {{"record", "allocation"},
                    {"chunk_bytes", allocation.chunkBytes},
                    {"attempts", allocation.attemptsMade},
                    {"accepted", allocation.accepted},
                    {"refused", refused},
                    {"held_bytes", allocation.heldBytes()},
                    {"chunk_limit", orNull(allocation.chunkLimit)}};
    // Both spare keys appear only for an operation that uses spares; otherwise the line omits them
    // entirely.
    if (settings.operation.spares() != 0) {
        line["spares"] = allocation.spares;
        line["spare_status"] = orNull(allocation.spareStatus);
    }
    writeLine(lineOf(line));
}

void JsonRecord::chunkDone(const ChunkResult& chunk)
{
    // Starts with all five statistics null, so a chunk without stats still has the same duration
    // keys.
    Json duration = {{"mean", nullptr}, {"min", nullptr}, {"max", nullptr}, {"median", nullptr}, {"stddev", nullptr}};
    if (chunk.stats) {
        duration = {{"mean", chunk.stats->meanNs},
                    {"min", chunk.stats->minNs},
                    {"max", chunk.stats->maxNs},
                    {"median", chunk.stats->medianNs},
                    {"stddev", chunk.stats->stddevNs}};
    }
    Json failed = Json::array();
    for (const FailedCall& call : chunk.failedCalls) {
        failed.push_back({{"call", call.call}, {"status", call.status}, {"count", call.count}});
    }
    // Mode and ok come first, then wordCheck's keys are appended behind them.
    Json check = {{"mode", checkName(settings.check)}, {"ok", chunk.check.ok()}};
    check.update(wordCheck(chunk.check));
    // When the timers were not checked, both timer keys are null; otherwise "timers_credible" is
    // true only for TimerVerdict::credible.
    const bool checked = chunk.timers != TimerVerdict::notChecked;
    Json line = {{"record", "chunk"},
                    {"index", chunk.index},
                    {"mib_start", chunk.mibStart},
                    {"mib_end", chunk.mibEnd},
                    {"bytes", chunk.bytes},
                    {"clock", clockName(settings.clock)},
                    {"launches_attempted", chunk.launchesAttempted},
                    {"launches_measured", chunk.launchesMeasured},
                    {"duration_ns", duration},
                    {"device_sum_ns", chunk.deviceSumNs},
                    {"host_sum_ns", chunk.hostSumNs},
                    {"device_to_host", orNull(chunk.deviceToHost)},
                    {"timers_credible", checked ? Json(chunk.timers == TimerVerdict::credible) : Json(nullptr)},
                    {"timers_verdict", checked ? Json(describeVerdict(chunk.timers)) : Json(nullptr)},
                    {"speed_mib_per_ms", orNull(chunk.speedMiBPerMs)},
                    {"speed_gb_per_s", chunk.speedMiBPerMs ? Json(gigabytesPerSecond(*chunk.speedMiBPerMs)) : Json(nullptr)},
                    {"fastest_launch_mib_per_ms", orNull(chunk.fastestMiBPerMs)},
                    {"read_back", chunk.readBack},
                    {"check", check},
                    {"ok", chunk.ok()},
                    {"failed_calls", failed},
                    {"loop", chunk.loop}};
    // The random-data speed is recorded only in patterns mode; other modes leave the key out.
    if (settings.check == CheckMode::patterns) {
        line["random_speed_mib_per_ms"] = orNull(chunk.randomSpeedMiBPerMs);
    }
    // Non-write operations add the bytes each launch moves and, when one was made, the result of
    // checking the operation's output.
    if (!isWrite(settings.operation)) {
        line["bytes_per_launch"] = chunk.bytesPerLaunch;
        if (chunk.operationCheck) {
            Json operationCheck = {{"ok", chunk.operationCheck->ok()}};
            operationCheck.update(wordCheck(*chunk.operationCheck));
            const std::optional<std::uint32_t> argument = chunk.operationCheckArgument;
            operationCheck["argument"] = orNull(argument);
            // Launch counts appear only when the kernel reported how many items actually ran.
            if (chunk.operationCheck->itemsRan) {
                operationCheck["items_ran"] = *chunk.operationCheck->itemsRan;
                operationCheck["items_launched"] = chunk.operationCheck->itemsLaunched;
            }
            // The argument indexes settings.operation.buffers to name the checked buffer's role;
            // with no argument the buffer is null.
            operationCheck["buffer"] =
                argument ? Json(roleName(settings.operation.buffers[*argument].role)) : Json(nullptr);
            line["operation_check"] = operationCheck;
        }
    }
    writeLine(lineOf(line));
}

void JsonRecord::patternChecked(const PatternCheck& pattern)
{
    // Index, pattern, fill status and ok come first; the shared word-check keys follow.
    Json record = {{"record", "check"}, {"index", pattern.index}, {"pattern", pattern.check.expected},
                   {"fill_status", orNull(pattern.fillStatus)}, {"ok", pattern.ok()}};
    record.update(wordCheck(pattern.check));
    writeLine(lineOf(record));
}

void JsonRecord::runEnded(const RunEnd& end, const RunOutcome& outcome)
{
    // Minimum and maximum speed mean something only once a chunk had a speed, so with none both
    // are null.
    const bool anySpeed = outcome.speeds != 0;
    const std::optional<Drift> drift = measureDrift(outcome);
    writeLine(lineOf({{"record", "end"},
                    {"exit_status", end.exitStatus},
                    {"reason", textOrNull(end.reason)},
                    {"chunks", outcome.chunks},
                    {"chunks_ok", outcome.chunks - outcome.chunksFailed},
                    {"chunks_na", outcome.chunks - outcome.speeds},
                    {"speed_mean_mib_per_ms", orNull(outcome.meanSpeed())},
                    {"speed_min_mib_per_ms", anySpeed ? Json(outcome.speedMin) : Json(nullptr)},
                    {"speed_max_mib_per_ms", anySpeed ? Json(outcome.speedMax) : Json(nullptr)},
                    {"check_ns", settings.check != CheckMode::first ? Json(outcome.checkNs) : Json(nullptr)},
                    {"wall_time_ns", end.wallNs},
                    {"ended_by", endedByName(end.endedBy)},
                    {"signal", textOrNull(end.signal)},
                    {"where", textOrNull(end.where)},
                    {"loops_done", outcome.loopsDone},
                    {"drift", drift ? orNull(drift->device) : Json(nullptr)},
                    {"degraded", drift ? orNull(drift->degraded) : Json(nullptr)},
                    {"memory_faults", outcome.faultWords},
                    {"memory_fault_chunks", outcome.chunksFaulty},
                    {"transient_faults", outcome.transientWords},
                    {"memory_fault_words", outcome.faults.words()},
                    {"memory_fault_words_exact", outcome.faults.exact()},
                    {"transient_fault_words", outcome.faults.transientWords()},
                    {"verdict", findingName(end.finding)}}));
}

void JsonRecord::memoryTestDone(const MemoryTestResult& test)
{
    // One object per word fault; "xor" marks the flipped bits, so expected 0xff read as 0xfb gives
    // 0x04, and "device_offset_bytes" places the offset on the device from the chunk's mib_start.
    Json faults = Json::array();
    for (const WordFault& fault : test.faults) {
        faults.push_back({{"offset_bytes", fault.offsetBytes},
                          {"device_offset_bytes", deviceOffsetBytes(test.mibStart, fault.offsetBytes)},
                          {"expected", fault.expected},
                          {"read", fault.read},
                          {"xor", fault.expected ^ fault.read},
                          {"read_again", orNull(fault.readAgain)},
                          {"transient", fault.transient()}});
    }
    Json line = {{"record", "memory_test"},
                    {"loop", test.loop},
                    {"index", test.index},
                    {"mib_start", test.mibStart},
                    {"mib_end", test.mibEnd},
                    {"test", test.test},
                    {"ok", test.ok()},
                    {"words", test.words},
                    {"mismatches", test.mismatches},
                    {"persistent", test.persistentFaults()},
                    {"transient", test.transientFaults()},
                    {"failing_bits", test.failingBits},
                    {"faults", faults},
                    {"read_status", orNull(test.failedStatus)},
                    {"failed_call", orNull(test.failedCall)},
                    {"key", test.key},
                    {"write_speed_mib_per_ms", orNull(test.writeSpeedMiBPerMs)},
                    {"check_ns", test.checkNs}};
    // The fade test's lines alone say how long it waited, and whether it finished.
    if (test.fadeS) {
        line["fade_s"] = *test.fadeS;
        // A fade line without a recorded wait writes 0 rather than null.
        line["waited_ns"] = test.waitedNs.value_or(0);
        line["finished"] = test.finished;
    }
    // Only a line whose kernel ran short says so.
    if (test.itemsRan) {
        line["items_ran"] = *test.itemsRan;
        line["items_launched"] = test.itemsLaunched;
    }
    writeLine(lineOf(line));
}
