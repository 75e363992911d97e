#pragma once

#include "measure/clBindings.hpp"
#include "facts/results.hpp"
#include "facts/runControl.hpp"

#include <array>
#include <cstdint>
#include <functional>

// Reading chunks back and comparing their words with what they should hold.

// Each makes its calls as watched calls of `step`.

// The first 32-bit word of a chunk, read back with one blocking 4-byte read.
WordCheck checkFirstWord(const cl::CommandQueue& queue, const cl::Buffer& chunk, std::int32_t& readBack,
                         RunControl& control, const CallStep& step);

// Every 32-bit word of a chunk, mapped for reading in slices of at most maxSliceBytes, so
// host memory stays bounded whatever the chunk size.
// `read`, when given, is told after each slice what the check has found so far, before
// the next call: what it read stays read whatever that call does.
inline constexpr std::uint32_t maxSliceBytes = 64u << 20;
using WordsRead = std::function<void(const WordCheck& soFar)>;
WordCheck checkEveryWord(const cl::CommandQueue& queue, const cl::Buffer& chunk, std::uint32_t bytes,
                         std::uint32_t expected, RunControl& control, const CallStep& step,
                         const WordsRead& read = {});

// The two arrays a dot read, every word against its fill, and the sums its work groups
// stored (one word per `groupWords` words of the arrays) against the host's sums of the same
// words, each term `term` of a word of each. One check per buffer; `read` hears of the wrong
// words of both arrays after each slice.
struct SumsCheck {
    WordCheck first;
    WordCheck second;
    WordCheck sums;
};
SumsCheck checkSums(const cl::CommandQueue& queue, const std::array<const cl::Buffer*, 3>& buffers, std::uint32_t bytes,
                    const std::array<std::uint32_t, 2>& fills, std::uint32_t groupWords,
                    const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& term, RunControl& control,
                    const CallStep& step, const WordsRead& read = {});

// Words in host memory, compared as checkEveryWord compares a mapped slice.
WordCheck checkHostWords(const std::uint32_t* words, std::uint64_t count, std::uint32_t expected);

// The pattern a full check fills chunk `index` with: its own for every chunk, and never
// the written value.
std::uint32_t chunkPattern(std::int32_t index);
cl_int fillChunk(const cl::CommandQueue& queue, const cl::Buffer& chunk, std::uint32_t bytes, std::uint32_t pattern,
                 RunControl& control, const CallStep& step);
