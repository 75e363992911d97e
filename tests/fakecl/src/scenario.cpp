/*
 * Turns scenario text into a Scenario, line by line: each non-blank line not starting with # is a
 * keyword, a space and an escape-decoded value. Parser::directive tries the global directives
 * first (call faults, blocks, memory faults, sharing, timings, build results). Otherwise the line
 * applies to the current section: the last platform, or that platform's last device after a device
 * line. Errors are std::runtime_error messages prefixed with the line number. faultFor and
 * blocksCall later answer per-call lookups on the parsed lists.
 */
#include "scenario.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace fakecl {

bool DeviceSetup::fails(const std::string& key) const {
  for (const auto& k : failing)
    if (k == key) return true;
  return false;
}

const CallFault* Scenario::faultFor(const std::string& function,
                                    unsigned long ordinal) const {
  // The first matching fault in file order wins. Ordinal 0, which comes from "*", matches every
  // call, so "fail clFinish *" placed before "fail clFinish 2" hides the second line.
  for (const auto& f : faults)
    if (f.function == function && (f.ordinal == 0 || f.ordinal == ordinal))
      return &f;
  return nullptr;
}

bool Scenario::blocksCall(const std::string& function, unsigned long ordinal) const {
  // Blocks match only an exact ordinal, which the parser keeps at 1 or above.
  for (const auto& b : blocks)
    if (b.function == function && b.ordinal == ordinal) return true;
  return false;
}

// Handles \t, \n, \\, \e and \xHH; any other escape, or a trailing backslash, throws. For example
// "a\x41" decodes to "aA", since 4*16+1 = 65.
std::string decodeEscapes(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    if (++i == raw.size()) throw std::runtime_error("dangling backslash");
    switch (raw[i]) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case '\\': out += '\\'; break;
      case 'e': out += '\x1b'; break;
      case 'x': {
        auto hex = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        // Bounds are checked, so a "\x4" at the end of the value throws instead of reading past
        // it.
        int hi = i + 1 < raw.size() ? hex(raw[i + 1]) : -1;
        int lo = i + 2 < raw.size() ? hex(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0) throw std::runtime_error("\\x needs two hex digits");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        throw std::runtime_error(std::string("unknown escape \\") + raw[i]);
    }
  }
  return out;
}

namespace {

// Whole-string unsigned number (decimal, or 0x hex when `base` is 0).
unsigned long long parseU64(const std::string& s, int base = 0) {
  // Signs and leading spaces are rejected first, because strtoull skips whitespace and accepts
  // "-1" by wrapping it. An empty string must be rejected too, since strtoull would leave end at
  // '\0' and return 0.
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ')
    throw std::runtime_error("expected an unsigned number, got '" + s + "'");
  errno = 0;
  char* end = nullptr;
  // With base 0, "0x10" is 16 and a leading 0 means octal, so "010" is 8. Callers pass 10 where
  // only decimal is wanted.
  unsigned long long v = std::strtoull(s.c_str(), &end, base);
  // Overflow sets ERANGE, and trailing text such as "12k" leaves *end non-zero.
  if (errno != 0 || *end != '\0')
    throw std::runtime_error("expected an unsigned number, got '" + s + "'");
  return v;
}

long long parseSigned(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  // Unlike parseU64, a leading sign is accepted.
  if (s.empty() || s[0] == ' ' || errno != 0 || *end != '\0')
    throw std::runtime_error("expected a number, got '" + s + "'");
  return v;
}

cl_uint parseU32(const std::string& s) {
  auto v = parseU64(s);
  if (v > std::numeric_limits<cl_uint>::max())
    throw std::runtime_error("'" + s + "' does not fit 32 bits");
  return static_cast<cl_uint>(v);
}

cl_int parseStatus(const std::string& s) {
  auto v = parseSigned(s);
  if (v < std::numeric_limits<cl_int>::min() ||
      v > std::numeric_limits<cl_int>::max())
    throw std::runtime_error("'" + s + "' does not fit a cl_int");
  return static_cast<cl_int>(v);
}

// A 32-bit word given signed or unsigned (-1 and 4294967295 are the same).
std::uint32_t parseWord(const std::string& s) {
  long long v = parseSigned(s);
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::uint32_t>::max())
    throw std::runtime_error("'" + s + "' does not fit 32 bits");
  // The range runs from -2147483648 to 4294967295, and negatives wrap, e.g. -1 becomes 0xFFFFFFFF.
  return static_cast<std::uint32_t>(v);
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  // Splits on any whitespace and drops empty fields.
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool isFunctionName(const std::string& w) {
  // "clFinish" counts as a function name and "clock" does not. That is how "fail clock" reaches
  // the device section while "fail clFinish 2" stays a call fault.
  return w.size() > 2 && w[0] == 'c' && w[1] == 'l' && w[2] >= 'A' &&
         w[2] <= 'Z';
}

class Parser {
 public:
  Scenario run(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      ++lineNo_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t start = line.find_first_not_of(" \t");
      // Indentation is allowed; comments are only whole lines.
      if (start == std::string::npos || line[start] == '#') continue;
      line.erase(0, start);
      // Only a space separates keyword and value; with a tab there, the whole line becomes the
      // keyword.
      size_t space = line.find(' ');
      std::string key = line.substr(0, space);
      // Everything after the first space is the value, so further spaces stay in it. A line with
      // no space gets an empty value.
      std::string value =
          space == std::string::npos ? "" : decode(line.substr(space + 1));
      directive(key, value);
    }
    return std::move(sc_);
  }

