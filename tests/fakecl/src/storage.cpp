/*
 * Simulates a buffer's memory as a map of non-overlapping word ranges, each holding a Fill, plus
 * per-word maps for stuck bits, aliases and one-shot flips. write splits and merges ranges. read,
 * copyFrom, verify and invert walk the ranges through forEachRange, then patch each faulty word
 * through readWord, which applies aliases and stuck bits. verify reports into a Tally laid out
 * like a verifying kernel's result buffer: whole constant ranges are compared in one step, and
 * BitCounter counts bits once mismatches stop being kept. Only verify consumes the transient
 * flips.
 */
#include "storage.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace fakecl {

// Random fills keep their key, since their words depend on it. The four index-derived patterns
// drop the key, so the same pattern written with different keys gives equal Fills that merge.
Fill Fill::pattern(std::uint32_t pattern, std::uint32_t key) {
  switch (Pattern{pattern}) {
    case Pattern::random:
      return Fill(true, pattern, key, 0);
    case Pattern::address:
    case Pattern::inverseAddress:
    case Pattern::checkerboard:
    case Pattern::inverseCheckerboard:
      return Fill(true, pattern, 0, 0);  // the key does not change a word
    // These, and any unknown value, become a constant fill of the word patternWord gives at index
    // 0 with this key, so they equal a constant write of that word.
    case Pattern::written:
    case Pattern::background2:
    case Pattern::inverseBackground2:
    case Pattern::background4:
    case Pattern::inverseBackground4:
    case Pattern::background8:
    case Pattern::inverseBackground8:
    case Pattern::background16:
    case Pattern::inverseBackground16:
      break;
  }
  // One word everywhere (an unknown pattern too: patternWord's 0).
  return constant(patternWord(Pattern{pattern}, key, 0));
}

// A single mismatch is a run of one.
void Tally::mismatch(std::uint64_t wordIndex, std::uint32_t read, std::uint32_t expected) {
  mismatches(wordIndex, 1, read, expected);
}

void Tally::mismatches(std::uint64_t first, std::uint64_t count, std::uint32_t read,
                       std::uint32_t expected) {
  using namespace verifyResult;
  // `wrong &= wrong - 1` clears the lowest set bit, so the loop runs once per differing bit.
  // Example: read 0b1010 and expected 0b0011 give wrong 0b1001, which adds count to bitCounts+0
  // and bitCounts+3.
  for (std::uint32_t wrong = read ^ expected; wrong != 0; wrong &= wrong - 1)
    words_[bitCounts + static_cast<std::uint32_t>(__builtin_ctz(wrong))] +=
        static_cast<std::uint32_t>(count);
  // Only the first mismatches are kept: the rest only count.
  for (std::uint64_t i = 0; i < count; ++i) {
    // k is the slot this mismatch takes, which is also its position in mismatch order.
    const std::uint32_t k = words_[mismatchCount];
    // Once the kept slots are full, the remaining count - i mismatches are added in one step
    // instead of looping over them.
    if (k >= keptMismatches) {
      words_[mismatchCount] += static_cast<std::uint32_t>(count - i);
      return;
    }
    words_[mismatchCount] = k + 1;
    words_[wordIndexes + k] = static_cast<std::uint32_t>(first + i);
    words_[valuesRead + k] = read;
  }
}

// Adds mismatches that were not kept, with per-bit totals such as those from BitCounter. This only
// adds to counts and never fills kept slots.
void Tally::counted(std::uint64_t count, const std::uint64_t (&bits)[32]) {
  using namespace verifyResult;
  words_[mismatchCount] += static_cast<std::uint32_t>(count);
  for (std::uint32_t b = 0; b < 32; ++b) words_[bitCounts + b] += static_cast<std::uint32_t>(bits[b]);
}

