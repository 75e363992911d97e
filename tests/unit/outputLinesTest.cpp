/*
 * Checks, byte for byte, the report lines that the report writers produce, and the escaping of
 * driver text through printable(). Each LineCase row pairs a lambda that writes into a stream with
 * the exact string it must leave there, and WritesExactBytes runs every row into its own fresh
 * stream. The plain tests cover four more things: the selection marker, that each writer restores
 * the stream's formatting, that the chunk place leaves its line open, and that every writer
 * escapes driver text. The helpers wrongWords, identityOf and outcomeOf build the WordCheck,
 * DeviceIdentity and RunOutcome inputs that the check-failure and memory-fault rows need.
 */
#include "report/outputLines.hpp"

#include "caseNames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <iomanip>
#include <sstream>
#include <string_view>

namespace {

// One table row: what names the case for CaseNameFromWhat and PrintTo, write performs the output,
// and expected is the whole resulting string, its final line feed included.
struct LineCase {
    const char* what;
    std::function<void(std::ostream&)> write;
    const char* expected;
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter, so a failing
// row is shown by its quoted description instead of an opaque std::function.
void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << '"' << c.what << '"';
}

// The coloured form of the selection marker, equal to what the "platform with empty texts,
// selected" row expects from selectionMarker(true); selected() appends it to a line.
const char* const marker = "\x1b[1;32m <-- selected \x1b[0m";

// Builds the WordCheck that a failed word check reports. For example, wrongWords(125, 12,
// 33554432, 4096, 0) gives the line "12 of 33554432 words wrong, first at byte 4096 ... 0x00000000
// instead of 0x0000007d".
WordCheck wrongWords(std::uint32_t expected, std::uint64_t mismatches, std::uint64_t words, std::uint64_t firstOffset,
                     std::uint32_t firstValue)
{
    WordCheck check;
    check.expected = expected;
    check.mismatches = mismatches;
    check.words = words;
    // With no mismatches the first-bad offset and value keep WordCheck's defaults, as a read that
    // failed before finding a bad word would leave them; the "read failed part way" row relies on
    // this.
    if (mismatches != 0) {
        check.firstBadOffsetBytes = firstOffset;
        check.firstBadValue = firstValue;
    }
    return check;
}

// Bytes that show a lost leading zero, upper case, or a dash in the wrong place.
const Uuid someUuid{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71, 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};

// Gives the PCI address and the UUID as the row asks and fills the other identity fields with
// values that no expected memory-fault line contains, so the rows also prove those fields are
// never printed.
DeviceIdentity identityOf(std::optional<PciAddress> pci, std::optional<Uuid> uuid)
{
    DeviceIdentity identity;
    identity.pci = pci;
    identity.uuid = uuid;
    identity.driverUuid = Uuid{};   // never named: it is the driver's, not the card's
    identity.board = "Example Board";
    return identity;
}

// Fault text that already names the test. Passed with a true flag, it is written as given and gets
// no "; first: chunk" suffix.
const std::string faults = "1 of 4 chunks read back FALSE in the memory test";

// The selected device as a run tells it: platform 1, device 2, a name with a control character.
RunOutcome outcomeOf(DeviceIdentity identity, std::optional<std::int32_t> firstFaultyChunk = std::nullopt)
{
    RunOutcome outcome;
    outcome.deviceIdentity = std::move(identity);
    outcome.platformIndex = 1;
    outcome.deviceIndex = 2;
    // The tab must come out escaped, as \t, in every memory-fault line, which shows that the
    // device name passes through printable().
    outcome.deviceName = "Example\tGPU";
    // Left empty by default. Only the row that passes 3 together with a false flag expects ";
    // first: chunk 3" after the faults.
    outcome.firstFaultyChunk = firstFaultyChunk;
    return outcome;
}

// A selected line carries the marker between its text and its line feed, not after the line feed.
std::string selected(const std::string& text)
{
    return text + marker + "\n";
}

// Fixture for the LineCase table. It holds no state of its own.
class OutputLines : public ::testing::TestWithParam<LineCase> {};

// Covers fixed widths that widen when a value outgrows them: chunk 100 gives "100" and 12800
// overflows its width of 4. It also covers an absent speed printed as "n/a" whatever the check
// result, and two fixed decimals: 232.3757 gives 232.38 and 8589934592 bytes give 8.00 GB.
TEST_P(OutputLines, WritesExactBytes)
{
    // A new stream per row, so a row that left flags or a width behind cannot change the next
    // row's result.
    std::ostringstream out;
    GetParam().write(out);
    EXPECT_EQ(out.str(), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(EveryShape, OutputLines, ::testing::Values(
    LineCase{"platform, not selected",
        [](std::ostream& o) { writePlatformLine(o, 1, "Example CL", "Example Corp", "OpenCL 1.2 Example", ""); },
        "[1] Platform name: Example CL vendor:Example Corp version:OpenCL 1.2 Example\n"},
    LineCase{"platform with empty texts, selected",
        [](std::ostream& o) { writePlatformLine(o, 0, "", "", "", selectionMarker(true)); },
        "[0] Platform name:  vendor: version:\x1b[1;32m <-- selected \x1b[0m\n"},
    LineCase{"platform selected without colour",
        [](std::ostream& o) { writePlatformLine(o, 0, "P", "V", "1.2", selectionMarker(false)); },
        "[0] Platform name: P vendor:V version:1.2 <-- selected \n"},
    LineCase{"device name, not selected",
        [](std::ostream& o) { writeDeviceNameLine(o, 12, "Example GPU", ""); },
        "\t[12] Device Name: Example GPU\n"},
    LineCase{"device type keeps its legend for any bits",
        [](std::ostream& o) { writeDeviceTypeLine(o, 5); },
        "\t       Type: 5 (GPU: 4, CPU: 2)\n"},
    LineCase{"device type, every bit set",
        [](std::ostream& o) { writeDeviceTypeLine(o, std::numeric_limits<std::uint64_t>::max()); },
        "\t       Type: 18446744073709551615 (GPU: 4, CPU: 2)\n"},
    LineCase{"text property",
        [](std::ostream& o) { writeDevicePropertyLine(o, deviceLabel::vendor, std::string("Example Corp")); },
        "\t       Vendor: Example Corp\n"},
    LineCase{"numeric property in raw bytes",
        [](std::ostream& o) { writeDevicePropertyLine(o, deviceLabel::globalMemory, std::uint64_t{4294967296}); },
        "\t       Global Memory: 4294967296\n"},
    LineCase{"build failure keeps the log's own line feed",
        [](std::ostream& o) { writeBuildFailureLine(o, -11, "line 1: bad\n"); },
        "error:-11 info:line 1: bad\\n\n"},
    LineCase{"control characters in a driver's text are escaped, printable text is not",
        [](std::ostream& o) { writeDeviceNameLine(o, 0, "GPU\nChunk:   0 (\x1b[2K\t\x7f\\ \xc3\xa9", ""); },
        "\t[0] Device Name: GPU\\nChunk:   0 (\\x1b[2K\\t\\x7f\\ \xc3\xa9\n"},
    LineCase{"build failure without a log",
        [](std::ostream& o) { writeBuildFailureLine(o, -44, ""); },
        "error:-44 info:\n"},
    LineCase{"refused allocation",
        [](std::ostream& o) { writeAllocationProblemLine(o); },
        "Problem !!!\n"},
    LineCase{"allocation summary above 2^32",
        [](std::ostream& o) { writeAllocationSummaryLine(o, 8589934592); },
        "allocated 8589934592 bytes 8.00 GB\n"},
    LineCase{"empty allocation summary",
        [](std::ostream& o) { writeAllocationSummaryLine(o, 0); },
        "allocated 0 bytes 0.00 GB\n"},
    LineCase{"bench device, no space after the colon",
        [](std::ostream& o) { writeBenchDeviceLine(o, "Example GPU"); },
        "Running Bench test on:Example GPU\n"},
    LineCase{"chunk line in its fields",
        [](std::ostream& o) { writeChunkPlace(o, 0, 0, 128); writeChunkResult(o, 232.3757, true); },
        "Chunk:   0 (   0- 128)MB Speed: 232.38 GByte/s OK\n"},
    LineCase{"chunk fields grow past their widths",
        [](std::ostream& o) { writeChunkPlace(o, 100, 12800, 12928); writeChunkResult(o, 0.004, false); },
        "Chunk: 100 (12800-12928)MB Speed: 0.00 GByte/s FALSE\n"},
    LineCase{"chunk index grows past 3",
        [](std::ostream& o) { writeChunkPlace(o, 1000, 1000, 1001); writeChunkResult(o, 1e6, true); },
        "Chunk: 1000 (1000-1001)MB Speed: 1000000.00 GByte/s OK\n"},
    LineCase{"no figure is n/a",
        [](std::ostream& o) { writeChunkResult(o, std::nullopt, true); },
        " Speed: n/a GByte/s OK\n"},
    LineCase{"no figure is n/a, whatever the check",
        [](std::ostream& o) { writeChunkResult(o, std::nullopt, false); },
        " Speed: n/a GByte/s FALSE\n"},
    LineCase{"written words wrong",
        [](std::ostream& o) { writeCheckFailureLine(o, "written", 3, 384, 512, wrongWords(125, 12, 33554432, 4096, 0), std::nullopt); },
        "Check failed: chunk   3 ( 384- 512)MB written: 12 of 33554432 words wrong, first at byte 4096 of chunk 3, 384 MiB + 4096 from the first chunk: 0x00000000 instead of 0x0000007d\n"},
    LineCase{"pattern lost, in the chunk's own fields",
        [](std::ostream& o) { writeCheckFailureLine(o, "pattern", 1000, 1000, 1001, wrongWords(0x800003e8, 1, 262144, 1048572, 0x800003e9), std::nullopt); },
        "Check failed: chunk 1000 (1000-1001)MB pattern: 1 of 262144 words wrong, first at byte 1048572 of chunk 1000, 1000 MiB + 1048572 from the first chunk: 0x800003e9 instead of 0x800003e8\n"},
    LineCase{"read failed part way",
        [](std::ostream& o) { WordCheck c = wrongWords(125, 0, 16777216, 0, 0); c.readStatus = -5; writeCheckFailureLine(o, "written", 0, 0, 128, c, std::nullopt); },
        "Check failed: chunk   0 (   0- 128)MB written: read failed with status -5 after 16777216 words\n"},
    LineCase{"fill failed, then the words are wrong",
        [](std::ostream& o) { writeCheckFailureLine(o, "pattern", 2, 2, 3, wrongWords(0x80000002, 262144, 262144, 0, 125), -5); },
        "Check failed: chunk   2 (   2-   3)MB pattern: fill failed with status -5 262144 of 262144 words wrong, first at byte 0 of chunk 2, 2 MiB + 0 from the first chunk: 0x0000007d instead of 0x80000002\n"},
    LineCase{"memory fault names the PCI address",
        [](std::ostream& o) { writeMemoryFaultLine(o, outcomeOf(identityOf(PciAddress{0, 0x41, 0, 0}, std::nullopt)), faults, true); },
        "Memory fault: device 0000:41:00.0, platform 1 device 2 (Example\\tGPU): 1 of 4 chunks read back FALSE in the memory test\n"},
    LineCase{"memory fault names the UUID alone",
        [](std::ostream& o) { writeMemoryFaultLine(o, outcomeOf(identityOf(std::nullopt, someUuid)), faults, true); },
        "Memory fault: device uuid 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9, platform 1 device 2 (Example\\tGPU): 1 of 4 chunks read back FALSE in the memory test\n"},
    LineCase{"memory fault names the slot and the card, a wide domain and high bus in hex",
        [](std::ostream& o) { writeMemoryFaultLine(o, outcomeOf(identityOf(PciAddress{0x10000, 0xc1, 0x1f, 7}, someUuid)), faults, true); },
        "Memory fault: device 10000:c1:1f.7 (uuid 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9), platform 1 device 2 (Example\\tGPU): 1 of 4 chunks read back FALSE in the memory test\n"},
    LineCase{"memory fault without an identity names the device and, when the faults do not, its first faulty chunk",
        [](std::ostream& o) { writeMemoryFaultLine(o, outcomeOf(DeviceIdentity{}, 3), "1 of 4 chunks read back FALSE", false); },
        "Memory fault: platform 1 device 2 (Example\\tGPU): 1 of 4 chunks read back FALSE; first: chunk 3\n"},
    LineCase{"memory fault whose faults name the chunk already",
        [](std::ostream& o) { writeMemoryFaultLine(o, outcomeOf(DeviceIdentity{}, 3), faults, true); },
        "Memory fault: platform 1 device 2 (Example\\tGPU): 1 of 4 chunks read back FALSE in the memory test\n"},
    LineCase{"check summary",
        [](std::ostream& o) { writeCheckSummaryLine(o, 2147483648, 1234567890, 8, 7); },
        "Checked 2147483648 bytes in 1.23 s: 7 of 8 chunks OK\n"}
), CaseNameFromWhat());
// clang-format on

TEST(OutputLines, SelectedDeviceCarriesMarker)
{
    std::ostringstream out;
    // The marker is the last argument, and the line must end with it placed just before the line
    // feed.
    writeDeviceNameLine(out, 0, "Example GPU", selectionMarker(true));
    EXPECT_EQ(out.str(), selected("\t[0] Device Name: Example GPU"));
}

// A line that left its format behind would change whatever is written next.
TEST(OutputLines, LinesLeaveTheStreamsFormatAsTheyFoundIt)
{
    std::ostringstream out;
    // Allocation summary, chunk line, check failure and check summary together use fixed
    // two-decimal figures and padded widths. If any of them leaked that formatting, the line
    // written after them would show it.
    writeAllocationSummaryLine(out, 268435456);
    writeChunkPlace(out, 1, 128, 256);
    // writeChunkPlace and writeChunkResult together make one line, so the state after both
    // matters, not after either alone.
    writeChunkResult(out, 1.0 / 3.0, true);
    writeCheckFailureLine(out, "written", 3, 384, 512, wrongWords(125, 12, 33554432, 4096, 0), std::nullopt);
    writeCheckSummaryLine(out, 2147483648, 1234567890, 8, 7);
    // These are written with the stream's own settings. Default precision prints 1/3 as 0.333333,
    // 255 stays decimal and not ff, and setw(4) pads 7 with spaces to "   7". A leaked fixed
    // precision of 2 would print 0.33 instead.
    out << 1.0 / 3.0 << ' ' << 255 << '|' << std::setw(4) << 7;
    const std::string text = out.str();
    // Everything after the last line feed is exactly what was written just above, because
    // writeCheckSummaryLine ends its line.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "0.333333 255|   7");
}

TEST(OutputLines, ChunkPlaceDoesNotEndTheLine)
{
    std::ostringstream out;
    writeChunkPlace(out, 63, 8064, 8192);
    // The index is padded to 3 characters (63 becomes " 63") and the MiB bounds to 4, and no line
    // feed follows, so writeChunkResult can finish the same line.
    EXPECT_EQ(out.str(), "Chunk:  63 (8064-8192)MB");
}

// text is a string_view so that a row can carry an embedded NUL byte by giving its length, as the
// last row does with 8. shown is printable()'s expected result.
struct EscapeCase {
    const char* what;
    std::string_view text;
    const char* shown;
};

// Prints only the quoted description of a failing EscapeCase.
void PrintTo(const EscapeCase& c, std::ostream* os)
{
    *os << '"' << c.what << '"';
}

// Fixture for the escape table. It holds no state of its own.
class DriverText : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(DriverText, ShowsWhatATerminalWouldActOnEscaped)
{
    EXPECT_EQ(printable(GetParam().text), GetParam().shown);
}

// The written forms are the fleet report's: \xHH up to U+00FF, \uHHHH above.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Characters, DriverText, ::testing::Values(
    EscapeCase{"C1 controls from the first to the last, CSI between",
        "\xc2\x80|\xc2\x9b" "2J|\xc2\x9f", "\\x80|\\x9b2J|\\x9f"},
    EscapeCase{"the first character past C1 is printable",
        "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
    EscapeCase{"bidi embeddings and overrides, their ends and the letters mark",
        "\xe2\x80\xaa\xe2\x80\xae" "abc\xd8\x9c", "\\u202a\\u202eabc\\u061c"},
    EscapeCase{"bidi isolates",
        "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
    EscapeCase{"zero-width characters and the line and paragraph separators",
        "\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9", "\\u200b\\u200f\\u2028\\u2029"},
    EscapeCase{"the byte order mark",
        "\xef\xbb\xbfGPU", "\\ufeffGPU"},
    EscapeCase{"neighbours of the escaped ranges stay as they are",
        "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe",
        "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe"},
    EscapeCase{"text in any script, four-byte characters included, stays as it is",
        "Radeon\xe2\x84\xa2 \xe6\x98\xbe\xe5\x8d\xa1 \xf0\x9f\x98\x80", "Radeon\xe2\x84\xa2 \xe6\x98\xbe\xe5\x8d\xa1 \xf0\x9f\x98\x80"},
    EscapeCase{"bytes that form no character pass unchanged",
        "\x9b|\xc0\x9b|\xed\xa0\x80|\xf5\x80\x80\x80|\xe2\x80", "\x9b|\xc0\x9b|\xed\xa0\x80|\xf5\x80\x80\x80|\xe2\x80"},
    EscapeCase{"a sequence cut by a control character escapes the control alone",
        "\xe2\x80\n\xe2\x80\xae", "\xe2\x80\\n\\u202e"},
    EscapeCase{"C0 controls and DEL as before, a backslash as it is",
        std::string_view("\x00\x01\n\t\r\x1b\x7f\\", 8), "\\x00\\x01\\n\\t\\r\\x1b\\x7f\\"}
), CaseNameFromWhat());
// clang-format on

TEST(OutputLines, EveryLineOfDriverTextEscapesFormatCharacters)
{
    std::ostringstream out;
    const std::string rtl = "\xe2\x80\xae" "ecived";
    // The same text goes into every text field of every writer, so each field's path through
    // printable() is tested.
    writePlatformLine(out, 0, rtl, rtl, rtl, "");
    writeDeviceNameLine(out, 0, rtl, "");
    writeDevicePropertyLine(out, deviceLabel::vendor, rtl);
    writeBuildFailureLine(out, -11, rtl);
    writeBenchDeviceLine(out, rtl);
    // Each of the three platform fields is escaped on its own, and the build log and the bench
    // device name are escaped too.
    EXPECT_EQ(out.str(),
              "[0] Platform name: \\u202eecived vendor:\\u202eecived version:\\u202eecived\n"
              "\t[0] Device Name: \\u202eecived\n"
              "\t       Vendor: \\u202eecived\n"
              "error:-11 info:\\u202eecived\n"
              "Running Bench test on:\\u202eecived\n");
}

} // namespace
