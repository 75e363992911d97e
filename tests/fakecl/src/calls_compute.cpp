// Buffers, programs, kernels, events and the enqueue calls.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <thread>

#include "call.hpp"
#include "calls.hpp"
#include "reply.hpp"

namespace fakecl::api {

namespace {

// The kernels whose launches write the benchmark's int4 (125,125,125,125),
// one per work-item.
constexpr const char* kWriteKernels[] = {"membench_write", "membench_write_streaming"};
constexpr std::uint32_t kWritePattern = 125;
constexpr size_t kBytesPerItem = 16;
constexpr size_t kMaxWorkGroupSize = 1024;  // as CL_DEVICE_MAX_WORK_GROUP_SIZE

const std::vector<ParamName> kMemParams = {
    {CL_MEM_TYPE, "TYPE"},
    {CL_MEM_FLAGS, "FLAGS"},
    {CL_MEM_SIZE, "SIZE"},
    {CL_MEM_HOST_PTR, "HOST_PTR"},
    {CL_MEM_MAP_COUNT, "MAP_COUNT"},
    {CL_MEM_REFERENCE_COUNT, "REFERENCE_COUNT"},
    {CL_MEM_CONTEXT, "CONTEXT"},
    {CL_MEM_ASSOCIATED_MEMOBJECT, "ASSOCIATED_MEMOBJECT"},
    {CL_MEM_OFFSET, "OFFSET"},
};

const std::vector<ParamName> kBuildParams = {
    {CL_PROGRAM_BUILD_STATUS, "BUILD_STATUS"},
    {CL_PROGRAM_BUILD_OPTIONS, "BUILD_OPTIONS"},
    {CL_PROGRAM_BUILD_LOG, "BUILD_LOG"},
    {CL_PROGRAM_BINARY_TYPE, "BINARY_TYPE"},
};

const std::vector<ParamName> kProfilingParams = {
    {CL_PROFILING_COMMAND_QUEUED, "QUEUED"},
    {CL_PROFILING_COMMAND_SUBMIT, "SUBMIT"},
    {CL_PROFILING_COMMAND_START, "START"},
    {CL_PROFILING_COMMAND_END, "END"},
    {CL_PROFILING_COMMAND_COMPLETE, "COMPLETE"},
};

// ---- kernel signatures, read from the program source ---------------------

std::string stripComments(const std::string& src) {
  std::string out;
  for (size_t i = 0; i < src.size(); ++i) {
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      out += '\n';
    } else if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
      out += ' ';
    } else {
      out += src[i];
    }
  }
  return out;
}