// An empty or reversed span changes nothing. Otherwise the range that starts before begin is
// trimmed, ranges starting inside are removed or cut to their tail, [begin, end) is inserted, and
// touching neighbours with an equal fill are joined.
void Storage::write(std::uint64_t begin, std::uint64_t end, Fill fill) {
  if (begin >= end) return;
  // The first range starting at or after begin.
  auto it = ranges_.lower_bound(begin);
  // A range starting before `begin` keeps its part before it, and its part
  // past `end` if it reaches beyond.
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    // The range is copied before it is truncated, because its old end is still needed for the
    // tail. Example: a range [0,10) under write(3,5) becomes [0,3), and [5,10) is inserted with
    // the same fill, which is valid because a fill's words depend only on their index.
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
    // erase returns the following range, so the walk goes on from there.
    it = ranges_.erase(it);
    if (r.end > end) {
      // Only one range can extend past end, so the walk stops after keeping its tail.
      ranges_.emplace_hint(it, end, r);
      break;
    }
  }
  // A fill's words depend on their index only, so equal neighbours merge.
  auto added = ranges_.emplace(begin, Range{end, fill}).first;
  auto next = std::next(added);
  if (next != ranges_.end() && next->first == end && next->second.fill == fill) {
    added->second.end = next->second.end;
    ranges_.erase(next);
  }
  if (added != ranges_.begin()) {
    auto before = std::prev(added);
    // After this merge the added entry is gone; nothing below uses it.
    if (before->second.end == begin && before->second.fill == fill) {
      before->second.end = added->second.end;
      ranges_.erase(added);
    }
  }
}

// upper_bound followed by a step back finds the range containing begin, if there is one. Gaps are
// reported as constant 0, so each receives adjacent spans that tile [begin, end) exactly. Example:
// ranges [2,4) and [6,9) with begin 0 and end 8 give (0,2,0), (2,4,f), (4,6,0) and (6,8,g).
template <class Each>
void Storage::forEachRange(std::uint64_t begin, std::uint64_t end, Each each) const {
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin() && std::prev(it)->second.end > begin) --it;
  std::uint64_t done = begin;  // words before this are covered
  for (; it != ranges_.end() && it->first < end; ++it) {
    // Clips the range to [begin, end).
    const std::uint64_t from = std::max(it->first, begin), to = std::min(it->second.end, end);
    if (from > done) each(done, from, Fill::constant(0));
    each(from, to, it->second.fill);
    done = to;
  }
  if (done < end) each(done, end, Fill::constant(0));
}

