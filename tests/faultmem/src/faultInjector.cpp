/*
 * Intercepts OpenCL buffer and kernel creation, argument setting, kernel launches and buffer
 * writes so that real device buffers behave as if they had faults. Buffers are numbered as chunks
 * in creation order, and faults name a chunk and a word. After each write or writing kernel,
 * applyAfterWrite rewrites the affected words through blocking one-word reads and writes. Around
 * verifying kernels, runKernel applies leaks and one-shot transient flips, then restores the
 * flipped words. Every hook holds the single mutex, and each change goes to the optional log.
 */
#include "faultInjector.hpp"

#include "facts/memoryPatterns.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// A substring match, so any kernel name containing `part` counts.
bool named(const std::string& name, const char* part)
{
    return name.find(part) != std::string::npos;
}

// A fault the program's own run cannot satisfy is a mistake in the test: stop loudly rather
// than let the run pass for want of a fault.
[[noreturn]] void stop(const std::string& why)
{
    // std::_Exit ends the process at once with faultmemStopStatus, without running destructors or
    // atexit handlers. std::endl flushes the message first.
    std::cerr << "faultmem: " << why << std::endl;
    std::_Exit(faultmemStopStatus);
}

std::string hex(std::uint32_t value)
{
    char text[11];
    // "0x" plus 8 hex digits plus the terminator fills the 11 bytes. Example: 255 gives
    // "0x000000ff".
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::uint32_t bitMask(std::uint32_t bit)
{
    // The bit must be below 32 for the shift to be defined.
    return 1U << bit;
}

} // namespace

// The per-fault vectors are sized to the fault list and indexed by fault position. Leak clocks
// start now, so a leak's delay first runs from construction. The log is appended to, and failing
// to open it stops the process.
FaultInjector::FaultInjector(const RealCalls& real, std::vector<Fault> faultList, const std::string& logPath)
    : calls(real), faults(std::move(faultList)), transientSeen(faults.size(), false),
      lastWritten(faults.size(), std::chrono::steady_clock::now())
{
    if (!logPath.empty()) {
        log.open(logPath, std::ios::out | std::ios::app);
        if (!log) {
            stop("cannot open the log '" + logPath + "'");
        }
    }
}

void FaultInjector::bufferCreated(cl_mem buffer, std::size_t bytes)
{
    const std::lock_guard<std::mutex> held(lock);
    // A chunk's number is its index in chunkHandles, so handleOf can map it back.
    const auto chunk = static_cast<std::uint32_t>(chunkHandles.size());
    chunkHandles.push_back(buffer);
    buffers[buffer] = Buffer{chunk, bytes};
    const std::size_t words = bytes / sizeof(std::uint32_t);
    for (const Fault& fault : faults) {
        // A cross fault is also checked when its other chunk is created.
        const bool here = fault.chunk == chunk || (fault.kind == FaultKind::cross && fault.otherChunk == chunk);
        if (!here) {
            continue;
        }
        // The largest of all three word fields is checked, whatever the fault's kind.
        const std::uint32_t highest = std::max({fault.word, fault.fromWord, fault.victimWord});
        if (highest >= words) {
            stop("'" + fault.text + "': word " + std::to_string(highest) + " is beyond buffer " +
                 std::to_string(chunk) + " (" + std::to_string(words) + " words)");
        }
    }
}

void FaultInjector::kernelCreated(cl_kernel kernel, const char* name)
{
    const std::lock_guard<std::mutex> held(lock);
    // A null name is stored as empty, which contains neither "verify" nor "invert", so such a
    // kernel counts only as writing.
    kernels[kernel] = Kernel{name != nullptr ? name : "", nullptr, {}};
}

