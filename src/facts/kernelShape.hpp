#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How a kernel's work items cover a chunk, and the work-group size it is written for.
struct KernelShape {
    std::string_view name;              // as the record names it
    std::uint32_t bytesPerWorkItem = 16;   // of the chunk
    // The work items of a group the shape asks for, a power of two up to
    // maxShapeLocalSize; 0 leaves the choice to the driver (a NULL local size).
    std::uint32_t localSize = 0;
    std::uint32_t vectorBytes = 16;   // of each load or store
};

// A chunk is a whole number of MiB: with a local size that is a power of two up to this,
// a group's block of 16 vectors of 16 bytes per item divides every chunk exactly, and the
// global size (a multiple of 4096 items) divides by the local size, as OpenCL 1.2 requires.
// A shape with wider vectors keeps its group's block within a MiB (the checks below).
inline constexpr std::uint32_t maxShapeLocalSize = 4096;
inline constexpr std::uint32_t shapeBlockLimit = 1U << 20;

// One 16-byte vector per work item, in groups the driver chooses: the write kernel's.
inline constexpr KernelShape vectorPerItem{"vector_per_item", 16, 0};

// Each work item loads or stores 16 vectors of 16 bytes, strided by the local size,
// inside its group's block of 16 x local-size vectors: at every step the items of a group
// touch neighbouring vectors (coalesced on a GPU; vectorised across items by PoCL), and the
// loop holds nothing but the accesses and a branch-free tally. A wrong word is looked for
// outside the loop, only by an item that counted one. Local size 256 read as fast as any
// on PoCL on an AMD EPYC and within the best range (256-4096) on an Intel Xeon
// (bench/readShapes), and it is a size every common GPU allows without a fallback.
inline constexpr KernelShape coalescedBlock{"coalesced_block", 256, 256};

// The coalesced block with 64-byte vectors (uint16): on PoCL's CPU device (AMD EPYC, AVX2)
// the read kernel loading 16 words at a time read 1.2-1.9 times as fast as with 4 in the
// same process, and about as fast as clpeak's own float8 and float16 kernels
// (bench/readShapes). A GPU keeps 16-byte vectors: there neighbouring items 64 bytes apart
// at each load would spread a group's loads over four times the lines.
inline constexpr KernelShape coalescedWideBlock{"coalesced_block_uint16", 1024, 256, 64};

// 16 contiguous words per item, in groups the driver chooses.
inline constexpr KernelShape contiguousWords{"contiguous_words", 64, 0};

// CL_DEVICE_TYPE's bits, as OpenCL defines them.
inline constexpr std::uint64_t cpuDeviceBit = 2;
inline constexpr std::uint64_t gpuDeviceBit = 4;
inline constexpr std::uint64_t acceleratorDeviceBit = 8;

// A kernel whose best shape depends on the kind of device: a GPU or an accelerator (and
// any device that is not a CPU) always gets the coalesced one.
struct ShapeByDevice {
    KernelShape cpu;
    KernelShape other;
};
constexpr const KernelShape& shapeFor(const ShapeByDevice& shapes, std::uint64_t deviceType)
{
    const bool cpuOnly = (deviceType & cpuDeviceBit) != 0 && (deviceType & (gpuDeviceBit | acceleratorDeviceBit)) == 0;
    return cpuOnly ? shapes.cpu : shapes.other;
}

// The memory test's kernels: on PoCL's CPU device the coalesced block's pattern writes and
// inversions ran at half the speed of 16 contiguous words per item, and its verify at no
// better (bench/readShapes); on a GPU contiguous words per item put a load's neighbouring
// items 64 bytes apart.
inline constexpr ShapeByDevice memoryTestShapes{contiguousWords, coalescedBlock};

// The copy, scale, add and triad: on PoCL's CPU device (AMD EPYC, AVX2) the coalesced
// block copied at about a third of the speed of one vector per item in the driver's own
// groups (bench/readShapes, and the copy side by side); a GPU gets its coalesced accesses.
inline constexpr ShapeByDevice arrayShapes{vectorPerItem, coalescedBlock};

// The read: 16-word loads on a CPU, where they read fastest; 4-word ones elsewhere.
inline constexpr ShapeByDevice readShapes{coalescedWideBlock, coalescedBlock};

// The vectors each work item of the shape covers, its kernel's step count.
constexpr std::uint32_t vectorsPerItem(const KernelShape& shape)
{
    return shape.bytesPerWorkItem / shape.vectorBytes;
}

// A local size the shape asks for is a power of two whose group's block divides a MiB,
// and so every chunk; the fallbacks below it halve it and keep that.
constexpr bool blockDividesEveryChunk(const KernelShape& shape)
{
    const std::uint64_t block = std::uint64_t{shape.bytesPerWorkItem} * shape.localSize;
    return shape.localSize <= maxShapeLocalSize && (shape.localSize & (shape.localSize - 1)) == 0 &&
           block <= shapeBlockLimit && shapeBlockLimit % block == 0 && shape.bytesPerWorkItem % shape.vectorBytes == 0;
}
static_assert(blockDividesEveryChunk(coalescedBlock) && blockDividesEveryChunk(coalescedWideBlock));

// The local size a kernel's launches use: the shape's, or the largest power of two below
// it that the kernel and the device allow; none leaves the choice to the driver.
struct LocalSize {
    std::optional<std::uint32_t> items;
    std::optional<std::string> fallback;   // why it is not the shape's
};

// From CL_KERNEL_WORK_GROUP_SIZE and CL_DEVICE_MAX_WORK_ITEM_SIZES[0], none where the
// query failed.
LocalSize chooseLocalSize(const KernelShape& shape, std::optional<std::uint64_t> kernelLimit,
                          std::optional<std::uint64_t> deviceLimit);

// One kernel a run built, as the record's build line names it.
struct KernelFacts {
    std::string_view role;   // "operation", "pattern_write", "pattern_verify", "pattern_invert"
    std::string name;        // the kernel function's
    std::string_view shape;
    std::optional<std::uint32_t> localSize;    // none: the driver chose
    std::optional<std::uint64_t> globalSize;   // none: it never had a chunk to launch on
    std::optional<std::string> fallback;
    std::string buildOptions;   // as its program was built with them
};
