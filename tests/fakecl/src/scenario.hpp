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
//   ecc <u32>                     CL_DEVICE_ERROR_CORRECTION_SUPPORT, answered as a
//                                 cl_bool (default 0)                 (device only)
//   kernel_work_group_size <u64>  CL_KERNEL_WORK_GROUP_SIZE of every kernel on
//                                 the device (default 1024); a launch with a
//                                 larger group fails with -54
//   max_work_item_size <u64>      CL_DEVICE_MAX_WORK_ITEM_SIZES[0] and
//                                 CL_DEVICE_MAX_WORK_GROUP_SIZE (default 1024);
//                                 a launch with a larger group fails with -55
//   device_version|driver_version|opencl_c_version <text>  (device only)
//   extensions <text>             CL_DEVICE_EXTENSIONS (default empty)
//   Identity queries (device only), each failing with -30 (CL_INVALID_VALUE)
//   unless set, whatever `extensions` lists; numbers decimal or 0x hex:
//   uuid <hex>  driver_uuid <hex> CL_DEVICE_UUID_KHR, CL_DRIVER_UUID_KHR: 32
//                                 hex digits, dashes anywhere ignored
//   pci <dom> <bus> <dev> <fn>    CL_DEVICE_PCI_BUS_INFO_KHR
//   amd_topology <bus> <dev> <fn> CL_DEVICE_TOPOLOGY_AMD, PCIe type; each 0-255,
//                                 stored as the union's (signed) cl_char
//   board <text>                  CL_DEVICE_BOARD_NAME_AMD
//   nv_pci <bus> <slot> [domain]  CL_DEVICE_PCI_BUS_ID_NV, _SLOT_ID_NV (device
//                                 << 3 | function) and, when given, _DOMAIN_ID_NV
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
//   build_catches_signals <ms>    clBuildProgram compiles for that long as a
//                                 compiler inside a driver does: with its own
//                                 handler for SIGINT, SIGTERM and SIGHUP. It
//                                 logs "clBuildProgram ... compiling" first;
//                                 a signal that reaches the handler gives the
//                                 previous handlers back, is raised again and
//                                 fails the build; the call's line ends with
//                                 signal_in_build=N (0: none reached it)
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
//   stuck_bit <k> <offset> <bit> <0|1>   bit <bit> (0..31) of that word always
//                                 reads as 0 or 1; several allowed; a later
//                                 line on the same bit (or a `corrupt` of its
//                                 word) overrides an earlier one
//   alias <k> <offset> <from offset>     that word reads what the word at
//                                 <from offset> of the same buffer reads (its
//                                 stuck bits included), whatever either holds;
//                                 writes to it still land in its own word,
//                                 which nothing reads (an address fault)
//   transient <k> <offset> <bit>  the first verifying launch
//                                 (drovantis_pattern_verify or _invert) over
//                                 that word sees bit <bit> flipped; every later
//                                 read, the host's included, sees it unflipped
//   share <k> <j>                 buffers k and j (creation order, 0-based,
//                                 k != j) share one storage: what is written
//                                 through either, and the faults above of
//                                 either, show in both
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
//   inert clEnqueueNDRangeKernel <n|*>   that launch (counted as for `fail`)
//                                 succeeds, with its event, and runs nothing:
//                                 a kernel that stores nothing; its line ends
//                                 with "inert"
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
//  - Buffers larger than the context's max_alloc: -61. Host memory behind
//    a buffer (a host pointer, or a flag other than CL_MEM_READ_WRITE,
//    WRITE_ONLY or READ_ONLY): -59. No bytes are stored, so buffers of any
//    size and number cost no memory: a buffer's storage is a list of written
//    ranges of 32-bit words, each holding one word repeated or a pattern word
//    of each index (later writes overwrite earlier ones; adjacent ranges
//    holding the same words merge). Reads assemble any byte range from it;
//    words never written read 0.
//  - The driver knows the program's kernels by name; a build offers those
//    whose name stands before a '(' in the source. clCreateKernel before a
//    successful build: -45; another name: -46. Scalar arguments are 32-bit
//    (other sizes: -51). A launch with an argument not set: -52. Launches
//    cover work-items [offset, offset+global) of dimension 0 of the launch's
//    global work offset and size, clipped to the buffer; word w is the
//    buffer's bytes [4w, 4w+4). The launch's line ends with words=<n>, the
//    words of its first buffer its items cover, and beyond=<n>, those they
//    would cover past its end (the driver's own count of words read or
//    written). Words per item: 4 for the write and copy kernels, 16 for the
//    memory test's, 64 for the memory test's _coalesced ones and 16 times the
//    build's -DDROVANTIS_LANES (4 without it) for drovantis_read (each item
//    covers its 16 vectors of its group's block; the union of a launch's
//    groups is the same range):
//      membench_write, membench_write_streaming (dst): int32 125 over the
//        words [4*first item, 4*end item) of dst.
//      drovantis_read (src, result): each word of [n*first item, n*end item),
//        n its words per item, not 125 counted into result[0], the lowest
//        one's index kept in result[1], the items launched added to result[2].
//      drovantis_pattern_write, drovantis_pattern_write_streaming (chunk,
//        pattern, key): word w of [16*first item, 16*end item) becomes
//        patternWord(pattern, key, w) (src/facts/memoryPatterns.hpp).
//      drovantis_pattern_verify (chunk, pattern, key, result): compares words
//        [16*first item, 16*end item) of chunk, as read with their faults,
//        with patternWord(pattern, key, w), in word order; each mismatch
//        takes k = result[0]++, adds 1 to result[1+b] for each wrong bit b,
//        and when k < 16 sets result[33+k] = w and result[49+k] = the value
//        read; the launch's items are added to result[65] (each group's
//        first item adds its group's size). Only the result's words inside
//        its buffer are written.
//      drovantis_pattern_invert (chunk, pattern, key, next, result): the same
//        verification, then word w of those words becomes
//        patternWord(next, key, w), except the words read wrong, which keep
//        what they held (so the host's read again tells a wrong read).
//      The memory test's _coalesced kernels: the same, over 64 words per item.
//    A buffer argument set to NULL makes the launch do nothing to it.
//  - clGetKernelWorkGroupInfo answers CL_KERNEL_WORK_GROUP_SIZE (the device's
//    kernel_work_group_size); any other parameter: -30.
//  - clEnqueueFillBuffer: a pattern of 4 bytes (other sizes: -59), offset
//    and size multiples of 4 (else -30).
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

