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
//   max_alloc <u64>  local_mem <u64>  available <u32>
//   timer_resolution <u64>                                 (device only)
//   device_version|driver_version|opencl_c_version <text>  (device only)
//   fail devices [status]         clGetDeviceIDs on this platform fails
//                                 (default -1, CL_DEVICE_NOT_FOUND)
//   fail <key>                    every query of that platform text or device
//                                 key fails with -30 (CL_INVALID_VALUE)
//   oversize <text key>           the size query of that text (any of the
//                                 section's texts above) answers
//                                 (size_t)1<<62 with status 0
// Global directives (anywhere; they never end or belong to a section):
//   build_status <int>            clBuildProgram's status (default 0)
//   build_log <text>              the build log (default empty)
//   mem_size <u64>                CL_MEM_SIZE of every buffer (default: real)
//   durations <items...>          profiled durations (ns) in order; an item is
//                                 N or COUNTxN (decimal); later lines append;
//                                 past the end every duration is 1000000
//   waits <items...>              host-side pauses (ns), same items as
//                                 `durations`: the n-th successful
//                                 clWaitForEvents sleeps that long before it
//                                 returns (its line is logged first); past
//                                 the end of the list: no sleep
//   readback <k> <int32>          the first 4 bytes of the k-th buffer created
//                                 (0-based) read back as this value
//                                 (the same as `corrupt <k> 0 <int32>`)
//   corrupt <k> <offset> <int32>  the 32-bit word at that byte offset (a
//                                 multiple of 4) of the k-th buffer created
//                                 always reads back as this value, whatever
//                                 is written (a stuck word); several allowed
//   share <k> <j>                 buffers k and j (creation order, 0-based,
//                                 k != j) share one storage: what is written
//                                 through either, and their stuck words,
//                                 show in both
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
//   block <clFunction> <n>        the n-th call (counted as for `fail`) logs
//                                 "<function> <arguments> blocked" and never
//                                 returns, holding the driver (calls from
//                                 other threads wait too): for tests that
//                                 kill the program mid-call
//
// Defaults: platform i: "Fake Platform i", "Fake Vendor", "OpenCL 1.2 Fake";
// device d of platform p: type 2 (CL_DEVICE_TYPE_CPU), "Fake Device p.d", "Fake Vendor",
// 4 compute units, 1 GiB global memory and max alloc, 1000 MHz, 32 KiB local
// memory, available, timer resolution 1 ns, "OpenCL 1.2 Fake" (device
// version), "1.0" (driver version), "OpenCL C 1.2".
//
// Behaviour:
//  - A call failed by a `fail` line does nothing else: creation calls return
//    NULL with the status in *errcode_ret, the others return it; out-values
//    are left untouched.
//  - clGetDeviceIDs filters by type (no match: -1). Queries with a too-small
//    buffer: -30.
//  - Buffers larger than the context's max_alloc: -61. No bytes are
//    stored, so buffers of any size and number cost no memory: a buffer's
//    storage is a list of written byte ranges, each with the 32-bit word it
//    repeats (later writes overwrite earlier ones; adjacent equal ranges
//    merge). Reads assemble any range from it; bytes never written read 0.
//    A host pointer's contents (CL_MEM_COPY/USE_HOST_PTR) are recorded as
//    such ranges at creation; with USE_HOST_PTR later writes do not reach
//    the host memory.
//  - Kernels are the "kernel void NAME(...)" functions of the source.
//    clCreateKernel before a successful build: -45; unknown name: -46. A
//    launch with an argument not set: -52. Launching "membench_write" or
//    "membench_write_streaming" writes int32 125 over the bytes
//    [16*offset, 16*(offset+global)) of its argument 0 (dimension 0 of the
//    launch's global work offset and size; clipped to the buffer).
//  - clEnqueueFillBuffer: pattern_size 1, 2, 4, ... 128 with offset and
//    size multiples of it (else -30); a pattern wider than 4 bytes must
//    repeat its first 4 bytes (else -59: the driver keeps 32-bit words).
//  - Each successful enqueue that returns an event takes the next duration:
//    START = previous END + 1000, END = START + duration. Profiling queries
//    on a queue made without CL_QUEUE_PROFILING_ENABLE: -7.
//  - Objects are never freed before exit, so using or releasing a released
//    object is safe, and shows in the log and the refs report.
//  - clEnqueueMapBuffer maps for reading only (CL_MAP_READ, blocking): it hands out
//    a copy of the slice, assembled from the written ranges, which
//    clEnqueueUnmapMemObject frees; other maps fail with -59.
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
  TextSetup name, vendor, deviceVersion, driverVersion, openclCVersion;
  cl_device_type type = CL_DEVICE_TYPE_CPU;
  cl_uint computeUnits = 4;
  cl_ulong globalMem = 1073741824;
  cl_uint clock = 1000;
  cl_ulong maxAlloc = 1073741824;
  cl_ulong localMem = 32768;
  cl_uint available = 1;
  cl_ulong timerResolution = 1;  // answered as a size_t
  // Numeric keys ("type", "clock", ...) whose query fails.
  std::vector<std::string> failing;
  bool fails(const std::string& key) const;
};

struct PlatformSetup {
  TextSetup name, vendor, version;
  std::optional<cl_int> failDevices;
  std::vector<DeviceSetup> devices;
};

// `block <clFunction> <n>`.
struct CallBlock {
  std::string function;
  unsigned long ordinal = 0;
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
  std::vector<cl_ulong> waits;
  // Stuck words by buffer (creation order), then byte offset (`readback`
  // lines are offset 0).
  std::map<unsigned long, std::map<cl_ulong, std::uint32_t>> corrupt;
  // `share <k> <j>`: the later-created buffer -> the earlier one.
  std::map<unsigned long, unsigned long> shares;
  std::vector<CallFault> faults;
  std::vector<CallBlock> blocks;

  // The fault injected into the ordinal-th call of `function`, if any.
  const CallFault* faultFor(const std::string& function, unsigned long ordinal) const;
  // Whether the ordinal-th call of `function` blocks.
  bool blocksCall(const std::string& function, unsigned long ordinal) const;
};

// Parses scenario text; throws std::runtime_error("line N: ...") on errors.
Scenario parseScenario(const std::string& text);

// Decodes \t \n \\ \e \xHH; throws std::runtime_error on a bad escape.
std::string decodeEscapes(const std::string& raw);

}  // namespace fakecl
