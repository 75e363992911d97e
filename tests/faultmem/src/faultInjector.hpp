#pragma once

#include "faultList.hpp"
#include "realCalls.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// What the program has created and set, and the faults it runs into. Each hook is called
// by the interposed entry point of the same name, after (or around) the real call.
class FaultInjector {
public:
    FaultInjector(const RealCalls& real, std::vector<Fault> faults, const std::string& logPath);

    const RealCalls& real() const { return calls; }

    void bufferCreated(cl_mem buffer, std::size_t bytes);
    void kernelCreated(cl_kernel kernel, const char* name);
    void kernelArgSet(cl_kernel kernel, cl_uint index, std::size_t size, const void* value);

    // Enqueues the kernel through the real call, with the faults around it.
    cl_int runKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dimensions, const std::size_t* offset,
                     const std::size_t* global, const std::size_t* local, cl_uint waitCount,
                     const cl_event* waitList, cl_event* event);
    // After a command that wrote bytes [offset, offset + bytes) of `buffer` has been enqueued.
    void bufferWritten(cl_command_queue queue, cl_mem buffer, std::size_t offset, std::size_t bytes,
                       const char* command);

private:
    struct Buffer {
        std::uint32_t chunk = 0;
        std::size_t bytes = 0;
    };
    struct Kernel {
        std::string name;
        cl_mem firstArg = nullptr;
        std::array<std::optional<std::uint32_t>, 4> wordArgs;  // 32-bit arguments 0..3
        std::array<cl_mem, 4> bufferArgs{};                      // buffer arguments 0..3
    };
    // The word range a command wrote, in words.
    struct Written {
        std::uint32_t chunk = 0;
        std::size_t firstWord = 0;
        std::size_t endWord = 0;
        bool covers(std::uint32_t word) const { return word >= firstWord && word < endWord; }
    };

    const Buffer* chunkOf(cl_mem buffer) const;
    cl_mem handleOf(std::uint32_t chunk) const;
    void applyAfterWrite(cl_command_queue queue, const Written& written, const std::string& command);
    // The leaks of `chunk` whose word has gone unwritten long enough, before a kernel reads it.
    void leakBefore(cl_command_queue queue, std::uint32_t chunk, cl_mem handle, const std::string& command);
    std::optional<std::uint32_t> readWord(cl_command_queue queue, cl_mem buffer, std::uint32_t word);
    void writeWord(cl_command_queue queue, cl_mem buffer, std::uint32_t word, std::uint32_t value);
    void note(const Fault& fault, const std::string& what, std::uint32_t before, std::uint32_t after);

    RealCalls calls;
    std::vector<Fault> faults;
    std::vector<bool> transientSeen;  // per fault: its one wrong read has happened
    std::vector<std::chrono::steady_clock::time_point> lastWritten;  // per fault: a leak's word last written
    std::unordered_map<cl_mem, Buffer> buffers;
    std::vector<cl_mem> chunkHandles;  // in creation order
    std::unordered_map<cl_kernel, Kernel> kernels;
    std::ofstream log;
    std::mutex lock;
};
