#include "app/options.hpp"

#include "engine/buildInfo.hpp"

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

namespace po = boost::program_options;

namespace {

// A chunk's byte count is 32 bits wide: 4096 MiB and more would wrap into a wrong size.
constexpr int smallestSize = 1;
constexpr int largestSize = 4095;

void writeVersionLine()
{
    std::cout << toolName << " version " << toolVersionMajor << '.' << toolVersionMinor << std::endl;
}

[[noreturn]] void refuse(const std::string& option, const std::string& value, const std::string& rule)
{
    throw po::error("the argument ('" + value + "') for option '--" + option + "' is out of range: " + rule);
}

// One of a fixed set of words; anything else is refused naming the choices.
template <typename Choice>
Choice chosen(const po::variables_map& map, const char* option,
              std::initializer_list<std::pair<std::string_view, Choice>> choices)
{
    const std::string word = map[option].as<std::string>();
    std::string names;
    for (const auto& [name, value] : choices) {
        if (word == name) {
            return value;
        }
        names += (names.empty() ? "" : " or ") + std::string(name);
    }
    throw po::error("the argument ('" + word + "') for option '--" + option + "' is invalid: it must be " + names);
}

} // namespace

BenchOptions::BenchOptions(int argc, char** argv)
    : description("Options"), further("Further options")
{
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
         "first: each chunk's first word; full: every word")
        ("clock", po::value<std::string>()->value_name("WHICH")->default_value("device"),
         "device: event timers; host: the host's clock")
        ("writes", po::value<std::string>()->value_name("HOW")->default_value("normal"),
         "normal, or streaming (non-temporal) stores");

    po::options_description all;
    all.add(description).add(further);
    for (int k = 1; k < argc; ++k) {
        given.emplace_back(argv[k]);
    }

    try {
        po::store(po::command_line_parser(argc, argv).options(all).run(), variablesMap);
        po::notify(variablesMap);

        // Tested only after the whole command line is parsed: an error anywhere wins.
        if (variablesMap.count("help") != 0) {
            writeVersionLine();
            std::cout << description << '\n' << further;
            std::exit(0);
        }
        if (variablesMap.count("version") != 0) {
            writeVersionLine();
            std::exit(0);
        }

        platform = variablesMap["platform"].as<int>();
        device = variablesMap["device"].as<int>();
        repeats = variablesMap["repeats"].as<int>();
        size = variablesMap["size"].as<int>();
        if (size < smallestSize || size > largestSize) {
            refuse("size", std::to_string(size),
                   "the size must be " + std::to_string(smallestSize) + " to " + std::to_string(largestSize) + " MiB");
        }
        if (repeats < 0) {
            refuse("repeats", std::to_string(repeats), "the repeat count must be 0 or more");
        }
        if (variablesMap.count("chunks") != 0) {
            const long long limit = variablesMap["chunks"].as<long long>();
            if (limit < 1) {
                refuse("chunks", std::to_string(limit), "the chunk count must be 1 or more");
            }
            chunkLimit = static_cast<std::uint64_t>(limit);
        }
        if (variablesMap.count("json") != 0) {
            jsonPath = variablesMap["json"].as<std::string>();
            if (jsonPath.empty()) {
                throw po::error("the argument for option '--json' is empty: it must name a file, or - for standard output");
            }
        }
        listOnly = variablesMap.count("list") != 0;
        check = chosen<CheckMode>(variablesMap, "check", {{"first", CheckMode::first}, {"full", CheckMode::full}});
        clock = chosen<Clock>(variablesMap, "clock", {{"device", Clock::device}, {"host", Clock::host}});
        kernel = chosen<WriteKernel>(variablesMap, "writes",
                                     {{normalWrites.writes, normalWrites}, {streamingWrites.writes, streamingWrites}});
    } catch (const po::error& error) {
        std::cerr << "problem: " << error.what() << std::endl;
        std::exit(1);
    }
}

BenchSettings BenchOptions::settings() const
{
    BenchSettings settings;
    settings.kernel = kernel;
    settings.sizeMiB = size;
    settings.repeats = repeats;
    settings.clock = clock;
    settings.check = check;
    settings.chunkLimit = chunkLimit;
    return settings;
}
