#include "app/options.hpp"

#include <cstdlib>
#include <iostream>
#include <string>

namespace po = boost::program_options;

namespace {

// A chunk's byte count is 32 bits wide: 4096 MiB and more would wrap into a wrong size.
constexpr int smallestSize = 1;
constexpr int largestSize = 4095;

void writeVersionLine()
{
    std::cout << "drovantis version " << 0 << '.' << 91 << std::endl;
}

} // namespace

BenchOptions::BenchOptions(int argc, char** argv)
    : description("Options")
{
    description.add_options()
        ("help,h", "Display this help message describing all options")
        ("version,v", "Display the version number")
        ("platform,p", po::value<int>()->default_value(-1), "Select test platform (-1 autodetect)")
        ("device,d", po::value<int>()->default_value(-1), "Select test device (-1 autodetect)")
        ("size,s", po::value<int>()->default_value(128), "Memory block size in MB")
        ("repeats,r", po::value<int>()->default_value(100), "Number of repeated operations");

    try {
        po::store(po::command_line_parser(argc, argv).options(description).run(), variablesMap);
        po::notify(variablesMap);

        // Tested only after the whole command line is parsed: an error anywhere wins.
        if (variablesMap.count("help") != 0) {
            writeVersionLine();
            std::cout << description;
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
            throw po::error("the argument ('" + std::to_string(size) + "') for option '--size' is out of range: "
                            "the size must be " + std::to_string(smallestSize) + " to " + std::to_string(largestSize) +
                            " MiB");
        }
    } catch (const po::error& error) {
        std::cerr << "problem: " << error.what() << std::endl;
        std::exit(1);
    }
}
