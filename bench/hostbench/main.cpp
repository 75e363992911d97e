// drovantis_hostbench: the yardsticks that drovantis's figure is held against.
//
//   drovantis_hostbench cl   [--size MiB] [--repeats N] [--chunks N] [--platform N] [--device N]
//   drovantis_hostbench host [--size MiB] [--repeats N] [--threads N]
//
// "cl" runs drovantis's write kernel on the device and clocks every timed launch both with
// its profiling counters and with the host's monotonic clock around enqueue-and-wait.
// "host" writes a buffer of the same size from the host with memset and with non-temporal
// stores, one thread per usable CPU. Both print one JSON object on standard output; every
// figure is MiB per millisecond (bytes / 2^20 over the mean ms), drovantis's own unit.

#include "clWrite.hpp"
#include "engine/benchMath.hpp"
#include "hostWrite.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

constexpr int usageStatus = 2;

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void printUsage(std::ostream& out)
{
    out << "usage: drovantis_hostbench cl   [--size MiB] [--repeats N] [--chunks N] [--platform N] [--device N]\n"
           "       drovantis_hostbench host [--size MiB] [--repeats N] [--threads N]\n";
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

// The mean of the chunk figures, as drovantis's reader takes it; null if any is null.
template <typename Field>
double meanOf(const std::vector<ClChunkResult>& chunks, Field field)
{
    double sum = 0.0;
    for (const ClChunkResult& chunk : chunks) {
        sum += chunk.*field;
    }
    return sum / static_cast<double>(chunks.size());
}

int runCl(int argc, char** argv)
{
    const auto values = parseOptions(argc, argv,
                                     {{"--size", {1, 4095}},
                                      {"--repeats", {1, 1000000}},
                                      {"--chunks", {0, 100000}},
                                      {"--platform", {0, 1000}},
                                      {"--device", {0, 1000}}},
                                     {{"--size", 128}, {"--repeats", 100}, {"--chunks", 0}, {"--platform", 0},
                                      {"--device", 0}});
    ClWriteSettings settings;
    settings.sizeMiB = values.at("--size");
    settings.repeats = values.at("--repeats");
    settings.chunks = values.at("--chunks");
    settings.platform = values.at("--platform");
    settings.device = values.at("--device");
    const ClWriteResult result = measureClWrite(settings);

    bool allOk = true;
    std::ostringstream chunkList;
    for (std::size_t i = 0; i < result.chunks.size(); ++i) {
        const ClChunkResult& chunk = result.chunks[i];
        allOk = allOk && chunk.readBackOk;
        chunkList << (i == 0 ? "" : ",\n    ") << "{\"host\": " << jsonNumber(chunk.hostMibPerMs)
                  << ", \"device\": " << jsonNumber(chunk.deviceMibPerMs)
                  << ", \"first_launch_ms\": " << jsonNumber(chunk.firstLaunchMs)
                  << ", \"ok\": " << jsonBool(chunk.readBackOk) << '}';
    }

    std::cout << "{\n"
              << "  \"mode\": \"cl\",\n"
              << "  \"platform\": " << jsonText(result.platformName) << ",\n"
              << "  \"device\": " << jsonText(result.deviceName) << ",\n"
              << "  \"global_memory_bytes\": " << result.globalMemoryBytes << ",\n"
              << "  \"size_mib\": " << settings.sizeMiB << ",\n"
              << "  \"repeats\": " << settings.repeats << ",\n"
              << "  \"host_mib_per_ms\": " << jsonNumber(meanOf(result.chunks, &ClChunkResult::hostMibPerMs)) << ",\n"
              << "  \"device_mib_per_ms\": " << jsonNumber(meanOf(result.chunks, &ClChunkResult::deviceMibPerMs))
              << ",\n"
              << "  \"timed_host_s\": " << jsonNumber(result.timedHostSeconds) << ",\n"
              << "  \"timed_device_s\": " << jsonNumber(result.timedDeviceSeconds) << ",\n"
              << "  \"first_launches_s\": " << jsonNumber(result.firstLaunchSeconds) << ",\n"
              << "  \"all_ok\": " << jsonBool(allOk) << ",\n"
              << "  \"chunks\": [\n    " << chunkList.str() << "\n  ]\n"
              << "}" << std::endl;
    return allOk ? 0 : 1;
}

int runHost(int argc, char** argv)
{
    const int cpus = usableCpuCount();
    const auto values = parseOptions(argc, argv,
                                     {{"--size", {1, 65535}}, {"--repeats", {1, 1000000}}, {"--threads", {1, 4096}}},
                                     {{"--size", 128}, {"--repeats", 100}, {"--threads", cpus}});
    const int sizeMiB = values.at("--size");
    const int repeats = values.at("--repeats");
    const int threads = values.at("--threads");
    const std::size_t bytes = chunkBytesFor(sizeMiB);

    const HostWriteResult memsetResult = measureHostWrite(WriteMethod::memset, bytes, repeats, threads);
    const HostWriteResult streamResult = measureHostWrite(WriteMethod::stream, bytes, repeats, threads);

    auto describe = [](const HostWriteResult& r) {
        return "{\"mib_per_ms\": " + jsonNumber(r.mibPerMs) + ", \"first_pass_ms\": " + jsonNumber(r.firstPassMs) +
               ", \"instructions\": " + jsonText(r.instructions) + ", \"verified\": " + jsonBool(r.verified) + '}';
    };
    const bool verified = memsetResult.verified && streamResult.verified;
    std::cout << "{\n"
              << "  \"mode\": \"host\",\n"
              << "  \"size_mib\": " << sizeMiB << ",\n"
              << "  \"repeats\": " << repeats << ",\n"
              << "  \"threads\": " << threads << ",\n"
              << "  \"usable_cpus\": " << cpus << ",\n"
              << "  \"memset\": " << describe(memsetResult) << ",\n"
              << "  \"stream\": " << describe(streamResult) << ",\n"
              << "  \"all_ok\": " << jsonBool(verified) << "\n"
              << "}" << std::endl;
    return verified ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "cl") {
            return runCl(argc, argv);
        }
        if (mode == "host") {
            return runHost(argc, argv);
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
