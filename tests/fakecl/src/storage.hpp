// The contents of a buffer, kept as written ranges rather than bytes, so a
// scenario can claim buffers of any size and number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace fakecl {

class Storage {
 public:
  // Bytes [begin, end) now hold `word` repeated from offset 0 of the buffer:
  // the byte at offset a is byte a % 4 of the word as it lies in memory.
  void write(std::uint64_t begin, std::uint64_t end, std::uint32_t word);

  // The word at `offset` (a multiple of 4) reads back as `word` for ever.
  void stick(std::uint64_t offset, std::uint32_t word) { stuck_[offset] = word; }

  // Copies bytes [offset, offset + size) to `out`; bytes never written are 0.
  void read(std::uint64_t offset, std::size_t size, unsigned char* out) const;

 private:
  struct Range {
    std::uint64_t end;
    std::uint32_t word;
  };
  std::map<std::uint64_t, Range> ranges_;  // by first byte; never overlapping
  std::map<std::uint64_t, std::uint32_t> stuck_;
};

}  // namespace fakecl
