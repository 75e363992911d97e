#include "measure/allocateChunks.hpp"

#include "facts/benchMath.hpp"
#include "measure/clQueries.hpp"

Allocation allocateChunks(const Selection& selection, int sizeMiB, std::optional<std::uint64_t> chunkLimit,
                          RunObserver& observer)
{
    Allocation allocation;
    AllocationFacts& facts = allocation.facts;
    facts.chunkBytes = chunkBytesFor(sizeMiB);
    facts.chunkLimit = chunkLimit;
    facts.globalMemoryBytes = queryInfo<CL_DEVICE_GLOBAL_MEM_SIZE>(selection.device);
    facts.attempts = allocationAttempts(facts.globalMemoryBytes, facts.chunkBytes);

    // Every attempt is made: a device may accept more than it holds, committing pages only
    // when they are first written, so the first refusal does not end the loop.
    for (std::uint64_t attempt = 0; attempt < facts.attempts; ++attempt) {
        if (chunkLimit && allocation.chunks.size() >= *chunkLimit) {
            break;
        }
        ++facts.attemptsMade;
        RefusedAttempt refused{attempt, CL_SUCCESS, CL_SUCCESS};
        const cl::Buffer buffer(selection.context, 0, facts.chunkBytes, nullptr, &refused.createStatus);
        // The size the buffer reports is the one test of success.
        if (queryInfo<CL_MEM_SIZE>(buffer, &refused.sizeStatus) != 0) {
            allocation.chunks.push_back(buffer);
        } else {
            observer.allocationRefused(refused);
            facts.refused.push_back(refused);
        }
    }
    facts.accepted = allocation.chunks.size();
    if (facts.accepted == 0) {
        facts.maxAllocBytes = queryInfo<CL_DEVICE_MAX_MEM_ALLOC_SIZE>(selection.device);
    }
    observer.allocationDone(facts);
    return allocation;
}