bool identChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The identifiers of a text, in order.
std::vector<std::string> identifiers(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    if (!identChar(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && identChar(s[j])) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

ArgKind argKind(const std::string& decl) {
  for (const auto& id : identifiers(decl)) {
    if (id == "__global" || id == "global") return ArgKind::Global;
    if (id == "__local" || id == "local") return ArgKind::Local;
  }
  return ArgKind::Value;
}

// Finds "[__]kernel [attributes] void NAME(ARGS)" declarations.
std::vector<KernelSignature> scanKernels(const std::string& source) {
  const std::string src = stripComments(source);
  std::vector<KernelSignature> found;
  size_t pos = 0;
  auto skipSpace = [&](size_t i) {
    while (i < src.size() && std::isspace(static_cast<unsigned char>(src[i]))) ++i;
    return i;
  };
  auto word = [&](size_t i) {
    size_t j = i;
    while (j < src.size() && identChar(src[j])) ++j;
    return src.substr(i, j - i);
  };
  auto skipParens = [&](size_t i) {  // i at '(' -> just past its match
    int depth = 0;
    for (; i < src.size(); ++i) {
      if (src[i] == '(') ++depth;
      if (src[i] == ')' && --depth == 0) return i + 1;
    }
    return std::string::npos;
  };
  while (pos < src.size()) {
    if (!identChar(src[pos])) {
      ++pos;
      continue;
    }
    std::string w = word(pos);
    pos += w.size();
    if (w != "kernel" && w != "__kernel") continue;
    size_t i = skipSpace(pos);
    while (word(i) == "__attribute__") {
      i = skipSpace(i + 13);
      if (i >= src.size() || src[i] != '(') break;
      i = skipParens(i);
      if (i == std::string::npos) return found;
      i = skipSpace(i);
    }
    if (word(i) != "void") continue;
    i = skipSpace(i + 4);
    std::string name = word(i);
    if (name.empty()) continue;
    i = skipSpace(i + name.size());
    if (i >= src.size() || src[i] != '(') continue;
    size_t close = skipParens(i);
    if (close == std::string::npos) return found;
    KernelSignature sig;
    sig.name = name;
    std::string args = src.substr(i + 1, close - i - 2);
    int depth = 0;
    std::string current;
    for (char c : args + ",") {
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == ',' && depth == 0) {
        auto ids = identifiers(current);
        if (!(ids.empty() || (ids.size() == 1 && ids[0] == "void")))
          sig.args.push_back(argKind(current));
        current.clear();
      } else {
        current += c;
      }
    }
    found.push_back(sig);
    pos = close;
  }
  return found;
}

bool isWriteKernel(const std::string& name) {
  return std::find(std::begin(kWriteKernels), std::end(kWriteKernels), name) !=
         std::end(kWriteKernels);
}

// ---- shared checks ---------------------------------------------------------

cl_int checkWaitList(cl_uint n, const cl_event* list, const Context* c) {
  if ((n == 0) != (list == nullptr)) return CL_INVALID_EVENT_WAIT_LIST;
  for (cl_uint i = 0; i < n; ++i) {
    Event* e = find<Event>(list[i]);
    if (!e) return CL_INVALID_EVENT_WAIT_LIST;
    if (e->queue->context != c) return CL_INVALID_CONTEXT;
  }
  return CL_SUCCESS;
}

// Ends a successful enqueue; makes its event (with the next profiled
// duration on the driver's clock) when the program asked for one.
cl_int enqueued(Call& call, Queue* q, cl_command_type type, cl_event* event) {
  if (!event) return call.ret(CL_SUCCESS);
  State& s = state();
  Event* e = create<Event>();
  e->queue = q;
  e->type = type;
  e->queued = s.clock;
  e->submit = s.clock + 500;
  e->start = s.clock + 1000;
  e->end = e->start + nextDuration();
  s.clock = e->end;
  *event = e->get();
  return call.retWith(CL_SUCCESS, e->name);
}

// A host pointer's bytes as written ranges: one per run of equal words.
void recordHostData(Storage& storage, const unsigned char* data, size_t size) {
  size_t runStart = 0;
  std::uint32_t runWord = 0;
  for (size_t at = 0; at < size; at += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, data + at, std::min<size_t>(4, size - at));
    if (at > 0 && word != runWord) {
      storage.write(runStart, at, runWord);
      runStart = at;
    }
    runWord = word;
  }
  storage.write(runStart, size, runWord);
}

// Bytes of `items` work-items, saturated at `limit`.
cl_ulong itemBytes(size_t items, cl_ulong limit) {
  return items > limit / kBytesPerItem ? limit : std::min<cl_ulong>(items * kBytesPerItem, limit);
}

}  // namespace

// ---- buffers ---------------------------------------------------------------

