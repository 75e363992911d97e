// Platforms, devices, contexts and command queues.
#include <CL/cl_ext.h>

#include "call.hpp"
#include "calls.hpp"
#include "reply.hpp"

namespace fakecl::api {

namespace {

// Log names for the platform parameters, handed to call.param so the log shows a name rather than
// a raw number.
const std::vector<ParamName> kPlatformParams = {
    {CL_PLATFORM_PROFILE, "PROFILE"},     {CL_PLATFORM_VERSION, "VERSION"},
    {CL_PLATFORM_NAME, "NAME"},           {CL_PLATFORM_VENDOR, "VENDOR"},
    {CL_PLATFORM_EXTENSIONS, "EXTENSIONS"}, {CL_PLATFORM_ICD_SUFFIX_KHR, "ICD_SUFFIX"},
};

// NVIDIA's attribute query, not in the system's headers.
constexpr cl_device_info kPciBusIdNv = 0x4008;
constexpr cl_device_info kPciSlotIdNv = 0x4009;
constexpr cl_device_info kPciDomainIdNv = 0x400A;

// Log names for the device parameters, used the same way by clGetDeviceInfo; the last three
// entries use the local constants above.
const std::vector<ParamName> kDeviceParams = {
    {CL_DEVICE_TYPE, "TYPE"},
    {CL_DEVICE_VENDOR_ID, "VENDOR_ID"},
    {CL_DEVICE_MAX_COMPUTE_UNITS, "MAX_COMPUTE_UNITS"},
    {CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, "MAX_WORK_ITEM_DIMENSIONS"},
    {CL_DEVICE_MAX_WORK_ITEM_SIZES, "MAX_WORK_ITEM_SIZES"},
    {CL_DEVICE_MAX_WORK_GROUP_SIZE, "MAX_WORK_GROUP_SIZE"},
    {CL_DEVICE_MAX_CLOCK_FREQUENCY, "MAX_CLOCK_FREQUENCY"},
    {CL_DEVICE_ADDRESS_BITS, "ADDRESS_BITS"},
    {CL_DEVICE_MAX_MEM_ALLOC_SIZE, "MAX_MEM_ALLOC_SIZE"},
    {CL_DEVICE_GLOBAL_MEM_SIZE, "GLOBAL_MEM_SIZE"},
    {CL_DEVICE_GLOBAL_MEM_CACHE_SIZE, "GLOBAL_MEM_CACHE_SIZE"},
    {CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE, "MAX_CONSTANT_BUFFER_SIZE"},
    {CL_DEVICE_MAX_PARAMETER_SIZE, "MAX_PARAMETER_SIZE"},
    {CL_DEVICE_MEM_BASE_ADDR_ALIGN, "MEM_BASE_ADDR_ALIGN"},
    {CL_DEVICE_LOCAL_MEM_TYPE, "LOCAL_MEM_TYPE"},
    {CL_DEVICE_LOCAL_MEM_SIZE, "LOCAL_MEM_SIZE"},
    {CL_DEVICE_ENDIAN_LITTLE, "ENDIAN_LITTLE"},
    {CL_DEVICE_AVAILABLE, "AVAILABLE"},
    {CL_DEVICE_COMPILER_AVAILABLE, "COMPILER_AVAILABLE"},
    {CL_DEVICE_LINKER_AVAILABLE, "LINKER_AVAILABLE"},
    {CL_DEVICE_PROFILING_TIMER_RESOLUTION, "PROFILING_TIMER_RESOLUTION"},
    {CL_DEVICE_ERROR_CORRECTION_SUPPORT, "ERROR_CORRECTION_SUPPORT"},
    {CL_DEVICE_QUEUE_PROPERTIES, "QUEUE_PROPERTIES"},
    {CL_DEVICE_NAME, "NAME"},
    {CL_DEVICE_VENDOR, "VENDOR"},
    {CL_DRIVER_VERSION, "DRIVER_VERSION"},
    {CL_DEVICE_PROFILE, "PROFILE"},
    {CL_DEVICE_VERSION, "VERSION"},
    {CL_DEVICE_OPENCL_C_VERSION, "OPENCL_C_VERSION"},
    {CL_DEVICE_EXTENSIONS, "EXTENSIONS"},
    {CL_DEVICE_BUILT_IN_KERNELS, "BUILT_IN_KERNELS"},
    {CL_DEVICE_PLATFORM, "PLATFORM"},
    {CL_DEVICE_PARENT_DEVICE, "PARENT_DEVICE"},
    {CL_DEVICE_REFERENCE_COUNT, "REFERENCE_COUNT"},
    {CL_DEVICE_UUID_KHR, "UUID_KHR"},
    {CL_DRIVER_UUID_KHR, "DRIVER_UUID_KHR"},
    {CL_DEVICE_PCI_BUS_INFO_KHR, "PCI_BUS_INFO_KHR"},
    {CL_DEVICE_TOPOLOGY_AMD, "TOPOLOGY_AMD"},
    {CL_DEVICE_BOARD_NAME_AMD, "BOARD_NAME_AMD"},
    {kPciBusIdNv, "PCI_BUS_ID_NV"},
    {kPciSlotIdNv, "PCI_SLOT_ID_NV"},
    {kPciDomainIdNv, "PCI_DOMAIN_ID_NV"},
};

// Shared body of the application's and the loader's clGetPlatformInfo. It logs the arguments, lets
// a scenario fault return early, then answers from the platform's setup. Profile, extensions and
// ICD suffix are fixed strings. Version, name and vendor are TextSetup values, so a scenario's
// fail or oversize on them takes effect through Reply::text.
cl_int platformInfo(Call& call, cl_platform_id platform, cl_platform_info param,
                    size_t size, void* value, size_t* size_ret) {
  call.obj("platform", platform).param(param, kPlatformParams).num("size", size);
  // A configured fault is checked before the handle, so a faulted call returns the fault's status
  // even for an unknown platform.
  if (auto f = call.fault()) return call.ret(*f);
  Platform* p = find<Platform>(platform);
  if (!p) return call.ret(CL_INVALID_PLATFORM);
  Reply r;
  switch (param) {
    case CL_PLATFORM_PROFILE: r = Reply::text("FULL_PROFILE"); break;
    case CL_PLATFORM_VERSION: r = Reply::text(p->setup.version); break;
    case CL_PLATFORM_NAME: r = Reply::text(p->setup.name); break;
    case CL_PLATFORM_VENDOR: r = Reply::text(p->setup.vendor); break;
    case CL_PLATFORM_EXTENSIONS: r = Reply::text("cl_khr_icd"); break;
    case CL_PLATFORM_ICD_SUFFIX_KHR: r = Reply::text("Fake"); break;
    // Reply::deliver returns this status before touching value or size_ret.
    default: r = Reply::error(CL_INVALID_VALUE);
  }
  // Reply::deliver rejects a non-null buffer smaller than the declared size. For example, a 4-byte
  // buffer asking for "FULL_PROFILE", which declares 13 bytes with its terminator, fails. A null
  // value with a size_ret pointer only reports the 13.
  return call.ret(call.answer(r, size, value, size_ret));
}

// A value a scenario may leave unset: then the query fails, as a driver's does for a
// parameter it does not know.
template <class T>
Reply optional(const std::optional<T>& value) {
  // A set value is answered as its raw bytes through Reply::of, e.g. all 16 bytes of a uuid array.
  return value ? Reply::of(*value) : Reply::error(CL_INVALID_VALUE);
}

// Maps one device parameter to its reply. Values come from the scenario's DeviceSetup, from fixed
// constants, or from optional identity fields that fail when unset. Any parameter not listed gets
// CL_INVALID_VALUE.
Reply deviceReply(Device* d, cl_device_info param) {
  const DeviceSetup& s = d->setup;
  // The keys must match the names the scenario parser accepts after "fail" in a device section. A
  // device with "fail clock" answers CL_DEVICE_MAX_CLOCK_FREQUENCY with CL_INVALID_VALUE while
  // still holding its clock value.
  auto numeric = [&](const char* key, auto v) {
    return s.fails(key) ? Reply::error(CL_INVALID_VALUE) : Reply::of(v);
  };
  switch (param) {
    case CL_DEVICE_TYPE: return numeric("type", s.type);
    // Text fields go through Reply::text(TextSetup), so a scenario's "fail name" or "oversize
    // name" acts here rather than through numeric.
    case CL_DEVICE_NAME: return Reply::text(s.name);
    case CL_DEVICE_VENDOR: return Reply::text(s.vendor);
    case CL_DEVICE_MAX_COMPUTE_UNITS: return numeric("compute_units", s.computeUnits);
    case CL_DEVICE_GLOBAL_MEM_SIZE: return numeric("global_mem", s.globalMem);
    case CL_DEVICE_MAX_CLOCK_FREQUENCY: return numeric("clock", s.clock);
    case CL_DEVICE_MAX_MEM_ALLOC_SIZE: return numeric("max_alloc", s.maxAlloc);
    case CL_DEVICE_LOCAL_MEM_SIZE: return numeric("local_mem", s.localMem);
    // Converted so the reply has cl_bool's size whatever type DeviceSetup stores.
    case CL_DEVICE_AVAILABLE: return numeric("available", cl_bool{s.available});
    case CL_DEVICE_VENDOR_ID: return Reply::of(cl_uint{0xfa6e});
    case CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS: return Reply::of(cl_uint{3});
    case CL_DEVICE_MAX_WORK_ITEM_SIZES:
      // Three equal entries, one for each of the 3 dimensions reported above. A maxWorkItemSize of
      // 256 gives {256, 256, 256}, which is 24 bytes with an 8-byte size_t.
      return Reply::array(std::vector<size_t>(3, static_cast<size_t>(s.maxWorkItemSize)));
    // The work-group limit reuses maxWorkItemSize, so it equals each work-item size above.
    case CL_DEVICE_MAX_WORK_GROUP_SIZE: return Reply::of(static_cast<size_t>(s.maxWorkItemSize));
    case CL_DEVICE_ADDRESS_BITS: return Reply::of(cl_uint{64});
    case CL_DEVICE_GLOBAL_MEM_CACHE_SIZE: return Reply::of(cl_ulong{0});
    case CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE: return Reply::of(cl_ulong{65536});
    case CL_DEVICE_MAX_PARAMETER_SIZE: return Reply::of(size_t{1024});
    case CL_DEVICE_MEM_BASE_ADDR_ALIGN: return Reply::of(cl_uint{1024});
    case CL_DEVICE_LOCAL_MEM_TYPE: return Reply::of(cl_device_local_mem_type{CL_LOCAL});
    case CL_DEVICE_ENDIAN_LITTLE:
    case CL_DEVICE_COMPILER_AVAILABLE:
    case CL_DEVICE_LINKER_AVAILABLE: return Reply::of(cl_bool{CL_TRUE});
    case CL_DEVICE_PROFILING_TIMER_RESOLUTION:
      return numeric("timer_resolution", static_cast<size_t>(s.timerResolution));
    case CL_DEVICE_ERROR_CORRECTION_SUPPORT: return numeric("ecc", cl_bool{s.ecc});
    case CL_DEVICE_QUEUE_PROPERTIES:
      return Reply::of(cl_command_queue_properties{
          CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE | CL_QUEUE_PROFILING_ENABLE});
    case CL_DRIVER_VERSION: return Reply::text(s.driverVersion);
    case CL_DEVICE_PROFILE: return Reply::text("FULL_PROFILE");
    case CL_DEVICE_VERSION: return Reply::text(s.deviceVersion);
    case CL_DEVICE_OPENCL_C_VERSION: return Reply::text(s.openclCVersion);
    case CL_DEVICE_EXTENSIONS: return Reply::text(s.extensions);
    // The empty list is answered as a single terminating byte, with a declared size of 1.
    case CL_DEVICE_BUILT_IN_KERNELS: return Reply::text("");
    case CL_DEVICE_UUID_KHR: return optional(s.uuid);
    case CL_DRIVER_UUID_KHR: return optional(s.driverUuid);
    case CL_DEVICE_PCI_BUS_INFO_KHR:
      if (!s.pci) return Reply::error(CL_INVALID_VALUE);
      // The scenario's pci line is parsed as domain, bus, device, function, the same order as the
      // struct's fields here.
      return Reply::of(cl_device_pci_bus_info_khr{(*s.pci)[0], (*s.pci)[1], (*s.pci)[2], (*s.pci)[3]});
    case CL_DEVICE_TOPOLOGY_AMD: {
      if (!s.amdTopology) return Reply::error(CL_INVALID_VALUE);
      // Zero-initialised so every byte not set below goes out as zero.
      cl_device_topology_amd topology{};
      topology.pcie.type = CL_DEVICE_TOPOLOGY_TYPE_PCIE_AMD;
      topology.pcie.bus = static_cast<cl_char>((*s.amdTopology)[0]);
      topology.pcie.device = static_cast<cl_char>((*s.amdTopology)[1]);
      topology.pcie.function = static_cast<cl_char>((*s.amdTopology)[2]);
      return Reply::of(topology);
    }
    case CL_DEVICE_BOARD_NAME_AMD:
      // board is a plain string, so the std::string overload of Reply::text is used and no fail or
      // oversize applies. An unset board fails like the other identity fields.
      return s.board ? Reply::text(*s.board) : Reply::error(CL_INVALID_VALUE);
    case kPciBusIdNv: return optional(s.nvBus);
    case kPciSlotIdNv: return optional(s.nvSlot);
    // nvDomain is set only when nv_pci has a third value, so this query can fail while bus and
    // slot answer.
    case kPciDomainIdNv: return optional(s.nvDomain);
    // The handle of the platform this device was registered under in makeState.
    case CL_DEVICE_PLATFORM: return Reply::of(d->platform->get());
    case CL_DEVICE_PARENT_DEVICE: return Reply::of(cl_device_id{nullptr});
    // Fixed at 1, whatever retains and releases the program has made on the device.
    case CL_DEVICE_REFERENCE_COUNT: return Reply::of(cl_uint{1});
    default: return Reply::error(CL_INVALID_VALUE);
  }
}

// Devices of `p` matching `type`, or an error status.
cl_int matchDevices(Platform* p, cl_device_type type, std::vector<Device*>& out) {
  // The single-type bits a filter may contain. CL_DEVICE_TYPE_ALL is tested on its own because it
  // sets bits outside this mask.
  const cl_device_type known = CL_DEVICE_TYPE_DEFAULT | CL_DEVICE_TYPE_CPU |
                               CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR |
                               CL_DEVICE_TYPE_CUSTOM;
  // A type of 0, or one with any bit outside known, is rejected before any device is looked at.
  if (type != CL_DEVICE_TYPE_ALL && (type == 0 || (type & ~known)))
    return CL_INVALID_DEVICE_TYPE;
  for (Device* d : p->devices)
    if (type == CL_DEVICE_TYPE_ALL || (d->setup.type & type)) out.push_back(d);
  // When DEFAULT is requested and nothing matched, the platform's first device stands in. So
  // DEFAULT alone finds a device even when no setup type carries the DEFAULT bit.
  if (out.empty() && (type & CL_DEVICE_TYPE_DEFAULT) && !p->devices.empty())
    out.push_back(p->devices.front());
  // A platform with no devices, or a filter that no device shares, gives CL_DEVICE_NOT_FOUND.
  return out.empty() ? CL_DEVICE_NOT_FOUND : CL_SUCCESS;
}

// Checks a 0-terminated context property list; fills `platform` if named.
cl_int checkProperties(const cl_context_properties* props, Platform** platform) {
  // A null list is accepted and leaves *platform as the caller set it.
  if (!props) return CL_SUCCESS;
  // Walks name/value pairs up to a 0 name. Only CL_CONTEXT_PLATFORM is accepted, and a repeated
  // entry overwrites the platform found earlier.
  for (; props[0] != 0; props += 2) {
    if (props[0] != CL_CONTEXT_PLATFORM) return CL_INVALID_PROPERTY;
    *platform = find<Platform>(reinterpret_cast<const void*>(props[1]));
    // The value must be a handle registered as a Platform; anything else fails here.
    if (!*platform) return CL_INVALID_PLATFORM;
  }
  return CL_SUCCESS;
}

// No extension functions are offered. (The loader asks for
// clIcdGetPlatformIDsKHR and clGetPlatformInfo here first, then takes the
// exported symbols.)
void* extensionFunction(Call& call, const char* name) {
  call.text("name", name);
  // The result of fault() is discarded: this call always logs CL_SUCCESS and returns nullptr.
  call.fault();
  call.ret(CL_SUCCESS);
  return nullptr;
}

// Shared by the loader's and the application's platform queries. It copies at most num_entries
// handles and always reports the full count.
cl_int listPlatforms(Call& call, cl_uint num_entries, cl_platform_id* platforms,
                     cl_uint* num_platforms) {
  call.num("entries", num_entries);
  if (auto f = call.fault()) return call.ret(*f);
  // The two invalid forms are a buffer with zero capacity and a call asking for nothing at all.
  if ((num_entries == 0 && platforms) || (!platforms && !num_platforms))
    return call.ret(CL_INVALID_VALUE);
  const auto& all = state().platforms;
  // With no FAKECL_SCENARIO, or an unreadable one, the scenario has no platforms and every query
  // ends here.
  if (all.empty()) return call.ret(CL_PLATFORM_NOT_FOUND_KHR);
  // With 3 platforms and num_entries 2, handles 0 and 1 are written and *num_platforms becomes 3.
  for (cl_uint i = 0; platforms && i < num_entries && i < all.size(); ++i)
    platforms[i] = all[i]->get();
  if (num_platforms) *num_platforms = static_cast<cl_uint>(all.size());
  return call.ret(CL_SUCCESS);
}

}  // namespace

cl_int clIcdGetPlatformIDsKHR(cl_uint num_entries, cl_platform_id* platforms,
                              cl_uint* num_platforms) {
  // Origin::Loader marks this as the loader's own call; State ties logging of those to
  // FAKECL_LOG_LOADER=1.
  Call call("clIcdGetPlatformIDsKHR", Origin::Loader);
  return listPlatforms(call, num_entries, platforms, num_platforms);
}

cl_int clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms,
                        cl_uint* num_platforms) {
  Call call("clGetPlatformIDs");
  return listPlatforms(call, num_entries, platforms, num_platforms);
}

