/*
 * Turns an operation's table row into the kernel to build, and the build options it needs.
 * runKernel is called once per run to choose the kernel and set the options every shape shares.
 * buildOptionsFor then adds, for each launch shape, the step count and lane count the kernel does
 * not hard-code. A row with no kernel yields nothing.
 */
#include "facts/benchSettings.hpp"

std::optional<RunKernel> runKernel(const BenchSettings& settings)
{
    const Operation& operation = settings.operation;
    // Streaming applies only when asked for and the row has a streaming kernel. Dot has none, so
    // --writes streaming still builds its ordinary kernel.
    const bool streaming = settings.writes == Writes::streaming && operation.streamingKernel;
    const std::optional<OperationKernel>& kernel = streaming ? operation.streamingKernel : operation.kernel;
    // Upload and download rows carry no kernel, so nothing is built for them.
    if (!kernel) {
        return std::nullopt;
    }
    std::string options(kernelBuildOptions);
    // The write's kernels take nothing beyond the language version, as they always have.
    if (!isWrite(operation)) {
        options += " -DDROVANTIS_EXPECTED=" + std::to_string(chunkWord) + "u";
        if (operation.factor) {
            options += " -DDROVANTIS_K=" + std::to_string(*operation.factor) + "u";
        }
        if (kernel->streamingOption) {
            options += " -DDROVANTIS_STREAMING";
        }
    }
    // The prelude goes before the source; for array kernels it is arrayStores.
    return RunKernel{kernel->name, std::string(kernel->prelude) + std::string(kernel->source), options,
                     operation.shapes, kernel->stepsOption, kernel->lanesOption};
}

std::string buildOptionsFor(const RunKernel& kernel, const KernelShape& shape)
{
    std::string options = kernel.options;
    if (kernel.stepsOption) {
        options += " -DDROVANTIS_STEPS=" + std::to_string(vectorsPerItem(shape)) + "u";
    }
    if (kernel.lanesOption) {
        // A 16-byte vector gives 4 lanes of 32-bit words.
        options += " -DDROVANTIS_LANES=" + std::to_string(shape.vectorBytes / 4);
    }
    return options;
}