 private:
  [[noreturn]] void error(const std::string& msg) const {
    throw std::runtime_error("line " + std::to_string(lineNo_) + ": " + msg);
  }

  std::string decode(const std::string& raw) const {
    try {
      return decodeEscapes(raw);
    } catch (const std::runtime_error& e) {
      // error() is [[noreturn]], so nothing needs returning after the catch.
      error(e.what());
    }
  }

  PlatformSetup& platform() {
    if (sc_.platforms.empty()) error("no 'platform' before this line");
    return sc_.platforms.back();
  }

  // True from a "device" line until the next "platform" line.
  DeviceSetup* device() { return inDevice_ ? &platform().devices.back() : nullptr; }

  // Device sections know only the device text keys, so "version" inside a device is not a text key
  // here and gets null.
  TextSetup* text(const std::string& key) {
    if (DeviceSetup* d = device()) {
      if (key == "name") return &d->name;
      if (key == "vendor") return &d->vendor;
      if (key == "device_version") return &d->deviceVersion;
      if (key == "driver_version") return &d->driverVersion;
      if (key == "opencl_c_version") return &d->openclCVersion;
      if (key == "extensions") return &d->extensions;
      return nullptr;
    }
    PlatformSetup& p = platform();
    if (key == "name") return &p.name;
    if (key == "vendor") return &p.vendor;
    if (key == "version") return &p.version;
    return nullptr;
  }

  // These are the keys deviceReply's numeric lookups use, plus kernel_work_group_size and
  // max_work_item_size; "fail" accepts all of them.
  static bool isNumericDeviceKey(const std::string& key) {
    for (const char* k : {"type", "compute_units", "global_mem", "clock",
                          "max_alloc", "local_mem", "available",
                          "timer_resolution", "kernel_work_group_size", "max_work_item_size",
                          "ecc"})
      if (key == k) return true;
    return false;
  }

  void directive(const std::string& key, const std::string& value) {
    try {
      if (global(key, value)) return;
      section(key, value);
    } catch (const std::runtime_error& e) {
      std::string msg = e.what();
      // Messages from error() already carry "line N: " and pass through unchanged; messages from
      // the parse helpers are prefixed once here.
      if (msg.rfind("line ", 0) == 0) throw;
      error(msg);
    }
  }

