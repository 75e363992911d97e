#pragma once

// faultmem: a library preloaded over the OpenCL loader (LD_PRELOAD) that makes a device's
// memory misbehave under the program's real kernels. Every OpenCL call is forwarded to the
// loader; between commands the library finishes the queue and changes words of the chunks
// with the loader's own clEnqueueReadBuffer and clEnqueueWriteBuffer.
//
// Environment
//   DROVANTIS_FAULTS      the faults, entries separated by ';' (blank entries are ignored),
//                         fields by ':'; numbers are decimal or 0x-hexadecimal. CHUNK is the
//                         buffer's place in creation order (0-based), WORD a 32-bit word
//                         index within that buffer, BIT 0..31.
//     stuck:CHUNK:WORD:BIT:VALUE   bit BIT of the word is stuck at VALUE (0 or 1): forced
//                                  after every command that writes the chunk.
//     alias:CHUNK:WORD:FROM        the word reads what word FROM of the same chunk holds:
//                                  FROM is copied onto WORD after every write to the chunk.
//     cross:CHUNK:WORD:OTHER       the word and the same word of chunk OTHER are one cell:
//                                  after a write that covers it in either chunk, that
//                                  chunk's word is copied onto the other's (last writer wins).
//     couple:CHUNK:WORD:BIT:VICTIM writing the word flips bit BIT of word VICTIM of the
//                                  same chunk: after every command that writes WORD.
//     transient:CHUNK:WORD:BIT     the first verifying kernel on the chunk reads the word
//                                  with bit BIT flipped; the word is right again as soon
//                                  as that kernel has finished (after an invert kernel it
//                                  holds that kernel's next pattern).
//     bridge:CHUNK:WORD:A:B        bits A and B of the word are bridged: bit B reads bit A
//                                  AND bit B, forced after every command that writes the
//                                  chunk.
//     leak:CHUNK:WORD:BIT:VALUE:MS bit BIT of the word leaks to VALUE (0 or 1) once the
//                                  word has gone MS milliseconds without a command writing
//                                  it: applied before a verifying kernel on the chunk, and
//                                  it stays until the word is written again.
//     Unset or empty: nothing is changed. A malformed entry, or a word beyond its chunk,
//     stops the process (exit status 87, a "faultmem: " line on standard error): at the
//     first call this library puts itself in front of, or when the chunk is created.
//   DROVANTIS_FAULTS_LOG  optional: a file the library appends one line to per change it
//                         makes: "<entry as given> <action> before|after <command>: 0xOLD -> 0xNEW".
//
// Commands that write a chunk: a kernel whose argument 0 is the chunk, unless its name
// contains "verify"; clEnqueueFillBuffer, clEnqueueWriteBuffer, and clEnqueueCopyBuffer
// into it. Verifying kernels: names containing "verify" or "invert" (an invert kernel
// verifies, then writes). A word the library changes on one chunk does not set off the
// faults of another.

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int faultmemStopStatus = 87;

enum class FaultKind { stuck, alias, cross, couple, transient, bridge, leak };

struct Fault {
    FaultKind kind = FaultKind::stuck;
    std::uint32_t chunk = 0;
    std::uint32_t word = 0;        // couple: the word whose write disturbs the victim
    std::uint32_t bit = 0;         // stuck, couple, transient, leak; bridge: the bit that reads the AND
    std::uint32_t stuckValue = 0;  // stuck, leak: the value the bit takes
    std::uint32_t andBit = 0;      // bridge: the other bit, A
    std::uint32_t leakMs = 0;      // leak
    std::uint32_t fromWord = 0;    // alias
    std::uint32_t otherChunk = 0;  // cross
    std::uint32_t victimWord = 0;  // couple
    std::string text;              // the entry as given, for the log
};

struct FaultList {
    std::vector<Fault> faults;
    std::string error;  // empty: every entry was understood
};

FaultList parseFaults(const std::string& text);
