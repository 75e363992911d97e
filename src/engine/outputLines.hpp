#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

// Every line shape the program writes to standard output, in one place. Each function
// writes its piece and, where it ends a line, a newline that flushes.

void writePlatformLine(std::ostream& out, std::size_t number, const std::string& name,
                       const std::string& vendor, const std::string& version, bool selected);

// The nine lines of a device block, one function per shape.
void writeDeviceNameLine(std::ostream& out, std::size_t number, const std::string& name, bool selected);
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
// Leaves the stream in fixed notation with 2 decimals, which the chunk lines share.
void writeAllocationSummaryLine(std::ostream& out, std::uint64_t totalBytes);

void writeBenchDeviceLine(std::ostream& out, const std::string& deviceName);

// A chunk line is written in two pieces: its place before the launches, its result after
// the read-back; only the result ends (and flushes) the line.
void writeChunkPlace(std::ostream& out, std::int32_t index, std::int32_t mibStart, std::int32_t mibEnd);
// A speed that is not a finite number (no usable timing) is shown as "n/a".
void writeChunkResult(std::ostream& out, double speed, bool readBackOk);