cl_mem clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size,
                      void* host_ptr, cl_int* errcode_ret) {
  Call call("clCreateBuffer");
  call.obj("context", context).hex("flags", flags).num("size", size);
  call.word("host_ptr", host_ptr ? "set" : "NULL");
  if (auto f = call.fault()) return call.failed(*f, errcode_ret);
  Context* c = find<Context>(context);
  if (!c) return call.failed(CL_INVALID_CONTEXT, errcode_ret);
  const cl_mem_flags access = CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY | CL_MEM_READ_ONLY;
  const cl_mem_flags hostFlags = CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_HOST_PTR |
                                 CL_MEM_COPY_HOST_PTR | CL_MEM_HOST_WRITE_ONLY |
                                 CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS;
  bool needsPtr = flags & (CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR);
  if ((flags & ~(access | hostFlags)) ||
      __builtin_popcountll(flags & access) > 1 ||
      ((flags & CL_MEM_USE_HOST_PTR) && (flags & (CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR))))
    return call.failed(CL_INVALID_VALUE, errcode_ret);
  if (needsPtr != (host_ptr != nullptr))
    return call.failed(CL_INVALID_HOST_PTR, errcode_ret);
  cl_ulong maxAlloc = 0;
  for (const Device* d : c->devices) maxAlloc = std::max(maxAlloc, d->setup.maxAlloc);
  if (size == 0 || size > maxAlloc) return call.failed(CL_INVALID_BUFFER_SIZE, errcode_ret);
  State& s = state();
  Mem* m = create<Mem>();
  m->context = c;
  m->flags = flags;
  m->size = size;
  m->hostPtr = flags & CL_MEM_USE_HOST_PTR ? host_ptr : nullptr;
  const unsigned long index = s.buffers.size();
  auto shared = s.scenario.shares.find(index);
  m->storage = shared != s.scenario.shares.end() ? s.buffers[shared->second]->storage
                                                 : std::make_shared<Storage>();
  s.buffers.push_back(m);
  if (needsPtr) recordHostData(*m->storage, static_cast<const unsigned char*>(host_ptr), size);
  auto stuck = s.scenario.corrupt.find(index);
  if (stuck != s.scenario.corrupt.end())
    for (const auto& [offset, word] : stuck->second) m->storage->stick(offset, word);
  return call.created(m->get(), errcode_ret);
}

cl_int clRetainMemObject(cl_mem mem) {
  return adjustRefs<Mem>("clRetainMemObject", "mem", mem, CL_INVALID_MEM_OBJECT, +1);
}

cl_int clReleaseMemObject(cl_mem mem) {
  return adjustRefs<Mem>("clReleaseMemObject", "mem", mem, CL_INVALID_MEM_OBJECT, -1);
}

cl_int clGetMemObjectInfo(cl_mem mem, cl_mem_info param, size_t size, void* value,
                          size_t* size_ret) {
  Call call("clGetMemObjectInfo");
  call.obj("mem", mem).param(param, kMemParams).num("size", size);
  if (auto f = call.fault()) return call.ret(*f);
  Mem* m = find<Mem>(mem);
  if (!m) return call.ret(CL_INVALID_MEM_OBJECT);
  Reply r;
  switch (param) {
    case CL_MEM_TYPE: r = Reply::of(cl_mem_object_type{CL_MEM_OBJECT_BUFFER}); break;
    case CL_MEM_FLAGS: r = Reply::of(m->flags); break;
    case CL_MEM_SIZE:
      r = Reply::of(static_cast<size_t>(state().scenario.memSize.value_or(m->size)));
      break;
    case CL_MEM_HOST_PTR: r = Reply::of(m->hostPtr); break;
    case CL_MEM_MAP_COUNT: r = Reply::of(cl_uint{0}); break;
    case CL_MEM_REFERENCE_COUNT: r = Reply::of(static_cast<cl_uint>(m->refs)); break;
    case CL_MEM_CONTEXT: r = Reply::of(m->context->get()); break;
    case CL_MEM_ASSOCIATED_MEMOBJECT: r = Reply::of(cl_mem{nullptr}); break;
    case CL_MEM_OFFSET: r = Reply::of(size_t{0}); break;
    default: r = Reply::error(CL_INVALID_VALUE);
  }
  return call.ret(call.answer(r, size, value, size_ret));
}

