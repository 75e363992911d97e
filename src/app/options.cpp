/*
 * Turns the command line into either a run's options or an early exit, using Boost.Program_options
 * over two option groups that are parsed together but printed apart in the help text. Help and
 * version return at once with status 0. Every value is then read and range-checked in a fixed
 * order, because some checks need values read before them. Each refusal is thrown as a po::error,
 * and the one catch at the end turns it into status 1 with a "problem:" line for standard error.
 * When no fill seed is given, the run's seed is drawn from std::random_device.
 */
#include "app/options.hpp"

#include "facts/buildInfo.hpp"

#include <boost/program_options.hpp>

#include <limits>
#include <random>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace po = boost::program_options;

namespace {

// A chunk's byte count is 32 bits wide: 4096 MiB and more would wrap into a wrong size.
constexpr int smallestSize = 1;
// 4095 MiB is 4095 × 1048576 = 4293918720 bytes, just under 2^32 = 4294967296, so it is the
// largest size whose byte count still fits.
constexpr int largestSize = 4095;
// About 31 years: any deadline this far stays inside every clock's range.
constexpr double largestSeconds = 1e9;
// A day: a fade test waits twice this long at most.
constexpr double longestFade = 86400;

// Shared by --help and --version. With major 1 and minor 2 it ends in " version 1.2" and a
// newline.
std::string versionLine()
{
    return std::string(toolName) + " version " + std::to_string(toolVersionMajor) + '.' +
           std::to_string(toolVersionMinor) + '\n';
}

// Throws rather than returns, so the catch in parseCommandLine turns every refusal into exit
// status 1. Because it is noreturn, callers need no else branch after it.
[[noreturn]] void refuse(const std::string& option, const std::string& value, const std::string& rule)
{
    throw po::error("the argument ('" + value + "') for option '--" + option + "' is out of range: " + rule);
}

// One of a fixed set of words; anything else is refused naming the choices.
template <typename Choice>
Choice chosen(const po::variables_map& map, const char* option,
              std::initializer_list<std::pair<std::string_view, Choice>> choices)
{
    // Reads the option as a string without checking that it is present. Every caller's option has
    // a default value, so a value is always there.
    const std::string word = map[option].as<std::string>();
    std::string names;
    for (const auto& [name, value] : choices) {
        if (word == name) {
            return value;
        }
        // Names only pile up while nothing matches, because a match returns first. For first, full
        // and patterns with no match this gives "first or full or patterns".
        names += (names.empty() ? "" : " or ") + std::string(name);
    }
    throw po::error("the argument ('" + word + "') for option '--" + option + "' is invalid: it must be " + names);
}

// An operation of the table by its name; anything else is refused naming them all.
Operation chosenOperation(const po::variables_map& map)
{
    const std::string word = map["operation"].as<std::string>();
    std::string names;
    // A match returns a copy of the table entry. The default is writeOperation's name, so with no
    // --operation given the loop finds that entry.
    for (const Operation& operation : operations) {
        if (word == operation.name) {
            return operation;
        }
        names += (names.empty() ? "" : ", ") + std::string(operation.name);
    }
    throw po::error("the argument ('" + word + "') for option '--operation' is invalid: it must be one of " + names);
}

// The operations for the help text, as the manual page writes them: one line of names.
std::string operationChoices()
{
    // The names are joined with "|" and become the help description of --operation.
    std::string names;
    for (const Operation& operation : operations) {
        names += (names.empty() ? "" : "|") + std::string(operation.name);
    }
    return names;
}

// A number of seconds: positive, and small enough for any clock to add.
std::optional<double> seconds(const po::variables_map& map, const char* option)
{
    // An absent option stays nullopt, so callers can tell "not given" from any number.
    if (map.count(option) == 0) {
        return std::nullopt;
    }
    const double value = map[option].as<double>();
    // The condition is written negated so that NaN is refused too: NaN > 0 is false. Zero and
    // negative values are refused as well.
    if (!(value > 0 && value <= largestSeconds)) {
        std::ostringstream given;
        given << value;
        refuse(option, given.str(), "it must be a number of seconds above 0 and at most 1000000000");
    }
    return value;
}

} // namespace

