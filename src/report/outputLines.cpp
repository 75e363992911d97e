/*
 * Formats every line the program writes to its report streams, from platform and device listings
 * through chunk results, check failures and drift, to the final result and progress texts.
 * Driver-supplied text goes through printable, which escapes ASCII controls and the Unicode
 * characters a terminal acts on or that reorder text, while other UTF-8 and malformed bytes pass
 * as they are. Each function that changes the stream's flags, precision or fill holds a FormatKept
 * while it writes, so fixed, hex or fill settings never reach a later line. resultText assembles
 * the bottom line from the device's name, the operation's counting, the speed figures and a
 * verdict from findings, which puts counted faults first, then a signal, then the exit status.
 */
#include "report/outputLines.hpp"

#include "facts/benchMath.hpp"
#include "facts/faultCounts.hpp"
#include "facts/runControl.hpp"
#include "report/deviceIdentityText.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace {
// The selection marker wrapped in terminal escape sequences; selectionMarker picks this one or the
// plain one.
constexpr std::string_view colourMarker = "\x1b[1;32m <-- selected \x1b[0m";
constexpr std::string_view plainMarker = " <-- selected ";
// Printed only as a legend on the type line, beside the device's own type bits, which are shown as
// the number they are.
constexpr int deviceTypeGpu = 4;
constexpr int deviceTypeCpu = 2;
// 2^30, so the allocation summary's "GB" is binary: 3221225472 bytes prints as 3.00.
constexpr double bytesPerGiB = 1073741824.0;

// Restores a stream's format when a line is written, so no line depends on another's.
class FormatKept {
public:
    // Width is not saved because every formatted insertion resets the width to zero by itself.
    explicit FormatKept(std::ostream& out) : out(out), flags(out.flags()), precision(out.precision()), fill(out.fill()) {}
    FormatKept(const FormatKept&) = delete;
    FormatKept& operator=(const FormatKept&) = delete;
    // Runs on every exit from the writing function, so one that returns early or throws still
    // leaves the stream as it found it.
    ~FormatKept()
    {
        out.flags(flags);
        out.precision(precision);
        out.fill(fill);
    }

private:
    std::ostream& out;
    std::ios_base::fmtflags flags;
    std::streamsize precision;
    char fill;
};

} // namespace

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The code point of the well-formed UTF-8 sequence at the start of `text`, and its length;
// nullopt for a byte that starts none (a stray continuation, an overlong form, a surrogate).
struct Decoded {
    char32_t code;
    std::size_t length;
};

// Requires a non-empty view, since byte(0) reads without a check; printable only calls it at an
// index inside the text.
std::optional<Decoded> decodeUtf8(std::string_view text)
{
    const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(0);
    // A lead byte tells the sequence's length, its own bits and the least code point that
    // needs that length (anything less is an overlong form).
    std::size_t length = 0;
    char32_t code = 0;
    char32_t least = 0;
    // 0xc0 and 0xc1 can only start overlong two-byte forms and 0xf5 and above would pass U+10FFFF,
    // so those leads, like continuation bytes 0x80 to 0xbf, start no sequence.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fu;
        least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
        least = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text counts as no character, so its lead byte is later
    // copied alone.
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xc0u) != 0x80u) {
            return std::nullopt;
        }
        // Each continuation adds six bits; for example E2 80 8B gives 0x2, then 0x80, then 0x200b,
        // the zero-width space, which is at least 0x800 and so accepted.
        code = (code << 6) | (byte(k) & 0x3fu);
    }
    // E0 80 80 decodes to 0, below the 0x800 a three-byte form needs, and ED A0 80 decodes to the
    // surrogate 0xd800: both are rejected.
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return std::nullopt;
    }
    return Decoded{code, length};
}

// Characters a terminal acts on or that change how the text around them reads: the C1
// controls (0x9b is CSI on many terminals), bidi embeddings, overrides and isolates, the
// zero-width characters, the line and paragraph separators and the byte order mark.
bool formatCharacter(char32_t code)
{
    // Only code points of 0x80 and up arrive here; printable handles ASCII itself.
    return (code >= 0x80 && code <= 0x9f) || code == 0x061c || (code >= 0x200b && code <= 0x200f) ||
           (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069) || code == 0xfeff;
}