// ---- programs --------------------------------------------------------------

cl_program clCreateProgramWithSource(cl_context context, cl_uint count,
                                     const char** strings, const size_t* lengths,
                                     cl_int* errcode_ret) {
  Call call("clCreateProgramWithSource");
  call.obj("context", context).num("count", count);
  std::vector<size_t> used;
  for (cl_uint i = 0; strings && i < count; ++i)
    used.push_back(!strings[i] ? 0 : lengths && lengths[i] ? lengths[i] : std::strlen(strings[i]));
  call.sizes("lengths", static_cast<cl_uint>(used.size()), strings ? used.data() : nullptr);
  if (auto f = call.fault()) return call.failed(*f, errcode_ret);
  Context* c = find<Context>(context);
  if (!c) return call.failed(CL_INVALID_CONTEXT, errcode_ret);
  if (count == 0 || !strings) return call.failed(CL_INVALID_VALUE, errcode_ret);
  std::string source;
  for (cl_uint i = 0; i < count; ++i) {
    if (!strings[i]) return call.failed(CL_INVALID_VALUE, errcode_ret);
    source.append(strings[i], used[i]);
  }
  Program* p = create<Program>();
  p->context = c;
  p->source = std::move(source);
  return call.created(p->get(), errcode_ret);
}

cl_int clReleaseProgram(cl_program program) {
  return adjustRefs<Program>("clReleaseProgram", "program", program, CL_INVALID_PROGRAM, -1);
}

cl_int clBuildProgram(cl_program program, cl_uint num_devices,
                      const cl_device_id* device_list, const char* options,
                      void(CL_CALLBACK* pfn_notify)(cl_program, void*),
                      void* user_data) {
  Call call("clBuildProgram");
  call.obj("program", program);
  if (device_list) call.objs("devices", num_devices, device_list);
  else call.num("devices", num_devices);
  call.text("options", options);
  if (auto f = call.fault()) return call.ret(*f);
  Program* p = find<Program>(program);
  if (!p) return call.ret(CL_INVALID_PROGRAM);
  if ((num_devices == 0) != (device_list == nullptr) || (!pfn_notify && user_data))
    return call.ret(CL_INVALID_VALUE);
  for (cl_uint i = 0; i < num_devices; ++i) {
    Device* d = find<Device>(device_list[i]);
    if (!d || !p->context->has(d)) return call.ret(CL_INVALID_DEVICE);
  }
  State& s = state();
  p->options = options ? options : "";
  bool ok = s.scenario.buildStatus == CL_SUCCESS;
  p->status = ok ? CL_BUILD_SUCCESS : CL_BUILD_ERROR;
  p->kernels = ok ? scanKernels(p->source) : std::vector<KernelSignature>{};
  if (pfn_notify) pfn_notify(program, user_data);
  return call.ret(s.scenario.buildStatus);
}

cl_int clGetProgramBuildInfo(cl_program program, cl_device_id device,
                             cl_program_build_info param, size_t size, void* value,
                             size_t* size_ret) {
  Call call("clGetProgramBuildInfo");
  call.obj("program", program).obj("device", device).param(param, kBuildParams);
  call.num("size", size);
  if (auto f = call.fault()) return call.ret(*f);
  Program* p = find<Program>(program);
  if (!p) return call.ret(CL_INVALID_PROGRAM);
  Device* d = find<Device>(device);
  if (!d || !p->context->has(d)) return call.ret(CL_INVALID_DEVICE);
  bool attempted = p->status != CL_BUILD_NONE;
  Reply r;
  switch (param) {
    case CL_PROGRAM_BUILD_STATUS: r = Reply::of(p->status); break;
    case CL_PROGRAM_BUILD_OPTIONS: r = Reply::text(p->options); break;
    case CL_PROGRAM_BUILD_LOG:
      r = Reply::text(attempted ? state().scenario.buildLog : std::string());
      break;
    case CL_PROGRAM_BINARY_TYPE:
      r = Reply::of(static_cast<cl_program_binary_type>(
          p->status == CL_BUILD_SUCCESS ? CL_PROGRAM_BINARY_TYPE_EXECUTABLE
                                        : CL_PROGRAM_BINARY_TYPE_NONE));
      break;
    default: r = Reply::error(CL_INVALID_VALUE);
  }
  return call.ret(call.answer(r, size, value, size_ret));
}

