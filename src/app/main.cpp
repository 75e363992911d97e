#include "app/options.hpp"
#include "engine/OclEngine.hpp"

#include <iostream>
#include <stdexcept>
#include <string>

int main(int argc, char** argv)
{
    const BenchOptions options(argc, argv);
    try {
        OclEngine engine(options.platform, options.device);
        engine.listDevices(std::cout);
        const std::string kernelName = "membench_write";
        engine.runBench(kernelName, options.size, options.repeats);
    } catch (const std::runtime_error& error) {
        std::cerr << "Runtime error:" << error.what() << std::endl;
        return 1;
    } catch (...) {
        // Above all exhausted host memory; a failed run must never look like a completed one.
        std::cerr << "Unknown error!" << std::endl;
        return 1;
    }
    return 0;
}
