#include "storage.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace fakecl {

namespace {

// Writes bytes [from, to) of the buffer, holding `word` repeated, to `out`
// (which holds the buffer's bytes from offset `base`).
void fill(unsigned char* out, std::uint64_t base, std::uint64_t from, std::uint64_t to,
          std::uint32_t word) {
  unsigned char bytes[4];
  std::memcpy(bytes, &word, sizeof bytes);
  unsigned char* dst = out + (from - base);
  const std::size_t length = to - from;
  for (std::size_t i = 0; i < length && i < 4; ++i) dst[i] = bytes[(from + i) % 4];
  // Copies shifted by multiples of 4 keep every byte in its phase; doubling
  // keeps this fast in unoptimised builds too.
  for (std::size_t done = 4; done < length;) {
    std::size_t n = std::min(done, length - done);
    std::memcpy(dst + done, dst, n);
    done += n;
  }
}

}  // namespace

void Storage::write(std::uint64_t begin, std::uint64_t end, std::uint32_t word) {
  if (begin >= end) return;
  auto it = ranges_.lower_bound(begin);
  // A range starting before `begin` keeps its part before it, and its part
  // past `end` if it reaches beyond.
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    Range whole = before->second;
    if (whole.end > begin) {
      before->second.end = begin;
      if (whole.end > end) ranges_.emplace(end, whole);
    }
  }
  // Ranges starting inside [begin, end) go, but for the part of the last one
  // past `end`.
  while (it != ranges_.end() && it->first < end) {
    Range r = it->second;
    it = ranges_.erase(it);
    if (r.end > end) {
      ranges_.emplace_hint(it, end, r);
      break;
    }
  }
  auto added = ranges_.emplace(begin, Range{end, word}).first;
  auto next = std::next(added);
  if (next != ranges_.end() && next->first == end && next->second.word == word) {
    added->second.end = next->second.end;
    ranges_.erase(next);
  }
  if (added != ranges_.begin()) {
    auto before = std::prev(added);
    if (before->second.end == begin && before->second.word == word) {
      before->second.end = added->second.end;
      ranges_.erase(added);
    }
  }
}

void Storage::read(std::uint64_t offset, std::size_t size, unsigned char* out) const {
  const std::uint64_t end = offset + size;
  auto it = ranges_.upper_bound(offset);
  if (it != ranges_.begin() && std::prev(it)->second.end > offset) --it;
  std::uint64_t done = offset;  // bytes before this are in `out`
  for (; it != ranges_.end() && it->first < end; ++it) {
    std::uint64_t from = std::max(it->first, offset), to = std::min(it->second.end, end);
    std::memset(out + (done - offset), 0, from - done);  // never written
    fill(out, offset, from, to, it->second.word);
    done = to;
  }
  std::memset(out + (done - offset), 0, end - done);
  for (auto s = stuck_.lower_bound(offset < 3 ? 0 : offset - 3);
       s != stuck_.end() && s->first < end; ++s) {
    unsigned char bytes[4];
    std::memcpy(bytes, &s->second, sizeof bytes);
    for (std::uint64_t b = 0; b < 4; ++b) {
      std::uint64_t at = s->first + b;
      if (at >= offset && at < end) out[at - offset] = bytes[b];
    }
  }
}

}  // namespace fakecl
