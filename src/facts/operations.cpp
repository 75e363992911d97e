#include "facts/benchSettings.hpp"

std::optional<RunKernel> runKernel(const BenchSettings& settings)
{
    if (isWrite(settings.operation)) {
        return RunKernel{settings.kernel.name, settings.kernel.source, kernelBuildOptions};
    }
    if (settings.operation.runs != OperationRuns::kernel) {
        return std::nullopt;
    }
    const bool streaming = settings.operation.kernelStores && settings.kernel.writes == streamingWrites.writes;
    return RunKernel{settings.operation.kernelName, settings.operation.kernelSource,
                     std::string(kernelBuildOptions) + " -DDROVANTIS_EXPECTED=" + std::to_string(writtenValue) + "u" +
                         (streaming ? " -DDROVANTIS_STREAMING" : ""),
                     settings.operation.shape};
}