cl_int clGetPlatformInfo(cl_platform_id platform, cl_platform_info param,
                         size_t size, void* value, size_t* size_ret) {
  Call call("clGetPlatformInfo");
  return platformInfo(call, platform, param, size, value, size_ret);
}

cl_int exportedGetPlatformInfo(cl_platform_id platform, cl_platform_info param,
                               size_t size, void* value, size_t* size_ret) {
  // Reached through the exported clGetPlatformInfo symbol, so it carries the loader origin. The
  // function above logs without one.
  Call call("clGetPlatformInfo", Origin::Loader);
  return platformInfo(call, platform, param, size, value, size_ret);
}

cl_int clGetDeviceIDs(cl_platform_id platform, cl_device_type type,
                      cl_uint num_entries, cl_device_id* devices,
                      cl_uint* num_devices) {
  Call call("clGetDeviceIDs");
  call.obj("platform", platform).hex("type", type).num("entries", num_entries);
  if (auto f = call.fault()) return call.ret(*f);
  Platform* p = find<Platform>(platform);
  if (!p) return call.ret(CL_INVALID_PLATFORM);
  // A scenario's "fail devices" makes every device query on this platform return that status,
  // before the arguments are checked.
  if (p->setup.failDevices) return call.ret(*p->setup.failDevices);
  if ((num_entries == 0 && devices) || (!devices && !num_devices))
    return call.ret(CL_INVALID_VALUE);
  std::vector<Device*> found;
  if (cl_int err = matchDevices(p, type, found)) return call.ret(err);
  std::string given;
  // Only devices actually written to the caller's array are handed out and so enter the refs
  // report; a count-only query hands out none.
  for (cl_uint i = 0; devices && i < num_entries && i < found.size(); ++i) {
    devices[i] = found[i]->get();
    handOut(found[i]);
    // Builds the logged result, e.g. "D0.0,D0.1" for two devices of the first platform.
    given += (i ? "," : "") + found[i]->name;
  }
  if (num_devices) *num_devices = static_cast<cl_uint>(found.size());
  return call.retWith(CL_SUCCESS, given);
}

