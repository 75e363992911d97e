/*
 * Checks that JsonRecord writes each kind of record as one exact JSON line that also passes the
 * record schema check. Each RecordCase pairs a lambda that makes one JsonRecord call with the
 * expected bytes and the BenchSettings the record is built with. Two parameterized tests replay
 * every case: one compares bytes, the other runs the output through recordLineErrors. Standalone
 * tests check the run line by its start and end only, because the kernel source sits between them.
 * Others confirm that the schema refuses lines that break it and tie the schema's memory_test enum
 * to the tests the suite defines.
 */
#include "report/jsonRecord.hpp"

#include "caseNames.hpp"
#include "recordSchema.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

// One line to write: what labels the case for gtest through PrintTo and CaseNameFromWhat, write
// makes exactly one JsonRecord call, and expected is that line without its trailing newline.
struct RecordCase {
    const char* what;
    std::function<void(JsonRecord&)> write;
    const char* expected;
    // Left at its defaults unless a case passes one; chunk lines echo it, so the measured chunk
    // reads "clock":"device" and check mode "first" under the defaults while the unmeasured chunk
    // reads "host" and "full" under fullCheckByHost.
    BenchSettings settings{};
};

// A full check timed by the host's clock.
BenchSettings fullCheckByHost()
{
    BenchSettings settings;
    settings.clock = Clock::host;
    settings.check = CheckMode::full;
    return settings;
}

// gtest cannot print a std::function, so failures name a case by its quoted label instead.
void PrintTo(const RecordCase& c, std::ostream* os)
{
    *os << '"' << c.what << '"';
}

class RecordLines : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordLines, WritesExactlyOneLine)
{
    std::ostringstream out;
    // A new stream and record for each run, so the output holds only this case's line.
    JsonRecord record(out, GetParam().settings);
    GetParam().write(record);
    // Exactly one newline ends the line; a missing or doubled one fails here.
    EXPECT_EQ(out.str(), std::string(GetParam().expected) + "\n");
}

// Each reason is followed by "; ", the last one too; used only to make a failure's message
// readable.
std::string joined(const std::vector<std::string>& reasons)
{
    std::string text;
    for (const auto& reason : reasons) text += reason + "; ";
    return text;
}

TEST_P(RecordLines, IsValidAgainstTheRecordSchema)
{
    std::ostringstream out;
    JsonRecord record(out, GetParam().settings);
    GetParam().write(record);
    // An empty list of reasons means the line, newline included, passed the schema.
    const auto errors = recordLineErrors(out.str());
    // On failure the message shows the line itself before the reasons.
    EXPECT_TRUE(errors.empty()) << out.str() << joined(errors);
}

// Figures chosen to agree with each other: 134217728 bytes is the 128 MiB from mib 128 to 256, the
// device sum 8e6 ns over the host's 1e7 ns gives the 0.8 ratio, and two measured launches at a
// mean of 4e6 ns make the 8e6 sum.
ChunkResult measuredChunk()
{
    ChunkResult chunk;
    chunk.index = 1;
    chunk.mibStart = 128;
    chunk.mibEnd = 256;
    chunk.bytes = 134217728;
    chunk.launchesAttempted = 3;
    chunk.launchesMeasured = 2;
    chunk.stats = DurationStats{4e6, 2e6, 6e6, 4e6, 2e6};
    chunk.deviceSumNs = 8e6;
    chunk.hostSumNs = 1e7;
    chunk.deviceToHost = 0.8;
    chunk.timers = TimerVerdict::credible;
    // The record derives speed_gb_per_s from this: 32 MiB per ms is 32 × 1048576 bytes per 1e6 ns,
    // or 33.554432 GB/s.
    chunk.speedMiBPerMs = 32.0;
    chunk.fastestMiBPerMs = 64.0;
    chunk.readBack = 125;
    chunk.check.expected = 125;
    chunk.check.words = 1;
    // Each entry is written as an object with call, status and count, in that order.
    chunk.failedCalls = {{"clEnqueueNDRangeKernel", -5, 1}};
    return chunk;
}

