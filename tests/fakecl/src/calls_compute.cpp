// Buffers, programs, kernels, events and the enqueue calls.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "call.hpp"
#include "calls.hpp"
#include "reply.hpp"

namespace fakecl::api {

namespace {

// The kernel whose launches write the benchmark's int4 (125,125,125,125).
constexpr const char* kWriteKernel = "membench_write";
constexpr std::int32_t kWritePattern = 125;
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

const std::vector<ParamName> kProgramParams = {
    {CL_PROGRAM_REFERENCE_COUNT, "REFERENCE_COUNT"},
    {CL_PROGRAM_CONTEXT, "CONTEXT"},
    {CL_PROGRAM_NUM_DEVICES, "NUM_DEVICES"},
    {CL_PROGRAM_DEVICES, "DEVICES"},
    {CL_PROGRAM_SOURCE, "SOURCE"},
    {CL_PROGRAM_BINARY_SIZES, "BINARY_SIZES"},
    {CL_PROGRAM_NUM_KERNELS, "NUM_KERNELS"},
    {CL_PROGRAM_KERNEL_NAMES, "KERNEL_NAMES"},
};

const std::vector<ParamName> kBuildParams = {
    {CL_PROGRAM_BUILD_STATUS, "BUILD_STATUS"},
    {CL_PROGRAM_BUILD_OPTIONS, "BUILD_OPTIONS"},
    {CL_PROGRAM_BUILD_LOG, "BUILD_LOG"},
    {CL_PROGRAM_BINARY_TYPE, "BINARY_TYPE"},
};

const std::vector<ParamName> kKernelParams = {
    {CL_KERNEL_FUNCTION_NAME, "FUNCTION_NAME"},
    {CL_KERNEL_NUM_ARGS, "NUM_ARGS"},
    {CL_KERNEL_REFERENCE_COUNT, "REFERENCE_COUNT"},
    {CL_KERNEL_CONTEXT, "CONTEXT"},
    {CL_KERNEL_PROGRAM, "PROGRAM"},
    {CL_KERNEL_ATTRIBUTES, "ATTRIBUTES"},
};

const std::vector<ParamName> kWorkGroupParams = {
    {CL_KERNEL_WORK_GROUP_SIZE, "WORK_GROUP_SIZE"},
    {CL_KERNEL_COMPILE_WORK_GROUP_SIZE, "COMPILE_WORK_GROUP_SIZE"},
    {CL_KERNEL_LOCAL_MEM_SIZE, "LOCAL_MEM_SIZE"},
    {CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, "PREFERRED_WORK_GROUP_SIZE_MULTIPLE"},
    {CL_KERNEL_PRIVATE_MEM_SIZE, "PRIVATE_MEM_SIZE"},
};

const std::vector<ParamName> kEventParams = {
    {CL_EVENT_COMMAND_QUEUE, "COMMAND_QUEUE"},
    {CL_EVENT_CONTEXT, "CONTEXT"},
    {CL_EVENT_COMMAND_TYPE, "COMMAND_TYPE"},
    {CL_EVENT_COMMAND_EXECUTION_STATUS, "COMMAND_EXECUTION_STATUS"},
    {CL_EVENT_REFERENCE_COUNT, "REFERENCE_COUNT"},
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

Device* programDevice(Program* p, cl_device_id device, cl_int* err) {
  if (!device && p->context->devices.size() == 1) return p->context->devices.front();
  Device* d = find<Device>(device);
  if (!d || !p->context->has(d)) {
    *err = device ? CL_INVALID_DEVICE : CL_INVALID_VALUE;
    return nullptr;
  }
  return d;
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
  if (needsPtr) std::memcpy(m->bytes.data(), host_ptr, std::min(size, kStoredBytes));
  auto rb = s.scenario.readback.find(s.buffersCreated++);
  if (rb != s.scenario.readback.end()) m->readback = rb->second;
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

cl_int clRetainProgram(cl_program program) {
  return adjustRefs<Program>("clRetainProgram", "program", program, CL_INVALID_PROGRAM, +1);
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

cl_int clGetProgramInfo(cl_program program, cl_program_info param, size_t size,
                        void* value, size_t* size_ret) {
  Call call("clGetProgramInfo");
  call.obj("program", program).param(param, kProgramParams).num("size", size);
  if (auto f = call.fault()) return call.ret(*f);
  Program* p = find<Program>(program);
  if (!p) return call.ret(CL_INVALID_PROGRAM);
  std::vector<cl_device_id> ids;
  for (Device* d : p->context->devices) ids.push_back(d->get());
  std::string names;
  for (const auto& k : p->kernels) names += (names.empty() ? "" : ";") + k.name;
  bool built = p->status == CL_BUILD_SUCCESS;
  Reply r;
  switch (param) {
    case CL_PROGRAM_REFERENCE_COUNT: r = Reply::of(static_cast<cl_uint>(p->refs)); break;
    case CL_PROGRAM_CONTEXT: r = Reply::of(p->context->get()); break;
    case CL_PROGRAM_NUM_DEVICES: r = Reply::of(static_cast<cl_uint>(ids.size())); break;
    case CL_PROGRAM_DEVICES: r = Reply::array(ids); break;
    case CL_PROGRAM_SOURCE: r = Reply::text(p->source); break;
    case CL_PROGRAM_BINARY_SIZES: r = Reply::array(std::vector<size_t>(ids.size(), 0)); break;
    case CL_PROGRAM_NUM_KERNELS:
      r = built ? Reply::of(p->kernels.size()) : Reply::error(CL_INVALID_PROGRAM_EXECUTABLE);
      break;
    case CL_PROGRAM_KERNEL_NAMES:
      r = built ? Reply::text(names) : Reply::error(CL_INVALID_PROGRAM_EXECUTABLE);
      break;
    default: r = Reply::error(CL_INVALID_VALUE);
  }
  cl_int status = call.answer(r, size, value, size_ret);
  if (status == CL_SUCCESS && value && param == CL_PROGRAM_DEVICES)
    for (Device* d : p->context->devices) handOut(d);
  return call.ret(status);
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

cl_int clRetainKernel(cl_kernel kernel) {
  return adjustRefs<Kernel>("clRetainKernel", "kernel", kernel, CL_INVALID_KERNEL, +1);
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

cl_int clGetKernelInfo(cl_kernel kernel, cl_kernel_info param, size_t size,
                       void* value, size_t* size_ret) {
  Call call("clGetKernelInfo");
  call.obj("kernel", kernel).param(param, kKernelParams).num("size", size);
  if (auto f = call.fault()) return call.ret(*f);
  Kernel* k = find<Kernel>(kernel);
  if (!k) return call.ret(CL_INVALID_KERNEL);
  Reply r;
  switch (param) {
    case CL_KERNEL_FUNCTION_NAME: r = Reply::text(k->signature.name); break;
    case CL_KERNEL_NUM_ARGS:
      r = Reply::of(static_cast<cl_uint>(k->signature.args.size()));
      break;
    case CL_KERNEL_REFERENCE_COUNT: r = Reply::of(static_cast<cl_uint>(k->refs)); break;
    case CL_KERNEL_CONTEXT: r = Reply::of(k->program->context->get()); break;
    case CL_KERNEL_PROGRAM: r = Reply::of(k->program->get()); break;
    case CL_KERNEL_ATTRIBUTES: r = Reply::text(""); break;
    default: r = Reply::error(CL_INVALID_VALUE);
  }
  return call.ret(call.answer(r, size, value, size_ret));
}

cl_int clGetKernelWorkGroupInfo(cl_kernel kernel, cl_device_id device,
                                cl_kernel_work_group_info param, size_t size,
                                void* value, size_t* size_ret) {
  Call call("clGetKernelWorkGroupInfo");
  call.obj("kernel", kernel).obj("device", device).param(param, kWorkGroupParams);
  call.num("size", size);
  if (auto f = call.fault()) return call.ret(*f);
  Kernel* k = find<Kernel>(kernel);
  if (!k) return call.ret(CL_INVALID_KERNEL);
  cl_int err = CL_SUCCESS;
  if (!programDevice(k->program, device, &err)) return call.ret(err);
  Reply r;
  switch (param) {
    case CL_KERNEL_WORK_GROUP_SIZE: r = Reply::of(kMaxWorkGroupSize); break;
    case CL_KERNEL_COMPILE_WORK_GROUP_SIZE:
      r = Reply::array(std::vector<size_t>{0, 0, 0});
      break;
    case CL_KERNEL_LOCAL_MEM_SIZE: r = Reply::of(cl_ulong{0}); break;
    case CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE: r = Reply::of(size_t{32}); break;
    case CL_KERNEL_PRIVATE_MEM_SIZE: r = Reply::of(cl_ulong{0}); break;
    default: r = Reply::error(CL_INVALID_VALUE);
  }
  return call.ret(call.answer(r, size, value, size_ret));
}

// ---- events ----------------------------------------------------------------

cl_int clWaitForEvents(cl_uint num_events, const cl_event* event_list) {
  Call call("clWaitForEvents");
  call.objs("events", num_events, event_list);
  if (auto f = call.fault()) return call.ret(*f);
  if (num_events == 0 || !event_list) return call.ret(CL_INVALID_VALUE);
  const Context* context = nullptr;
  for (cl_uint i = 0; i < num_events; ++i) {
    Event* e = find<Event>(event_list[i]);
    if (!e) return call.ret(CL_INVALID_EVENT);
    if (context && e->queue->context != context) return call.ret(CL_INVALID_CONTEXT);
    context = e->queue->context;
  }
  return call.ret(CL_SUCCESS);
}

cl_int clGetEventInfo(cl_event event, cl_event_info param, size_t size, void* value,
                      size_t* size_ret) {
  Call call("clGetEventInfo");
  call.obj("event", event).param(param, kEventParams).num("size", size);
  if (auto f = call.fault()) return call.ret(*f);
  Event* e = find<Event>(event);
  if (!e) return call.ret(CL_INVALID_EVENT);
  Reply r;
  switch (param) {
    case CL_EVENT_COMMAND_QUEUE: r = Reply::of(e->queue->get()); break;
    case CL_EVENT_CONTEXT: r = Reply::of(e->queue->context->get()); break;
    case CL_EVENT_COMMAND_TYPE: r = Reply::of(e->type); break;
    case CL_EVENT_COMMAND_EXECUTION_STATUS: r = Reply::of(cl_int{CL_COMPLETE}); break;
    case CL_EVENT_REFERENCE_COUNT: r = Reply::of(static_cast<cl_uint>(e->refs)); break;
    default: r = Reply::error(CL_INVALID_VALUE);
  }
  return call.ret(call.answer(r, size, value, size_ret));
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
  size_t items = 1, groupItems = 1;
  for (cl_uint i = 0; i < work_dim; ++i) {
    if (global_work_size[i] == 0) return call.ret(CL_INVALID_GLOBAL_WORK_SIZE);
    items *= global_work_size[i];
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
  if (k->signature.name == kWriteKernel && out) {
    // Work-item i writes 16 bytes at 16*i; only the stored bytes are kept.
    size_t first = global_work_offset ? global_work_offset[0] : 0;
    size_t covered = std::min(out->size, kStoredBytes);
    for (size_t b = 0; b < covered; b += sizeof(kWritePattern)) {
      size_t item = b / 16;
      if (item < first || item - first >= items) continue;
      std::memcpy(out->bytes.data() + b, &kWritePattern,
                  std::min(sizeof(kWritePattern), covered - b));
    }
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
  std::array<unsigned char, kStoredBytes> shown = m->bytes;
  if (m->readback) std::memcpy(shown.data(), &*m->readback, sizeof(std::uint32_t));
  auto* dst = static_cast<unsigned char*>(ptr);
  for (size_t i = 0; i < size; ++i)
    dst[i] = offset + i < kStoredBytes ? shown[offset + i] : 0;
  return enqueued(call, q, CL_COMMAND_READ_BUFFER, event);
}

}  // namespace fakecl::api