// Writes exactly `digits` hex digits, most significant first: 0x9b with 2 gives "9b", 0x202e with
// 4 gives "202e"; every format character fits in four.
void appendHex(std::string& shown, char32_t code, int digits)
{
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        shown += hexDigits[(code >> shift) & 0xfu];
    }
}

} // namespace

// The output is reserved at the input's size because most text passes unchanged; only escapes grow
// it. After a decoded sequence, k skips its continuation bytes so none is looked at twice.
std::string printable(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // Well-formed and harmless characters pass as they are, and so do bytes that
            // form no character: only a character a terminal could act on is escaped.
            const std::optional<Decoded> decoded = decodeUtf8(text.substr(k));
            if (decoded && formatCharacter(decoded->code)) {
                // A C1 control is escaped by its code point, not its two UTF-8 bytes: U+009B,
                // encoded C2 9B, becomes "\x9b".
                shown += decoded->code <= 0xff ? "\\x" : "\\u";
                appendHex(shown, decoded->code, decoded->code <= 0xff ? 2 : 4);
                k += decoded->length - 1;
            } else if (decoded) {
                shown.append(text.substr(k, decoded->length));
                k += decoded->length - 1;
            } else {
                // A byte that starts no character is copied alone and the next byte is examined
                // afresh, so a broken sequence never swallows the bytes after it.
                shown += c;
            }
        } else if (byte >= 0x20 && byte != 0x7f) {
            shown += c;
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else {
            // Any other ASCII control, such as byte 0x01, becomes "\x01".
            shown += "\\x";
            appendHex(shown, byte, 2);
        }
    }
    return shown;
}

std::string_view selectionMarker(bool colour)
{
    return colour ? colourMarker : plainMarker;
}

void writePlatformLine(std::ostream& out, std::size_t number, const std::string& name,
                       const std::string& vendor, const std::string& version, std::string_view marker)
{
    // Name, vendor and version come from the driver and are escaped; the marker is written raw,
    // since the colour marker's escape sequences are meant for the terminal.
    out << '[' << number << "] Platform name: " << printable(name) << " vendor:" << printable(vendor)
        << " version:" << printable(version) << marker
        << std::endl;
}

void writeDeviceNameLine(std::ostream& out, std::size_t number, const std::string& name, std::string_view marker)
{
    out << "\t[" << number << "] Device Name: " << printable(name) << marker << std::endl;
}

void writeDeviceTypeLine(std::ostream& out, std::uint64_t typeBits)
{
    // The legend is the same on every device, whatever its type.
    out << "\t       Type: " << typeBits << " (GPU: " << deviceTypeGpu << ", CPU: " << deviceTypeCpu << ')'
        << std::endl;
}

void writeDevicePropertyLine(std::ostream& out, const char* label, const std::string& text)
{
    // The label carries its own tab and indentation; a text value is escaped, while the numeric
    // overload below writes its number as it is.
    out << label << printable(text) << std::endl;
}

void writeDevicePropertyLine(std::ostream& out, const char* label, std::uint64_t value)
{
    out << label << value << std::endl;
}

void writeBuildFailureLine(std::ostream& out, std::int32_t status, const std::string& log)
{
    // printable turns the log's line feeds into "\n", so a build log of any length stays on this
    // one line.
    out << "error:" << status << " info:" << printable(log) << std::endl;
}

void writeAllocationProblemLine(std::ostream& out)
{
    out << "Problem !!!" << std::endl;
}

void writeAllocationSummaryLine(std::ostream& out, std::uint64_t totalBytes)
{
    const FormatKept kept(out);
    // Fixed notation with two decimals: 1610612736 bytes prints "allocated 1610612736 bytes 1.50
    // GB".
    out << "allocated " << totalBytes << " bytes " << std::fixed << std::setprecision(2)
        << static_cast<double>(totalBytes) / bytesPerGiB << " GB" << std::endl;
}

void writeBenchDeviceLine(std::ostream& out, const std::string& deviceName)
{
    out << "Running Bench test on:" << printable(deviceName) << std::endl;
}

namespace {

// The bytes one launch counts, as the operation line and the bottom line say it: "2 × 64 MiB per launch".
std::string launchCounting(std::uint32_t chunksCounted, int sizeMiB)
{
    return std::to_string(chunksCounted) + " \u00d7 " + std::to_string(sizeMiB) + " MiB per launch";
}

} // namespace

void writeOperationLine(std::ostream& out, std::string_view name, std::uint32_t chunksCounted, int sizeMiB)
{
    out << "Operation: " << name << ", counting " << launchCounting(chunksCounted, sizeMiB) << std::endl;
}

