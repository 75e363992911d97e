/*
 * Counts distinct bad words over the sightings of memory tests and checks, so a word read wrong by
 * several tests, passes or loops counts once. Sightings from either sightingOf overload go to
 * FaultTally::add, or stay open through reading() until close() adds them, and every query first
 * folds the open one into a copy. Listed words are keyed by chunk and offset; words counted but
 * not listed only raise a per-chunk floor.
 */
#include "facts/faultCounts.hpp"

#include <algorithm>
#include <string_view>

namespace {

constexpr std::uint64_t bytesPerMiB = std::uint64_t{1} << 20;

// How many verifying passes a test of the suite makes (moving inversions: two).
std::uint64_t passesOf(std::string_view test)
{
    for (const MemoryTest& suiteTest : memorySuite) {
        if (suiteTest.name == test) {
            return suiteTest.invertTo ? 2 : 1;
        }
    }
    // The fade test reads the checkerboard and then its inverse, so it has two verifying passes;
    // any other name, such as the cross-chunk test's, counts one.
    if (test == fadeTest.name) {
        return 2;
    }
    return 1;
}

std::string counted(std::uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

} // namespace

FaultSighting sightingOf(const MemoryTestResult& test)
{
    FaultSighting sighting;
    sighting.chunk = test.index;
    sighting.mismatches = test.mismatches;
    sighting.passes = passesOf(test.test);
    for (const WordFault& fault : test.faults) {
        sighting.listed.push_back({fault.offsetBytes, fault.transient()});
    }
    return sighting;
}

FaultSighting sightingOf(std::int32_t chunk, std::uint64_t mismatches, std::optional<std::uint64_t> firstOffsetBytes)
{
    FaultSighting sighting;
    sighting.chunk = chunk;
    sighting.mismatches = mismatches;
    // A check never reads its words again, so a tally holding one of its sightings cannot say how
    // many words were transient.
    sighting.readAgain = false;
    if (mismatches != 0 && firstOffsetBytes) {
        sighting.listed.push_back({*firstOffsetBytes, false});
    }
    return sighting;
}

void FaultTally::add(const FaultSighting& sighting)
{
    // A clean sighting adds no test, chunk or word: a chunk enters counts only through a mismatch.
    if (sighting.mismatches == 0) {
        return;
    }
    wrongReads += sighting.mismatches;
    ++faultyTests;
    everyReadAgain = everyReadAgain && sighting.readAgain;
    for (const SightedWord& word : sighting.listed) {
        // A word turns persistent once any sighting found it still wrong; only a word every
        // sighting found right again stays transient.
        bool& persistent = listed.try_emplace({sighting.chunk, word.offsetBytes}, false).first->second;
        persistent = persistent || !word.transient;
    }
    // Each pass counts a word once, so a pass found at least its share of the mismatches.
    const std::uint64_t least = (sighting.mismatches + sighting.passes - 1) / sighting.passes;
    // With 7 mismatches over 2 passes, the floor above is (7 + 1) / 2 = 4 distinct words, and the
    // chunk keeps its largest floor.
    ChunkCounts& chunk = counts[sighting.chunk];
    chunk.least = std::max(chunk.least, least);
    ++chunk.sightings;
    // Listing fewer than it counted means some wrong words have no offset, so this chunk's count
    // can only be a floor.
    chunk.unlisted = chunk.unlisted || sighting.listed.size() < sighting.mismatches;
    chunk.twoPasses = chunk.twoPasses || sighting.passes != 1;
}

void FaultTally::reading(const FaultSighting& soFar)
{
    open = soFar;
}

void FaultTally::close()
{
    if (open) {
        add(*open);
        open.reset();
    }
}

FaultTally FaultTally::all() const
{
    // A copy, so that a const query can count the open sighting without closing it in this tally.
    FaultTally closed = *this;
    closed.close();
    return closed;
}

bool FaultTally::transienceKnown() const
{
    return open ? all().transienceKnown() : everyReadAgain;
}

std::uint64_t FaultTally::chunks() const
{
    return open ? all().chunks() : counts.size();
}

std::uint64_t FaultTally::sightings() const
{
    return open ? all().sightings() : wrongReads;
}

std::uint64_t FaultTally::tests() const
{
    return open ? all().tests() : faultyTests;
}

bool FaultTally::exact() const
{
    if (open) {
        return all().exact();
    }
    // A chunk's count is known when every word was listed, or when one pass alone counted them.
    return std::all_of(counts.begin(), counts.end(), [](const auto& chunk) {
        const ChunkCounts& inChunk = chunk.second;
        // A one-pass test that counted 40 and listed 16 still gives exactly 40; a second sighting
        // of the chunk, or a two-pass one, makes it a floor, since the same words may be counted
        // twice.
        return !inChunk.unlisted || (inChunk.sightings == 1 && !inChunk.twoPasses);
    });
}

std::uint64_t FaultTally::words() const
{
    if (open) {
        return all().words();
    }
    std::map<std::int32_t, std::uint64_t> listedInChunk;
    for (const auto& [place, persistent] : listed) {
        ++listedInChunk[place.first];
    }
    std::uint64_t count = 0;
    for (const auto& [chunk, inChunk] : counts) {
        // Each chunk gives the larger of its floor and its distinct listed offsets: a floor of 4
        // with 6 listed offsets gives 6.
        count += std::max(inChunk.least, listedInChunk[chunk]);
    }
    return count;
}

std::uint64_t FaultTally::transientWords() const
{
    if (open) {
        return all().transientWords();
    }
    return static_cast<std::uint64_t>(
        std::count_if(listed.begin(), listed.end(), [](const auto& word) { return !word.second; }));
}

std::string describeBadWords(const FaultTally& tally)
{
    return std::string(tally.exact() ? "" : "at least ") + counted(tally.words(), "bad word", "bad words") + " in " +
           counted(tally.chunks(), "chunk", "chunks");
}

std::string describeTransience(const FaultTally& tally)
{
    // Nothing is said when a check's sighting is among them, since checks do not read again, or
    // when there are no bad words.
    if (!tally.transienceKnown() || tally.words() == 0) {
        return "";
    }
    if (tally.transientWords() == 0) {
        return "all persistent";
    }
    if (tally.persistentWords() == 0) {
        return "all transient";
    }
    return std::to_string(tally.persistentWords()) + " persistent and " + std::to_string(tally.transientWords()) +
           " transient";
}

std::string describeFaultCounts(const FaultTally& tally, const char* seer)
{
    const std::string transience = describeTransience(tally);
    return describeBadWords(tally) + ", read wrong " + counted(tally.sightings(), "time", "times") + " by " +
           std::to_string(tally.tests()) + ' ' + seer + (tally.tests() == 1 ? "" : "s") +
           (transience.empty() ? "" : ", " + transience);
}

std::uint64_t deviceOffsetBytes(std::int32_t mibStart, std::uint64_t offsetBytes)
{
    // Chunk start 192 MiB and offset 20000 give 192 x 1048576 + 20000 = 201346592 bytes.
    return static_cast<std::uint64_t>(mibStart) * bytesPerMiB + offsetBytes;
}

std::string describeFaultPlace(std::int32_t chunk, std::int32_t mibStart, std::uint64_t offsetBytes)
{
    return "byte " + std::to_string(offsetBytes) + " of chunk " + std::to_string(chunk) + ", " +
           std::to_string(mibStart) + " MiB + " + std::to_string(offsetBytes) + " from the first chunk";
}
