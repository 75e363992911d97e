#include "engine/OclEngine.hpp"
#include "engine/benchMath.hpp"
#include "engine/clQueries.hpp"
#include "engine/runWriters.hpp"

AllocationFacts OclEngine::allocateChunks(int size, std::optional<std::uint64_t> chunkLimit, RunWriters& writers)
{
    AllocationFacts facts;
    facts.chunkBytes = chunkBytesFor(size);
    facts.chunkLimit = chunkLimit;
    facts.globalMemoryBytes = queryInfo<CL_DEVICE_GLOBAL_MEM_SIZE>(device);
    facts.attempts = allocationAttempts(facts.globalMemoryBytes, facts.chunkBytes);

    // Every attempt is made: a device may accept more than it holds, committing pages only
    // when they are first written, so the first refusal does not end the loop.
    for (std::uint64_t attempt = 0; attempt < facts.attempts; ++attempt) {
        if (chunkLimit && chunks.size() >= *chunkLimit) {
            break;
        }
        ++facts.attemptsMade;
        RefusedAttempt refused{attempt, CL_SUCCESS, CL_SUCCESS};
        const cl::Buffer buffer(context, 0, facts.chunkBytes, nullptr, &refused.createStatus);
        // The size the buffer reports is the one test of success.
        if (queryInfo<CL_MEM_SIZE>(buffer, &refused.sizeStatus) != 0) {
            chunks.push_back(buffer);
        } else {
            writers.allocationRefused(refused);
            facts.refused.push_back(refused);
        }
    }
    facts.accepted = chunks.size();
    if (facts.accepted == 0) {
        facts.maxAllocBytes = queryInfo<CL_DEVICE_MAX_MEM_ALLOC_SIZE>(device);
    }
    writers.allocationDone(facts);
    return facts;
}