void writeChunkPlace(std::ostream& out, std::int32_t index, std::int32_t mibStart, std::int32_t mibEnd)
{
    const FormatKept kept(out);
    // Fixed widths line the chunk lines up: chunk 5 at 640-768 prints "Chunk:   5 ( 640- 768)MB".
    // No newline follows, so writeChunkResult or writeChunkInterrupted must end the line.
    out << "Chunk: " << std::setw(3) << index << " (" << std::setw(4) << mibStart << '-' << std::setw(4) << mibEnd
        << ")MB";
}

void writeChunkResult(std::ostream& out, std::optional<double> speed, bool readBackOk)
{
    const FormatKept kept(out);
    out << " Speed: " << std::fixed << std::setprecision(2);
    if (speed) {
        out << *speed;
    } else {
        out << "n/a";
    }
    // A failed read-back prints FALSE after the speed, whether or not a figure exists.
    out << " GByte/s " << (readBackOk ? "OK" : "FALSE") << std::endl;
}

void writeCheckFailureLine(std::ostream& out, const char* phase, std::int32_t index, std::int32_t mibStart,
                           std::int32_t mibEnd, const WordCheck& check, std::optional<std::int32_t> fillStatus)
{
    const FormatKept kept(out);
    out << "Check failed: chunk " << std::setw(3) << index << " (" << std::setw(4) << mibStart << '-' << std::setw(4)
        << mibEnd << ")MB " << phase << ':';
    // One line can carry a fill failure, a mismatch count and a read failure together, in that
    // order.
    if (fillStatus) {
        out << " fill failed with status " << *fillStatus;
    }
    if (check.mismatches != 0) {
        // Assumes a check with mismatches always carries its first bad offset and value, both
        // dereferenced unchecked. Values print as eight zero-filled hex digits (0xbeef as
        // 0x0000beef), and fill and base are reset at once so the read failure's status and word
        // count after them print in decimal.
        out << ' ' << check.mismatches << " of " << check.words << " words wrong, first at "
            << describeFaultPlace(index, mibStart, *check.firstBadOffsetBytes) << ": 0x" << std::hex << std::setfill('0') << std::setw(8)
            << *check.firstBadValue << " instead of 0x" << std::setw(8) << check.expected << std::setfill(' ')
            << std::dec;
    }
    if (check.readStatus) {
        out << " read failed with status " << *check.readStatus << " after " << check.words << " words";
    }
    out << std::endl;
}

void writeTestFailureLine(std::ostream& out, const MemoryTestResult& test)
{
    const FormatKept kept(out);
    out << "Check failed: chunk " << std::setw(3) << test.index << " (" << std::setw(4) << test.mibStart << '-'
        << std::setw(4) << test.mibEnd << ")MB " << test.test << ':';
    if (test.mismatches != 0) {
        // A word counts once, though moving inversions may read it wrong in both its passes.
        FaultTally own;
        own.add(sightingOf(test));
        out << ' ' << (own.exact() ? "" : "at least ") << own.words() << " of " << test.words << " words wrong";
        if (!test.faults.empty()) {
            // The first fault's place and values are shown only when the test kept a fault list; a
            // test with mismatches but no recorded faults gives the count alone.
            const WordFault& first = test.faults.front();
            out << ", first at " << describeFaultPlace(test.index, test.mibStart, first.offsetBytes) << ": 0x" << std::hex << std::setfill('0') << std::setw(8)
                << first.read << " instead of 0x" << std::setw(8) << first.expected << std::setfill(' ') << std::dec;
        }
        out << ", failing bits";
        // The separator starts as a space and becomes a comma after the first bit, so bits 3 and
        // 17 print ", failing bits 3,17".
        const char* separator = " ";
        for (std::size_t bit = 0; bit < test.failingBits.size(); ++bit) {
            if (test.failingBits[bit] != 0) {
                out << separator << bit;
                separator = ",";
            }
        }
        if (test.transientFaults() != 0) {
            out << " (" << test.transientFaults() << " right when read again)";
        }
    }
    if (test.failedStatus) {
        // Assumes failedCall is set whenever failedStatus is, since both are written together.
        out << ' ' << *test.failedCall << " failed with status " << *test.failedStatus;
    }
    if (!test.finished) {
        out << " not finished: a signal cut its wait short";
    }
    if (test.itemsRan) {
        out << " its kernel returned having run " << *test.itemsRan << " of " << test.itemsLaunched << " work items";
    }
    out << std::endl;
}