void FaultInjector::kernelArgSet(cl_kernel kernel, cl_uint index, std::size_t size, const void* value)
{
    const std::lock_guard<std::mutex> held(lock);
    const auto found = kernels.find(kernel);
    if (found == kernels.end() || value == nullptr) {
        return;
    }
    // Only a pointer-sized argument 0 sets firstArg, the buffer runKernel treats as the kernel's
    // target.
    if (index == 0 && size == sizeof(cl_mem)) {
        found->second.firstArg = *static_cast<const cl_mem*>(value);
    }
    // Any pointer-sized value at index 0..3 is recorded. chunkOf later ignores values that are not
    // known buffers.
    if (index < found->second.bufferArgs.size() && size == sizeof(cl_mem)) {
        found->second.bufferArgs[index] = *static_cast<const cl_mem*>(value);
    }
    if (index < found->second.wordArgs.size() && size == sizeof(std::uint32_t)) {
        found->second.wordArgs[index] = *static_cast<const std::uint32_t*>(value);
    }
}

// Returns null for handles not announced through bufferCreated.
const FaultInjector::Buffer* FaultInjector::chunkOf(cl_mem buffer) const
{
    const auto found = buffers.find(buffer);
    return found == buffers.end() ? nullptr : &found->second;
}

cl_mem FaultInjector::handleOf(std::uint32_t chunk) const
{
    return chunk < chunkHandles.size() ? chunkHandles[chunk] : nullptr;
}

// A kernel is passed straight through when its first argument is not a known buffer.
cl_int FaultInjector::runKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dimensions, const std::size_t* offset,
                                const std::size_t* global, const std::size_t* local, cl_uint waitCount,
                                const cl_event* waitList, cl_event* event)
{
    const std::lock_guard<std::mutex> held(lock);
    const auto found = kernels.find(kernel);
    const Buffer* target = found == kernels.end() ? nullptr : chunkOf(found->second.firstArg);
    if (target == nullptr) {
        return calls.enqueueNDRangeKernel(queue, kernel, dimensions, offset, global, local, waitCount, waitList, event);
    }
    // Copied, so the values stay fixed for the rest of this call.
    const Kernel launched = found->second;
    const Buffer chunk = *target;
    const cl_mem handle = launched.firstArg;
    // Names containing "invert" both verify and write. Names containing "verify" only read.
    const bool verifies = named(launched.name, "verify") || named(launched.name, "invert");
    const bool writes = !named(launched.name, "verify");

    // The transient faults this kernel reads through, with the words they hid.
    struct Flip {
        std::size_t fault;
        std::uint32_t original;
    };
    std::vector<Flip> flips;
    if (verifies) {
        // Leaks land before the flips, so the kernel reads both.
        leakBefore(queue, chunk.chunk, handle, launched.name);
        for (std::size_t f = 0; f < faults.size(); ++f) {
            const Fault& fault = faults[f];
            // Each transient fires once, at the first verifying kernel on its chunk that runs
            // successfully.
            if (fault.kind != FaultKind::transient || fault.chunk != chunk.chunk || transientSeen[f]) {
                continue;
            }
            // Waits for earlier commands, so the blocking read sees their results.
            calls.finish(queue);
            const std::optional<std::uint32_t> original = readWord(queue, handle, fault.word);
            if (!original) {
                continue;
            }
            const std::uint32_t wrong = *original ^ bitMask(fault.bit);
            writeWord(queue, handle, fault.word, wrong);
            note(fault, "flipped before " + launched.name, *original, wrong);
            flips.push_back({f, *original});
        }
    }

    const cl_int status =
        calls.enqueueNDRangeKernel(queue, kernel, dimensions, offset, global, local, waitCount, waitList, event);
    // On a failed enqueue the words are restored and transientSeen stays false, so the flip fires
    // again at the next verifying kernel.
    if (status != CL_SUCCESS) {
        // Nothing ran: the words are as they were, and the wrong read is still to come.
        for (const Flip& flip : flips) {
            writeWord(queue, handle, faults[flip.fault].word, flip.original);
        }
        return status;
    }
    // A kernel that only reads and had no flips needs nothing afterwards.
    if (flips.empty() && !writes) {
        return status;
    }
    // Waits for the kernel, so it has read the flipped words before they are restored and before
    // faults are reapplied.
    calls.finish(queue);
    for (const Flip& flip : flips) {
        const Fault& fault = faults[flip.fault];
        transientSeen[flip.fault] = true;
        // A verifying kernel that also writes leaves a word it read wrong as it was, so
        // putting the first value back is all a wrong read leaves behind.
        const std::uint32_t right = flip.original;
        // The current value is read only for the log line.
        const std::optional<std::uint32_t> now = readWord(queue, handle, fault.word);
        writeWord(queue, handle, fault.word, right);
        note(fault, "restored after " + launched.name, now.value_or(0), right);
    }
    if (writes) {
        // A kernel may store into any buffer it takes (an add into its third): each is
        // written as far as its faults go.
        applyAfterWrite(queue, Written{chunk.chunk, 0, chunk.bytes / sizeof(std::uint32_t)}, launched.name);
        for (std::size_t index = 1; index < launched.bufferArgs.size(); ++index) {
            const Buffer* other = chunkOf(launched.bufferArgs[index]);
            if (other != nullptr && launched.bufferArgs[index] != handle) {
                applyAfterWrite(queue, Written{other->chunk, 0, other->bytes / sizeof(std::uint32_t)}, launched.name);
            }
        }
    }
    return status;
}

