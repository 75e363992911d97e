// fakecl: a scripted OpenCL driver (an ICD loaded by the system's OpenCL
// loader) that the end-to-end tests run drovantis on.
//
// Environment
//   FAKECL_SCENARIO  path of the scenario file. Missing/unreadable file: the
//                    driver offers no platform at all. A malformed file stops
//                    the process (exit status 86) with a message on stderr.
//   FAKECL_LOG       optional: call log, one line per call, appended and
//                    written with one write() per line (nothing is lost on a
//                    crash):  <function> key=value ... -> <status> [<created>]
//                    Object names: P<i> platform, D<p>.<d> device, C context,
//                    G program, K kernel, Q queue, M buffer, E event (numbered
//                    from 1 in creation order). A handle the program no longer
//                    holds (its count dropped to 0 or below) is logged with a
//                    "(released)" suffix; an unknown handle as ?0x<address>.
//                    A call failed on purpose by a `fail` line carries
//                    "fault=injected" before the arrow.
//   FAKECL_REFS      optional: written at process exit, one line per object
//                    ever handed out, "<name> <count>", count = references
//                    the program still holds (0 = balanced, negative = released
//                    too often). Devices count retains minus releases.
//   FAKECL_LOG_LOADER=1  also log the loader's own calls, as "#loader ..."
//                    lines (they are never counted for `fail`).
//
// Scenario file: one directive per line; blank lines and lines whose first
// non-blank character is '#' are ignored (there are no trailing comments).
// Leading whitespace is skipped; the keyword runs to the first space and the
// value is everything after that one space, verbatim, with the escapes \t \n
// \\ \e (0x1B) and \xHH decoded. A keyword alone has an empty value.
//
// Section directives:
//   platform                      start a new platform
//   device                        start a new device on the current platform
//   name|vendor|version <text>    platform texts (before the platform's first
//                                 device); name|vendor also in a device
//   type <u64>  compute_units <u32>  global_mem <u64>  clock <u32>
//   max_alloc <u64>  local_mem <u64>  available <u32>      (device only)
//   fail devices [status]         clGetDeviceIDs on this platform fails
//                                 (default -1, CL_DEVICE_NOT_FOUND)
//   fail <key>                    every query of that platform text or device
//                                 key fails with -30 (CL_INVALID_VALUE)
//   oversize <name|vendor|version>  the size query of that text answers
//                                 (size_t)1<<62 with status 0
// Global directives (anywhere; they never end or belong to a section):
//   build_status <int>            clBuildProgram's status (default 0)
//   build_log <text>              the build log (default empty)
//   mem_size <u64>                CL_MEM_SIZE of every buffer (default: real)
//   durations <items...>          profiled durations (ns) in order; an item is
//                                 N or COUNTxN (decimal); later lines append;
//                                 past the end every duration is 1000000
//   readback <k> <int32>          the first 4 bytes of the k-th buffer created
//                                 (0-based) read back as this value
//   fail <clFunction> <n|*> [status]   fail that function's n-th call (1-based)
//                                 or every call; default -5 (CL_OUT_OF_RESOURCES).
//                                 Only the program's calls count: the loader's
//                                 own (through the exported symbols, while it
//                                 enumerates drivers) are not seen here.
//                                 A `fail` whose first word is cl + capital
//                                 letter is this form; others are section
//                                 faults.
//   oversize <clFunction> <n|*>   when that call of an info query asks for a
//                                 size only, it answers (size_t)1<<62, status 0
//                                 (a host that cannot allocate the answer)
//
// Defaults: platform i: "Fake Platform i", "Fake Vendor", "OpenCL 1.2 Fake";
// device d of platform p: type 2 (CL_DEVICE_TYPE_CPU), "Fake Device p.d", "Fake Vendor",
// 4 compute units, 1 GiB global memory and max alloc, 1000 MHz, 32 KiB local
// memory, available.
//
// Behaviour:
//  - A call failed by a `fail` line does nothing else: creation calls return
//    NULL with the status in *errcode_ret, the others return it; out-values
//    are left untouched.
//  - clGetDeviceIDs filters by type (no match: -1). Queries with a too-small
//    buffer: -30.
//  - Buffers larger than the context's max_alloc: -61. Only the first 16
//    bytes of each buffer are stored; reads past them give zeros.
//  - Kernels are the "kernel void NAME(...)" functions of the source.
//    clCreateKernel before a successful build: -45; unknown name: -46. A
//    launch with an argument not set: -52. Launching "membench_write" writes
//    int32 125 into the stored bytes of its argument 0 (16 bytes per item).
//  - Each successful enqueue that returns an event takes the next duration:
//    START = previous END + 1000, END = START + duration. Profiling queries
//    on a queue made without CL_QUEUE_PROFILING_ENABLE: -7.
//  - Objects are never freed before exit, so using or releasing a released
//    object is safe, and shows in the log and the refs report.
//  - Every dispatch slot not implemented (calls.hpp) logs "<function>
//    unimplemented" and fails with -59 (CL_INVALID_OPERATION).
#pragma once

#include <CL/cl.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakecl {

// A text answered by clGetPlatformInfo / clGetDeviceInfo.
struct TextSetup {
  std::string value;
  bool fail = false;      // every query fails with CL_INVALID_VALUE
  bool oversize = false;  // the size query answers 1<<62
};

struct DeviceSetup {
  TextSetup name, vendor;
  cl_device_type type = CL_DEVICE_TYPE_CPU;
  cl_uint computeUnits = 4;
  cl_ulong globalMem = 1073741824;
  cl_uint clock = 1000;
  cl_ulong maxAlloc = 1073741824;
  cl_ulong localMem = 32768;
  cl_uint available = 1;
  // Numeric keys ("type", "clock", ...) whose query fails.
  std::vector<std::string> failing;
  bool fails(const std::string& key) const;
};

struct PlatformSetup {
  TextSetup name, vendor, version;
  std::optional<cl_int> failDevices;
  std::vector<DeviceSetup> devices;
};

struct CallFault {
  std::string function;
  unsigned long ordinal = 0;  // 0 = every call
  cl_int status = CL_OUT_OF_RESOURCES;
  bool oversize = false;      // not a failure: a size query answered with 1<<62
};

struct Scenario {
  std::vector<PlatformSetup> platforms;
  cl_int buildStatus = CL_SUCCESS;
  std::string buildLog;
  std::optional<cl_ulong> memSize;
  std::vector<cl_ulong> durations;
  std::map<unsigned long, std::uint32_t> readback;
  std::vector<CallFault> faults;

  // The fault injected into the ordinal-th call of `function`, if any.
  const CallFault* faultFor(const std::string& function, unsigned long ordinal) const;
};

// Parses scenario text; throws std::runtime_error("line N: ...") on errors.
Scenario parseScenario(const std::string& text);

// Decodes \t \n \\ \e \xHH; throws std::runtime_error on a bad escape.
std::string decodeEscapes(const std::string& raw);

}  // namespace fakecl