// Nothing launched and no stats, so every duration and speed field must come out as JSON null
// rather than a number or string; 2 mismatches make both the check's and the chunk's ok false, and
// 262144 words at four bytes each cover the 1048576 bytes.
ChunkResult unmeasuredChunk()
{
    ChunkResult chunk;
    chunk.bytes = 1048576;
    chunk.mibEnd = 1;
    chunk.check.expected = 125;
    chunk.check.words = 262144;
    chunk.check.mismatches = 2;
    chunk.check.firstBadOffsetBytes = 4096;
    // Zero is a real value here: the line shows "first_bad_value":0, not null.
    chunk.check.firstBadValue = 0;
    return chunk;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(EveryKind, RecordLines, ::testing::Values(
    RecordCase{"platform",
        [](JsonRecord& r) { r.platformFound({2, "P \"quoted\"", "V", "OpenCL 1.2", true}); },
        R"({"record":"platform","index":2,"name":"P \"quoted\"","vendor":"V","version":"OpenCL 1.2","selected":true})"},
    RecordCase{"device",
        [](JsonRecord& r) {
            DeviceIdentity identity;
            // Written as 8-4-4-4-12 lowercase hex digits; driver_uuid is left unset and comes out
            // null.
            identity.uuid = Uuid{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71, 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
            // Written as "0000:c1:00.1", so the fields run domain, bus, device, function.
            identity.pci = PciAddress{0, 0xc1, 0, 1};
            identity.board = "Example \"Board\"";
            // Positional fields follow the order of the keys in the expected line, from
            // platform_index 1 and index 0 through the timer resolution of 1 ns, the identity and
            // ecc.
            DeviceFacts d{1, 0, false, "D", 2, "V", 4, 1073741824, 1000, 268435456, 32768, 1,
                          "OpenCL 1.2 D", "1.0", "OpenCL C 1.2", 1, identity, true};
            r.deviceFound(d); },
        R"({"record":"device","platform_index":1,"index":0,"selected":false,"name":"D","type":2,"vendor":"V",)"
        R"("max_compute_units":4,"global_memory_bytes":1073741824,"max_clock_frequency_mhz":1000,)"
        R"("max_alloc_bytes":268435456,"local_memory_bytes":32768,"available":true,"device_version":"OpenCL 1.2 D",)"
        R"("driver_version":"1.0","opencl_c_version":"OpenCL C 1.2","timer_resolution_ns":1,)"
        R"("uuid":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","driver_uuid":null,"pci":"0000:c1:00.1","board":"Example \"Board\"",)"
        R"("ecc":true})"},
    RecordCase{"good build: no log, each kernel's shape and sizes, a fallback's reason",
        [](JsonRecord& r) {
            // Status stays at 0, which the record writes as succeeded true; the unset log becomes
            // null, and a kernel's missing local size or fallback becomes null too.
            BuildFacts build;
            build.kernels = {{"operation", "drovantis_read", "coalesced_block", 64, 2048,
                              "CL_KERNEL_WORK_GROUP_SIZE is 64", "-cl-std=CL1.2 -DDROVANTIS_LANES=4"},
                             {"pattern_write", "drovantis_pattern_write", "vector_per_item", std::nullopt, 8192,
                              std::nullopt, "-cl-std=CL1.2"}};
            r.buildDone(build); },
        R"({"record":"build","status":0,"succeeded":true,"log":null,"kernels":[)"
        R"({"role":"operation","name":"drovantis_read","shape":"coalesced_block","local_size":64,"global_size":2048,)"
        R"("fallback":"CL_KERNEL_WORK_GROUP_SIZE is 64","build_options":"-cl-std=CL1.2 -DDROVANTIS_LANES=4"},)"
        R"({"role":"pattern_write","name":"drovantis_pattern_write","shape":"vector_per_item","local_size":null,)"
        R"("global_size":8192,"fallback":null,"build_options":"-cl-std=CL1.2"}]})"},
    RecordCase{"failed build keeps its log, line feeds and all; no kernels",
        [](JsonRecord& r) { r.buildDone({-11, "line 1: bad\n", {}}); },
        R"({"record":"build","status":-11,"succeeded":false,"log":"line 1: bad\n","kernels":null})"},
    RecordCase{"allocation with a refusal and a limit",
        [](JsonRecord& r) {
            // attempts is set to 5 but the line's "attempts" is attemptsMade, 3; held_bytes is
            // derived as accepted × chunkBytes, 2 × 1048576 = 2097152.
            AllocationFacts a;
            a.chunkBytes = 1048576;
            a.attempts = 5;
            a.attemptsMade = 3;
            a.accepted = 2;
            a.refused = {{1, -61, -38}};
            a.chunkLimit = 2;
            r.allocationDone(a); },
        R"({"record":"allocation","chunk_bytes":1048576,"attempts":3,"accepted":2,)"
        R"("refused":[{"attempt":1,"create_status":-61,"size_status":-38}],"held_bytes":2097152,"chunk_limit":2})"},
    RecordCase{"measured chunk",
        [](JsonRecord& r) { r.chunkDone(measuredChunk()); },
        R"({"record":"chunk","index":1,"mib_start":128,"mib_end":256,"bytes":134217728,"clock":"device",)"
        R"("launches_attempted":3,"launches_measured":2,)"
        R"("duration_ns":{"mean":4000000.0,"min":2000000.0,"max":6000000.0,"median":4000000.0,"stddev":2000000.0},)"
        R"("device_sum_ns":8000000.0,"host_sum_ns":10000000.0,"device_to_host":0.8,"timers_credible":true,)"
        R"("timers_verdict":"credible","speed_mib_per_ms":32.0,"speed_gb_per_s":33.554432,)"
        R"("fastest_launch_mib_per_ms":64.0,"read_back":125,"check":{"mode":"first","ok":true,"words":1,)"
        R"("mismatches":0,"first_bad_offset_bytes":null,"first_bad_value":null,"read_status":null,"check_ns":0},)"
        R"("ok":true,"failed_calls":[{"call":"clEnqueueNDRangeKernel","status":-5,"count":1}],"loop":1})"},
    RecordCase{"nothing measured: nulls, never strings",
        [](JsonRecord& r) { r.chunkDone(unmeasuredChunk()); },
        R"({"record":"chunk","index":0,"mib_start":0,"mib_end":1,"bytes":1048576,"clock":"host",)"
        R"("launches_attempted":0,"launches_measured":0,)"
        R"("duration_ns":{"mean":null,"min":null,"max":null,"median":null,"stddev":null},)"
        R"("device_sum_ns":0.0,"host_sum_ns":0.0,"device_to_host":null,"timers_credible":null,)"
        R"("timers_verdict":null,"speed_mib_per_ms":null,"speed_gb_per_s":null,)"
        R"("fastest_launch_mib_per_ms":null,"read_back":0,"check":{"mode":"full","ok":false,"words":262144,)"
        R"("mismatches":2,"first_bad_offset_bytes":4096,"first_bad_value":0,"read_status":null,"check_ns":0},)"
        R"("ok":false,"failed_calls":[],"loop":1})", fullCheckByHost()},
    RecordCase{"pattern check with a failed fill",
        [](JsonRecord& r) {
            // The pattern 0x80000003 is written as the unsigned decimal 2147483651; the fill
            // status of -5 alone makes ok false, with no mismatches counted.
            PatternCheck p;
            p.index = 3;
            p.fillStatus = -5;
            p.check.expected = 0x80000003;
            p.check.words = 262144;
            r.patternChecked(p); },
        R"({"record":"check","index":3,"pattern":2147483651,"fill_status":-5,"ok":false,"words":262144,)"
        R"("mismatches":0,"first_bad_offset_bytes":null,"first_bad_value":null,"read_status":null,"check_ns":0})"},
    RecordCase{"end of a failed run, no figure",
        [](JsonRecord& r) {
            RunOutcome o;
            // With every chunk failed, chunks_ok is 0 and both count as chunks_na, so the speed
            // figures and check_ns come out null.
            o.chunks = 2;
            o.chunksFailed = 2;
            // The empty signal and where strings are written as null, not "".
            r.runEnded({2, "2 of 2 chunks read back FALSE", 5, EndedBy::completed, "", "", Finding::measurementFailed}, o); },
        R"({"record":"end","exit_status":2,"reason":"2 of 2 chunks read back FALSE","chunks":2,"chunks_ok":0,)"
        R"("chunks_na":2,"speed_mean_mib_per_ms":null,"speed_min_mib_per_ms":null,"speed_max_mib_per_ms":null,)"
        R"("check_ns":null,"wall_time_ns":5,"ended_by":"completed","signal":null,"where":null,"loops_done":0,)"
        R"("drift":null,"degraded":null,"memory_faults":0,"memory_fault_chunks":0,"transient_faults":0,"memory_fault_words":0,"memory_fault_words_exact":true,"transient_fault_words":0,)"
        R"("verdict":"measurement_failed"})"},
    RecordCase{"end of a good run",
        [](JsonRecord& r) {
            RunOutcome o;
            // Speeds 32 and 16 give the mean 24, min 16 and max 32; the empty reason becomes null,
            // and check_ns is 0 here against null in the failed run.
            o.add(measuredChunk());
            ChunkResult slower = measuredChunk();
            slower.speedMiBPerMs = 16.0;
            o.add(slower);
            r.runEnded({0, "", 7}, o); },
        R"({"record":"end","exit_status":0,"reason":null,"chunks":2,"chunks_ok":2,"chunks_na":0,)"
        R"("speed_mean_mib_per_ms":24.0,"speed_min_mib_per_ms":16.0,"speed_max_mib_per_ms":32.0,)"
        R"("check_ns":0,"wall_time_ns":7,"ended_by":"completed","signal":null,"where":null,"loops_done":0,)"
        R"("drift":null,"degraded":null,"memory_faults":0,"memory_fault_chunks":0,"transient_faults":0,"memory_fault_words":0,"memory_fault_words_exact":true,"transient_fault_words":0,)"
        R"("verdict":"pass"})",
        fullCheckByHost()}
), CaseNameFromWhat());
// clang-format on