void writeMoreFailuresLine(std::ostream& out, std::size_t more)
{
    out << "... and " << more << " more chunks" << std::endl;
}

void writeCheckSummaryLine(std::ostream& out, std::uint64_t bytesChecked, std::uint64_t checkNs,
                           std::uint64_t chunks, std::uint64_t chunksOk)
{
    const FormatKept kept(out);
    // Nanoseconds shown as seconds with two decimals: 1500000000 ns prints "1.50 s".
    out << "Checked " << bytesChecked << " bytes in " << std::fixed << std::setprecision(2)
        << static_cast<double>(checkNs) / 1e9 << " s: " << chunksOk << " of " << chunks << " chunks OK" << std::endl;
}

void writeLoopLine(std::ostream& out, std::uint64_t loop, std::uint64_t loops)
{
    out << "Loop " << loop;
    // loops 0 means the run goes on until its time limit, so there is no total to give.
    if (loops != 0) {
        out << " of " << loops;
    }
    out << std::endl;
}

void writeChunkInterrupted(std::ostream& out)
{
    out << " interrupted" << std::endl;
}

void writeDriftLine(std::ostream& out, const Drift& drift)
{
    // Only the device figure is checked; slowest and degraded are dereferenced on the rule that
    // they are set whenever it is.
    if (!drift.device) {
        return;
    }
    const FormatKept kept(out);
    out << "Drift: loop " << drift.lastLoop << " ran at " << std::fixed << std::setprecision(2) << *drift.device
        << " of loop 1 (slowest chunk " << drift.slowest->index << " at " << drift.slowest->ratio << ')'
        << (*drift.degraded ? ": degraded" : "") << std::endl;
}

void writeInterruptedLine(std::ostream& out, const std::string& signal, const std::string& where)
{
    out << "Interrupted: " << signal << " in " << where << std::endl;
}

void writeMemoryFaultLine(std::ostream& out, const RunOutcome& outcome, const std::string& faults,
                          bool faultsNameTheChunk)
{
    // When deviceNamed gives nothing, the comma is dropped too and the line starts "Memory fault:
    // platform ...".
    const std::string named = deviceNamed(outcome.deviceIdentity);
    out << "Memory fault: " << named << (named.empty() ? "" : ", ") << "platform " << outcome.platformIndex
        << " device " << outcome.deviceIndex << " (" << printable(outcome.deviceName) << "): " << faults;
    // The first faulty chunk is added only when the fault text does not already name one and a
    // chunk is known.
    if (!faultsNameTheChunk && outcome.firstFaultyChunk) {
        out << "; first: chunk " << *outcome.firstFaultyChunk;
    }
    out << std::endl;
}

void writeMeasurementFailedLine(std::ostream& out, const std::string& reason)
{
    out << "Measurement failed: " << reason << std::endl;
}

void writeIgnoredWordsLine(std::ostream& out, const std::vector<std::string>& words)
{
    out << "drovantis: ignoring";
    for (const std::string& word : words) {
        out << ' ' << word;
    }
    out << " (options begin with - or --)" << std::endl;
}

namespace {

// "0:05", "12:34", "1:02:03": whole seconds, rounded down.
std::string clockText(double seconds)
{
    // Negative times are clamped to zero: 65 s gives "1:05" and 3723 s gives "1:02:03"; minutes
    // are zero-padded only under hours, and seconds always are.
    const long long whole = static_cast<long long>(std::floor(std::max(0.0, seconds)));
    std::ostringstream text;
    text << std::setfill('0');
    if (whole >= 3600) {
        text << whole / 3600 << ':' << std::setw(2) << whole / 60 % 60;
    } else {
        text << whole / 60;
    }
    text << ':' << std::setw(2) << whole % 60;
    return text.str();
}

} // namespace

