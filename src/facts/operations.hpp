#pragma once

#include "facts/kernelShape.hpp"
#include "facts/kernels.hpp"

#include <array>
#include <cstdint>
#include <string_view>

// How an operation's launch reaches the chunk.
enum class OperationRuns { kernel, upload, download };

// What a chunk must hold before an operation's launches, beside its own result.
enum class OperationCheck {
    none,       // the --check of the chunk is the whole check
    fold,       // the kernel's fold of every word it read, read back
    spare,      // every word of the spare buffer the chunk was copied into
    chunk,      // every word of the chunk a transfer wrote
    hostBuffer, // every word of the host buffer a transfer wrote
};

// One measured operation, a row of the table below. A kernel's constants come to it as build
// options (runKernel); the write operation's kernel is the one --writes chooses.
struct Operation {
    std::string_view name;              // the --operation value
    std::uint32_t chunksCounted = 1;    // bytes counted per launch: this many times the chunk's
    bool spareBuffer = false;           // one buffer of the chunk's size, allocated before the chunks
    bool hostBuffer = false;            // a pinned host buffer of the chunk's size, mapped once
    OperationRuns runs = OperationRuns::kernel;
    bool kernelStores = false;          // --writes chooses how its kernel stores
    // Filled with the written value before the launches, so the chunk holds what the
    // operation reads and every --check still finds the written value.
    bool filledFirst = false;
    OperationCheck checks = OperationCheck::none;
    std::string_view kernelName = {};   // none for a transfer
    std::string_view kernelSource = {};
    KernelShape shape = vectorPerItem;   // how its kernel's items cover the chunk
};

inline constexpr std::array<Operation, 5> operations{{
    {"write", 1, false, false, OperationRuns::kernel, true, false, OperationCheck::none, normalWrites.name,
     normalWrites.source},
    {"read", 1, false, false, OperationRuns::kernel, false, true, OperationCheck::fold, readKernelName,
     readKernelSource, coalescedBlock},
    // Read once and written once per launch, as copy benchmarks count it.
    {"copy", 2, true, false, OperationRuns::kernel, true, true, OperationCheck::spare, copyKernelName,
     copyKernelSource},
    {"upload", 1, false, true, OperationRuns::upload, false, false, OperationCheck::chunk},
    {"download", 1, false, true, OperationRuns::download, false, true, OperationCheck::hostBuffer},
}};

inline constexpr const Operation& writeOperation = operations[0];

constexpr bool isWrite(const Operation& operation)
{
    return operation.name == writeOperation.name;
}
