/*
 * Builds and writes one log line per call into the fake driver. A Call takes the driver lock in
 * its constructor and holds it until destroyed, counts the call per function and looks up any
 * scenario fault or block for that count. The argument methods append " key=value" words, fault(),
 * inert() and answer() apply the fault, and ret, retWith, failed or created write the finished
 * line "... -> status". Each line goes to the log descriptor through one write loop.
 */
#include "call.hpp"

#include <unistd.h>

#include <cstdio>

namespace fakecl {

namespace {

// One write per line: a crash right after the call still leaves it logged.
void writeLine(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A short write continues from where it stopped; an error or a zero-byte write drops the rest
    // of the line.
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// The lock is recursive, so a thread that already holds it, as during a build's callback, can make
// another Call.
Call::Call(const char* function, Origin origin) : lock_(state().mutex) {
  State& s = state();
  if (origin == Origin::Loader) {
    // Loader calls skip the count, so the ordinals that `fail` lines use count only the program's
    // calls.
    silent_ = true;
    line_ = std::string("#loader ") + function;
    return;
  }
  line_ = function;
  // The first call of a function gets ordinal 1; the third clCreateBuffer gets 3.
  unsigned long ordinal = ++s.callCounts[function];
  fault_ = s.scenario.faultFor(function, ordinal);
  blocks_ = s.scenario.blocksCall(function, ordinal);
}

Call::~Call() {
  // Every path finishes its call; this only guards against a missed one.
  if (!finished_) finish(CL_SUCCESS, "(unfinished)");
}

Call& Call::word(const char* key, const std::string& v) {
  line_ += ' ';
  line_ += key;
  line_ += '=';
  line_ += v;
  return *this;
}

Call& Call::obj(const char* key, const void* handle) {
  return word(key, nameOf(handle));
}

Call& Call::num(const char* key, unsigned long long v) {
  return word(key, std::to_string(v));
}

Call& Call::snum(const char* key, long long v) {
  return word(key, std::to_string(v));
}

Call& Call::hex(const char* key, unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", v);
  return word(key, buf);
}

Call& Call::text(const char* key, const char* v) {
  if (!v) return word(key, "NULL");
  std::string q = "\"";
  // Example: a"b followed by a newline is logged as "a\"b\n", and a tab as \x09.
  for (const char* p = v; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c == '\n') {
      q += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return word(key, q + "\"");
}

Call& Call::sizes(const char* key, cl_uint count, const size_t* v) {
  if (!v) return word(key, "NULL");
  std::string list;
  for (cl_uint i = 0; i < count; ++i)
    list += (i ? "," : "") + std::to_string(v[i]);
  return word(key, list);
}

Call& Call::param(cl_uint value, const std::vector<ParamName>& names) {
  for (const auto& n : names)
    if (n.value == value) return word("param", n.name);
  return hex("param", value);
}

Call& Call::flag(const char* w) {
  line_ += ' ';
  line_ += w;
  return *this;
}

cl_int Call::answer(const Reply& reply, size_t size, void* value, size_t* size_ret) {
  // Only a size query (no value buffer but a size pointer) that would otherwise succeed is faked,
  // reporting 2^62 bytes and marking the line as injected.
  if (fault_ && fault_->oversize && !value && size_ret && reply.status == CL_SUCCESS) {
    injected_ = true;
    *size_ret = size_t{1} << 62;
    return CL_SUCCESS;
  }
  return reply.deliver(size, value, size_ret);
}

cl_int Call::ret(cl_int status) {
  finish(status, "");
  return status;
}

cl_int Call::retWith(cl_int status, const std::string& made) {
  finish(status, made);
  return status;
}

std::nullptr_t Call::failed(cl_int status, cl_int* errcode_ret) {
  if (errcode_ret) *errcode_ret = status;
  finish(status, "");
  return nullptr;
}

void Call::finish(cl_int status, const std::string& made) {
  // Finishing twice writes one line: the destructor's finish after a ret does nothing.
  if (finished_) return;
  finished_ = true;
  State& s = state();
  if (s.logFd < 0 || (silent_ && !s.logLoader)) return;
  std::string line = line_;
  if (injected_) line += " fault=injected";
  line += " -> " + std::to_string(status);
  if (!made.empty()) line += " " + made;
  line += '\n';
  writeLine(s.logFd, line);
}

void Call::logNow(const std::string& what) {
  State& s = state();
  if (s.logFd >= 0) writeLine(s.logFd, line_ + " " + what + "\n");
}

void Call::blockForever() {
  State& s = state();
  if (s.logFd >= 0) writeLine(s.logFd, line_ + " blocked\n");
  // The driver lock stays held, so every other thread's calls into the driver wait as well.
  for (;;) ::pause();  // until the test kills the process
}

}  // namespace fakecl
