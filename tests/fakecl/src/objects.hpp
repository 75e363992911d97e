// The driver's object model: every handle it hands out, the program's
// reference counts on them, and the state shared by all calls.
#pragma once

#include <CL/cl_icd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "scenario.hpp"
#include "storage.hpp"

// The handles themselves. The loader reads the dispatch pointer at the start
// of every object; the driver's bookkeeping lives in the fakecl:: object that
// embeds the handle.
struct _cl_platform_id { const cl_icd_dispatch* dispatch; };
struct _cl_device_id { const cl_icd_dispatch* dispatch; };
struct _cl_context { const cl_icd_dispatch* dispatch; };
struct _cl_command_queue { const cl_icd_dispatch* dispatch; };
struct _cl_mem { const cl_icd_dispatch* dispatch; };
struct _cl_program { const cl_icd_dispatch* dispatch; };
struct _cl_kernel { const cl_icd_dispatch* dispatch; };
struct _cl_event { const cl_icd_dispatch* dispatch; };

namespace fakecl {

const cl_icd_dispatch* dispatchTable();  // dispatch.cpp

// The letter doubles as the first character of the object's name.
enum class Kind : char {
  Platform = 'P',
  Device = 'D',
  Context = 'C',
  Program = 'G',
  Kernel = 'K',
  Queue = 'Q',
  Mem = 'M',
  Event = 'E',
};

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  virtual const void* handle() const = 0;

  Kind kind;
  std::string name;
  // References the program holds: 1 from creation plus retains minus
  // releases; devices start at 0. Objects are never freed before exit, so a
  // count at or below 0 marks a handle the program should no longer use.
  long refs = 1;
  bool reported = false;  // listed in the refs report (handed out)
};

template <class Handle, Kind K>
struct Handled : Object {
  static constexpr Kind kKind = K;
  Handled() : Object(K) { h.dispatch = dispatchTable(); }
  Handle get() { return &h; }
  const void* handle() const override { return &h; }
  std::remove_pointer_t<Handle> h;
};

struct Device;

struct Platform : Handled<cl_platform_id, Kind::Platform> {
  PlatformSetup setup;
  std::vector<Device*> devices;
};

struct Device : Handled<cl_device_id, Kind::Device> {
  DeviceSetup setup;
  Platform* platform = nullptr;
};

struct Context : Handled<cl_context, Kind::Context> {
  std::vector<Device*> devices;
  bool has(const Device* d) const;
};

struct Queue : Handled<cl_command_queue, Kind::Queue> {
  Context* context = nullptr;
  Device* device = nullptr;
  cl_command_queue_properties properties = 0;
};

struct Mem : Handled<cl_mem, Kind::Mem> {
  Context* context = nullptr;
  cl_mem_flags flags = 0;
  size_t size = 0;
  std::shared_ptr<Storage> storage;  // shared with another buffer by `share`
  // Slices mapped for reading, by the host pointer handed out; unmapping frees them.
  std::unordered_map<const void*, std::unique_ptr<unsigned char[]>> mapped;
};

// The program's kernels, which the driver knows by name: their arguments
// (a buffer, a 32-bit scalar, or local memory) and what a launch does.
enum class ArgKind { Global, Value, Local };
enum class KernelEffect {
  writeConstant,  // (dst): 125 in every word, 16 bytes per work-item
  writePattern,   // (chunk, pattern, key): the pattern's words
  verifyPattern,  // (chunk, pattern, key, result)
  invertPattern,  // (chunk, pattern, key, next, result): verify, then write `next`
  foldRead,       // (chunk, result): counts words not 125 into result[0], the lowest one's index into result[1]
  copy,           // (dst, src): src's words into dst
  scale,          // (b, c): b = k c, k from the build's -DDROVANTIS_K
  add,            // (a, b, c): c = a + b
  triad,          // (a, b, c): a = b + k c
  dot,            // (a, b, sums, local): each work group's sum of a b into sums[group]
};
struct KernelSignature {
  std::string name;
  std::vector<ArgKind> args;
  KernelEffect effect;
  cl_ulong wordsPerItem = 4;  // of its first buffer
  bool stepsOption = false;   // 4 words per step instead, from the build's -DDROVANTIS_STEPS
};

struct Program : Handled<cl_program, Kind::Program> {
  Context* context = nullptr;
  std::string source;
  std::string options;
  cl_build_status status = CL_BUILD_NONE;
  std::vector<KernelSignature> kernels;  // those the source names, once built
};

struct Kernel : Handled<cl_kernel, Kind::Kernel> {
  Program* program = nullptr;
  KernelSignature signature;
  std::vector<bool> argSet;
  std::vector<Mem*> memArgs;  // per argument; null unless a buffer was set
  std::vector<std::uint32_t> values;  // per argument: the scalar set
};

struct Event : Handled<cl_event, Kind::Event> {
  Queue* queue = nullptr;
  cl_command_type type = 0;
  cl_ulong queued = 0, submit = 0, start = 0, end = 0;
};

// Everything the calls share. Created on first use, never destroyed (the refs
// report is written from a library destructor, after static objects die).
struct State {
  std::recursive_mutex mutex;
  Scenario scenario;
  std::vector<Platform*> platforms;
  std::vector<std::unique_ptr<Object>> objects;
  std::unordered_map<const void*, Object*> byHandle;
  std::vector<Object*> reported;  // refs report, in hand-out order
  std::unordered_map<char, unsigned> serial;
  std::unordered_map<std::string, unsigned long> callCounts;
  int logFd = -1;
  bool logLoader = false;   // FAKECL_LOG_LOADER=1: log the loader's calls too
  std::string refsPath;
  cl_ulong clock = 0;       // END of the last profiled command
  size_t nextDuration = 0;
  size_t nextWait = 0;
  std::vector<Mem*> buffers;  // in creation order (`readback`, `share`, ...)
};

State& state();

// The object behind a handle, if it is one of ours of kind T.
template <class T>
T* find(const void* handle) {
  State& s = state();
  auto it = s.byHandle.find(handle);
  if (it == s.byHandle.end() || it->second->kind != T::kKind) return nullptr;
  return static_cast<T*>(it->second);
}

// Registers a new object with a fresh name; listed in the refs report.
template <class T>
T* create() {
  State& s = state();
  auto obj = std::make_unique<T>();
  T* raw = obj.get();
  char letter = static_cast<char>(T::kKind);
  raw->name = letter + std::to_string(++s.serial[letter]);
  s.byHandle[raw->handle()] = raw;
  s.objects.push_back(std::move(obj));
  raw->reported = true;
  s.reported.push_back(raw);
  return raw;
}

// Marks a device as handed to the program (listed in the refs report).
void handOut(Device* d);

// "NULL", the object's name (with "(released)" once the program holds no
// reference), or "?0x..." for a handle the driver never made.
std::string nameOf(const void* handle);

// The duration of the next profiled command.
cl_ulong nextDuration();
// The host-side pause of the next successful clWaitForEvents (0: none).
cl_ulong nextWait();

}  // namespace fakecl
