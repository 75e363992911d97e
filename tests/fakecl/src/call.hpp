// One call into the driver: holds the driver lock, counts the call for the
// scenario's `fail` lines, and writes its log line when it finishes.
#pragma once

#include <CL/cl.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "objects.hpp"
#include "reply.hpp"

namespace fakecl {

// Symbolic names of info parameters for the log; unknown values print as hex.
struct ParamName {
  cl_uint value;
  const char* name;
};

// Who made a call. The loader reaches the driver through its exported
// symbols (to enumerate and check it); the program's calls all come through
// the dispatch table.
enum class Origin { Program, Loader };

class Call {
 public:
  // A loader call is neither counted for `fail` lines nor logged (unless
  // FAKECL_LOG_LOADER=1, as "#loader ..." lines).
  explicit Call(const char* function, Origin origin = Origin::Program);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

  // Log arguments.
  Call& obj(const char* key, const void* handle);
  template <class H>
  Call& objs(const char* key, cl_uint count, const H* handles) {
    if (!handles) return word(key, "NULL");
    std::string list;
    for (cl_uint i = 0; i < count; ++i)
      list += (i ? "," : "") + nameOf(handles[i]);
    return word(key, list.empty() ? "-" : list);
  }
  Call& num(const char* key, unsigned long long v);
  Call& snum(const char* key, long long v);
  Call& hex(const char* key, unsigned long long v);
  Call& word(const char* key, const std::string& v);
  Call& text(const char* key, const char* v);  // quoted, escaped; NULL stays NULL
  Call& sizes(const char* key, cl_uint count, const size_t* v);  // "a,b,c" or NULL
  Call& param(cl_uint value, const std::vector<ParamName>& names);
  Call& flag(const char* word);

  // The status a `fail` line injects into this call, if any. Asking means
  // the call returns it: the log line is marked fault=injected. Every call
  // asks once its arguments are logged, so this is also where a `block`
  // line stops the call.
  std::optional<cl_int> fault() {
    if (blocks_) blockForever();
    if (!fault_ || fault_->oversize || fault_->inert) return std::nullopt;
    injected_ = true;
    return fault_->status;
  }

  // Whether an `inert` line makes this call succeed doing nothing; the log line says so.
  bool inert() {
    if (!fault_ || !fault_->inert) return false;
    flag("inert");
    return true;
  }

  // Delivers an info query's answer; a size query under an `oversize` fault
  // is answered with a size no host can allocate.
  cl_int answer(const Reply& reply, size_t size, void* value, size_t* size_ret);

  // Logs the call so far with `what` after it, at once: for a test that waits for a point
  // inside a call.
  void logNow(const std::string& what);

  // Finishing: writes "-> status" and returns what the call should return.
  cl_int ret(cl_int status);
  // A successful creation: "-> 0 NAME"; sets *errcode_ret.
  template <class H>
  H created(H handle, cl_int* errcode_ret) {
    if (errcode_ret) *errcode_ret = CL_SUCCESS;
    finish(CL_SUCCESS, nameOf(handle));
    return handle;
  }
  // A failed creation: "-> status"; sets *errcode_ret, returns NULL.
  std::nullptr_t failed(cl_int status, cl_int* errcode_ret);
  // A successful call that handed out or made objects: "-> 0 NAMES".
  cl_int retWith(cl_int status, const std::string& made);

 private:
  void finish(cl_int status, const std::string& made);
  [[noreturn]] void blockForever();

  std::lock_guard<std::recursive_mutex> lock_;
  std::string line_;
  const CallFault* fault_ = nullptr;
  bool injected_ = false;
  bool blocks_ = false;
  bool silent_ = false;
  bool finished_ = false;
};

}  // namespace fakecl

namespace fakecl {

// The body of every clRetain* (delta +1) and clRelease* (delta -1).
template <class T>
cl_int adjustRefs(const char* function, const char* key, const void* handle,
                  cl_int invalid, long delta) {
  Call call(function);
  call.obj(key, handle);
  if (auto f = call.fault()) return call.ret(*f);
  T* o = find<T>(handle);
  if (!o) return call.ret(invalid);
  o->refs += delta;
  return call.ret(CL_SUCCESS);
}

}  // namespace fakecl
