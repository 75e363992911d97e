// The dispatch table every handle points to, and the library's exports.
// (Scenario format and environment: scenario.hpp.)
//
// Every slot of cl_icd_dispatch gets a function of exactly its own type: the
// implemented calls (calls.hpp) or a stub that logs "unimplemented" and fails
// with CL_INVALID_OPERATION. Slots that are not function pointers on this
// system (Direct3D / DX9 sharing) stay NULL; the loader exports no entry
// point that reaches them.
#include <cstddef>
#include <tuple>
#include <type_traits>

#include "call.hpp"
#include "calls.hpp"

namespace fakecl {

namespace {

#define FAKECL_SLOT(fn) #fn,
constexpr const char* kSlotNames[] = {
#include "dispatch_slots.inc"
};
#undef FAKECL_SLOT

#define FAKECL_SLOT(fn) offsetof(cl_icd_dispatch, fn),
constexpr size_t kSlotOffsets[] = {
#include "dispatch_slots.inc"
};
#undef FAKECL_SLOT

constexpr bool slotListMatchesTable() {
  for (size_t i = 0; i < std::size(kSlotOffsets); ++i)
    if (kSlotOffsets[i] != i * sizeof(void*)) return false;
  return std::size(kSlotOffsets) * sizeof(void*) == sizeof(cl_icd_dispatch);
}
static_assert(slotListMatchesTable(),
              "dispatch_slots.inc must list every cl_icd_dispatch slot in order");

// A slot that is not a function pointer here.
template <size_t Slot, class T>
struct Stub {
  static T get() { return nullptr; }
};

template <size_t Slot, class R, class... A>
struct Stub<Slot, R(CL_API_CALL*)(A...)> {
  static R CL_API_CALL call(A... args) {
    Call c(kSlotNames[Slot]);
    c.flag("unimplemented");
    cl_int status = c.fault().value_or(CL_INVALID_OPERATION);
    c.ret(status);
    if constexpr (std::is_void_v<R>) {
      ((void)args, ...);
    } else if constexpr (std::is_pointer_v<R>) {
      // Creation calls report through a trailing cl_int* errcode_ret.
      if constexpr (sizeof...(A) > 0) {
        using Last = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
        if constexpr (std::is_same_v<Last, cl_int*>) {
          Last err = std::get<sizeof...(A) - 1>(std::forward_as_tuple(args...));
          if (err) *err = status;
        }
      }
      ((void)args, ...);
      return nullptr;
    } else {
      ((void)args, ...);
      return status;
    }
  }
  using Pointer = R(CL_API_CALL*)(A...);
  static Pointer get() { return &call; }
};

cl_icd_dispatch makeTable() {
  cl_icd_dispatch d{};
#define FAKECL_SLOT(fn) \
  d.fn = Stub<offsetof(cl_icd_dispatch, fn) / sizeof(void*), decltype(d.fn)>::get();
#include "dispatch_slots.inc"
#undef FAKECL_SLOT
#define FAKECL_USE(fn) d.fn = &api::fn;
  FAKECL_IMPLEMENTED(FAKECL_USE)
#undef FAKECL_USE
  return d;
}

}  // namespace

const cl_icd_dispatch* dispatchTable() {
  static const cl_icd_dispatch table = makeTable();
  return &table;
}

}  // namespace fakecl

// The three symbols the loader looks up by name (see exports.map).
extern "C" {

CL_API_ENTRY cl_int CL_API_CALL clIcdGetPlatformIDsKHR(cl_uint num_entries,
                                                       cl_platform_id* platforms,
                                                       cl_uint* num_platforms) {
  return fakecl::api::clIcdGetPlatformIDsKHR(num_entries, platforms, num_platforms);
}

CL_API_ENTRY cl_int CL_API_CALL clGetPlatformInfo(cl_platform_id platform,
                                                  cl_platform_info param_name,
                                                  size_t param_value_size,
                                                  void* param_value,
                                                  size_t* param_value_size_ret) {
  return fakecl::api::exportedGetPlatformInfo(platform, param_name, param_value_size,
                                              param_value, param_value_size_ret);
}

CL_API_ENTRY void* CL_API_CALL clGetExtensionFunctionAddress(const char* func_name) {
  return fakecl::api::exportedGetExtensionFunctionAddress(func_name);
}

}  // extern "C"