TEST(RecordLines, RunLineNamesTheToolTheOptionsAndTheKernel)
{
    // The run line embeds the kernel's source, so only its start and end are compared and the
    // whole line goes to the schema check.
    std::ostringstream out;
    BenchSettings settings;
    settings.sizeMiB = 1;
    settings.writes = Writes::streaming;
    JsonRecord record(out, settings);
    RunStart start{"2026-12-16T09:30:00Z", "node1", {"-s", "1"}, -1, 0, false, "-"};
    record.runStarted(start);
    const std::string line = out.str();
    // rfind from position 0 can only match at the start, so a result of 0 means the line begins
    // with this text.
    EXPECT_EQ(line.rfind(R"({"record":"run","format_version":1,"tool":"drovantis","version":"0.91",)"
                         R"("start_time":"2026-12-16T09:30:00Z","host":"node1","argv":["-s","1"],)"
                         R"("options":{"platform":-1,"device":0,"size_mib":1,"repeats":100,"clock":"device",)"
                         R"("check":"first","chunks":null,"list":false,"writes":"streaming","json":"-","loops":1,)"
                         R"("time_limit_s":null,"timeout_s":null,"fill_seed":null},"seed":0,)"
                         R"("kernel":{"name":"membench_write_streaming","writes":"streaming","source":")", 0), 0u)
        << line;
    // The line closes the kernel and the record after the build options and ends in one newline.
    EXPECT_NE(line.find(R"(","build_options":"-cl-std=CL1.2"}})" "\n"), std::string::npos) << line;
    const auto errors = recordLineErrors(line);
    EXPECT_TRUE(errors.empty()) << joined(errors);
}

