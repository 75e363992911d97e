/*
 * Writes each run event as report lines on `out` the moment it arrives, using the line helpers of
 * outputLines. Along the way it keeps what the final line needs: the selected device, whether the
 * bench started, the operation measured and its chunk size. runEnded then writes a drift line when
 * one was measured and, when asked for, the bottom line.
 */
#include "report/textReport.hpp"

#include "facts/drift.hpp"
#include "report/outputLines.hpp"

// The marker is attached only to the selected platform's and the selected device's lines; every
// other line gets an empty view.
TextReport::TextReport(std::ostream& out, bool colour, bool bottomLine)
    : out(out), marker(selectionMarker(colour)), bottomLine(bottomLine)
{
}

void TextReport::platformFound(const PlatformFacts& platform)
{
    writePlatformLine(out, platform.index, platform.name, platform.vendor, platform.version,
                      platform.selected ? marker : std::string_view());
}

void TextReport::deviceStarted(const DeviceFacts& device)
{
    writeDeviceNameLine(out, device.index, device.name, device.selected ? marker : std::string_view());
    writeDeviceTypeLine(out, device.type);
}

void TextReport::deviceFound(const DeviceFacts& device)
{
    // The selected device is kept for the bottom line, while the property lines below are written
    // for every device found.
    if (device.selected) {
        selected = device;
    }
    writeDevicePropertyLine(out, deviceLabel::vendor, device.vendor);
    writeDevicePropertyLine(out, deviceLabel::computeUnits, device.computeUnits);
    writeDevicePropertyLine(out, deviceLabel::globalMemory, device.globalMemoryBytes);
    writeDevicePropertyLine(out, deviceLabel::clockFrequency, device.clockMHz);
    writeDevicePropertyLine(out, deviceLabel::maxAllocation, device.maxAllocBytes);
    writeDevicePropertyLine(out, deviceLabel::localMemory, device.localMemoryBytes);
    writeDevicePropertyLine(out, deviceLabel::available, device.available);
}

void TextReport::buildDone(const BuildFacts& build)
{
    if (!build.succeeded()) {
        writeBuildFailureLine(out, build.status, build.log);
    }
}

void TextReport::allocationRefused(const RefusedAttempt& /*refused*/)
{
    // One line per refused attempt; the attempt's own details are not printed.
    writeAllocationProblemLine(out);
}

void TextReport::allocationDone(const AllocationFacts& allocation)
{
    writeAllocationSummaryLine(out, allocation.heldBytes());
}

void TextReport::benchStarted(const std::string& deviceName)
{
    measured = true;
    writeBenchDeviceLine(out, deviceName);
}

void TextReport::operationStarted(const Operation& operation, const int& sizeMiB)
{
    // Both are kept for runEnded, which hands them to resultText for the bottom line.
    measuring = operation;
    chunkMiB = sizeMiB;
    // The write, the default, prints as it always has.
    if (!isWrite(operation)) {
        writeOperationLine(out, operation.name, operation.streamed, sizeMiB);
    }
}

void TextReport::loopStarted(const LoopStart& loop)
{
    // One loop, the default, prints as it always has.
    if (loop.loops != 1) {
        writeLoopLine(out, loop.loop, loop.loops);
    }
}

void TextReport::chunkStarted(const ChunkPlace& place)
{
    // A chunk's place is written when it starts, and its result or its interruption when it ends.
    writeChunkPlace(out, place.index, place.mibStart, place.mibEnd);
}

void TextReport::chunkDone(const ChunkResult& chunk)
{
    writeChunkResult(out, chunk.speedMiBPerMs, chunk.ok());
}

void TextReport::chunkAbandoned(const ChunkPlace& /*place*/)
{
    writeChunkInterrupted(out);
}

void TextReport::memoryChecked(const MemoryCheckFacts& facts)
{
    for (const ChunkResult& chunk : facts.failedWrites) {
        // Failed write checks carry no fill status; pattern failures pass theirs.
        writeCheckFailureLine(out, "written", chunk.index, chunk.mibStart, chunk.mibEnd, chunk.check, std::nullopt);
    }
    for (const PatternCheck& pattern : facts.failedPatterns) {
        writeCheckFailureLine(out, "pattern", pattern.index, pattern.mibStart, pattern.mibEnd, pattern.check,
                              pattern.fillStatus);
    }
    writeCheckSummaryLine(out, facts.bytesChecked, facts.checkNs, facts.chunks, facts.chunksOk);
}

void TextReport::memorySuiteDone(const MemorySuiteFacts& facts)
{
    // At most shownTestFailures failures are listed one by one; when there are more, a single line
    // gives the count beyond them.
    for (std::size_t k = 0; k < facts.failed.size() && k < shownTestFailures; ++k) {
        writeTestFailureLine(out, facts.failed[k]);
    }
    if (facts.failed.size() > shownTestFailures) {
        writeMoreFailuresLine(out, facts.chunksBeyond(shownTestFailures));
    }
    writeCheckSummaryLine(out, facts.bytesChecked, facts.checkNs, facts.chunks, facts.chunksOk);
}

void TextReport::runEnded(const RunEnd& end, const RunOutcome& outcome)
{
    if (const std::optional<Drift> drift = measureDrift(outcome)) {
        writeDriftLine(out, *drift);
    }
    if (bottomLine && measured) {
        // std::endl flushes, so the bottom line reaches the stream at once.
        out << resultText(selected, outcome, end, measuring, chunkMiB) << std::endl;
    }
}
