#include "measure/allocateChunks.hpp"

#include "facts/benchMath.hpp"
#include "measure/clQueries.hpp"

#include <algorithm>

Allocation allocateChunks(const Selection& selection, int sizeMiB, std::optional<std::uint64_t> chunkLimit,
                          std::size_t spares, RunObserver& observer, RunControl& control)
{
    Allocation allocation;
    AllocationFacts& facts = allocation.facts;
    facts.chunkBytes = chunkBytesFor(sizeMiB);
    facts.chunkLimit = chunkLimit;
    facts.globalMemoryBytes = watchedInfo<CL_DEVICE_GLOBAL_MEM_SIZE>(control, StepKind::deviceQuery, selection.device);
    facts.attempts = allocationAttempts(facts.globalMemoryBytes, facts.chunkBytes);

    // The spares come first, so the chunks cannot take the memory they need. One refused
    // ends their allocation: the operation cannot run without all of them.
    for (std::size_t index = 0; index < spares && !facts.spareStatus; ++index) {
        cl_int createStatus = CL_SUCCESS;
        cl_int sizeStatus = CL_SUCCESS;
        const bool accepted = control.watched({StepKind::operationSetup}, [&] {
            const cl::Buffer spare(selection.context, 0, facts.chunkBytes, nullptr, &createStatus);
            if (queryInfo<CL_MEM_SIZE>(spare, &sizeStatus) == 0) {
                return false;
            }
            allocation.spares.push_back(spare);
            return true;
        });
        if (accepted) {
            ++facts.spares;
            facts.attempts -= std::min<std::uint64_t>(facts.attempts, 1);
        } else {
            facts.spareStatus = createStatus != CL_SUCCESS ? createStatus : sizeStatus;
        }
    }

    // Every attempt is made: a device may accept more than it holds, committing pages only
    // when they are first written, so the first refusal does not end the loop.
    for (std::uint64_t attempt = 0; attempt < facts.attempts; ++attempt) {
        if (chunkLimit && allocation.chunks.size() >= *chunkLimit) {
            break;
        }
        ++facts.attemptsMade;
        RefusedAttempt refused{attempt, CL_SUCCESS, CL_SUCCESS};
        // The size the buffer reports is the one test of success; the handle kept in the
        // list retains the buffer and the local one releases it, both in the driver too.
        const bool accepted = control.watched({StepKind::allocation, static_cast<std::int32_t>(attempt)}, [&] {
            const cl::Buffer buffer(selection.context, 0, facts.chunkBytes, nullptr, &refused.createStatus);
            if (queryInfo<CL_MEM_SIZE>(buffer, &refused.sizeStatus) == 0) {
                return false;
            }
            allocation.chunks.push_back(buffer);
            return true;
        });
        if (!accepted) {
            observer.allocationRefused(refused);
            facts.refused.push_back(refused);
        }
    }
    facts.accepted = allocation.chunks.size();
    if (facts.accepted == 0) {
        facts.maxAllocBytes =
            watchedInfo<CL_DEVICE_MAX_MEM_ALLOC_SIZE>(control, StepKind::deviceQuery, selection.device);
    }
    observer.allocationDone(facts);
    return allocation;
}
