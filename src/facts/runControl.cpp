/*
 * Puts run steps, chunk positions and signals into words, for timeout reasons and reports.
 * describeStep names a step by its kind. Chunk-level steps carry the chunk number, and a timed
 * launch also carries its launch number. A loop suffix is added whenever the run has other than
 * one loop. stepPosition gives a chunk's place in memory for chunk-level steps and falls back to
 * describeStep for the rest.
 */
#include "facts/runControl.hpp"

#include <csignal>
#include <sstream>

namespace {

std::string chunkStep(const CallStep& step, const char* what)
{
    std::string text = "chunk " + std::to_string(step.chunk) + "'s " + what;
    // Only timed launches are numbered, as in "chunk 4's timed launch 2"; an untimed launch stays
    // "chunk 4's untimed launch".
    if (step.kind == StepKind::timedLaunch) {
        text += ' ' + std::to_string(step.launch);
    }
    return text;
}

} // namespace

std::string describeStep(const CallStep& step)
{
    // A step with no call name reads as "the run's call" and the like.
    const std::string call = step.call != nullptr ? step.call : "call";
    std::string text;
    switch (step.kind) {
    case StepKind::platformListing: return "the platform listing's " + call;
    case StepKind::deviceListing: return "the device listing's " + call;
    case StepKind::selection: return "the selection's " + call;
    case StepKind::deviceQuery: return "the run's " + call;
    case StepKind::build: return "the kernel's build";
    case StepKind::memoryTestBuild: return "the memory test's build";
    case StepKind::kernelCreate: return "creating the kernel";
    case StepKind::queueCreate: return "creating the command queue";
    case StepKind::allocation: return "allocating chunk " + std::to_string(step.chunk);
    case StepKind::operationSetup: return "the operation's own buffers";
    // These kinds break rather than return, so they, loopCheck and fadeWait can get the loop
    // suffix below. Kinds that return early never get it.
    case StepKind::chunkPrepare: text = chunkStep(step, "preparation"); break;
    case StepKind::untimedLaunch: text = chunkStep(step, "untimed launch"); break;
    case StepKind::timedLaunch: text = chunkStep(step, "timed launch"); break;
    case StepKind::readBack: text = chunkStep(step, "read-back"); break;
    case StepKind::chunkCheck: text = chunkStep(step, "check"); break;
    case StepKind::loopCheck: text = "the final check over every chunk"; break;
    case StepKind::fadeWait: text = "the fade test's wait"; break;
    case StepKind::queueFinish: return "the queue's last finish";
    case StepKind::release: return "releasing the run's OpenCL objects";
    }
    // This also holds for loops of 0, meaning until the time limit, so an unbounded run always
    // names its loop, e.g. "chunk 2's check in loop 3".
    if (step.loops != 1) {
        text += " in loop " + std::to_string(step.loop);
    }
    return text;
}

std::string timeoutReason(const CallStep& step, double seconds)
{
    std::ostringstream text;
    // The seconds use the stream's default formatting, so 2.5 prints as "2.5 s".
    text << describeStep(step) << " did not finish in " << seconds << " s";
    return text.str();
}

namespace {

// "1st", "2nd", "3rd", "4th", "11th", "12th", "13th", "21st", ...
std::string ordinal(std::uint64_t number)
{
    // The teens are tested before the units, so 12 gives "12th" and 112 gives "112th", while 22
    // gives "22nd".
    const std::uint64_t tens = number % 100;
    const std::uint64_t units = number % 10;
    const char* suffix = tens >= 11 && tens <= 13 ? "th"
                         : units == 1             ? "st"
                         : units == 2             ? "nd"
                         : units == 3             ? "rd"
                                                  : "th";
    return std::to_string(number) + suffix;
}

} // namespace

std::string chunkPosition(std::int32_t chunk, std::uint64_t chunks)
{
    // Chunk indices start at 0 and the ordinal starts at 1, so chunk 0 of 8 reads "chunk 0, the
    // 1st of 8".
    return "chunk " + std::to_string(chunk) + ", the " + ordinal(static_cast<std::uint64_t>(chunk) + 1) + " of " +
           std::to_string(chunks);
}

std::string describePosition(std::int32_t chunk, std::uint64_t chunks, std::uint64_t loop)
{
    return chunkPosition(chunk, chunks) + ", loop " + std::to_string(loop);
}

std::string stepPosition(const CallStep& step, std::uint64_t chunks)
{
    switch (step.kind) {
    case StepKind::chunkPrepare:
    case StepKind::untimedLaunch:
    case StepKind::timedLaunch:
    case StepKind::readBack:
    // For chunk-level steps this gives where the run was, not which call it made.
    case StepKind::chunkCheck: return describePosition(step.chunk, chunks, step.loop);
    default: return describeStep(step);
    }
}

std::string signalName(int number)
{
    switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    // Any other signal is named by its number, e.g. "signal 10".
    default: return "signal " + std::to_string(number);
    }
}
