/*
 * Tallies failed calls, keeping one entry for each call name and status pair. Successes are
 * skipped, and a new pair starts at a count of 1.
 */
#include "facts/results.hpp"

void noteFailure(std::vector<FailedCall>& failures, const char* call, std::int32_t status)
{
    if (status == statusSuccess) {
        return;
    }
    for (FailedCall& failure : failures) {
        if (failure.call == call && failure.status == status) {
            ++failure.count;
            return;
        }
    }
    failures.push_back({call, status, 1});
}