// ---- kernels ---------------------------------------------------------------

cl_kernel clCreateKernel(cl_program program, const char* kernel_name,
                         cl_int* errcode_ret) {
  Call call("clCreateKernel");
  call.obj("program", program).word("name", kernel_name ? kernel_name : "NULL");
  if (auto f = call.fault()) return call.failed(*f, errcode_ret);
  Program* p = find<Program>(program);
  if (!p) return call.failed(CL_INVALID_PROGRAM, errcode_ret);
  if (p->status != CL_BUILD_SUCCESS)
    return call.failed(CL_INVALID_PROGRAM_EXECUTABLE, errcode_ret);
  if (!kernel_name) return call.failed(CL_INVALID_VALUE, errcode_ret);
  auto sig = std::find_if(p->kernels.begin(), p->kernels.end(),
                          [&](const KernelSignature& k) { return k.name == kernel_name; });
  if (sig == p->kernels.end()) return call.failed(CL_INVALID_KERNEL_NAME, errcode_ret);
  Kernel* k = create<Kernel>();
  k->program = p;
  k->signature = *sig;
  k->argSet.assign(sig->args.size(), false);
  k->memArgs.assign(sig->args.size(), nullptr);
  return call.created(k->get(), errcode_ret);
}

cl_int clReleaseKernel(cl_kernel kernel) {
  return adjustRefs<Kernel>("clReleaseKernel", "kernel", kernel, CL_INVALID_KERNEL, -1);
}

cl_int clSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value) {
  Call call("clSetKernelArg");
  call.obj("kernel", kernel).num("index", index).num("size", size);
  Kernel* k = find<Kernel>(kernel);
  bool global = k && index < k->signature.args.size() &&
                k->signature.args[index] == ArgKind::Global;
  if (!value) {
    call.word("value", "NULL");
  } else if (global && size == sizeof(cl_mem)) {
    call.obj("value", *static_cast<const cl_mem*>(value));
  } else if (size <= sizeof(unsigned long long)) {
    unsigned long long v = 0;
    std::memcpy(&v, value, size);
    call.num("value", v);
  } else {
    call.word("value", std::to_string(size) + "bytes");
  }
  if (auto f = call.fault()) return call.ret(*f);
  if (!k) return call.ret(CL_INVALID_KERNEL);
  if (index >= k->signature.args.size()) return call.ret(CL_INVALID_ARG_INDEX);
  Mem* mem = nullptr;
  switch (k->signature.args[index]) {
    case ArgKind::Global:
      if (size != sizeof(cl_mem)) return call.ret(CL_INVALID_ARG_SIZE);
      if (value && *static_cast<const cl_mem*>(value)) {
        mem = find<Mem>(*static_cast<const cl_mem*>(value));
        if (!mem) return call.ret(CL_INVALID_MEM_OBJECT);
      }
      break;
    case ArgKind::Local:
      if (value) return call.ret(CL_INVALID_ARG_VALUE);
      if (size == 0) return call.ret(CL_INVALID_ARG_SIZE);
      break;
    case ArgKind::Value:
      if (!value) return call.ret(CL_INVALID_ARG_VALUE);
      if (size == 0) return call.ret(CL_INVALID_ARG_SIZE);
      break;
  }
  k->argSet[index] = true;
  k->memArgs[index] = mem;
  return call.ret(CL_SUCCESS);
}

