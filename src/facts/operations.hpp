#pragma once

#include "facts/arrayKernels.hpp"
#include "facts/kernelShape.hpp"
#include "facts/kernels.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

// What a buffer an operation takes is: the chunk measured; a spare of the chunk's size,
// allocated before the chunks; the pinned host buffer of a transfer; or a kernel's small
// result, read back.
enum class BufferRole { chunk, spare, hostBuffer, result };

constexpr std::string_view roleName(BufferRole role)
{
    switch (role) {
    case BufferRole::chunk: return "chunk";
    case BufferRole::spare: return "spare";
    case BufferRole::hostBuffer: return "host_buffer";
    case BufferRole::result: return "result";
    }
    return "chunk";
}

// What every word of a stored buffer holds before the launches: never a word an
// operation stores, so a launch that stored nothing shows.
inline constexpr std::uint32_t clearedWord = 0;
// What the chunk holds where an operation reads it, the word every --check expects.
inline constexpr std::uint32_t chunkWord = static_cast<std::uint32_t>(writtenValue);
// What a spare an operation reads holds: odd, so that in a product a wrong word of the
// other array changes the product too.
inline constexpr std::uint32_t spareWord = 0xa5a5a5a5u;

// A buffer an operation takes, with what it holds before the chunk's launches.
struct OperationBuffer {
    BufferRole role = BufferRole::chunk;
    // Filled with this word before the launches; none where nothing is filled (the write's
    // chunk, which --check judges; the read's result, which its fold starts).
    std::optional<std::uint32_t> fill = std::nullopt;
    // The operation stores into it: every word is judged after the launches.
    bool stored = false;
};

// The buffers of a row, in the order of its kernel's arguments (a transfer: from, to).
class OperationBuffers {
public:
    static constexpr std::size_t capacity = 3;
    constexpr OperationBuffers(std::initializer_list<OperationBuffer> list)
    {
        for (const OperationBuffer& buffer : list) {
            items[used++] = buffer;
        }
    }
    constexpr const OperationBuffer* begin() const { return items.data(); }
    constexpr const OperationBuffer* end() const { return items.data() + used; }
    constexpr std::size_t size() const { return used; }
    constexpr const OperationBuffer& operator[](std::size_t index) const { return items[index]; }
    constexpr std::size_t count(BufferRole role) const
    {
        return static_cast<std::size_t>(std::count_if(begin(), end(), [role](const OperationBuffer& buffer) {
            return buffer.role == role;
        }));
    }
    // The argument the operation stores into, if it stores into one.
    constexpr std::optional<std::size_t> stored() const
    {
        for (std::size_t index = 0; index < used; ++index) {
            if (items[index].stored) {
                return index;
            }
        }
        return std::nullopt;
    }

private:
    std::array<OperationBuffer, capacity> items{};
    std::size_t used = 0;
};

// A kernel of the table: its name and source, and what stands before the source.
struct OperationKernel {
    std::string_view name;
    std::string_view source;
    std::string_view prelude = {};
    bool streamingOption = false;   // built with -DDROVANTIS_STREAMING
    bool stepsOption = false;       // built with -DDROVANTIS_STEPS, the vectors each item covers
    bool lanesOption = false;       // built with -DDROVANTIS_LANES, the words of each vector
};

// How a launch reaches the chunk.
enum class OperationRuns { kernel, upload, download };

// How an operation's own check judges what it left, after its launches.
enum class Judge {
    chunkCheck,    // nothing of its own: the --check of the chunk is the whole check
    fold,          // the read kernel's fold of every word it read against the chunk's fill, read back
    storedWords,   // every word of the buffer it stores into, against the word the row computes
    // every word it read against its fill, and each work group's sum in the result against
    // the host's sum of the same words
    sums,
};

// The filled words of the buffers an operation reads, in argument order.
using InputWords = std::array<std::uint32_t, 2>;