void FaultInjector::bufferWritten(cl_command_queue queue, cl_mem buffer, std::size_t offset, std::size_t bytes,
                                  const char* command)
{
    // Writes to buffers that are not tracked are ignored.
    const std::lock_guard<std::mutex> held(lock);
    const Buffer* chunk = chunkOf(buffer);
    if (chunk == nullptr) {
        return;
    }
    // Waits for the write, so the fault rewrite reads its result.
    calls.finish(queue);
    // Words the range touches at all, whole or in part.
    const std::size_t unit = sizeof(std::uint32_t);
    // Rounds outward to whole words. Example: offset 6 and 5 bytes give words [1, (6+5+3)/4) =
    // [1,3).
    applyAfterWrite(queue, Written{chunk->chunk, offset / unit, (offset + bytes + unit - 1) / unit}, command);
}

// Stuck, alias and bridge faults are reapplied on any write to their chunk. Cross, couple and leak
// faults act only when the written words cover their word. Transients are left to runKernel.
void FaultInjector::applyAfterWrite(cl_command_queue queue, const Written& written, const std::string& command)
{
    const cl_mem handle = handleOf(written.chunk);
    for (const Fault& fault : faults) {
        switch (fault.kind) {
        case FaultKind::stuck:
            if (fault.chunk == written.chunk) {
                if (const std::optional<std::uint32_t> word = readWord(queue, handle, fault.word)) {
                    // Sets or clears the stuck bit according to stuckValue.
                    const std::uint32_t forced =
                        fault.stuckValue != 0 ? *word | bitMask(fault.bit) : *word & ~bitMask(fault.bit);
                    writeWord(queue, handle, fault.word, forced);
                    note(fault, "forced after " + command, *word, forced);
                }
            }
            break;
        case FaultKind::alias:
            if (fault.chunk == written.chunk) {
                const std::optional<std::uint32_t> before = readWord(queue, handle, fault.word);
                // Within one chunk, word takes fromWord's value. Nothing is written if fromWord
                // cannot be read.
                if (const std::optional<std::uint32_t> from = readWord(queue, handle, fault.fromWord)) {
                    writeWord(queue, handle, fault.word, *from);
                    note(fault, "copied after " + command, before.value_or(0), *from);
                }
            }
            break;
        // A covering write to either chunk copies the word from the written chunk to the same
        // index in the other.
        case FaultKind::cross: {
            const bool mine = fault.chunk == written.chunk;
            if ((!mine && fault.otherChunk != written.chunk) || !written.covers(fault.word)) {
                break;
            }
            const cl_mem onto = handleOf(mine ? fault.otherChunk : fault.chunk);
            if (onto == nullptr) {
                break;  // the other chunk does not exist yet
            }
            const std::optional<std::uint32_t> before = readWord(queue, onto, fault.word);
            if (const std::optional<std::uint32_t> value = readWord(queue, handle, fault.word)) {
                writeWord(queue, onto, fault.word, *value);
                note(fault, "copied from chunk " + std::to_string(written.chunk) + " after " + command,
                     before.value_or(0), *value);
            }
            break;
        }
        // Each covering write of the aggressor word flips the victim's bit again, so two writes
        // cancel out.
        case FaultKind::couple:
            if (fault.chunk == written.chunk && written.covers(fault.word)) {
                if (const std::optional<std::uint32_t> victim = readWord(queue, handle, fault.victimWord)) {
                    const std::uint32_t flipped = *victim ^ bitMask(fault.bit);
                    writeWord(queue, handle, fault.victimWord, flipped);
                    note(fault, "victim flipped after " + command, *victim, flipped);
                }
            }
            break;
        case FaultKind::bridge:
            if (fault.chunk == written.chunk) {
                if (const std::optional<std::uint32_t> word = readWord(queue, handle, fault.word)) {
                    // The bit survives only if andBit is also set. Example: andBit 3 and bit 0
                    // turn 0b0001 into 0b0000 but leave 0b1001.
                    const bool both = (*word & bitMask(fault.andBit)) != 0 && (*word & bitMask(fault.bit)) != 0;
                    const std::uint32_t bridged = both ? *word : *word & ~bitMask(fault.bit);
                    writeWord(queue, handle, fault.word, bridged);
                    note(fault, "bridged after " + command, *word, bridged);
                }
            }
            break;
        case FaultKind::leak:
            if (fault.chunk == written.chunk && written.covers(fault.word)) {
                // The fault's position is recovered from its address in faults.
                lastWritten[static_cast<std::size_t>(&fault - faults.data())] = std::chrono::steady_clock::now();
            }
            break;
        case FaultKind::transient:
            break;
        }
    }
}