// Merges the keys of the three fault maps, sorted and without duplicates because one word can
// carry several faults. aliases_ contributes the aliased word, not its source.
std::vector<std::uint64_t> Storage::faultyWords(std::uint64_t begin, std::uint64_t end) const {
  std::vector<std::uint64_t> out;
  auto collect = [&](const auto& faults) {
    for (auto it = faults.lower_bound(begin); it != faults.end() && it->first < end; ++it)
      out.push_back(it->first);
  };
  collect(stuck_);
  collect(aliases_);
  collect(transients_);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Returns the fill of the range containing word, or 0 if no range contains it.
std::uint32_t Storage::stored(std::uint64_t word) const {
  auto it = ranges_.upper_bound(word);
  if (it == ranges_.begin()) return 0;
  --it;
  return it->second.end > word ? it->second.fill.at(word) : 0;
}

// The alias redirects which cell is read. The stuck bits applied are those of that cell, not those
// of the aliased word. Transient flips are left out, because verify adds them itself.
std::uint32_t Storage::readWord(std::uint64_t word) const {
  auto alias = aliases_.find(word);
  const std::uint64_t cell = alias != aliases_.end() ? alias->second : word;
  std::uint32_t value = stored(cell);
  auto stuck = stuck_.find(cell);
  if (stuck != stuck_.end()) value = (value & ~stuck->second.mask) | stuck->second.value;
  return value;
}

// Masks accumulate, and the newest value wins for the bits it masks. Example: stick(w,0x1,1) then
// stick(w,0x2,0) gives mask 0x3 and value 0x1.
void Storage::stick(std::uint64_t word, std::uint32_t mask, std::uint32_t value) {
  Stuck& s = stuck_[word];
  s.mask |= mask;
  s.value = (s.value & ~mask) | (value & mask);
}

// Ranges are collected before any write, so writing does not alter the range map while it is being
// walked, even when from is this storage.
void Storage::copyFrom(const Storage& from, std::uint64_t begin, std::uint64_t end) {
  if (begin >= end) return;
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, Fill>> ranges;
  from.forEachRange(begin, end, [&](std::uint64_t a, std::uint64_t b, const Fill& fill) {
    ranges.push_back({{a, b}, fill});
  });
  for (const auto& [span, fill] : ranges) write(span.first, span.second, fill);
  // Each faulty word becomes a one-word constant of what from reads there (alias and stuck bits
  // applied, transients not), so this storage then holds it free of faults.
  for (std::uint64_t w : from.faultyWords(begin, end)) write(w, w + 1, Fill::constant(from.readWord(w)));
}

// Example: words {5,5,7} become [begin, begin+2) holding 5 and [begin+2, begin+3) holding 7.
void Storage::writeWords(std::uint64_t begin, const std::vector<std::uint32_t>& words) {
  // Runs of one word become one range each.
  for (std::size_t from = 0; from < words.size();) {
    std::size_t to = from + 1;
    while (to < words.size() && words[to] == words[from]) ++to;
    write(begin + from, begin + to, Fill::constant(words[from]));
    from = to;
  }
}

// Widens the byte span to whole words. Example: offset 6 and size 5 give first 1 and last
// (6+5+3)/4 = 3, so words 1 and 2 (bytes 4..11) are built, and copying starts 2 bytes into them.
void Storage::read(std::uint64_t offset, std::size_t size, unsigned char* out) const {
  if (size == 0) return;
  const std::uint64_t first = offset / 4, last = (offset + size + 3) / 4;
  std::vector<std::uint32_t> words(last - first);
  forEachRange(first, last, [&](std::uint64_t from, std::uint64_t to, const Fill& fill) {
    // Constant spans are filled directly, without one call to at() per word.
    if (fill.isConstant()) {
      std::fill(words.begin() + (from - first), words.begin() + (to - first), fill.at(0));
    } else {
      for (std::uint64_t w = from; w < to; ++w) words[w - first] = fill.at(w);
    }
  });
  // Faulty words override the range contents. Transient flips are not seen by host reads.
  for (std::uint64_t w : faultyWords(first, last)) words[w - first] = readWord(w);
  std::memcpy(out, reinterpret_cast<const unsigned char*>(words.data()) + offset % 4, size);
}

namespace {

// Byte b's bits, bit i in byte i.
struct Spread {
  // lane[b] holds bit i of b in byte i. Example: lane[5] is 0x10001 (bits 0 and 2 in bytes 0 and
  // 2).
  std::uint64_t lane[256];
  constexpr Spread() : lane() {
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned i = 0; i < 8; ++i) lane[b] |= static_cast<std::uint64_t>(b >> i & 1U) << (8 * i);
  }
};
constexpr Spread kSpread{};

// Counts the set bits of many words per bit position: each byte of a word
// adds its 8 bits, spread one per byte, into a 64-bit lane, so a word costs
// four additions rather than one per bit (whole chunks can mismatch).
class BitCounter {
 public:
  // Each of the word's four bytes adds its spread bits into its own lane. A lane byte grows by at
  // most 1 per add, so flushing after 255 adds keeps every byte from carrying into the next.
  void add(std::uint32_t bits) {
    for (int byte = 0; byte < 4; ++byte) lanes_[byte] += kSpread.lane[bits >> (8 * byte) & 0xFF];
    if (++pending_ == 255) flush();  // before a lane's byte overflows
  }
  // Flushes first, so totals include the adds still pending in the lanes.
  const std::uint64_t (&totals())[32] {
    flush();
    return totals_;
  }

 private:
  // Byte i of lane `byte` counts bit 8*byte+i of the added words.
  void flush() {
    for (unsigned byte = 0; byte < 4; ++byte) {
      for (unsigned i = 0; i < 8; ++i) totals_[8 * byte + i] += lanes_[byte] >> (8 * i) & 0xFF;
      lanes_[byte] = 0;
    }
    pending_ = 0;
  }
  std::uint64_t lanes_[4] = {};
  std::uint64_t totals_[32] = {};
  unsigned pending_ = 0;
};

// Word spans read wrong, adjacent ones merged.
void noteWrong(Spans* wrong, std::uint64_t from, std::uint64_t to) {
  // A null `wrong` means the caller wants no spans. A span starting where the last one ends
  // extends it.
  if (!wrong) return;
  if (!wrong->empty() && wrong->back().second == from) {
    wrong->back().second = to;
  } else {
    wrong->emplace_back(from, to);
  }
}

// Words [from, to) hold `fill` and have no fault.
void compareRange(std::uint64_t from, std::uint64_t to, const Fill& fill, const Fill& expected,
                  Tally& tally, Spans* wrong) {
  // Equal fills mean equal words, so there is nothing to count. Two constants mismatch on every
  // word in the same way, so the whole span is one mismatches call. Otherwise words are compared
  // one by one: each is kept while the tally has room, and after that only its wrong bits go to
  // BitCounter, handed over in one counted call at the end.
  if (from >= to || fill == expected) return;
  if (fill.isConstant() && expected.isConstant()) {
    tally.mismatches(from, to - from, fill.at(0), expected.at(0));
    noteWrong(wrong, from, to);
    return;
  }
  BitCounter bits;
  std::uint64_t counted = 0;
  for (std::uint64_t w = from; w < to; ++w) {
    const std::uint32_t read = fill.at(w), want = expected.at(w);
    if (read == want) continue;
    noteWrong(wrong, w, w + 1);
    if (tally.keeping()) {
      tally.mismatch(w, read, want);
    } else {
      bits.add(read ^ want);
      ++counted;
    }
  }
  if (counted > 0) tally.counted(counted, bits.totals());
}

}  // namespace

