#pragma once

#include "facts/memorySuite.hpp"
#include "facts/drift.hpp"
#include "facts/operations.hpp"
#include "facts/results.hpp"
#include "facts/runOutcome.hpp"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Every line shape the program writes to standard output, in one place. Each function
// writes its piece and, where it ends a line, a newline that flushes; none leaves the
// stream's format changed.

// A driver's text as the report shows it: printable text as it is, and every control
// character escaped (\n, \t, \r, or \xHH), so a driver's line feed never forges a line.
// C1 controls are escaped as \xHH too, and the format characters that reorder or hide
// text (bidi marks, overrides and isolates, zero-width characters, U+2028/2029, U+FEFF)
// as \uHHHH: the fleet report's written form. Any other UTF-8, and bytes that form no
// character, pass unchanged.
std::string printable(std::string_view text);

// What follows the selected platform and device: bold green, or plain under NO_COLOR.
std::string_view selectionMarker(bool colour);

// `marker` is written after the selected platform or device, nothing after the others.
void writePlatformLine(std::ostream& out, std::size_t number, const std::string& name,
                       const std::string& vendor, const std::string& version, std::string_view marker);

// The nine lines of a device block, one function per shape.
void writeDeviceNameLine(std::ostream& out, std::size_t number, const std::string& name, std::string_view marker);
void writeDeviceTypeLine(std::ostream& out, std::uint64_t typeBits);
void writeDevicePropertyLine(std::ostream& out, const char* label, const std::string& text);
void writeDevicePropertyLine(std::ostream& out, const char* label, std::uint64_t value);

// Labels of the property lines, tab and seven spaces included.
namespace deviceLabel {
inline constexpr const char* vendor = "\t       Vendor: ";
inline constexpr const char* computeUnits = "\t       Max Compute Units: ";
inline constexpr const char* globalMemory = "\t       Global Memory: ";
inline constexpr const char* clockFrequency = "\t       Max Clock Frequency: ";
inline constexpr const char* maxAllocation = "\t       Max Alloc. Memory: ";
inline constexpr const char* localMemory = "\t       Local Memory: ";
inline constexpr const char* available = "\t       Available: ";
}

void writeBuildFailureLine(std::ostream& out, std::int32_t status, const std::string& log);

void writeAllocationProblemLine(std::ostream& out);
void writeAllocationSummaryLine(std::ostream& out, std::uint64_t totalBytes);

void writeBenchDeviceLine(std::ostream& out, const std::string& deviceName);

// "Operation: copy, counting 2 × 128 MiB per launch"
void writeOperationLine(std::ostream& out, std::string_view name, std::uint32_t chunksCounted, int sizeMiB);

// A chunk line is written in two pieces: its place before the launches, its result after
// the read-back; only the result ends (and flushes) the line.
void writeChunkPlace(std::ostream& out, std::int32_t index, std::int32_t mibStart, std::int32_t mibEnd);
// A chunk without a figure (no usable timing) shows "n/a".
void writeChunkResult(std::ostream& out, std::optional<double> speed, bool readBackOk);

// With a full check, one line per failed check after the chunk lines, then a summary.
// `phase` names the pass: "written" for the kernel's value, "pattern" for the chunk's own.
void writeCheckFailureLine(std::ostream& out, const char* phase, std::int32_t index, std::int32_t mibStart,
                           std::int32_t mibEnd, const WordCheck& check, std::optional<std::int32_t> fillStatus);
// The memory test: one line per failing test of a chunk, in the shape above, with the bits
// that failed and how many of its words were right when read again.
void writeTestFailureLine(std::ostream& out, const MemoryTestResult& test);
// After the most failure lines a report shows: how many more there were.
inline constexpr std::size_t shownTestFailures = 20;
void writeMoreFailuresLine(std::ostream& out, std::size_t more);

void writeCheckSummaryLine(std::ostream& out, std::uint64_t bytesChecked, std::uint64_t checkNs,
                           std::uint64_t chunks, std::uint64_t chunksOk);

// With more than one loop, the line before each loop's chunk lines: "Loop 2 of 3", or
// "Loop 2" when the loops run until the time limit (loops 0).
void writeLoopLine(std::ostream& out, std::uint64_t loop, std::uint64_t loops);

// Ends a chunk's place when a signal ended the run between its launches.
void writeChunkInterrupted(std::ostream& out);

// After the last loop: the last complete loop's speed over the first's, the chunk that
// slowed most, and "degraded" below the threshold. Nothing without a device figure.
void writeDriftLine(std::ostream& out, const Drift& drift);

// Standard error's lines around a run.
// "Interrupted: SIGTERM in chunk 3, the 4th of 16, loop 1"
void writeInterruptedLine(std::ostream& out, const std::string& signal, const std::string& where);
// Standard error's lines of a run that ended with status 3 or 2, and why.
// The fault line names the card first (its PCI address and UUID when it offers them), then the device as the
// report lists it, what was found, and the first faulty chunk when `faults` does not name it.
void writeMemoryFaultLine(std::ostream& out, const RunOutcome& outcome, const std::string& faults,
                          bool faultsNameTheChunk);
void writeMeasurementFailedLine(std::ostream& out, const std::string& reason);
// Words of the command line that are neither options nor values, named on a terminal.
void writeIgnoredWordsLine(std::ostream& out, const std::vector<std::string>& words);

// The bottom line of a run on a terminal: the device, the operation and its counting unless
// it is the write, the chunks' mean, min and max in the chunk lines' unit and in GB/s, and
// what the run found with what to do, e.g.
// "Result: GPU 0, mean 14.62, min 13.81, max 16.39 GByte/s as in the chunk lines (MiB/ms), or 15.33, 14.48, 17.19 GB/s: PASS"
// "Result: GPU 0, copy, counted 2 × 64 MiB per launch, mean 29.24, ...: PASS".
// The device is named as the report names it, with the card beside it where the device
// offers its PCI address or UUID: "Result: GPU 0 (device 0000:41:00.0), ...". A pass on a
// device that corrects its own memory errors says so: "...: PASS (ECC on: corrected faults are not seen)".
std::string resultText(const DeviceFacts& device, const RunOutcome& outcome, const RunEnd& end,
                       const Operation& operation, int sizeMiB);

// The progress line's text: "chunk 3, the 4th of 16, loop 1 of 2, 0:05 elapsed, about 0:12 left".
// `loops` 0 runs until the time limit; no `secondsLeft` leaves the estimate out.
std::string progressText(std::int32_t chunk, std::uint64_t chunks, std::uint64_t loop, std::uint64_t loops,
                         double elapsedSeconds, std::optional<double> secondsLeft);

// The progress line during the fade test's wait: "fade wait 1 of 2, loop 1 of 1, 0:03 of 2:00
// waited, 0:09 elapsed".
std::string fadeProgressText(const FadeWait& wait, double elapsedSeconds);
