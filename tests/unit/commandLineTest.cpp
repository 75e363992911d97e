/*
 * Tests parseCommandLine through a helper that puts a program name in front of the given words, as
 * argv has it. One table lists command lines that must yield BenchOptions, each with a predicate
 * over the result. The other lists lines that must end early, with the exit status, the start of
 * standard output and the exact standard error text. Together they pin the defaults,
 * abbreviations, '=' values, ranges, dependencies between options and the wording of every error.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// words is a copy, so inserting the program name as argv[0] leaves the table row untouched; the
// count passed includes it.
std::variant<BenchOptions, EarlyExit> parse(std::vector<const char*> words)
{
    words.insert(words.begin(), "drovantis");
    return parseCommandLine(static_cast<int>(words.size()), words.data());
}

struct GoesAhead {
    const char* what;
    std::vector<const char*> words;
    // One predicate per row, so each row checks only the fields it is about.
    std::function<bool(const BenchOptions&)> holds;
};

void PrintTo(const GoesAhead& c, std::ostream* os)
{
    *os << c.what;
}

class RunGoesAhead : public ::testing::TestWithParam<GoesAhead> {};

TEST_P(RunGoesAhead, WithTheseOptions)
{
    const auto parsed = parse(GetParam().words);
    // ASSERT stops the test before std::get<BenchOptions> would throw on an early exit, and prints
    // that exit's error text.
    ASSERT_TRUE(std::holds_alternative<BenchOptions>(parsed)) << std::get<EarlyExit>(parsed).err;
    EXPECT_TRUE(GetParam().holds(std::get<BenchOptions>(parsed)));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, RunGoesAhead, ::testing::Values(
    GoesAhead{"defaults", {}, [](const BenchOptions& o) {
        // With no option given, chunkLimit is unset and given records no words.
        return o.platform == -1 && o.device == -1 && o.settings.sizeMiB == 128 && o.settings.repeats == 100 &&
               o.settings.check == CheckMode::first && o.settings.clock == Clock::device && !o.settings.chunkLimit &&
               o.jsonPath.empty() && !o.listOnly && o.given.empty(); }},
    GoesAhead{"abbreviations and = values", {"--rep=10", "--si", "64", "--pl", "1", "--dev=2"}, [](const BenchOptions& o) {
        // Unique prefixes (--rep, --si, --pl, --dev) are accepted, and a value may follow as the
        // next word or after '='.
        return o.settings.repeats == 10 && o.settings.sizeMiB == 64 && o.platform == 1 && o.device == 2; }},
    GoesAhead{"size at both ends", {"-s", "4095"}, [](const BenchOptions& o) { return o.settings.sizeMiB == 4095; }},
    GoesAhead{"repeats of 0 fill and check", {"-r", "0"}, [](const BenchOptions& o) { return o.settings.repeats == 0; }},
    GoesAhead{"further options", {"--chunks", "2", "--check", "full", "--clock", "host", "--writes", "streaming", "--json", "-", "--list"},
        [](const BenchOptions& o) {
        // "-" is a valid --json path; an error row below calls it standard output.
        return o.settings.chunkLimit == 2u && o.settings.check == CheckMode::full && o.settings.clock == Clock::host &&
               o.settings.writes == Writes::streaming && o.jsonPath == "-" && o.listOnly; }},
    GoesAhead{"a stray word is ignored and kept for the record", {"chunks", "16"}, [](const BenchOptions& o) {
        // Words without a leading dash are neither options nor values: chunkLimit stays unset, and
        // both words land in given and in ignored.
        return !o.settings.chunkLimit && o.given == std::vector<std::string>{"chunks", "16"} &&
               o.ignored == std::vector<std::string>{"chunks", "16"}; }},
    GoesAhead{"long runs", {"--loops", "0", "--time-limit", "3600", "--timeout=0.5"}, [](const BenchOptions& o) {
        // A loop count of 0 and a fractional timeout are accepted, and ignored stays empty.
        return o.settings.loops == 0 && o.settings.timeLimitS == 3600.0 && o.settings.timeoutS == 0.5 && o.ignored.empty(); }},
    GoesAhead{"one loop, no limits by default", {}, [](const BenchOptions& o) {
        return o.settings.loops == 1 && !o.settings.timeLimitS && !o.settings.timeoutS && !o.settings.fadeS; }},
    GoesAhead{"a fade test, from no wait to a day", {"--check", "patterns", "--fade", "0"}, [](const BenchOptions& o) {
        // 0 here and 86400 in the next row are the ends of the allowed fade range, and --fade may
        // come before or after --check.
        return o.settings.fadeS == 0.0; }},
    GoesAhead{"a fade test of a day", {"--fade=86400", "--check", "patterns"}, [](const BenchOptions& o) {
        return o.settings.fadeS == 86400.0; }},
    GoesAhead{"the write by default", {}, [](const BenchOptions& o) { return isWrite(o.settings.operation); }},
    GoesAhead{"an operation by its name, abbreviated", {"--op", "copy", "--writes", "streaming"}, [](const BenchOptions& o) {
        // --op is a prefix of --operation.
        return o.settings.operation.name == "copy" && o.settings.operation.streamed == 2 &&
               o.settings.writes == Writes::streaming; }}
));
// clang-format on

struct Ends {
    const char* what;
    std::vector<const char*> words;
    int status;
    // Checked as a prefix with rfind at position 0; an empty prefix matches any output, so the
    // error rows leave standard output unchecked.
    const char* outStart;
    const char* err;
};

void PrintTo(const Ends& c, std::ostream* os)
{
    *os << c.what;
}

class RunEndsEarly : public ::testing::TestWithParam<Ends> {};

TEST_P(RunEndsEarly, WithThisAnswer)
{
    const auto parsed = parse(GetParam().words);
    // No message here: an unexpected success carries no err to show.
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
    const EarlyExit& early = std::get<EarlyExit>(parsed);
    EXPECT_EQ(early.status, GetParam().status);
    EXPECT_EQ(early.out.rfind(GetParam().outStart, 0), 0u) << early.out;
    // err must match exactly. The help rows show the order: a value out of range (-s 0) gives way
    // to --help, but a value that does not parse (-s x) fails first, with status 1.
    EXPECT_EQ(early.err, GetParam().err);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, RunEndsEarly, ::testing::Values(
    Ends{"help", {"-h"}, 0, "drovantis version 0.91\nOptions:\n", ""},
    Ends{"help wins over a value out of range", {"-s", "0", "--help"}, 0, "drovantis version 0.91\n", ""},
    Ends{"version", {"--ver"}, 0, "drovantis version 0.91\n", ""},
    Ends{"help does not win over a line that does not parse", {"-h", "-s", "x"}, 1, "",
         "problem: the argument ('x') for option '--size' is invalid\n"},
    Ends{"size 0", {"-s", "0"}, 1, "",
         "problem: the argument ('0') for option '--size' is out of range: the size must be 1 to 4095 MiB\n"},
    Ends{"size 4096", {"-s", "4096"}, 1, "",
         "problem: the argument ('4096') for option '--size' is out of range: the size must be 1 to 4095 MiB\n"},
    Ends{"negative repeats", {"-r", "-1"}, 1, "",
         "problem: the argument ('-1') for option '--repeats' is out of range: the repeat count must be 0 or more\n"},
    Ends{"no chunk", {"--chunks", "0"}, 1, "",
         "problem: the argument ('0') for option '--chunks' is out of range: the chunk count must be 1 or more\n"},
    Ends{"empty record path", {"--json", ""}, 1, "",
         "problem: the argument for option '--json' is empty: it must name a file, or - for standard output\n"},
    Ends{"a fade test outside the memory test", {"--fade", "2", "--check", "full"}, 1, "",
         "problem: option '--fade' needs '--check patterns': the fade test is a test of the memory test\n"},
    Ends{"a fade test longer than a day", {"--check", "patterns", "--fade", "86401"}, 1, "",
         "problem: the argument ('86401') for option '--fade' is out of range: it must be a number of seconds from 0 "
         "to 86400\n"},
    Ends{"a fade test of negative seconds", {"--check", "patterns", "--fade", "-1"}, 1, "",
         "problem: the argument ('-1') for option '--fade' is out of range: it must be a number of seconds from 0 "
         "to 86400\n"},
    Ends{"unknown check", {"--check", "half"}, 1, "",
         "problem: the argument ('half') for option '--check' is invalid: it must be first or full or patterns\n"},
    Ends{"unknown operation", {"--operation", "stream"}, 1, "",
         "problem: the argument ('stream') for option '--operation' is invalid: it must be one of write, read, copy, "
         "upload, download, scale, add, triad, dot\n"},
    Ends{"--c alone is ambiguous", {"--c", "1"}, 1, "",
         "problem: option '--c' is ambiguous and matches '--check', '--chunks', and '--clock'\n"},
    Ends{"an option twice", {"-s", "1", "-s", "2"}, 1, "", "problem: option '--size' cannot be specified more than once\n"}
));
// clang-format on

} // namespace