  // Returns false so that section() handles the keyword. fail and oversize are taken here only
  // when their first word is a function name.
  bool global(const std::string& key, const std::string& value) {
    if (key == "build_status") {
      sc_.buildStatus = parseStatus(value);
    } else if (key == "build_log") {
      sc_.buildLog = value;
    } else if (key == "build_catches_signals") {
      sc_.buildCatchesSignalsMs = parseU64(value);
    } else if (key == "mem_size") {
      sc_.memSize = parseU64(value);
    } else if (key == "durations") {
      appendTimes(sc_.durations, value);
    } else if (key == "waits") {
      appendTimes(sc_.waits, value);
    } else if (key == "readback") {
      auto w = words(value);
      if (w.size() != 2) error("readback needs <k> <int32>");
      // readback is the same stuck fault as corrupt, placed at byte offset 0 with all 32 bits set
      // in its third field.
      memoryFault(w[0], "0", {MemoryFault::Kind::stuck, 0, ~0U, parseWord(w[1])});
    } else if (key == "corrupt") {
      auto w = words(value);
      if (w.size() != 3) error("corrupt needs <k> <byte offset> <int32>");
      memoryFault(w[0], w[1], {MemoryFault::Kind::stuck, 0, ~0U, parseWord(w[2])});
    } else if (key == "stuck_bit") {
      auto w = words(value);
      if (w.size() != 4) error("stuck_bit needs <k> <byte offset> <bit> <0|1>");
      // "stuck_bit 2 8 3 1" gives buffer 2, word 2, mask 8 and stuck value 8.
      const std::uint32_t mask = bit(w[2]);
      if (w[3] != "0" && w[3] != "1") error("a bit is stuck at 0 or at 1, not '" + w[3] + "'");
      memoryFault(w[0], w[1], {MemoryFault::Kind::stuck, 0, mask, w[3] == "1" ? mask : 0U});
    } else if (key == "alias") {
      auto w = words(value);
      if (w.size() != 3) error("alias needs <k> <byte offset> <from byte offset>");
      // "alias 0 8 4" makes word 2 of buffer 0 read from word 1. The zero word field is filled in
      // by memoryFault.
      MemoryFault f{MemoryFault::Kind::alias, 0, 0, 0, wordAt(w[2])};
      if (wordAt(w[1]) == f.from) error("a word cannot read itself in its own place");
      memoryFault(w[0], w[1], f);
    } else if (key == "transient") {
      auto w = words(value);
      if (w.size() != 3) error("transient needs <k> <byte offset> <bit>");
      memoryFault(w[0], w[1], {MemoryFault::Kind::transient, 0, bit(w[2]), 0});
    } else if (key == "share") {
      auto w = words(value);
      if (w.size() != 2) error("share needs <k> <j>");
      unsigned long k = parseU64(w[0], 10), j = parseU64(w[1], 10);
      if (k == j) error("a buffer cannot share with itself");
      // Pairs are stored as larger index to smaller, so each buffer can be the larger side of only
      // one pair. After "share 1 3", "share 0 3" fails.
      if (!sc_.shares.emplace(std::max(k, j), std::min(k, j)).second)
        error("buffer " + std::to_string(std::max(k, j)) + " already shares");
    } else if (key == "block") {
      auto w = words(value);
      if (w.size() != 2 || !isFunctionName(w[0])) error("block needs <clFunction> <n>");
      // The ordinal is decimal; 0 is rejected, and "*" is not accepted here.
      CallBlock b{w[0], parseU64(w[1], 10)};
      if (b.ordinal == 0) error("call ordinals start at 1");
      sc_.blocks.push_back(b);
    } else if (key == "inert") {
      auto w = words(value);
      if (w.size() != 2 || w[0] != "clEnqueueNDRangeKernel") error("inert needs clEnqueueNDRangeKernel <n|*>");
      CallFault f;
      f.function = w[0];
      f.inert = true;
      // "*" leaves ordinal 0, which faultFor matches on every call.
      if (w[1] != "*") {
        f.ordinal = parseU64(w[1], 10);
        if (f.ordinal == 0) error("call ordinals start at 1");
      }
      sc_.faults.push_back(f);
    } else if ((key == "fail" || key == "oversize") && !words(value).empty() &&
               isFunctionName(words(value)[0])) {
      auto w = words(value);
      const bool oversize = key == "oversize";
      // fail takes a function, n or *, and an optional status; oversize takes no status.
      if (w.size() < 2 || w.size() > (oversize ? 2u : 3u))
        error(oversize ? "oversize needs <clFunction> <n|*>" : "fail needs <clFunction> <n|*> [status]");
      CallFault f;
      f.function = w[0];
      f.oversize = oversize;
      if (w[1] != "*") {
        f.ordinal = parseU64(w[1], 10);
        if (f.ordinal == 0) error("call ordinals start at 1");
      }
      if (w.size() == 3) f.status = parseStatus(w[2]);
      sc_.faults.push_back(f);
    } else {
      return false;
    }
    return true;
  }

