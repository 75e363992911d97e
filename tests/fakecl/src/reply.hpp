// The answer to one clGet*Info query, written back the way drivers do: a
// too-small buffer is CL_INVALID_VALUE, the size goes to *size_ret.
#pragma once

#include <CL/cl.h>

#include <cstring>
#include <string>
#include <vector>

#include "scenario.hpp"

namespace fakecl {

struct Reply {
  cl_int status = CL_SUCCESS;
  std::vector<unsigned char> bytes;
  size_t declared = 0;  // the size answered; more than bytes for `oversize`

  static Reply error(cl_int status) {
    Reply r;
    r.status = status;
    return r;
  }
  static Reply raw(const void* data, size_t n) {
    Reply r;
    const auto* p = static_cast<const unsigned char*>(data);
    r.bytes.assign(p, p + n);
    r.declared = n;
    return r;
  }
  template <class T>
  static Reply of(const T& v) {
    return raw(&v, sizeof v);
  }
  template <class T>
  static Reply array(const std::vector<T>& v) {
    return raw(v.data(), v.size() * sizeof(T));
  }
  static Reply text(const std::string& s) { return raw(s.c_str(), s.size() + 1); }
  static Reply text(const TextSetup& t) {
    if (t.fail) return error(CL_INVALID_VALUE);
    Reply r = text(t.value);
    if (t.oversize) r.declared = size_t{1} << 62;
    return r;
  }

  cl_int deliver(size_t size, void* value, size_t* size_ret) const {
    if (status != CL_SUCCESS) return status;
    if (value) {
      if (size < declared) return CL_INVALID_VALUE;
      if (!bytes.empty()) std::memcpy(value, bytes.data(), bytes.size());
    }
    if (size_ret) *size_ret = declared;
    return CL_SUCCESS;
  }
};

}  // namespace fakecl