// Faulty words split each range. The stretches between them go to compareRange, and each faulty
// word is read through readWord with its pending transient flip XORed in. `next` carries over
// between ranges because faultyWords is sorted and forEachRange runs in order.
void Storage::verify(std::uint64_t begin, std::uint64_t end, Fill expected, Tally& tally,
                     Spans* wrong) {
  const std::vector<std::uint64_t> faulty = faultyWords(begin, end);
  std::size_t next = 0;  // the first faulty word not compared yet
  forEachRange(begin, end, [&](std::uint64_t from, std::uint64_t to, const Fill& fill) {
    for (std::uint64_t at = from; at < to;) {
      // stop is the next faulty word inside this range, or the range's end if there is none.
      const std::uint64_t stop = next < faulty.size() && faulty[next] < to ? faulty[next] : to;
      compareRange(at, stop, fill, expected, tally, wrong);
      if (stop == to) break;
      auto flip = transients_.find(stop);
      const std::uint32_t read = readWord(stop) ^ (flip != transients_.end() ? flip->second : 0U);
      const std::uint32_t want = expected.at(stop);
      if (read != want) {
        tally.mismatch(stop, read, want);
        noteWrong(wrong, stop, stop + 1);
      }
      ++next;
      at = stop + 1;
    }
  });
  // The flips of [begin, end) are dropped whether or not they produced a mismatch, so each is seen
  // once.
  transients_.erase(transients_.lower_bound(begin), transients_.lower_bound(end));
}

// Collects the fills of the spans read wrong before next overwrites them, then writes next over
// the whole range and puts those fills back. A faulty word is restored to its stored fill, not to
// the value read.
void Storage::invert(std::uint64_t begin, std::uint64_t end, Fill expected, Fill next,
                     Tally& tally) {
  Spans wrong;
  verify(begin, end, expected, tally, &wrong);
  // What the words read wrong hold, put back once the new pattern is written.
  std::vector<std::pair<Spans::value_type, Fill>> kept;
  for (const auto& [from, to] : wrong) {
    forEachRange(from, to, [&](std::uint64_t a, std::uint64_t b, const Fill& fill) {
      kept.push_back({{a, b}, fill});
    });
  }
  write(begin, end, next);
  for (const auto& [span, fill] : kept) write(span.first, span.second, fill);
}

}  // namespace fakecl
