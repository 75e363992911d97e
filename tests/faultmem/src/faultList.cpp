/*
 * Turns the DROVANTIS_FAULTS text into Fault records. parseFaults splits it on ';', trims each
 * entry, skips blank ones and passes the rest to parseEntry. parseEntry splits an entry on ':' and
 * finds its first field in the shapes table. Every later field must read as an unsigned 32-bit
 * number, the count of fields must match the shape, and per-kind checks then refuse values that
 * kind cannot take. The first bad entry ends parsing, and the list comes back with the faults read
 * before it plus an error naming it.
 */
#include "faultList.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

namespace {

// Always yields at least one part and keeps empty ones: "" gives one empty string and "a::b" gives
// "a", "" and "b", so an empty field reaches number() and is refused there.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const std::string::size_type end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Only spaces, tabs and newlines are stripped, from both ends; a text of nothing else becomes
// empty, which parseFaults skips as a blank entry.
std::string trimmed(const std::string& text)
{
    const std::string::size_type first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// Base 0 lets strtoull read decimal, 0x hexadecimal and, with a leading 0, octal, so "010" is 8. A
// sign is refused up front because strtoull accepts "-1" and returns it negated as a huge unsigned
// value.
std::optional<std::uint32_t> number(const std::string& text)
{
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Trailing text such as "12x" leaves end short of the terminator, and anything above
    // 4294967295 does not fit 32 bits.
    if (errno != 0 || *end != '\0' || value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// One row per fault kind: its keyword, the usage shown when the count is wrong, and how many
// numbers follow the keyword.
struct Shape {
    const char* name;
    FaultKind kind;
    const char* fields;  // for the error message
    std::size_t count;   // fields after the kind
};

constexpr Shape shapes[] = {
    {"stuck", FaultKind::stuck, "stuck:CHUNK:WORD:BIT:VALUE", 4},
    {"alias", FaultKind::alias, "alias:CHUNK:WORD:FROM", 3},
    {"cross", FaultKind::cross, "cross:CHUNK:WORD:OTHER", 3},
    {"couple", FaultKind::couple, "couple:CHUNK:WORD:BIT:VICTIM", 4},
    {"transient", FaultKind::transient, "transient:CHUNK:WORD:BIT", 3},
    {"bridge", FaultKind::bridge, "bridge:CHUNK:WORD:A:B", 4},
    {"leak", FaultKind::leak, "leak:CHUNK:WORD:BIT:VALUE:MS", 5},
};

// The fault of one entry, or why it is not one.
std::optional<Fault> parseEntry(const std::string& entry, std::string& error)
{
    const std::vector<std::string> fields = split(entry, ':');
    const Shape* shape = nullptr;
    for (const Shape& candidate : shapes) {
        if (fields[0] == candidate.name) {
            shape = &candidate;
        }
    }
    if (shape == nullptr) {
        error = "unknown fault '" + fields[0] + "' (stuck, alias, cross, couple, transient, bridge or leak)";
        return std::nullopt;
    }
    // Every field is parsed before the count is checked, so "stuck:0:5:x" reports 'x', while
    // "stuck:0:5:3" gives values {0, 5, 3}, three not four, and the usage text.
    std::vector<std::uint32_t> values;
    for (std::size_t k = 1; k < fields.size(); ++k) {
        const std::optional<std::uint32_t> value = number(trimmed(fields[k]));
        if (!value) {
            error = "'" + fields[k] + "' is not a number";
            return std::nullopt;
        }
        values.push_back(*value);
    }
    if (values.size() != shape->count) {
        error = std::string("expected ") + shape->fields;
        return std::nullopt;
    }

    Fault fault;
    fault.kind = shape->kind;
    fault.text = entry;
    // Every shape needs at least three numbers and the count matched, so values[0] and values[1]
    // exist.
    fault.chunk = values[0];
    fault.word = values[1];
    // A check only sets error and parsing goes on, so a later message overwrites an earlier one:
    // bridge:0:0:40:40 first gets the 'two different bits' message, then 'a bit is 0 to 31'.
    switch (fault.kind) {
    case FaultKind::stuck:
        fault.bit = values[2];
        fault.stuckValue = values[3];
        if (fault.stuckValue > 1) {
            error = "a bit is stuck at 0 or 1";
        }
        break;
    case FaultKind::alias:
        fault.fromWord = values[2];
        if (fault.fromWord == fault.word) {
            error = "a word cannot alias itself";
        }
        break;
    case FaultKind::cross:
        fault.otherChunk = values[2];
        if (fault.otherChunk == fault.chunk) {
            error = "a cross fault joins two different chunks";
        }
        break;
    case FaultKind::couple:
        fault.bit = values[2];
        fault.victimWord = values[3];
        if (fault.victimWord == fault.word) {
            error = "a word cannot be its own victim";
        }
        break;
    case FaultKind::transient:
        fault.bit = values[2];
        break;
    case FaultKind::bridge:
        fault.andBit = values[2];
        fault.bit = values[3];
        if (fault.andBit == fault.bit) {
            error = "a bridge joins two different bits";
        }
        if (fault.andBit > 31) {
            error = "a bit is 0 to 31";
        }
        break;
    case FaultKind::leak:
        fault.bit = values[2];
        fault.stuckValue = values[3];
        fault.leakMs = values[4];
        if (fault.stuckValue > 1) {
            error = "a bit leaks to 0 or 1";
        }
        break;
    }
    // Applies to every kind; alias and cross never set bit, so its default 0 passes.
    if (fault.bit > 31) {
        error = "a bit is 0 to 31";
    }
    if (!error.empty()) {
        return std::nullopt;
    }
    return fault;
}

} // namespace

FaultList parseFaults(const std::string& text)
{
    FaultList list;
    // An empty text splits into one empty part, which is skipped, giving no faults and no error; a
    // trailing ';' is just as harmless.
    for (const std::string& raw : split(text, ';')) {
        const std::string entry = trimmed(raw);
        if (entry.empty()) {
            continue;
        }
        std::string error;
        const std::optional<Fault> fault = parseEntry(entry, error);
        if (!fault) {
            list.error = "'" + entry + "': " + error;
            return list;
        }
        list.faults.push_back(*fault);
    }
    return list;
}
