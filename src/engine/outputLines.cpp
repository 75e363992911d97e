/*
 * Formats the text report's lines: the platform and device list, build failures, the allocation
 * summary, and each chunk's place and speed. Every function ends its line with std::endl, which
 * also flushes, except writeChunkPlace. That one leaves the line open for writeChunkResult to
 * finish.
 */
#include "engine/outputLines.hpp"

#include <cmath>
#include <iomanip>

namespace {
// Appended after the line's text, with terminal escape sequences around it.
constexpr const char* selectedMarker = "\x1b[1;32m <-- selected \x1b[0m";
constexpr int deviceTypeGpu = 4;
constexpr int deviceTypeCpu = 2;
constexpr double bytesPerGiB = 1073741824.0;
}

void writePlatformLine(std::ostream& out, std::size_t number, const std::string& name,
                       const std::string& vendor, const std::string& version, bool selected)
{
    out << '[' << number << "] Platform name: " << name << " vendor:" << vendor << " version:" << version;
    if (selected) {
        out << selectedMarker;
    }
    out << std::endl;
}

void writeDeviceNameLine(std::ostream& out, std::size_t number, const std::string& name, bool selected)
{
    out << "\t[" << number << "] Device Name: " << name;
    if (selected) {
        out << selectedMarker;
    }
    out << std::endl;
}

// Example: a typeBits of 4 prints "Type: 4 (GPU: 4, CPU: 2)".
void writeDeviceTypeLine(std::ostream& out, std::uint64_t typeBits)
{
    // The legend is the same on every device, whatever its type.
    out << "\t       Type: " << typeBits << " (GPU: " << deviceTypeGpu << ", CPU: " << deviceTypeCpu << ')'
        << std::endl;
}

void writeDevicePropertyLine(std::ostream& out, const char* label, const std::string& text)
{
    out << label << text << std::endl;
}

void writeDevicePropertyLine(std::ostream& out, const char* label, std::uint64_t value)
{
    out << label << value << std::endl;
}

void writeBuildFailureLine(std::ostream& out, std::int32_t status, const std::string& log)
{
    out << "error:" << status << " info:" << log << std::endl;
}

void writeAllocationProblemLine(std::ostream& out)
{
    out << "Problem !!!" << std::endl;
}

void writeAllocationSummaryLine(std::ostream& out, std::uint64_t totalBytes)
{
    // Example: 2147483648 bytes prints "allocated 2147483648 bytes 2.00 GB". std::fixed and the
    // precision stay set on the stream afterwards.
    out << "allocated " << totalBytes << " bytes " << std::fixed << std::setprecision(2)
        << static_cast<double>(totalBytes) / bytesPerGiB << " GB" << std::endl;
}

void writeBenchDeviceLine(std::ostream& out, const std::string& deviceName)
{
    out << "Running Bench test on:" << deviceName << std::endl;
}

void writeChunkPlace(std::ostream& out, std::int32_t index, std::int32_t mibStart, std::int32_t mibEnd)
{
    // setw applies to each number separately because the width resets after one output. Example:
    // index 7 from 1792 to 2047 gives "Chunk:   7 (1792-2047)MB".
    out << "Chunk: " << std::setw(3) << index << " (" << std::setw(4) << mibStart << '-' << std::setw(4) << mibEnd
        << ")MB";
}

void writeChunkResult(std::ostream& out, double speed, bool readBackOk)
{
    out << " Speed: " << std::fixed << std::setprecision(2);
    // A non-finite speed, such as writeSpeed returns for a zero mean time, prints n/a instead of
    // inf or nan.
    if (std::isfinite(speed)) {
        out << speed;
    } else {
        out << "n/a";
    }
    out << " GByte/s " << (readBackOk ? "OK" : "FALSE") << std::endl;
}