namespace {

// The chunks' mean, min and max first as the chunk lines print a figure (MiB/ms, labelled
// GByte/s), so the two compare at a glance, then in GB/s of 10^9 bytes.
std::string figures(double mean, double min, double max)
{
    std::ostringstream text;
    // The same three figures twice: first as the chunk lines print them, then through
    // gigabytesPerSecond.
    text << std::fixed << std::setprecision(2) << "mean " << mean << ", min " << min << ", max " << max
         << " GByte/s as in the chunk lines (MiB/ms), or " << gigabytesPerSecond(mean) << ", "
         << gigabytesPerSecond(min) << ", " << gigabytesPerSecond(max) << " GB/s";
    return text.str();
}

// What the run found, as a word, and what to do about it.
std::string findings(const RunOutcome& outcome, const RunEnd& end)
{
    const FaultTally& faults = outcome.faults;
    // Counted bad words outrank everything else; a signal that ended the run only adds a note to
    // the fault text.
    if (faults.words() != 0) {
        std::string text = "FAULT: ";
        // Every bad word was right when read again, so the advice is to confirm with repeated
        // pattern loops: one word gives "1 transient flip".
        if (faults.transienceKnown() && faults.persistentWords() == 0) {
            text += std::to_string(faults.transientWords()) + (faults.transientWords() == 1 ? " transient flip" : " transient flips") +
                    ": run --check patterns --loops 3 to confirm";
        } else if (faults.transienceKnown()) {
            text += describeBadWords(faults) + ", " + describeTransience(faults) + ": replace or drain";
        } else {
            text += describeBadWords(faults) + ": drain, or run --check patterns to tell a stuck word from a transient flip";
        }
        return end.signal.empty() ? text : text + " (" + end.signal + " ended the run in " + end.where + ")";
    }
    if (!end.signal.empty()) {
        return "INTERRUPTED: " + end.signal + " in " + end.where + ", nothing found wrong before it";
    }
    // Reached only with no counted fault and no signal; 0, 2 and 3 have their own words, and any
    // other status is reported as an error.
    switch (end.exitStatus) {
    case 0:
        return "PASS";
    case 2:
        return "FAILED: could not measure: " + end.reason;
    case 3:   // a fault no word was counted for: a chunk of the full check that lost its pattern wholesale
        return "FAULT: " + end.reason + ": replace or drain";
    default:
        return "ERROR: " + end.reason;
    }
}

} // namespace

std::string resultText(const DeviceFacts& device, const RunOutcome& outcome, const RunEnd& end,
                       const Operation& operation, int sizeMiB)
{
    const std::string card = deviceNamed(device.identity);
    // The card goes in parentheses only when deviceNamed returns text for the device's identity.
    std::string text = "Result: " + printable(device.name) + (card.empty() ? "" : " (" + card + ")") + ", ";
    // Any operation but the default write is named, with what its figures count.
    if (!isWrite(operation)) {
        text += std::string(operation.name) + ", counted " + launchCounting(operation.streamed, sizeMiB) + ", ";
    }
    if (const std::optional<double> mean = outcome.meanSpeed()) {
        text += figures(*mean, outcome.speedMin, outcome.speedMax);
    } else {
        text += "no figure";
    }
    const std::string found = findings(outcome, end);
    // A device that corrects its own errors hides every fault it corrected from any test:
    // its pass says no uncorrectable fault.
    const bool corrected = found == "PASS" && device.ecc == true;
    return text + ": " + found + (corrected ? " (ECC on: corrected faults are not seen)" : "");
}

std::string progressText(std::int32_t chunk, std::uint64_t chunks, std::uint64_t loop, std::uint64_t loops,
                         double elapsedSeconds, std::optional<double> secondsLeft)
{
    // With loops 0 the total is left out, as on the loop line: "loop 2" rather than "loop 2 of 3".
    std::string text = chunkPosition(chunk, chunks) + ", loop " + std::to_string(loop) +
                       (loops != 0 ? " of " + std::to_string(loops) : "") + ", " + clockText(elapsedSeconds) +
                       " elapsed";
    if (secondsLeft) {
        // Without an estimate the text ends at the elapsed time.
        text += ", about " + clockText(*secondsLeft) + " left";
    }
    return text;
}

std::string fadeProgressText(const FadeWait& wait, double elapsedSeconds)
{
    // The number of waits is fixed at 2 in the text; the wait's own waited and total times use the
    // same clock format as the elapsed time.
    return "fade wait " + std::to_string(wait.wait) + " of 2, loop " + std::to_string(wait.loop) +
           (wait.loops != 0 ? " of " + std::to_string(wait.loops) : "") + ", " + clockText(wait.waitedS) + " of " +
           clockText(wait.ofS) + " waited, " + clockText(elapsedSeconds) + " elapsed";
}