cl_int clGetDeviceInfo(cl_device_id device, cl_device_info param, size_t size,
                       void* value, size_t* size_ret) {
  Call call("clGetDeviceInfo");
  call.obj("device", device).param(param, kDeviceParams).num("size", size);
  if (auto f = call.fault()) return call.ret(*f);
  Device* d = find<Device>(device);
  if (!d) return call.ret(CL_INVALID_DEVICE);
  // deviceReply's answer is delivered into the caller's buffer under the same size rules as
  // platform queries.
  return call.ret(call.answer(deviceReply(d, param), size, value, size_ret));
}

cl_int clRetainDevice(cl_device_id device) {
  return adjustRefs<Device>("clRetainDevice", "device", device, CL_INVALID_DEVICE, +1);
}

cl_int clReleaseDevice(cl_device_id device) {
  return adjustRefs<Device>("clReleaseDevice", "device", device, CL_INVALID_DEVICE, -1);
}

cl_context clCreateContext(const cl_context_properties* properties,
                           cl_uint num_devices, const cl_device_id* devices,
                           void(CL_CALLBACK* pfn_notify)(const char*, const void*,
                                                         size_t, void*),
                           void* user_data, cl_int* errcode_ret) {
  Call call("clCreateContext");
  call.objs("devices", num_devices, devices);
  if (auto f = call.fault()) return call.failed(*f, errcode_ret);
  // A null or empty device list, or user_data without a callback, fails. pfn_notify itself is
  // never stored or called.
  if (!devices || num_devices == 0 || (!pfn_notify && user_data))
    return call.failed(CL_INVALID_VALUE, errcode_ret);
  Platform* platform = nullptr;
  // Properties are checked before the devices, so a bad property is reported even when a device is
  // also bad.
  if (cl_int err = checkProperties(properties, &platform))
    return call.failed(err, errcode_ret);
  std::vector<Device*> list;
  for (cl_uint i = 0; i < num_devices; ++i) {
    Device* d = find<Device>(devices[i]);
    // Each device must be registered and, when the properties name a platform, belong to it.
    // Duplicates are kept as given.
    if (!d || (platform && d->platform != platform))
      return call.failed(CL_INVALID_DEVICE, errcode_ret);
    list.push_back(d);
  }
  // create() gives the context the next C-numbered name, refs 1, and an entry in the refs report.
  Context* c = create<Context>();
  c->devices = std::move(list);
  return call.created(c->get(), errcode_ret);
}