  // A byte offset of a word (a multiple of 4), as the word's index.
  static cl_ulong wordAt(const std::string& offset) {
    const cl_ulong at = parseU64(offset, 10);
    // "8" becomes word 2, and "6" is rejected.
    if (at % 4 != 0) throw std::runtime_error("word offsets are multiples of 4, not " + offset);
    return at / 4;
  }

  static std::uint32_t bit(const std::string& s) {
    const auto b = parseU64(s, 10);
    if (b > 31) throw std::runtime_error("bits are 0 to 31, not " + s);
    // "31" gives 0x80000000.
    return 1U << b;
  }

  void memoryFault(const std::string& buffer, const std::string& offset, MemoryFault f) {
    f.word = wordAt(offset);
    // Faults accumulate per decimal buffer index, in file order.
    sc_.memoryFaults[parseU64(buffer, 10)].push_back(f);
  }

  // `durations` / `waits` items: N or COUNTxN (decimal).
  void appendTimes(std::vector<cl_ulong>& list, const std::string& value) {
    for (const auto& item : words(value)) {
      size_t x = item.find('x');
      unsigned long long count = 1, ns;
      if (x == std::string::npos) {
        ns = parseU64(item, 10);
      } else {
        count = parseU64(item.substr(0, x), 10);
        ns = parseU64(item.substr(x + 1), 10);
      }
      list.insert(list.end(), count, ns);
    }
  }

  void section(const std::string& key, const std::string& value) {
    if (key == "platform") {
      PlatformSetup p;
      size_t i = sc_.platforms.size();
      // Default names follow the platform index, e.g. "Fake Platform 0", matching the P0 name
      // makeState registers.
      p.name.value = "Fake Platform " + std::to_string(i);
      p.vendor.value = "Fake Vendor";
      p.version.value = "OpenCL 1.2 Fake";
      sc_.platforms.push_back(p);
      inDevice_ = false;
      return;
    }
    if (key == "device") {
      PlatformSetup& p = platform();
      DeviceSetup d;
      // The first device of the second platform is "Fake Device 1.0", matching the registered name
      // D1.0.
      d.name.value = "Fake Device " + std::to_string(sc_.platforms.size() - 1) +
                     "." + std::to_string(p.devices.size());
      d.vendor.value = "Fake Vendor";
      d.deviceVersion.value = "OpenCL 1.2 Fake";
      d.driverVersion.value = "1.0";
      d.openclCVersion.value = "OpenCL C 1.2";
      p.devices.push_back(d);
      inDevice_ = true;
      return;
    }
    if (key == "fail") {
      auto w = words(value);
      if (w.empty()) error("fail needs a key or a function name");
      // Applies to the current platform even inside a device section; with no status given,
      // CL_DEVICE_NOT_FOUND is used.
      if (w[0] == "devices") {
        if (w.size() > 2) error("fail devices takes one optional status");
        platform().failDevices =
            w.size() == 2 ? parseStatus(w[1]) : CL_DEVICE_NOT_FOUND;
        return;
      }
      if (w.size() != 1) error("fail " + w[0] + " takes no status");
      if (TextSetup* t = text(w[0])) {
        t->fail = true;
      } else if (device() && isNumericDeviceKey(w[0])) {
        device()->failing.push_back(w[0]);
      } else {
        error("nothing named '" + w[0] + "' can fail here");
      }
      return;
    }
    if (key == "oversize") {
      TextSetup* t = text(value);
      if (!t) error("oversize needs a text key of this section, got '" + value + "'");
      t->oversize = true;
      return;
    }
    if (TextSetup* t = text(key)) {
      t->value = value;
      return;
    }
    DeviceSetup* d = device();
    // Identity keywords are tried before the numeric ones, so they never reach the unknown-keyword
    // error.
    if (identity(d, key, value)) return;
    // An unknown keyword is reported before the section check, even outside a device.
    if (!isNumericDeviceKey(key)) error("unknown keyword '" + key + "'");
    if (!d) error("'" + key + "' outside a device section");
    // type uses base 0, so a hex value such as "type 0x4" is accepted.
    if (key == "type") d->type = parseU64(value);
    else if (key == "compute_units") d->computeUnits = parseU32(value);
    else if (key == "global_mem") d->globalMem = parseU64(value);
    else if (key == "clock") d->clock = parseU32(value);
    else if (key == "max_alloc") d->maxAlloc = parseU64(value);
    else if (key == "local_mem") d->localMem = parseU64(value);
    else if (key == "available") d->available = parseU32(value);
    else if (key == "timer_resolution") d->timerResolution = parseU64(value);
    else if (key == "ecc") d->ecc = parseU32(value);
    else if (key == "kernel_work_group_size") d->kernelWorkGroupSize = parseU64(value);
    else if (key == "max_work_item_size") d->maxWorkItemSize = parseU64(value);
  }