#include <array>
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
  TextSetup name, vendor, deviceVersion, driverVersion, openclCVersion, extensions;
  // The identity queries: unset ones fail with CL_INVALID_VALUE.
  std::optional<std::array<unsigned char, 16>> uuid, driverUuid;
  std::optional<std::array<cl_uint, 4>> pci;  // domain, bus, device, function
  std::optional<std::array<unsigned char, 3>> amdTopology;  // bus, device, function
  std::optional<std::string> board;
  std::optional<cl_uint> nvBus, nvSlot, nvDomain;
  cl_device_type type = CL_DEVICE_TYPE_CPU;
  cl_uint computeUnits = 4;
  cl_ulong globalMem = 1073741824;
  cl_uint clock = 1000;
  cl_ulong maxAlloc = 1073741824;
  cl_ulong localMem = 32768;
  cl_uint available = 1;
  cl_ulong timerResolution = 1;  // answered as a size_t
  cl_uint ecc = 0;               // answered as a cl_bool
  cl_ulong kernelWorkGroupSize = 1024;  // CL_KERNEL_WORK_GROUP_SIZE of every kernel
  cl_ulong maxWorkItemSize = 1024;      // CL_DEVICE_MAX_WORK_ITEM_SIZES[0], MAX_WORK_GROUP_SIZE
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
  bool inert = false;         // not a failure: a launch that runs nothing
};

// A fault of a buffer's storage, at the word of byte offset 4 * word.
struct MemoryFault {
  enum class Kind { stuck, alias, transient };
  Kind kind = Kind::stuck;
  cl_ulong word = 0;
  std::uint32_t mask = 0;   // stuck: the stuck bits; transient: the bits flipped once
  std::uint32_t value = 0;  // stuck: what those bits read
  cl_ulong from = 0;        // alias: the word read in its place
};

struct Scenario {
  std::vector<PlatformSetup> platforms;
  cl_int buildStatus = CL_SUCCESS;
  std::string buildLog;
  unsigned long long buildCatchesSignalsMs = 0;
  std::optional<cl_ulong> memSize;
  std::vector<cl_ulong> durations;
  std::vector<cl_ulong> waits;
  // By buffer (creation order), in scenario order: `readback`, `corrupt`,
  // `stuck_bit`, `alias` and `transient` lines.
  std::map<unsigned long, std::vector<MemoryFault>> memoryFaults;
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
