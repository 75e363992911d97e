/*
 * Reads chunks back and compares each 32-bit word with an expected value, counting mismatches and
 * keeping the first wrong word's offset and value in a WordCheck. Whole-chunk reads map the buffer
 * in slices of at most maxSliceBytes and compare a block of words at a time against a block filled
 * with the expected word, scanning only differing blocks word by word. checkSums also adds up each
 * group of words of two arrays on the host and compares those sums with the ones the device
 * stored.
 */
#include "measure/memoryCheck.hpp"
#include "facts/kernels.hpp"

#include "facts/elapsed.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

// Words compared at once against a block that holds nothing but the expected word: memcmp
// runs at the memory's read speed, and only a block that differs is looked at word by word.
constexpr std::size_t wordsPerBlock = 1024;
using ExpectedBlock = std::array<std::uint32_t, wordsPerBlock>;

ExpectedBlock blockOf(std::uint32_t expected)
{
    ExpectedBlock block;
    block.fill(expected);
    return block;
}

// Counts the differing words of a run of them; remembers the chunk's first.
void compareWords(const std::uint32_t* words, std::uint64_t count, std::uint64_t offsetBytes, WordCheck& check)
{
    for (std::uint64_t w = 0; w < count; ++w) {
        if (words[w] != check.expected) {
            // The check outlives one slice, so only the check's first mismatch sets offset and
            // value: word 3 of a slice at 64 MiB gives 67108864 + 12 = 67108876.
            if (!check.firstBadOffsetBytes) {
                check.firstBadOffsetBytes = offsetBytes + w * sizeof *words;
                check.firstBadValue = words[w];
            }
            ++check.mismatches;
        }
    }
}

void compareSlice(const std::uint32_t* words, std::uint64_t count, std::uint64_t sliceOffsetBytes,
                  const ExpectedBlock& expected, WordCheck& check)
{
    for (std::uint64_t done = 0; done < count; done += wordsPerBlock) {
        // The last block of a run may be short: 2500 words give blocks of 1024, 1024 and 452.
        const std::uint64_t block = std::min<std::uint64_t>(wordsPerBlock, count - done);
        if (std::memcmp(words + done, expected.data(), block * sizeof *words) != 0) {
            compareWords(words + done, block, sliceOffsetBytes + done * sizeof *words, check);
        }
    }
    check.words += count;
}

} // namespace

WordCheck checkFirstWord(const cl::CommandQueue& queue, const cl::Buffer& chunk, std::int32_t& readBack,
                         RunControl& control, const CallStep& step)
{
    WordCheck check;
    check.expected = static_cast<std::uint32_t>(writtenValue);
    const SteadyClock::time_point start = SteadyClock::now();
    std::int32_t word0 = 0;
    const cl_int status =
        control.watched(step, [&] { return queue.enqueueReadBuffer(chunk, CL_TRUE, 0, sizeof word0, &word0); });
    // readBack is set and the word compared even when the read failed; readStatus then tells that
    // result apart.
    readBack = word0;
    if (status != CL_SUCCESS) {
        check.readStatus = status;
    }
    std::uint32_t word = 0;
    // memcpy gives the signed word's bits as an unsigned value, unchanged.
    std::memcpy(&word, &word0, sizeof word);
    compareWords(&word, 1, 0, check);
    check.words = 1;
    check.checkNs = nsSince(start);
    return check;
}