// ---- events ----------------------------------------------------------------

namespace {

cl_int checkWait(Call& call, cl_uint num_events, const cl_event* event_list) {
  call.objs("events", num_events, event_list);
  if (auto f = call.fault()) return *f;
  if (num_events == 0 || !event_list) return CL_INVALID_VALUE;
  const Context* context = nullptr;
  for (cl_uint i = 0; i < num_events; ++i) {
    Event* e = find<Event>(event_list[i]);
    if (!e) return CL_INVALID_EVENT;
    if (context && e->queue->context != context) return CL_INVALID_CONTEXT;
    context = e->queue->context;
  }
  return CL_SUCCESS;
}

}  // namespace

cl_int clWaitForEvents(cl_uint num_events, const cl_event* event_list) {
  cl_int status;
  cl_ulong pause = 0;
  {
    Call call("clWaitForEvents");
    status = checkWait(call, num_events, event_list);
    if (status == CL_SUCCESS) pause = nextWait();
    call.ret(status);
  }
  // Outside the driver lock: other threads' calls go on meanwhile.
  if (pause) std::this_thread::sleep_for(std::chrono::nanoseconds(pause));
  return status;
}

cl_int clRetainEvent(cl_event event) {
  return adjustRefs<Event>("clRetainEvent", "event", event, CL_INVALID_EVENT, +1);
}

cl_int clReleaseEvent(cl_event event) {
  return adjustRefs<Event>("clReleaseEvent", "event", event, CL_INVALID_EVENT, -1);
}

cl_int clGetEventProfilingInfo(cl_event event, cl_profiling_info param, size_t size,
                               void* value, size_t* size_ret) {
  Call call("clGetEventProfilingInfo");
  call.obj("event", event).param(param, kProfilingParams).num("size", size);
  if (auto f = call.fault()) return call.ret(*f);
  Event* e = find<Event>(event);
  if (!e) return call.ret(CL_INVALID_EVENT);
  if (!(e->queue->properties & CL_QUEUE_PROFILING_ENABLE))
    return call.ret(CL_PROFILING_INFO_NOT_AVAILABLE);
  Reply r;
  switch (param) {
    case CL_PROFILING_COMMAND_QUEUED: r = Reply::of(e->queued); break;
    case CL_PROFILING_COMMAND_SUBMIT: r = Reply::of(e->submit); break;
    case CL_PROFILING_COMMAND_START: r = Reply::of(e->start); break;
    case CL_PROFILING_COMMAND_END:
    case CL_PROFILING_COMMAND_COMPLETE: r = Reply::of(e->end); break;
    default: r = Reply::error(CL_INVALID_VALUE);
  }
  return call.ret(call.answer(r, size, value, size_ret));
}

// ---- enqueues --------------------------------------------------------------

