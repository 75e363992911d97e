/*
 * Gathers the record's first-line facts: the UTC start time, the host name, and the options the
 * run was given.
 */
#include "app/runStart.hpp"

#include <ctime>
#include <unistd.h>

namespace {

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The buffer is sized by a sample of the format, its terminating null included, so strftime's
    // output fits exactly.
    char text[sizeof "2026-12-16T09:30:00Z"];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string hostName()
{
    char name[256] = {};
    // One byte short, so the zeroed last byte still ends a name that was cut.
    if (gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

} // namespace

RunStart describeRunStart(const BenchOptions& options)
{
    RunStart start;
    start.startTimeUtc = utcNow();
    start.host = hostName();
    start.argv = options.given;
    start.platform = options.platform;
    start.device = options.device;
    start.listOnly = options.listOnly;
    start.jsonPath = options.jsonPath;
    start.bottomLine = options.bottomLine;
    return start;
}
