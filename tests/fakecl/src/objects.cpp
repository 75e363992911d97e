/*
 * Builds the driver's shared State on first use from environment variables and an optional
 * scenario file, registering every scenario platform and device under a fixed name. Created
 * objects enter the refs report through create(), devices only through handOut, and a library
 * destructor writes the report at exit. nameOf, nextDuration and nextWait all read this same
 * State.
 */
#include "objects.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fakecl {

bool Context::has(const Device* d) const {
  for (const Device* own : devices)
    if (own == d) return true;
  return false;
}

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return v && *v ? v : nullptr;
}

template <class T>
T* registerFixed(State& s, std::string name) {
  auto obj = std::make_unique<T>();
  T* raw = obj.get();
  raw->name = std::move(name);
  s.byHandle[raw->handle()] = raw;
  s.objects.push_back(std::move(obj));
  return raw;
}

State* makeState() {
  auto* s = new State;
  if (const char* log = env("FAKECL_LOG"))
    s->logFd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (const char* refs = env("FAKECL_REFS")) s->refsPath = refs;
  // Only a value starting with '1' enables loader logging.
  if (const char* all = env("FAKECL_LOG_LOADER")) s->logLoader = all[0] == '1';

  if (const char* path = env("FAKECL_SCENARIO")) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable scenario file leaves the default, empty scenario, so no platforms exist. A
    // parse error prints the message and ends the process with status 86.
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      try {
        s->scenario = parseScenario(text.str());
      } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "fakecl: %s: %s\n", path, e.what());
        std::fflush(stderr);
        std::_Exit(86);
      }
    }
  }

  for (size_t p = 0; p < s->scenario.platforms.size(); ++p) {
    auto* platform = registerFixed<Platform>(*s, "P" + std::to_string(p));
    platform->setup = s->scenario.platforms[p];
    for (size_t d = 0; d < platform->setup.devices.size(); ++d) {
      auto* device = registerFixed<Device>(
          *s, "D" + std::to_string(p) + "." + std::to_string(d));
      device->setup = platform->setup.devices[d];
      device->platform = platform;
      // Devices start with no program references; clGetDeviceIDs hands them out without retaining
      // them.
      device->refs = 0;
      platform->devices.push_back(device);
    }
    s->platforms.push_back(platform);
  }
  return s;
}

State* g_state = nullptr;

// Runs on exit() and on return from main, after the program's own static
// destructors (which may still release objects).
__attribute__((destructor)) void writeRefsReport() {
  if (!g_state || g_state->refsPath.empty()) return;
  FILE* out = std::fopen(g_state->refsPath.c_str(), "w");
  if (!out) return;
  for (const Object* o : g_state->reported)
    std::fprintf(out, "%s %ld\n", o->name.c_str(), o->refs);
  std::fclose(out);
}

}  // namespace

State& state() {
  // The function-local static runs makeState once, and g_state is set in the same step so the
  // destructor can reach State.
  static State* s = g_state = makeState();
  return *s;
}

void handOut(Device* d) {
  // A device returned by several clGetDeviceIDs calls is listed only once.
  if (d->reported) return;
  d->reported = true;
  state().reported.push_back(d);
}

std::string nameOf(const void* handle) {
  if (!handle) return "NULL";
  State& s = state();
  auto it = s.byHandle.find(handle);
  if (it == s.byHandle.end()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "?%p", handle);
    return buf;
  }
  const Object* o = it->second;
  // Platforms and devices are never shown as released, since device counts start at 0.
  bool gone = o->kind != Kind::Platform && o->kind != Kind::Device && o->refs <= 0;
  return gone ? o->name + "(released)" : o->name;
}

cl_ulong nextDuration() {
  State& s = state();
  const auto& list = s.scenario.durations;
  // Once the scenario's list runs out, every further command takes 1000000.
  return s.nextDuration < list.size() ? list[s.nextDuration++] : 1000000;
}

cl_ulong nextWait() {
  State& s = state();
  const auto& list = s.scenario.waits;
  return s.nextWait < list.size() ? list[s.nextWait++] : 0;
}

}  // namespace fakecl
