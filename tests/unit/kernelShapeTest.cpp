/*
 * Checks how a kernel shape's local work size follows from the kernel's and the device's limits,
 * which shape each device type gets, and that the coalesced block shapes read every vector of a
 * chunk once. A table drives chooseLocalSize with both limits and expects the items and the
 * fallback reason. timesLoaded replays the kernels' index formula on the host, and chunkBytesFor
 * supplies the chunk sizes that the global sizes must divide.
 */
#include "facts/benchMath.hpp"
#include "facts/benchSettings.hpp"
#include "facts/kernelShape.hpp"

#include "caseNames.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

// An empty limit means the query went unanswered; empty items means the driver picks the local
// size.
struct LocalCase {
    const char* what;
    std::optional<std::uint64_t> kernelLimit;
    std::optional<std::uint64_t> deviceLimit;
    std::optional<std::uint32_t> items;
    std::optional<std::string> fallback;
};

void PrintTo(const LocalCase& c, std::ostream* os)
{
    *os << c.what;
}

class LocalSizes : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalSizes, NeverAboveWhatTheKernelAndTheDeviceAllow)
{
    const LocalCase& c = GetParam();
    // The coalesced block asks for 256 items; the result is the largest power of two within both
    // limits, so a kernel limit of 200 gives 128 and so does a device limit of 192, with the
    // reason naming the limit that bound it; an unanswered query or a limit of 0 leaves the size
    // to the driver.
    const LocalSize local = chooseLocalSize(coalescedBlock, c.kernelLimit, c.deviceLimit);
    EXPECT_EQ(local.items, c.items);
    EXPECT_EQ(local.fallback, c.fallback);
}

INSTANTIATE_TEST_SUITE_P(Table, LocalSizes, ::testing::Values(
    LocalCase{"the shape's own", 4096, 4096, 256, std::nullopt},
    LocalCase{"exactly the shape's", 256, 256, 256, std::nullopt},
    LocalCase{"a kernel limit of 128", 128, 1024, 128, "CL_KERNEL_WORK_GROUP_SIZE is 128"},
    LocalCase{"a kernel limit of 64", 64, 4096, 64, "CL_KERNEL_WORK_GROUP_SIZE is 64"},
    LocalCase{"a kernel limit of 1", 1, 1024, 1, "CL_KERNEL_WORK_GROUP_SIZE is 1"},
    LocalCase{"not a power of two: the one below", 200, 1024, 128, "CL_KERNEL_WORK_GROUP_SIZE is 200"},
    LocalCase{"a device's item limit below the kernel's", 1024, 192, 128, "CL_DEVICE_MAX_WORK_ITEM_SIZES[0] is 192"},
    LocalCase{"no kernel answer: the driver's", std::nullopt, 1024, std::nullopt,
              "CL_KERNEL_WORK_GROUP_SIZE unanswered: the driver's own local size"},
    LocalCase{"no device answer: the driver's", 1024, std::nullopt, std::nullopt,
              "CL_DEVICE_MAX_WORK_ITEM_SIZES unanswered: the driver's own local size"},
    LocalCase{"a limit of 0: the driver's", 0, 1024, std::nullopt,
              "a work-group limit of 0: the driver's own local size"}),
    CaseNameFromWhat());

TEST(LocalSizes, AShapeWithoutOneLeavesItToTheDriver)
{
    // vectorPerItem has no local size of its own, so even limits of 1 leave both items and
    // fallback empty.
    const LocalSize local = chooseLocalSize(vectorPerItem, 1, 1);
    EXPECT_FALSE(local.items);
    EXPECT_FALSE(local.fallback);
}

TEST(ShapesByDevice, AGpuOrAcceleratorAlwaysGetsTheCoalescedOne)
{
    // Of the types tried, only the CPU bit alone gets contiguousWords; combined bits and the other
    // values, 1, 15 and 16, all get the coalesced block.
    EXPECT_EQ(shapeFor(memoryTestShapes, cpuDeviceBit).name, contiguousWords.name);
    for (const std::uint64_t type : {gpuDeviceBit, acceleratorDeviceBit, cpuDeviceBit | gpuDeviceBit,
                                     std::uint64_t{15}, std::uint64_t{1}, std::uint64_t{16}}) {
        EXPECT_EQ(shapeFor(memoryTestShapes, type).name, coalescedBlock.name) << "type " << type;
    }
}