std::variant<BenchOptions, EarlyExit> parseCommandLine(int argc, const char* const* argv)
{
    // Today's options, then the further ones in a group of their own: the help text
    // prints them apart so the first group keeps its layout.
    po::options_description description("Options");
    // Holds the newer options. Keeping them in their own group leaves the first group's help
    // layout as it was.
    po::options_description further("Further options");
    description.add_options()
        ("help,h", "Display this help message describing all options")
        ("version,v", "Display the version number")
        ("platform,p", po::value<int>()->default_value(-1), "Select test platform (-1 autodetect)")
        ("device,d", po::value<int>()->default_value(-1), "Select test device (-1 autodetect)")
        ("size,s", po::value<int>()->default_value(128), "Memory block size in MB")
        ("repeats,r", po::value<int>()->default_value(100), "Number of repeated operations");
    // No new name shares its first letter with an option above, so every abbreviation
    // of those still means what it meant.
    further.add_options()
        ("json", po::value<std::string>()->value_name("PATH"), "Write the run as JSON Lines to PATH; - for stdout")
        ("list", "Only list the platforms and devices")
        ("chunks", po::value<long long>()->value_name("N"), "Allocate at most N chunks")
        ("check", po::value<std::string>()->value_name("WHAT")->default_value("first"),
         "first, full (every word) or patterns (memory test)")
        ("clock", po::value<std::string>()->value_name("WHICH")->default_value("device"),
         "device: event timers; host: the host's clock")
        ("writes", po::value<std::string>()->value_name("HOW")->default_value("normal"),
         "normal, or streaming (non-temporal) stores")
        ("operation", po::value<std::string>()->value_name("OP")->default_value(std::string(writeOperation.name)),
         operationChoices().c_str())
        ("fill-seed", po::value<long long>()->value_name("N"),
         "Seed of the memory test's random words")
        ("loops", po::value<long long>()->value_name("N")->default_value(1),
         "Measure every chunk N times; 0: until --time-limit")
        ("time-limit", po::value<double>()->value_name("SECONDS"), "Start no chunk after SECONDS")
        ("timeout", po::value<double>()->value_name("SECONDS"), "End the run when a call takes SECONDS")
        ("bottom-line", "End standard output with the run's Result: line")
        ("fade", po::value<double>()->value_name("SECONDS"),
         "With --check patterns, a fade test of SECONDS");

    po::options_description all;
    all.add(description).add(further);
    BenchOptions options;
    // The raw arguments are kept before parsing, in the order they were given.
    for (int k = 1; k < argc; ++k) {
        options.given.emplace_back(argv[k]);
    }

    try {
        po::variables_map variablesMap;
        const po::parsed_options parsed = po::command_line_parser(argc, argv).options(all).run();
        po::store(parsed, variablesMap);
        po::notify(variablesMap);
        // Whatever the parser did not take as an option or a value ends up here, positional words
        // included.
        options.ignored = po::collect_unrecognized(parsed.options, po::include_positional);

        // Tested only after the whole command line is parsed: an error anywhere wins.
        if (variablesMap.count("help") != 0) {
            std::ostringstream help;
            help << versionLine() << description << '\n' << further;
            // Help goes to standard output with status 0 and nothing on standard error.
            return EarlyExit{0, help.str(), ""};
        }
        if (variablesMap.count("version") != 0) {
            return EarlyExit{0, versionLine(), ""};
        }

        // A reference, so every setting below is written straight into options.settings.
        BenchSettings& settings = options.settings;
        options.platform = variablesMap["platform"].as<int>();
        options.device = variablesMap["device"].as<int>();
        settings.repeats = variablesMap["repeats"].as<int>();
        settings.sizeMiB = variablesMap["size"].as<int>();
        // Sizes 0 and 4096 are both refused, and so is any negative size.
        if (settings.sizeMiB < smallestSize || settings.sizeMiB > largestSize) {
            refuse("size", std::to_string(settings.sizeMiB),
                   "the size must be " + std::to_string(smallestSize) + " to " + std::to_string(largestSize) + " MiB");
        }
        // Zero repeats passes this check; only negative counts are refused.
        if (settings.repeats < 0) {
            refuse("repeats", std::to_string(settings.repeats), "the repeat count must be 0 or more");
        }
        if (variablesMap.count("chunks") != 0) {
            const long long limit = variablesMap["chunks"].as<long long>();
            if (limit < 1) {
                refuse("chunks", std::to_string(limit), "the chunk count must be 1 or more");
            }
            // The conversion keeps the value exactly, because the limit is already known to be at
            // least 1.
            settings.chunkLimit = static_cast<std::uint64_t>(limit);
        }
        if (variablesMap.count("json") != 0) {
            options.jsonPath = variablesMap["json"].as<std::string>();
            // An empty path would read as "no record", since an empty jsonPath means exactly that,
            // so it is refused instead.
            if (options.jsonPath.empty()) {
                throw po::error("the argument for option '--json' is empty: it must name a file, or - for standard output");
            }
        }
        options.listOnly = variablesMap.count("list") != 0;
        options.bottomLine = variablesMap.count("bottom-line") != 0;
        settings.check = chosen<CheckMode>(variablesMap, "check",
                                           {{"first", CheckMode::first}, {"full", CheckMode::full},
                                            {"patterns", CheckMode::patterns}});
        if (variablesMap.count("fill-seed") != 0) {
            const long long seed = variablesMap["fill-seed"].as<long long>();
            // The value is read as long long so that out-of-range input can be seen here. For
            // example, -1 and 4294967296 are both refused.
            if (seed < 0 || seed > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
                refuse("fill-seed", std::to_string(seed), "the seed must be 0 to 4294967295");
            }
            settings.fillSeed = static_cast<std::uint32_t>(seed);
        }
        // Drawn when not given, so every run tests with data of its own; the record keeps it.
        settings.seed = settings.fillSeed ? *settings.fillSeed : std::random_device{}();
        // Clock, like check and writes, has a default value, so chosen always finds a word to
        // match.
        settings.clock = chosen<Clock>(variablesMap, "clock", {{"device", Clock::device}, {"host", Clock::host}});
        const long long loops = variablesMap["loops"].as<long long>();
        if (loops < 0) {
            refuse("loops", std::to_string(loops), "the loop count must be 0 or more");
        }
        settings.loops = static_cast<std::uint64_t>(loops);
        settings.timeLimitS = seconds(variablesMap, "time-limit");
        settings.timeoutS = seconds(variablesMap, "timeout");
        if (settings.loops == 0 && !settings.timeLimitS) {
            refuse("loops", "0", "0 loops run until the time limit, and there is no --time-limit");
        }
        if (variablesMap.count("fade") != 0) {
            const double fade = variablesMap["fade"].as<double>();
            // Unlike seconds(), this allows 0 seconds. NaN fails the negated condition here too.
            if (!(fade >= 0 && fade <= longestFade)) {
                std::ostringstream given;
                given << fade;
                refuse("fade", given.str(), "it must be a number of seconds from 0 to 86400");
            }
            if (settings.check != CheckMode::patterns) {
                throw po::error("option '--fade' needs '--check patterns': the fade test is a test of the memory test");
            }
            settings.fadeS = fade;
        }
        settings.operation = chosenOperation(variablesMap);
        // The accepted words come from writesName, so the words the parser accepts and the names
        // it prints are the same.
        settings.writes = chosen<Writes>(variablesMap, "writes",
                                         {{writesName(Writes::normal), Writes::normal},
                                          {writesName(Writes::streaming), Writes::streaming}});
    } catch (const po::error& error) {
        // Every po::error ends up here, whether refuse built it or the parser threw it. It gives
        // status 1, an empty standard output, and the message on standard error.
        return EarlyExit{1, "", std::string("problem: ") + error.what() + '\n'};
    }
    // Reached only when every check passed. The options convert into the variant's BenchOptions
    // alternative.
    return options;
}
