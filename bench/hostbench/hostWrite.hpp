#pragma once

#include <cstddef>
#include <string>

// The host's own memory figures: one buffer of `bytes`, cut into one contiguous slice per
// thread, each thread pinned to its own CPU, passed over `repeats` times after one untimed
// pass that commits the pages. Every pass is timed on the host's monotonic clock from the
// moment all threads are released until the last one is done.

enum class HostMethod {
    normal,  // 16-byte normal stores (they read each line before writing it)
    memset,  // glibc's memset
    stream,  // the widest non-temporal stores the CPU has
    read,    // 16-byte loads of every word, counting those that differ from the kernel's value
    wideRead, // the same with the widest loads the CPU has: the yardstick of a verifying kernel
    copy,    // glibc's memcpy from a second buffer, each thread its own slice; counted read plus written
    // The operations of the same names on arrays of 32-bit words, each thread its slice of
    // every array, in 16-byte vectors: b = k c, c = a + b, a = b + k c, the sum of a b;
    // counted as the operations count them.
    scale,
    add,
    triad,
    dot,
};

struct HostWriteResult {
    double mibPerMs = 0.0;      // bytes / 2^20 over the mean pass time in ms
    double firstPassMs = 0.0;   // the untimed pass, page faults included
    bool verified = false;      // every byte holds (or every read found) what it should
    std::string instructions;   // what did the work: "memset", "avx512", "sse2 16-byte stores", ...
};

// The method's name as the JSON output gives it.
const char* methodName(HostMethod method);

// Fails with std::runtime_error when the buffer cannot be had.
HostWriteResult measureHost(HostMethod method, std::size_t bytes, int repeats, int threads);

// The CPUs this process may run on; one thread per entry is "one thread per core".
int usableCpuCount();

// The widest non-temporal store this CPU supports, as measureHost names it.
std::string streamInstructions();

// The widest loads this CPU supports, as measureHost names them for HostMethod::wideRead.
std::string wideReadInstructions();