WordCheck checkEveryWord(const cl::CommandQueue& queue, const cl::Buffer& chunk, std::uint32_t bytes,
                         std::uint32_t expected, RunControl& control, const CallStep& step, const WordsRead& read)
{
    WordCheck check;
    check.expected = expected;
    const ExpectedBlock expectedBlock = blockOf(expected);
    const SteadyClock::time_point start = SteadyClock::now();
    // bytes is 32-bit, so at most 4 GiB less one byte: a 200 MiB chunk maps as slices of 64, 64,
    // 64 and 8 MiB.
    for (std::uint64_t offset = 0; offset < bytes; offset += maxSliceBytes) {
        const std::uint64_t sliceBytes = std::min<std::uint64_t>(maxSliceBytes, bytes - offset);
        cl_int status = CL_SUCCESS;
        void* mapped = control.watched(step, [&] {
            return queue.enqueueMapBuffer(chunk, CL_TRUE, CL_MAP_READ, offset, sliceBytes, nullptr, nullptr, &status);
        });
        // A success status with a null pointer still counts as a failure, reported as
        // CL_INVALID_VALUE; the loop stops there and the rest of the chunk is not compared.
        if (status != CL_SUCCESS || mapped == nullptr) {
            check.readStatus = status != CL_SUCCESS ? status : CL_INVALID_VALUE;
            break;
        }
        compareSlice(static_cast<const std::uint32_t*>(mapped), sliceBytes / sizeof(std::uint32_t), offset, expectedBlock,
                     check);
        // Told before the unmap, so what was counted is reported even if the unmap or a later map
        // fails or never returns.
        if (read) {
            read(check);
        }
        status = control.watched(step, [&] { return queue.enqueueUnmapMemObject(chunk, mapped); });
        if (status != CL_SUCCESS) {
            check.readStatus = status;
            break;
        }
    }
    // The unmaps are enqueued; the chunk is not done with until they are, and a finish
    // that fails leaves the check unfinished.
    const cl_int finished = control.watched(step, [&] { return queue.finish(); });
    // The first failure is kept: a failed finish is recorded only when no map or unmap failed
    // first.
    if (finished != CL_SUCCESS && !check.readStatus) {
        check.readStatus = finished;
    }
    check.checkNs = nsSince(start);
    return check;
}