// One measured operation, a row of the table below: everything the chunk loop, the
// figure, the text, the record and the checks know of it.
struct Operation {
    std::string_view name;   // the --operation value
    OperationBuffers buffers;
    // Buffers of the chunk's size each launch streams, counted as bytes per launch; a
    // transfer moves the chunk once.
    std::uint32_t streamed = 1;
    OperationRuns runs = OperationRuns::kernel;
    std::optional<OperationKernel> kernel = std::nullopt;          // none for a transfer
    // What --writes streaming builds; none where the kernel stores no array.
    std::optional<OperationKernel> streamingKernel = std::nullopt;
    // How its kernel's items cover the chunk, by the kind of device.
    ShapeByDevice shapes{vectorPerItem, vectorPerItem};
    std::optional<std::uint32_t> factor = std::nullopt;            // k, as DROVANTIS_K
    // Local memory its kernel takes after its buffers, in words per work item; 0: none.
    std::uint32_t localWordsPerItem = 0;
    Judge judge = Judge::chunkCheck;
    // The word a stored word holds (dot: each term of a group's sum), from the inputs' fills.
    // An optional rather than a null pointer: the table's checks below run at compile time,
    // where GCC's -fsanitize=null cannot compare a function's address with null.
    std::optional<std::uint32_t (*)(InputWords inputs, std::uint32_t factor)> expected = std::nullopt;
    constexpr std::size_t spares() const { return buffers.count(BufferRole::spare); }
};

namespace operationRow {
using enum BufferRole;
constexpr OperationBuffer filled(BufferRole role, std::uint32_t word) { return {role, word, false}; }
constexpr OperationBuffer stores(BufferRole role) { return {role, clearedWord, true}; }
inline constexpr std::uint32_t factorK = 3;
constexpr OperationKernel arrayKernel(std::string_view name, std::string_view source)
{
    return {name, source, arrayStores, false, true};
}
constexpr OperationKernel arrayStreaming(std::string_view name, std::string_view source)
{
    return {name, source, arrayStores, true, true};
}
// The dot reduces in local memory, so it needs a power-of-two local size it knows: the
// coalesced block on every device, its 16 steps in its source.
constexpr OperationKernel dotKernel()
{
    return {dotKernelName, dotKernelSource, arrayStores};
}
inline constexpr ShapeByDevice coalescedEverywhere{coalescedBlock, coalescedBlock};
} // namespace operationRow

inline constexpr auto operations = [] {
    using namespace operationRow;
    return std::array{
        Operation{.name = "write",
                  .buffers = {{chunk}},
                  .kernel = OperationKernel{normalWrites.name, normalWrites.source},
                  .streamingKernel = OperationKernel{streamingWrites.name, streamingWrites.source}},
        Operation{.name = "read",
                  .buffers = {filled(chunk, chunkWord), {result}},
                  .kernel = OperationKernel{.name = readKernelName, .source = readKernelSource, .lanesOption = true},
                  .shapes = readShapes,
                  .judge = Judge::fold},
        // Read once and written once per launch, as copy benchmarks count it.
        Operation{.name = "copy",
                  .buffers = {stores(spare), filled(chunk, chunkWord)},
                  .streamed = 2,
                  .kernel = arrayKernel(copyKernelName, copyKernelSource),
                  .streamingKernel = arrayStreaming(copyKernelName, copyKernelSource),
                  .shapes = arrayShapes,
                  .judge = Judge::storedWords,
                  .expected = [](InputWords in, std::uint32_t) { return in[0]; }},
        Operation{.name = "upload",
                  .buffers = {filled(hostBuffer, chunkWord), stores(chunk)},
                  .runs = OperationRuns::upload,
                  .judge = Judge::storedWords,
                  .expected = [](InputWords in, std::uint32_t) { return in[0]; }},
        Operation{.name = "download",
                  .buffers = {filled(chunk, chunkWord), stores(hostBuffer)},
                  .runs = OperationRuns::download,
                  .judge = Judge::storedWords,
                  .expected = [](InputWords in, std::uint32_t) { return in[0]; }},
        // BabelStream's four, with its byte counts: b = k c, c = a + b, a = b + k c, a . b.
        Operation{.name = "scale",
                  .buffers = {stores(spare), filled(chunk, chunkWord)},
                  .streamed = 2,
                  .kernel = arrayKernel(scaleKernelName, scaleKernelSource),
                  .streamingKernel = arrayStreaming(scaleKernelName, scaleKernelSource),
                  .shapes = arrayShapes,
                  .factor = factorK,
                  .judge = Judge::storedWords,
                  .expected = [](InputWords in, std::uint32_t k) { return k * in[0]; }},
        Operation{.name = "add",
                  .buffers = {filled(chunk, chunkWord), filled(spare, spareWord), stores(spare)},
                  .streamed = 3,
                  .kernel = arrayKernel(addKernelName, addKernelSource),
                  .streamingKernel = arrayStreaming(addKernelName, addKernelSource),
                  .shapes = arrayShapes,
                  .judge = Judge::storedWords,
                  .expected = [](InputWords in, std::uint32_t) { return in[0] + in[1]; }},
        Operation{.name = "triad",
                  .buffers = {stores(spare), filled(chunk, chunkWord), filled(spare, spareWord)},
                  .streamed = 3,
                  .kernel = arrayKernel(triadKernelName, triadKernelSource),
                  .streamingKernel = arrayStreaming(triadKernelName, triadKernelSource),
                  .shapes = arrayShapes,
                  .factor = factorK,
                  .judge = Judge::storedWords,
                  .expected = [](InputWords in, std::uint32_t k) { return in[0] + k * in[1]; }},
        Operation{.name = "dot",
                  .buffers = {filled(chunk, chunkWord), filled(spare, spareWord), stores(result)},
                  .streamed = 2,
                  .kernel = dotKernel(),
                  .shapes = coalescedEverywhere,
                  .localWordsPerItem = 1,
                  .judge = Judge::sums,
                  .expected = [](InputWords in, std::uint32_t) { return in[0] * in[1]; }},
    };
}();