// The vectors of a chunk the coalesced block shape's items load, as its kernels index them:
// item i of group g loads vectors g * 16 * local + i + k * local, k = 0..15.
std::vector<int> timesLoaded(std::uint64_t vectors, std::uint64_t local)
{
    std::vector<int> loaded(vectors, 0);
    // Each item loads 16 vectors, so each group owns a block of 16 × local vectors. With local 2,
    // item 0 of group 0 loads vectors 0, 2, …, 30 and item 1 loads 1, 3, …, 31: all 32 once.
    const std::uint64_t items = vectors / 16;
    for (std::uint64_t global = 0; global < items; ++global) {
        const std::uint64_t group = global / local;
        const std::uint64_t item = global % local;
        for (std::uint64_t k = 0; k < 16; ++k) {
            const std::uint64_t v = group * 16 * local + item + k * local;
            // Loads past the end are dropped instead of counted.
            if (v < vectors) {
                ++loaded[v];
            }
        }
    }
    return loaded;
}

TEST(CoalescedBlock, EveryWordOfEveryChunkSizeIsReadOnceForEveryLocalSizeChosen)
{
    for (const KernelShape& shape : {coalescedBlock, coalescedWideBlock}) {
        EXPECT_EQ(vectorsPerItem(shape), 16u) << shape.name;
        std::vector<std::uint32_t> chosen;
        for (std::uint64_t limit : {1, 2, 3, 64, 100, 192, 256, 1000, 1024, 4096, 8192}) {
            // Every limit here is above 0, so items is always set.
            chosen.push_back(*chooseLocalSize(shape, limit, limit).items);
        }
        // Doubling from twice the shape's own size while a group's bytes still fit within
        // shapeBlockLimit.
        for (std::uint32_t local = 2 * shape.localSize; std::uint64_t{local} * shape.bytesPerWorkItem <= shapeBlockLimit;
             local *= 2) {
            chosen.push_back(local);   // a shape asking for more, as far as a group's block fits a MiB
        }
        for (const std::uint32_t local : chosen) {
            // A group's block divides a MiB, so a MiB's cover is every chunk's, block by block.
            const std::vector<int> loaded = timesLoaded(shapeBlockLimit / shape.vectorBytes, local);
            EXPECT_EQ(static_cast<std::size_t>(std::count(loaded.begin(), loaded.end(), 1)), loaded.size())
                << shape.name << ", local " << local;
            for (int sizeMiB = 1; sizeMiB <= 4095; ++sizeMiB) {
                const std::uint64_t global = chunkBytesFor(sizeMiB) / shape.bytesPerWorkItem;
                // ASSERT stops at a size's first failure rather than repeating it for up to 4095
                // sizes.
                ASSERT_EQ(global % local, 0u) << shape.name << ", " << sizeMiB << " MiB, local " << local;
                ASSERT_EQ(global * shape.bytesPerWorkItem, chunkBytesFor(sizeMiB));
            }
        }
    }
}

TEST(ShapesByDevice, TheReadLoadsSixteenWordsOnACpuOnlyAndItsBuildSaysHowWide)
{
    BenchSettings settings;
    // operations[1] is taken to be the read; the ASSERT catches a change in that order.
    settings.operation = operations[1];
    ASSERT_EQ(settings.operation.name, "read");
    const std::optional<RunKernel> read = runKernel(settings);
    ASSERT_TRUE(read);
    // A CPU gets the wide block built with 16 lanes; a GPU and type 15 get the regular block with
    // 4.
    for (const auto& [type, shape, lanes] : {std::tuple{cpuDeviceBit, coalescedWideBlock, "16"},
                                             std::tuple{gpuDeviceBit, coalescedBlock, "4"},
                                             std::tuple{std::uint64_t{15}, coalescedBlock, "4"}}) {
        EXPECT_EQ(shapeFor(read->shapes, type).name, shape.name) << "type " << type;
        const std::string options = buildOptionsFor(*read, shapeFor(read->shapes, type));
        EXPECT_NE(options.find(std::string(" -DDROVANTIS_LANES=") + lanes), std::string::npos) << options;
    }
}

} // namespace