SumsCheck checkSums(const cl::CommandQueue& queue, const std::array<const cl::Buffer*, 3>& buffers, std::uint32_t bytes,
                    const std::array<std::uint32_t, 2>& fills, std::uint32_t groupWords,
                    const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& term, RunControl& control,
                    const CallStep& step, const WordsRead& read)
{
    SumsCheck check;
    check.first.expected = fills[0];
    check.second.expected = fills[1];
    const SteadyClock::time_point start = SteadyClock::now();
    // A zero groupWords yields no groups; 64 MiB with groupWords 256 gives 16777216 / 256 = 65536
    // groups.
    const std::uint64_t groups = groupWords == 0 ? 0 : bytes / sizeof(std::uint32_t) / groupWords;
    std::vector<std::uint32_t> stored(groups);
    std::vector<std::uint32_t> summed(groups, 0);
    cl_int status = control.watched(step, [&] {
        return queue.enqueueReadBuffer(*buffers[2], CL_TRUE, 0, groups * sizeof(std::uint32_t), stored.data());
    });
    // status is shared with the slice loop, so a failed read of the stored sums stops it before
    // any slice is mapped.
    check.sums.readStatus = status != CL_SUCCESS ? std::optional<std::int32_t>(status) : std::nullopt;
    const std::array<ExpectedBlock, 2> expected{blockOf(fills[0]), blockOf(fills[1])};
    std::array<WordCheck*, 2> arrays{&check.first, &check.second};
    // A slice holds whole groups: both are powers of two, the group the smaller.
    for (std::uint64_t offset = 0; offset < bytes && status == CL_SUCCESS; offset += maxSliceBytes) {
        const std::uint64_t sliceBytes = std::min<std::uint64_t>(maxSliceBytes, bytes - offset);
        std::array<const std::uint32_t*, 2> words{};
        // Both arrays are mapped at the same offset before any comparing; if the first map fails
        // the second is not tried.
        for (std::size_t k = 0; k < words.size() && status == CL_SUCCESS; ++k) {
            void* mapped = control.watched(step, [&] {
                return queue.enqueueMapBuffer(*buffers[k], CL_TRUE, CL_MAP_READ, offset, sliceBytes, nullptr, nullptr,
                                              &status);
            });
            if (status == CL_SUCCESS && mapped == nullptr) {
                status = CL_INVALID_VALUE;
            }
            if (status != CL_SUCCESS) {
                arrays[k]->readStatus = status;
                break;
            }
            words[k] = static_cast<const std::uint32_t*>(mapped);
        }
        if (status == CL_SUCCESS) {
            const std::uint64_t count = sliceBytes / sizeof(std::uint32_t);
            for (std::size_t k = 0; k < words.size(); ++k) {
                compareSlice(words[k], count, offset, expected[k], *arrays[k]);
            }
            if (read) {
                // Progress takes its first-wrong-word details from the first array when it has
                // mismatches, else from the second, with the mismatch count of both.
                WordCheck soFar = check.first.mismatches != 0 ? check.first : check.second;
                soFar.mismatches = check.first.mismatches + check.second.mismatches;
                read(soFar);
            }
            // Word w of the slice is word firstWord + w of the array: at offset 64 MiB firstWord
            // is 16777216, and with groupWords 256 its word 0 falls in group 65536.
            const std::uint64_t firstWord = offset / sizeof(std::uint32_t);
            for (std::uint64_t w = 0; w < count; ++w) {
                const std::uint64_t group = (firstWord + w) / groupWords;
                // Trailing words past the last whole group have no stored sum and are left out of
                // the sums.
                if (group < groups) {
                    summed[group] += term(words[0][w], words[1][w]);
                }
            }
        }
        // words is rebuilt for each slice, so a null entry is an array not mapped this time;
        // whatever was mapped is unmapped even if the other map failed.
        for (std::size_t k = 0; k < words.size(); ++k) {
            if (words[k] == nullptr) {
                continue;
            }
            const cl_int unmapped = control.watched(step, [&] {
                return queue.enqueueUnmapMemObject(*buffers[k], const_cast<std::uint32_t*>(words[k]));
            });
            // A failed unmap also sets status, which ends the loop after this slice.
            if (unmapped != CL_SUCCESS && !arrays[k]->readStatus) {
                arrays[k]->readStatus = unmapped;
                status = unmapped;
            }
        }
    }
    const cl_int finished = control.watched(step, [&] { return queue.finish(); });
    // A failed finish is charged to the second array, unless it already holds a failure.
    if (finished != CL_SUCCESS && !check.second.readStatus) {
        check.second.readStatus = finished;
    }
    // The host's sums say something only when both arrays were read whole.
    if (!check.sums.readStatus && !check.first.readStatus && !check.second.readStatus) {
        for (std::uint64_t group = 0; group < groups; ++group) {
            if (stored[group] != summed[group]) {
                if (!check.sums.firstBadOffsetBytes) {
                    // The offset is in the sums buffer: group 5's sum sits at byte 20.
                    check.sums.firstBadOffsetBytes = group * sizeof(std::uint32_t);
                    check.sums.firstBadValue = stored[group];
                    check.sums.expected = summed[group];
                }
                ++check.sums.mismatches;
            }
        }
        check.sums.words = groups;
        // With no mismatch, expected reports the first group's sum.
        if (!check.sums.firstBadOffsetBytes && groups != 0) {
            check.sums.expected = summed[0];
        }
    }
    check.sums.checkNs = nsSince(start);
    return check;
}

WordCheck checkHostWords(const std::uint32_t* words, std::uint64_t count, std::uint32_t expected)
{
    WordCheck check;
    check.expected = expected;
    const SteadyClock::time_point start = SteadyClock::now();
    compareSlice(words, count, 0, blockOf(expected), check);
    check.checkNs = nsSince(start);
    return check;
}

std::uint32_t chunkPattern(std::int32_t index)
{
    // The top bit is set and the low bits carry the index: index 3 gives 0x80000003.
    return 0x80000000u | static_cast<std::uint32_t>(index);
}

cl_int fillChunk(const cl::CommandQueue& queue, const cl::Buffer& chunk, std::uint32_t bytes, std::uint32_t pattern,
                 RunControl& control, const CallStep& step)
{
    const cl_int status = control.watched(step, [&] { return queue.enqueueFillBuffer(chunk, pattern, 0, bytes); });
    // A failed enqueue is returned without a finish; otherwise the finish's status is, so success
    // means the fill has completed.
    return status != CL_SUCCESS ? status : control.watched(step, [&] { return queue.finish(); });
}