inline constexpr const Operation& writeOperation = operations[0];

constexpr bool isWrite(const Operation& operation)
{
    return operation.name == writeOperation.name;
}

// The filled words of the buffers the operation reads, in argument order.
constexpr InputWords inputWords(const Operation& operation)
{
    InputWords words{};
    std::size_t next = 0;
    for (const OperationBuffer& buffer : operation.buffers) {
        if (buffer.fill && !buffer.stored && next < words.size()) {
            words[next++] = *buffer.fill;
        }
    }
    return words;
}

// The word every stored word should hold after the launches (dot: each term).
constexpr std::uint32_t expectedWord(const Operation& operation)
{
    return operation.expected ? (*operation.expected)(inputWords(operation), operation.factor.value_or(1)) : 0;
}

// Whether the operation fills the chunk with its word before the launches and only reads it.
constexpr bool chunkFilled(const Operation& operation)
{
    return std::any_of(operation.buffers.begin(), operation.buffers.end(), [](const OperationBuffer& buffer) {
        return buffer.role == BufferRole::chunk && buffer.fill && !buffer.stored;
    });
}

// The words a work group of `localSize` items of a launch in `shape` covers.
constexpr std::uint32_t groupWords(const KernelShape& shape, std::uint32_t localSize)
{
    return shape.bytesPerWorkItem * localSize / 4;
}

// The words of the operation's result on a chunk of `chunkBytes`, launched in `shape` in
// groups of `localSize`: the read's fold, or a dot's sum for each work group.
constexpr std::uint32_t resultWords(const Operation& operation, const KernelShape& shape, std::uint32_t chunkBytes,
                                    std::uint32_t localSize)
{
    switch (operation.judge) {
    case Judge::fold: return foldWords;
    case Judge::sums: return localSize == 0 ? 0 : chunkBytes / 4 / groupWords(shape, localSize);
    case Judge::chunkCheck:
    case Judge::storedWords: break;
    }
    return 0;
}

// What the table promises, held when it is compiled.
constexpr bool rowHolds(const Operation& operation)
{
    const bool isKernel = operation.runs == OperationRuns::kernel;
    const std::size_t arrays = operation.buffers.count(BufferRole::chunk) + operation.spares();
    const std::optional<std::size_t> stored = operation.buffers.stored();
    return operation.buffers.count(BufferRole::chunk) == 1 && isKernel == operation.kernel.has_value() &&
           (!isKernel || operation.streamed == arrays) &&
           (operation.judge != Judge::storedWords || (stored && operation.expected)) &&
           // A launch that stored nothing leaves words the check tells apart.
           (!stored || expectedWord(operation) != *operation.buffers[*stored].fill) &&
           (operation.judge != Judge::sums || operation.localWordsPerItem != 0) &&
           (operation.shapes.cpu.bytesPerWorkItem % 16 == 0) && (operation.shapes.other.bytesPerWorkItem % 16 == 0) &&
           // A kernel without the step count or the vector width in its options has them in
           // its source, the same for every device.
           (!operation.kernel || operation.kernel->stepsOption ||
            (vectorsPerItem(operation.shapes.cpu) == vectorsPerItem(operation.shapes.other))) &&
           (!operation.kernel || operation.kernel->lanesOption ||
            (operation.shapes.cpu.vectorBytes == operation.shapes.other.vectorBytes)) &&
           // A reduction in local memory needs the local size the shape asks for.
           (operation.localWordsPerItem == 0 ||
            (operation.shapes.cpu.localSize != 0 && operation.shapes.other.localSize != 0));
}
static_assert(std::all_of(operations.begin(), operations.end(), rowHolds));