cl_int clReleaseContext(cl_context context) {
  return adjustRefs<Context>("clReleaseContext", "context", context, CL_INVALID_CONTEXT, -1);
}

cl_command_queue clCreateCommandQueue(cl_context context, cl_device_id device,
                                      cl_command_queue_properties properties,
                                      cl_int* errcode_ret) {
  Call call("clCreateCommandQueue");
  call.obj("context", context).obj("device", device).hex("properties", properties);
  if (auto f = call.fault()) return call.failed(*f, errcode_ret);
  Context* c = find<Context>(context);
  if (!c) return call.failed(CL_INVALID_CONTEXT, errcode_ret);
  Device* d = find<Device>(device);
  // The device must be one of those the context was created with.
  if (!d || !c->has(d)) return call.failed(CL_INVALID_DEVICE, errcode_ret);
  // Only the out-of-order and profiling bits are allowed, the same two that
  // CL_DEVICE_QUEUE_PROPERTIES advertises.
  if (properties & ~cl_command_queue_properties{CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE |
                                                CL_QUEUE_PROFILING_ENABLE})
    return call.failed(CL_INVALID_VALUE, errcode_ret);
  Queue* q = create<Queue>();
  q->context = c;
  q->device = d;
  q->properties = properties;
  return call.created(q->get(), errcode_ret);
}

cl_int clReleaseCommandQueue(cl_command_queue queue) {
  return adjustRefs<Queue>("clReleaseCommandQueue", "queue", queue, CL_INVALID_COMMAND_QUEUE, -1);
}

cl_int clFinish(cl_command_queue queue) {
  Call call("clFinish");
  call.obj("queue", queue);
  if (auto f = call.fault()) return call.ret(*f);
  // Objects are never freed, so a queue the program has already released still passes this check.
  return call.ret(find<Queue>(queue) ? CL_SUCCESS : CL_INVALID_COMMAND_QUEUE);
}

void* clGetExtensionFunctionAddress(const char* name) {
  Call call("clGetExtensionFunctionAddress");
  return extensionFunction(call, name);
}

void* exportedGetExtensionFunctionAddress(const char* name) {
  Call call("clGetExtensionFunctionAddress", Origin::Loader);
  return extensionFunction(call, name);
}

}  // namespace fakecl::api