cl_int clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint work_dim,
                              const size_t* global_work_offset,
                              const size_t* global_work_size,
                              const size_t* local_work_size,
                              cl_uint num_events_in_wait_list,
                              const cl_event* event_wait_list, cl_event* event) {
  Call call("clEnqueueNDRangeKernel");
  call.obj("queue", queue).obj("kernel", kernel).num("dim", work_dim);
  cl_uint shown = std::min<cl_uint>(work_dim, 3);
  call.sizes("offset", shown, global_work_offset)
      .sizes("global", shown, global_work_size)
      .sizes("local", shown, local_work_size)
      .num("wait", num_events_in_wait_list)
      .word("event", event ? "yes" : "no");
  if (auto f = call.fault()) return call.ret(*f);
  Queue* q = find<Queue>(queue);
  if (!q) return call.ret(CL_INVALID_COMMAND_QUEUE);
  Kernel* k = find<Kernel>(kernel);
  if (!k) return call.ret(CL_INVALID_KERNEL);
  if (k->program->context != q->context) return call.ret(CL_INVALID_CONTEXT);
  if (std::find(k->argSet.begin(), k->argSet.end(), false) != k->argSet.end())
    return call.ret(CL_INVALID_KERNEL_ARGS);
  if (work_dim < 1 || work_dim > 3) return call.ret(CL_INVALID_WORK_DIMENSION);
  if (!global_work_size) return call.ret(CL_INVALID_GLOBAL_WORK_SIZE);
  size_t groupItems = 1;
  for (cl_uint i = 0; i < work_dim; ++i) {
    if (global_work_size[i] == 0) return call.ret(CL_INVALID_GLOBAL_WORK_SIZE);
    if (local_work_size) {
      if (local_work_size[i] == 0 || global_work_size[i] % local_work_size[i] != 0)
        return call.ret(CL_INVALID_WORK_GROUP_SIZE);
      groupItems *= local_work_size[i];
    }
  }
  if (groupItems > kMaxWorkGroupSize) return call.ret(CL_INVALID_WORK_GROUP_SIZE);
  if (cl_int err = checkWaitList(num_events_in_wait_list, event_wait_list, q->context))
    return call.ret(err);

  Mem* out = k->memArgs.empty() ? nullptr : k->memArgs[0];
  if (isWriteKernel(k->signature.name) && out) {
    // Work-item i (dimension 0, as out[get_global_id(0)]) writes bytes
    // [16*i, 16*i + 16); items past the buffer write nothing here.
    size_t first = global_work_offset ? global_work_offset[0] : 0;
    size_t last = global_work_size[0] > SIZE_MAX - first ? SIZE_MAX : first + global_work_size[0];
    out->storage->write(itemBytes(first, out->size), itemBytes(last, out->size), kWritePattern);
  }
  return enqueued(call, q, CL_COMMAND_NDRANGE_KERNEL, event);
}

namespace {

// The checks of a buffer read.
cl_int checkTransfer(Queue* q, Mem* m, size_t offset, size_t size, const void* ptr,
                     cl_uint num_wait, const cl_event* wait) {
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  if (!m) return CL_INVALID_MEM_OBJECT;
  if (m->context != q->context) return CL_INVALID_CONTEXT;
  if (!ptr || size == 0 || offset > m->size || size > m->size - offset)
    return CL_INVALID_VALUE;
  return checkWaitList(num_wait, wait, q->context);
}

}  // namespace

cl_int clEnqueueReadBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking_read,
                           size_t offset, size_t size, void* ptr,
                           cl_uint num_events_in_wait_list,
                           const cl_event* event_wait_list, cl_event* event) {
  Call call("clEnqueueReadBuffer");
  call.obj("queue", queue).obj("mem", buffer).num("blocking", blocking_read);
  call.num("offset", offset).num("size", size).num("wait", num_events_in_wait_list);
  call.word("event", event ? "yes" : "no");
  if (auto f = call.fault()) return call.ret(*f);
  Queue* q = find<Queue>(queue);
  Mem* m = find<Mem>(buffer);
  if (cl_int err = checkTransfer(q, m, offset, size, ptr, num_events_in_wait_list,
                                 event_wait_list))
    return call.ret(err);
  m->storage->read(offset, size, static_cast<unsigned char*>(ptr));
  return enqueued(call, q, CL_COMMAND_READ_BUFFER, event);
}

void* clEnqueueMapBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking_map,
                         cl_map_flags map_flags, size_t offset, size_t size,
                         cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                         cl_event* event, cl_int* errcode_ret) {
  Call call("clEnqueueMapBuffer");
  call.obj("queue", queue).obj("mem", buffer).num("blocking", blocking_map);
  call.hex("flags", map_flags).num("offset", offset).num("size", size);
  call.num("wait", num_events_in_wait_list).word("event", event ? "yes" : "no");
  if (auto f = call.fault()) return call.failed(*f, errcode_ret);
  Queue* q = find<Queue>(queue);
  Mem* m = find<Mem>(buffer);
  static const unsigned char anything = 0;
  if (cl_int err = checkTransfer(q, m, offset, size, &anything, num_events_in_wait_list,
                                 event_wait_list))
    return call.failed(err, errcode_ret);
  // Only reading maps: the contents are kept as written ranges, not bytes.
  if (map_flags != CL_MAP_READ || !blocking_map) return call.failed(CL_INVALID_OPERATION, errcode_ret);
  auto slice = std::make_unique<unsigned char[]>(size);
  m->storage->read(offset, size, slice.get());
  void* pointer = slice.get();
  m->mapped.emplace(pointer, std::move(slice));
  if (errcode_ret) *errcode_ret = CL_SUCCESS;
  enqueued(call, q, CL_COMMAND_MAP_BUFFER, event);
  return pointer;
}

cl_int clEnqueueUnmapMemObject(cl_command_queue queue, cl_mem memobj, void* mapped_ptr,
                               cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                               cl_event* event) {
  Call call("clEnqueueUnmapMemObject");
  call.obj("queue", queue).obj("mem", memobj).num("wait", num_events_in_wait_list);
  call.word("event", event ? "yes" : "no");
  if (auto f = call.fault()) return call.ret(*f);
  Queue* q = find<Queue>(queue);
  Mem* m = find<Mem>(memobj);
  if (!q) return call.ret(CL_INVALID_COMMAND_QUEUE);
  if (!m) return call.ret(CL_INVALID_MEM_OBJECT);
  if (cl_int err = checkWaitList(num_events_in_wait_list, event_wait_list, q->context)) return call.ret(err);
  if (m->mapped.erase(mapped_ptr) == 0) return call.ret(CL_INVALID_VALUE);
  return enqueued(call, q, CL_COMMAND_UNMAP_MEM_OBJECT, event);
}

cl_int clEnqueueFillBuffer(cl_command_queue queue, cl_mem buffer, const void* pattern,
                           size_t pattern_size, size_t offset, size_t size,
                           cl_uint num_events_in_wait_list,
                           const cl_event* event_wait_list, cl_event* event) {
  Call call("clEnqueueFillBuffer");
  call.obj("queue", queue).obj("mem", buffer);
  unsigned long long shown = 0;
  if (pattern) std::memcpy(&shown, pattern, std::min(pattern_size, sizeof shown));
  if (pattern) call.hex("pattern", shown);
  else call.word("pattern", "NULL");
  call.num("pattern_size", pattern_size).num("offset", offset).num("size", size);
  call.num("wait", num_events_in_wait_list).word("event", event ? "yes" : "no");
  if (auto f = call.fault()) return call.ret(*f);
  Queue* q = find<Queue>(queue);
  Mem* m = find<Mem>(buffer);
  if (cl_int err = checkTransfer(q, m, offset, size, pattern, num_events_in_wait_list,
                                 event_wait_list))
    return call.ret(err);
  bool powerOfTwo = pattern_size != 0 && (pattern_size & (pattern_size - 1)) == 0;
  if (!powerOfTwo || pattern_size > 128 || offset % pattern_size || size % pattern_size)
    return call.ret(CL_INVALID_VALUE);
  // The pattern as one word, bytes repeated when it is narrower than 4.
  const auto* bytes = static_cast<const unsigned char*>(pattern);
  unsigned char word[4];
  for (size_t i = 0; i < sizeof word; ++i) word[i] = bytes[i % pattern_size];
  for (size_t i = sizeof word; i < pattern_size; ++i)
    if (bytes[i] != word[i % 4]) return call.ret(CL_INVALID_OPERATION);
  std::uint32_t value;
  std::memcpy(&value, word, sizeof value);
  m->storage->write(offset, offset + size, value);
  return enqueued(call, q, CL_COMMAND_FILL_BUFFER, event);
}

}  // namespace fakecl::api