// Applies a leak when at least leakMs have passed since its word was last covered by a write. It
// applies again at every later verifying kernel until a covering write resets the clock. The word
// is written only when the value changes.
void FaultInjector::leakBefore(cl_command_queue queue, std::uint32_t chunk, cl_mem handle, const std::string& command)
{
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    for (std::size_t f = 0; f < faults.size(); ++f) {
        const Fault& fault = faults[f];
        if (fault.kind != FaultKind::leak || fault.chunk != chunk ||
            now - lastWritten[f] < std::chrono::milliseconds(fault.leakMs)) {
            continue;
        }
        calls.finish(queue);
        if (const std::optional<std::uint32_t> word = readWord(queue, handle, fault.word)) {
            const std::uint32_t leaked = fault.stuckValue != 0 ? *word | bitMask(fault.bit) : *word & ~bitMask(fault.bit);
            if (leaked != *word) {
                writeWord(queue, handle, fault.word, leaked);
                note(fault, "leaked before " + command, *word, leaked);
            }
        }
    }
}

std::optional<std::uint32_t> FaultInjector::readWord(cl_command_queue queue, cl_mem buffer, std::uint32_t word)
{
    std::uint32_t value = 0;
    // The byte offset is computed in size_t, so word * 4 does not wrap at 32 bits.
    const cl_int status = calls.enqueueReadBuffer(queue, buffer, CL_TRUE, std::size_t{word} * sizeof value,
                                                  sizeof value, &value, 0, nullptr, nullptr);
    if (status != CL_SUCCESS) {
        std::cerr << "faultmem: reading word " << word << " failed with " << status << std::endl;
        // Callers skip a fault whose word could not be read.
        return std::nullopt;
    }
    return value;
}

void FaultInjector::writeWord(cl_command_queue queue, cl_mem buffer, std::uint32_t word, std::uint32_t value)
{
    const cl_int status = calls.enqueueWriteBuffer(queue, buffer, CL_TRUE, std::size_t{word} * sizeof value,
                                                   sizeof value, &value, 0, nullptr, nullptr);
    // A failed write is only reported, and the caller goes on as if it had happened.
    if (status != CL_SUCCESS) {
        std::cerr << "faultmem: writing word " << word << " failed with " << status << std::endl;
    }
}

void FaultInjector::note(const Fault& fault, const std::string& what, std::uint32_t before, std::uint32_t after)
{
    // Without a log path, changes are not recorded.
    if (log.is_open()) {
        log << fault.text << " " << what << ": " << hex(before) << " -> " << hex(after) << std::endl;
    }
}