  // The identity directives of a device section; false for any other keyword.
  bool identity(DeviceSetup* d, const std::string& key, const std::string& value) {
    if (key != "uuid" && key != "driver_uuid" && key != "pci" && key != "amd_topology" &&
        key != "board" && key != "nv_pci")
      return false;
    if (!d) error("'" + key + "' outside a device section");
    auto w = words(value);
    if (key == "uuid" || key == "driver_uuid") {
      (key == "uuid" ? d->uuid : d->driverUuid) = uuidBytes(value);
    } else if (key == "pci") {
      if (w.size() != 4) error("pci needs <domain> <bus> <device> <function>");
      d->pci = {parseU32(w[0]), parseU32(w[1]), parseU32(w[2]), parseU32(w[3])};
    } else if (key == "amd_topology") {
      if (w.size() != 3) error("amd_topology needs <bus> <device> <function>");
      // Each value must fit 0 to 255 and may be given in hex.
      d->amdTopology = {byte(w[0]), byte(w[1]), byte(w[2])};
    } else if (key == "board") {
      d->board = value;
    } else {
      // Bus and slot are required; leaving out the domain leaves nvDomain unset, so that query
      // fails.
      if (w.size() != 2 && w.size() != 3) error("nv_pci needs <bus> <slot> [domain]");
      d->nvBus = parseU32(w[0]);
      d->nvSlot = parseU32(w[1]);
      if (w.size() == 3) d->nvDomain = parseU32(w[2]);
    }
    return true;
  }

  static unsigned char byte(const std::string& s) {
    const auto v = parseU64(s);
    if (v > 255) throw std::runtime_error("'" + s + "' does not fit a byte");
    return static_cast<unsigned char>(v);
  }

  static std::array<unsigned char, 16> uuidBytes(const std::string& value) {
    std::string hex;
    for (char c : value)
      if (c != '-') hex += c;
    // Hyphens are dropped wherever they appear; exactly 32 hex digits must remain.
    if (hex.size() != 32 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      throw std::runtime_error("a uuid is 32 hex digits, not '" + value + "'");
    std::array<unsigned char, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return bytes;
  }

  Scenario sc_;
  bool inDevice_ = false;
  // Counts every line, blank and comment lines included, so messages point at the real file line.
  unsigned lineNo_ = 0;
};

}  // namespace

// A fresh Parser for each call, so no section or line count carries over between scenarios.
Scenario parseScenario(const std::string& text) { return Parser().run(text); }

}  // namespace fakecl
