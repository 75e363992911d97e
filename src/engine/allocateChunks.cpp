#include "engine/OclEngine.hpp"
#include "engine/benchMath.hpp"
#include "engine/clQueries.hpp"
#include "engine/outputLines.hpp"

#include <iostream>

std::size_t OclEngine::allocateChunks(int size)
{
    const std::uint32_t chunkBytes = chunkBytesFor(size);
    const auto globalMemory = numberInfo<cl_ulong>(device, CL_DEVICE_GLOBAL_MEM_SIZE);
    const std::uint64_t attempts = allocationAttempts(globalMemory, chunkBytes);

    // Every attempt is made: a device may accept more than it holds, committing pages only
    // when they are first written, so the first refusal does not end the loop.
    for (std::uint64_t attempt = 0; attempt < attempts; ++attempt) {
        const cl::Buffer buffer(context, 0, chunkBytes);
        // The size the buffer reports is the one test of success.
        if (numberInfo<std::size_t>(buffer, CL_MEM_SIZE) != 0) {
            chunks.push_back(buffer);
        } else {
            writeAllocationProblemLine(std::cout);
        }
    }

    writeAllocationSummaryLine(std::cout, std::uint64_t{chunkBytes} * chunks.size());
    return chunks.size();
}
