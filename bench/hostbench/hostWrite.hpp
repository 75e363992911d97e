#pragma once

#include <cstddef>
#include <string>

// The host's own write limit: one buffer of `bytes`, cut into one contiguous slice per
// thread, each thread pinned to its own CPU, written `repeats` times after one untimed
// pass that commits the pages. Every pass is timed on the host's monotonic clock from the
// moment all threads are released until the last one is done.

enum class WriteMethod { memset, stream };

struct HostWriteResult {
    double mibPerMs = 0.0;      // bytes / 2^20 over the mean pass time in ms
    double firstPassMs = 0.0;   // the untimed pass, page faults included
    bool verified = false;      // every byte holds what the method wrote
    std::string instructions;   // what did the writing: "memset", "avx512", "avx", "sse2", ...
};

// Fails with std::runtime_error when the buffer cannot be had.
HostWriteResult measureHostWrite(WriteMethod method, std::size_t bytes, int repeats, int threads);

// The CPUs this process may run on; one thread per entry is "one thread per core".
int usableCpuCount();

// The widest non-temporal store this CPU supports, as measureHostWrite names it.
std::string streamInstructions();
