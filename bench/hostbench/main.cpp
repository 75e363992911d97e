// drovantis_hostbench: the host's own memory figures that drovantis's are held against.
//
//   drovantis_hostbench host [--size MiB] [--repeats N] [--threads N]
//   drovantis_hostbench read [--size MiB] [--repeats N] [--threads N]
//   drovantis_hostbench read-wide [--size MiB] [--repeats N] [--threads N]
//   drovantis_hostbench copy [--size MiB] [--repeats N] [--threads N]
//   drovantis_hostbench arrays [--size MiB] [--repeats N] [--threads N]
//
// "host" writes a buffer of the given size with 16-byte normal stores, with memset and with
// non-temporal stores, one thread per usable CPU unless told otherwise. "read" reads every
// 32-bit word of such a buffer, by default with one thread, as a full check of a chunk
// does. "read-wide" reads every word with the widest loads the CPU has (AVX-512, else AVX2,
// else SSE2, chosen when it runs), one pinned thread per usable CPU unless told otherwise:
// the most a verifying kernel on a CPU device could read. "copy" copies a second buffer into
// the first with memcpy, each thread its own slice, and counts read plus written (2x the size),
// as a copy operation counts. "arrays" runs scale, add, triad and dot on arrays of the
// operations' own words, each thread its slice of every array, counted as the operations
// count them. `--threads 0` means one thread
// per usable CPU in every mode. Each prints one JSON object on standard output; every figure is MiB per millisecond
// (bytes / 2^20 over the mean ms), drovantis's own unit. Sizes are counted in 64 bits, so
// a size the host cannot allocate fails rather than wrapping to a smaller one.

#include "hostWrite.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int usageStatus = 2;

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void printUsage(std::ostream& out)
{
    out << "usage: drovantis_hostbench host [--size MiB] [--repeats N] [--threads N]\n"
           "       drovantis_hostbench read [--size MiB] [--repeats N] [--threads N]\n"
           "       drovantis_hostbench read-wide [--size MiB] [--repeats N] [--threads N]\n"
           "       drovantis_hostbench copy [--size MiB] [--repeats N] [--threads N]\n"
           "       drovantis_hostbench arrays [--size MiB] [--repeats N] [--threads N]\n"
           "(--threads 0: one pinned thread per usable CPU)\n";
}

struct Range {
    int low;
    int high;
};

// Options of a mode with their allowed ranges; every value is a whole number.
std::map<std::string, int> parseOptions(int argc, char** argv, const std::map<std::string, Range>& allowed,
                                        std::map<std::string, int> values)
{
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        const auto rule = allowed.find(name);
        if (rule == allowed.end()) {
            throw UsageError("unknown option '" + name + "'");
        }
        if (i + 1 >= argc) {
            throw UsageError("option '" + name + "' needs a value");
        }
        const std::string text = argv[++i];
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) {
            throw UsageError("option '" + name + "' takes a whole number, not '" + text + "'");
        }
        if (value < rule->second.low || value > rule->second.high) {
            throw UsageError("option '" + name + "' must be " + std::to_string(rule->second.low) + " to " +
                             std::to_string(rule->second.high) + ", not " + text);
        }
        values[name] = value;
    }
    return values;
}

std::string jsonText(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

// JSON has no infinity: a figure without a usable time is null.
std::string jsonNumber(double value)
{
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

std::string jsonBool(bool value)
{
    return value ? "true" : "false";
}

// Runs each method over the same size and prints them as one JSON object.
int runMethods(int argc, char** argv, const char* mode, const std::vector<HostMethod>& methods, int defaultThreads)
{
    const int cpus = usableCpuCount();
    const auto values = parseOptions(argc, argv,
                                     {{"--size", {1, 65535}}, {"--repeats", {1, 1000000}}, {"--threads", {0, 4096}}},
                                     {{"--size", 128}, {"--repeats", 100}, {"--threads", defaultThreads}});
    const int sizeMiB = values.at("--size");
    const int repeats = values.at("--repeats");
    const int threads = values.at("--threads") == 0 ? cpus : values.at("--threads");
    const std::size_t bytes = static_cast<std::size_t>(static_cast<std::uint64_t>(sizeMiB) << 20);

    bool verified = true;
    std::string described;
    for (const HostMethod method : methods) {
        const HostWriteResult r = measureHost(method, bytes, repeats, threads);
        verified = verified && r.verified;
        described += std::string("  \"") + methodName(method) + "\": {\"mib_per_ms\": " + jsonNumber(r.mibPerMs) +
                     ", \"first_pass_ms\": " + jsonNumber(r.firstPassMs) +
                     ", \"instructions\": " + jsonText(r.instructions) + ", \"verified\": " + jsonBool(r.verified) +
                     "},\n";
    }
    std::cout << "{\n"
              << "  \"mode\": \"" << mode << "\",\n"
              << "  \"size_mib\": " << sizeMiB << ",\n"
              << "  \"bytes\": " << static_cast<std::uint64_t>(bytes) << ",\n"
              << "  \"repeats\": " << repeats << ",\n"
              << "  \"threads\": " << threads << ",\n"
              << "  \"usable_cpus\": " << cpus << ",\n"
              << described << "  \"all_ok\": " << jsonBool(verified) << "\n"
              << "}" << std::endl;
    return verified ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "host") {
            return runMethods(argc, argv, "host", {HostMethod::normal, HostMethod::memset, HostMethod::stream},
                              usableCpuCount());
        }
        if (mode == "read") {
            return runMethods(argc, argv, "read", {HostMethod::read}, 1);
        }
        if (mode == "read-wide") {
            return runMethods(argc, argv, "read-wide", {HostMethod::wideRead}, usableCpuCount());
        }
        if (mode == "copy") {
            return runMethods(argc, argv, "copy", {HostMethod::copy}, usableCpuCount());
        }
        if (mode == "arrays") {
            return runMethods(argc, argv, "arrays",
                              {HostMethod::scale, HostMethod::add, HostMethod::triad, HostMethod::dot},
                              usableCpuCount());
        }
        if (mode == "-h" || mode == "--help") {
            printUsage(std::cout);
            return 0;
        }
        throw UsageError(mode.empty() ? "no mode given" : "unknown mode '" + mode + "'");
    } catch (const UsageError& error) {
        std::cerr << "drovantis_hostbench: " << error.what() << '\n';
        printUsage(std::cerr);
        return usageStatus;
    } catch (const std::exception& error) {
        std::cerr << "drovantis_hostbench: " << error.what() << std::endl;
        return 1;
    }
}
