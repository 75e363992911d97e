// The contents of a buffer, kept as written ranges of 32-bit words rather
// than bytes, so a scenario can claim buffers of any size and number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "memoryPatterns.hpp"

namespace fakecl {

// What each word of a written range holds: one word repeated, or the memory
// test's pattern word of its index (patternWord of that pattern and key).
class Fill {
 public:
  static Fill constant(std::uint32_t word) { return Fill(false, 0, 0, word); }
  // Patterns whose words do not depend on the index or the key become the
  // same Fill as every other way of writing the same words, so that ranges
  // holding equal words compare equal and merge.
  static Fill pattern(std::uint32_t pattern, std::uint32_t key);

  std::uint32_t at(std::uint64_t wordIndex) const {
    return generated_ ? patternWord(Pattern{pattern_}, key_, static_cast<std::uint32_t>(wordIndex))
                      : word_;
  }
  bool isConstant() const { return !generated_; }
  bool operator==(const Fill& o) const {
    return generated_ == o.generated_ && pattern_ == o.pattern_ && key_ == o.key_ &&
           word_ == o.word_;
  }
  bool operator!=(const Fill& o) const { return !(*this == o); }

 private:
  Fill(bool generated, std::uint32_t pattern, std::uint32_t key, std::uint32_t word)
      : generated_(generated), pattern_(pattern), key_(key), word_(word) {}
  bool generated_;
  std::uint32_t pattern_, key_, word_;
};

// A verifying kernel's result buffer, as it counts into it (the layout of
// verifyResult): each mismatch takes k = mismatchCount++, counts its wrong
// bits, and the first keptMismatches keep their word index and value read.
class Tally {
 public:
  explicit Tally(const std::vector<std::uint32_t>& words) : words_(words) {
    words_.resize(verifyResult::words);
  }
  void mismatch(std::uint64_t wordIndex, std::uint32_t read, std::uint32_t expected);
  // `count` mismatches from word `first` on, each reading `read` for `expected`.
  void mismatches(std::uint64_t first, std::uint64_t count, std::uint32_t read,
                  std::uint32_t expected);
  // Whether the next mismatch is kept (else it only counts).
  bool keeping() const { return words_[verifyResult::mismatchCount] < verifyResult::keptMismatches; }
  // `count` mismatches not kept, with `bits[b]` of them wrong in bit b.
  void counted(std::uint64_t count, const std::uint64_t (&bits)[32]);
  const std::vector<std::uint32_t>& words() const { return words_; }

 private:
  std::vector<std::uint32_t> words_;
};

// Spans of words [first, second).
using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

class Storage {
 public:
  // Words [begin, end) now hold `fill`.
  void write(std::uint64_t begin, std::uint64_t end, Fill fill);

  // Copies bytes [offset, offset + size) as the host reads them (words lie
  // in memory as the host's integers); words never written are 0.
  void read(std::uint64_t offset, std::size_t size, unsigned char* out) const;

  // Compares words [begin, end) with `expected` as a verifying kernel reads
  // them, in word order, into `tally`; the transient flips of those words
  // are seen now and never again.
  // The spans read wrong go to `wrong` when it is set.
  void verify(std::uint64_t begin, std::uint64_t end, Fill expected, Tally& tally,
              Spans* wrong = nullptr);
  // As verify, then every word read as expected holds `next`; a word read
  // wrong keeps what it held, as the inverting kernel leaves it.
  void invert(std::uint64_t begin, std::uint64_t end, Fill expected, Fill next, Tally& tally);

  // Words [begin, end) now hold what `from` reads there (its faults included), as a
  // copying kernel leaves them.
  void copyFrom(const Storage& from, std::uint64_t begin, std::uint64_t end);

  // Words [begin, begin + words.size()) now hold `words`, as a kernel that computed each
  // one stored them.
  void writeWords(std::uint64_t begin, const std::vector<std::uint32_t>& words);

  // Faults. The bits of `mask` of the word read as those of `value`, for ever.
  void stick(std::uint64_t word, std::uint32_t mask, std::uint32_t value);
  // The word reads what word `from` reads.
  void alias(std::uint64_t word, std::uint64_t from) { aliases_[word] = from; }
  // The first verification of the word sees the bits of `mask` flipped.
  void flipOnce(std::uint64_t word, std::uint32_t mask) { transients_[word] |= mask; }

 private:
  struct Range {
    std::uint64_t end;
    Fill fill;
  };
  struct Stuck {
    std::uint32_t mask = 0, value = 0;
  };
  std::uint32_t stored(std::uint64_t word) const;
  // The word as read, faults but the transient ones included.
  std::uint32_t readWord(std::uint64_t word) const;
  // Calls `each(from, to, fill)` for the ranges covering [begin, end) in
  // order, words never written as a range of 0.
  template <class Each>
  void forEachRange(std::uint64_t begin, std::uint64_t end, Each each) const;
  // The words in [begin, end) with a fault, in order.
  std::vector<std::uint64_t> faultyWords(std::uint64_t begin, std::uint64_t end) const;

  std::map<std::uint64_t, Range> ranges_;  // by first word; never overlapping
  std::map<std::uint64_t, Stuck> stuck_;
  std::map<std::uint64_t, std::uint64_t> aliases_;
  std::map<std::uint64_t, std::uint32_t> transients_;
};

}  // namespace fakecl