// The schema check itself refuses what breaks the contract, so that a valid line means something.
TEST(RecordSchema, RefusesLinesThatBreakTheContract)
{
    // Each line breaks one contract: a missing log, a status given as a string, an unknown key, a
    // negative index, an unknown record kind, and an end line cut off after wall_time_ns with an
    // ended_by outside the known values.
    const char* broken[] = {
        R"({"record":"build","status":0,"succeeded":true})",
        R"({"record":"build","status":"0","succeeded":true,"log":null})",
        R"({"record":"build","status":0,"succeeded":true,"log":null,"later":1})",
        R"({"record":"platform","index":-1,"name":"P","vendor":"V","version":"1.2","selected":true})",
        R"({"record":"nothing"})",
        R"({"record":"end","exit_status":0,"reason":null,"chunks":0,"chunks_ok":0,"chunks_na":0,)"
        R"("speed_mean_mib_per_ms":null,"speed_min_mib_per_ms":null,"speed_max_mib_per_ms":null,)"
        R"("check_ns":null,"wall_time_ns":1,"ended_by":"tired"})",
    };
    for (const char* line : broken) EXPECT_FALSE(recordLineErrors(std::string(line) + "\n").empty()) << line;
    // The first broken line with its log added passes, so the refusals above come from the breaks
    // and not from a checker that refuses everything.
    EXPECT_TRUE(recordLineErrors(R"({"record":"build","status":0,"succeeded":true,"log":null})" "\n").empty());
}

// The memory_test line's test names are the suite's, the pass across chunks' and the fade's.
TEST(RecordSchema, NamesEveryTestOfTheMemoryTest)
{
    // Order matters: EXPECT_EQ on vectors compares position by position, so the enum must list the
    // suite's tests in order, then the cross-chunk test, then the fade test.
    std::vector<std::string> names;
    for (const MemoryTest& test : memorySuite) {
        names.emplace_back(test.name);
    }
    names.emplace_back(crossChunkTest.name);
    names.emplace_back(fadeTest.name);
    // recordSchema returns the schema as nlohmann::json; the enum sits under the memory_test
    // definition's test property.
    const nlohmann::json& enumerated = recordSchema()["$defs"]["memory_test"]["properties"]["test"]["enum"];
    EXPECT_EQ(enumerated.get<std::vector<std::string>>(), names);
}

} // namespace
