// Buffers, programs, kernels, events and the enqueue calls.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "call.hpp"
#include "calls.hpp"
#include "reply.hpp"

namespace fakecl::api {

namespace {

// The benchmark kernels' int4 (125,125,125,125).
constexpr std::uint32_t kWrittenWord = 125;

// Lookup tables for Call::param, so that a logged info query shows, say, param=SIZE instead of its
// number; a value missing from a table is logged in hex.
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

// END and COMPLETE are both listed because clGetEventProfilingInfo answers both with the event's
// end time.
const std::vector<ParamName> kProfilingParams = {
    {CL_PROFILING_COMMAND_QUEUED, "QUEUED"},
    {CL_PROFILING_COMMAND_SUBMIT, "SUBMIT"},
    {CL_PROFILING_COMMAND_START, "START"},
    {CL_PROFILING_COMMAND_END, "END"},
    {CL_PROFILING_COMMAND_COMPLETE, "COMPLETE"},
};

// ---- the program's kernels -------------------------------------------------

const std::vector<KernelSignature>& knownKernels() {
  using A = ArgKind;
  using E = KernelEffect;
  // Built once, on the first call, as a function-local static. Each entry gives the kernel's name,
  // the kinds of its arguments in clSetKernelArg index order, and what a launch does to memory.
  // The number, where one is given, is the per-item word count that wordsPerItem uses unless the
  // build options decide it; the copy, scale, add and triad entries also carry the flag that
  // wordsPerItem reads as stepsOption.
  static const std::vector<KernelSignature> kernels = {
      {"membench_write", {A::Global}, E::writeConstant},
      {"membench_write_streaming", {A::Global}, E::writeConstant},
      {"drovantis_pattern_write", {A::Global, A::Value, A::Value}, E::writePattern, 16},
      {"drovantis_pattern_write_streaming", {A::Global, A::Value, A::Value}, E::writePattern, 16},
      {"drovantis_pattern_verify", {A::Global, A::Value, A::Value, A::Global}, E::verifyPattern, 16},
      {"drovantis_pattern_invert", {A::Global, A::Value, A::Value, A::Value, A::Global},
       E::invertPattern, 16},
      {"drovantis_pattern_write_coalesced", {A::Global, A::Value, A::Value}, E::writePattern, 64},
      {"drovantis_pattern_write_streaming_coalesced", {A::Global, A::Value, A::Value}, E::writePattern, 64},
      {"drovantis_pattern_verify_coalesced", {A::Global, A::Value, A::Value, A::Global}, E::verifyPattern, 64},
      {"drovantis_pattern_invert_coalesced", {A::Global, A::Value, A::Value, A::Value, A::Global},
       E::invertPattern, 64},
      {"drovantis_read", {A::Global, A::Global}, E::foldRead, 64},
      {"drovantis_copy", {A::Global, A::Global}, E::copy, 64, true},
      {"drovantis_scale", {A::Global, A::Global}, E::scale, 64, true},
      {"drovantis_add", {A::Global, A::Global, A::Global}, E::add, 64, true},
      {"drovantis_triad", {A::Global, A::Global, A::Global}, E::triad, 64, true},
      {"drovantis_dot", {A::Global, A::Global, A::Global, A::Local}, E::dot, 64},
  };
  return kernels;
}

bool identChar(char c) {
  // The cast keeps std::isalnum defined for bytes above 0x7f, where a plain char may be negative.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Whether the source has `name` followed by '(': the kernel is in the program.
bool namesKernel(const std::string& source, const std::string& name) {
  // Every occurrence is tried, not just the first. An occurrence preceded by a letter, digit or
  // underscore is part of a longer name and is skipped, and whitespace may sit between the name
  // and '('. So "membench_write" is not found in "membench_write_streaming(", because the
  // character after it is '_', not '('.
  for (size_t at = source.find(name); at != std::string::npos; at = source.find(name, at + 1)) {
    if (at > 0 && identChar(source[at - 1])) continue;
    size_t after = source.find_first_not_of(" \t\r\n", at + name.size());
    if (after != std::string::npos && source[after] == '(') return true;
  }
  return false;
}

// ---- shared checks ---------------------------------------------------------

cl_int checkWaitList(cl_uint n, const cl_event* list, const Context* c) {
  // The count and the list must agree, zero with a null list or nonzero with a list; otherwise the
  // whole list is refused. Each event must exist and belong to a queue of the enqueuing context.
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
  // Example: with the clock at 0 and a next duration of 2000, the event reads queued 0, submit
  // 500, start 1000 and end 3000, and the clock moves to 3000, so the next event starts after this
  // one ends. An enqueue that asks for no event leaves the clock untouched.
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

// Words of `items` work-items of `wordsPerItem` words each, saturated at `limit`.
cl_ulong itemWords(size_t items, cl_ulong wordsPerItem, cl_ulong limit) {
  // Comparing with limit / wordsPerItem keeps the product from overflowing: with limit 100 and 16
  // words per item, 6 items give 96, but 7 already give the limit 100.
  return items > limit / wordsPerItem ? limit : items * wordsPerItem;
}

// A verifying kernel's pass over words [begin, end) of its chunk, counted
// into its result buffer (when set) as the device's atomics would; with
// `next`, the words read as expected then hold that pattern.
void verifyInto(Storage& chunk, std::uint64_t begin, std::uint64_t end, Fill expected,
                Mem* result, size_t items, std::optional<Fill> next = std::nullopt) {
  // The result buffer is read first, so counts from earlier launches are added to rather than
  // replaced. Only as many bytes as both the buffer and verifyResult::words hold are used. Without
  // a result buffer that is 0 bytes, and nothing is read or written there, though the chunk is
  // still verified or inverted.
  std::vector<std::uint32_t> words(verifyResult::words);
  const size_t bytes = result ? std::min(result->size, words.size() * 4) : 0;
  if (result) result->storage->read(0, bytes, reinterpret_cast<unsigned char*>(words.data()));
  Tally tally(words);
  if (next) {
    chunk.invert(begin, end, expected, *next, tally);
  } else {
    chunk.verify(begin, end, expected, tally);
  }
  // The first item of each group adds its group's size: every item launched.
  std::vector<std::uint32_t> counted = tally.words();
  // Added once per launch for all of its items, so itemsRan grows by the launch's item count.
  counted[verifyResult::itemsRan] += static_cast<std::uint32_t>(items);
  // Only the words inside the result buffer are written.
  for (std::uint64_t w = 0; w < (bytes + 3) / 4; ++w)
    result->storage->write(w, w + 1, Fill::constant(counted[w]));
}

// The read kernel's fold over words [begin, end): each word not 125 counted into
// result[0], the lowest one's index kept in result[1], as its atomics would.
void foldInto(Storage& chunk, std::uint64_t begin, std::uint64_t end, Mem* result, std::uint64_t items) {
  // The fold keeps no tallies, only the spans of wrong words, so its Tally is given an empty
  // vector.
  Tally unused{std::vector<std::uint32_t>{}};
  Spans wrong;
  chunk.verify(begin, end, Fill::constant(kWrittenWord), unused, &wrong);
  // Word 2 (bytes 8 to 11) counts work-items, so it needs a buffer of at least 12 bytes; it is
  // updated even when every word was right.
  if (result && result->size >= 12) {
    std::uint32_t ran = 0;
    result->storage->read(8, sizeof ran, reinterpret_cast<unsigned char*>(&ran));
    result->storage->write(2, 3, Fill::constant(ran + static_cast<std::uint32_t>(items)));
  }
  // Words 0 and 1 need at least 8 bytes; when no word was wrong they are left unchanged.
  if (!result || wrong.empty() || result->size < 8) return;
  std::uint32_t fold[2];
  result->storage->read(0, sizeof fold, reinterpret_cast<unsigned char*>(fold));
  // Each span [from, to) adds its length to the count, and fold[1] takes the first span's start
  // when that is below the value it held. Example: spans [4,6) and [10,11) with result {0,
  // 0xffffffff} give {3, 4}.
  for (const auto& [from, to] : wrong) fold[0] += static_cast<std::uint32_t>(to - from);
  fold[1] = std::min(fold[1], static_cast<std::uint32_t>(wrong.front().first));
  result->storage->write(0, 1, Fill::constant(fold[0]));
  result->storage->write(1, 2, Fill::constant(fold[1]));
}

// The words [begin, end) of a buffer as the kernel reads them, faults included.
std::vector<std::uint32_t> wordsOf(const Mem& buffer, std::uint64_t begin, std::uint64_t end) {
  // Words past the buffer's end read as 0: with a 40-byte buffer (10 words), words [8, 12) come
  // back as words 8 and 9 followed by two zeros. An empty or reversed range gives an empty vector.
  std::vector<std::uint32_t> words(end > begin ? end - begin : 0);
  const std::uint64_t held = buffer.size / 4;
  const std::uint64_t last = std::min(end, held);
  if (last > begin)
    buffer.storage->read(begin * 4, (last - begin) * 4, reinterpret_cast<unsigned char*>(words.data()));
  return words;
}

// The number the program was built with as `option` (-DDROVANTIS_K=<n>u); `absent` without one.
std::uint32_t buildNumber(const Program& program, const std::string& option, std::uint32_t absent) {
  // The first occurrence of the option is used and the digits after it are parsed; std::stoul
  // stops at the trailing 'u', so "-DDROVANTIS_K=3u" gives 3. If no digits follow the option,
  // std::stoul throws.
  const size_t at = program.options.find(option);
  return at == std::string::npos ? absent
                                 : static_cast<std::uint32_t>(std::stoul(program.options.substr(at + option.size())));
}

// The factor the program was built with; 1 without one.
std::uint32_t buildFactor(const Program& program) { return buildNumber(program, "-DDROVANTIS_K=", 1); }

// The words each item of an array kernel covers: 4 for each of the build's steps, 16
// steps (the source's count before it took one) without the option. The read's 16 steps
// load the build's DROVANTIS_LANES words each (4 without it).
cl_ulong wordsPerItem(const Kernel& k) {
  // The read kernel takes 16 times the lane count, which gives 64 words without the option and 128
  // with -DDROVANTIS_LANES=8. Kernels with stepsOption take 4 words per step, 64 without the
  // option; every other kernel keeps the count in its table entry.
  if (k.signature.effect == KernelEffect::foldRead)
    return 16 * cl_ulong{buildNumber(*k.program, "-DDROVANTIS_LANES=", 4)};
  return k.signature.stepsOption ? 4 * cl_ulong{buildNumber(*k.program, "-DDROVANTIS_STEPS=", 16)}
                                 : k.signature.wordsPerItem;
}

// An array kernel's words [begin, end): each output word from the same word of its
// inputs (arguments `in`), stored into argument `out`.
template <class Combine>
void combineInto(const Kernel& k, std::uint64_t begin, std::uint64_t end, size_t out, std::vector<size_t> in,
                 Combine combine) {
  // Any unset buffer argument, input or output, makes the launch change nothing. Inputs past their
  // buffer's end read as 0 through wordsOf, and a one-input kernel gets 0 as combine's second
  // operand. Results wrap modulo 2^32, as uint arithmetic does.
  for (size_t arg : in)
    if (!k.memArgs[arg]) return;
  if (!k.memArgs[out]) return;
  std::vector<std::vector<std::uint32_t>> inputs;
  for (size_t arg : in) inputs.push_back(wordsOf(*k.memArgs[arg], begin, end));
  std::vector<std::uint32_t> words(end - begin);
  for (std::uint64_t w = 0; w < words.size(); ++w)
    words[w] = combine(inputs[0][w], inputs.size() > 1 ? inputs[1][w] : 0);
  k.memArgs[out]->storage->writeWords(begin, words);
}

// The dot's work groups over words [begin, end), `groupWords` each: the sum of a b of
// each into sums[group], as the kernel's reduction leaves it.
void dotInto(const Kernel& k, std::uint64_t begin, std::uint64_t end, std::uint64_t groupWords) {
  Mem* a = k.memArgs[0];
  Mem* b = k.memArgs[1];
  Mem* sums = k.memArgs[2];
  if (!a || !b || !sums || groupWords == 0) return;
  const std::vector<std::uint32_t> x = wordsOf(*a, begin, end), y = wordsOf(*b, begin, end);
  // Group numbers count from the buffer's start, so begin / groupWords is the first group touched,
  // and the last group is clipped at end. A group's sum is stored only when the sums buffer has
  // room for its word, so group 3 needs at least 16 bytes.
  for (std::uint64_t group = begin / groupWords; group * groupWords < end; ++group) {
    std::uint32_t sum = 0;
    for (std::uint64_t w = group * groupWords; w < (group + 1) * groupWords && w < end; ++w)
      sum += x[w - begin] * y[w - begin];
    if ((group + 1) * 4 <= sums->size) sums->storage->write(group, group + 1, Fill::constant(sum));
  }
}

// What a launch of work-items [first, last) (dimension 0), in groups of `local`, does to
// memory; items past the chunk's end do nothing.
// Returns the words of the first buffer the items cover, and those they would cover past its end.
std::pair<cl_ulong, cl_ulong> runKernel(const Kernel& k, size_t first, size_t last, size_t local) {
  // A launch whose first buffer argument is unset covers nothing and reports {0, 0}.
  Mem* chunk = k.memArgs[0];
  if (!chunk) return {0, 0};
  // Rounded up, so a 10-byte buffer counts as 3 words.
  const cl_ulong words = (chunk->size + 3) / 4;
  const cl_ulong each = wordsPerItem(k);
  // begin and end are clipped to the buffer's words. unclipped is the end as if the buffer had no
  // end (with ~0 as the limit) and is used for the count beyond it.
  const cl_ulong begin = itemWords(first, each, words);
  const cl_ulong end = itemWords(last, each, words);
  const cl_ulong unclipped = itemWords(last, each, ~cl_ulong{0});
  const std::vector<std::uint32_t>& v = k.values;
  Storage& storage = *chunk->storage;
  switch (k.signature.effect) {
    case KernelEffect::writeConstant:
      storage.write(begin, end, Fill::constant(kWrittenWord));
      break;
    case KernelEffect::writePattern:
      storage.write(begin, end, Fill::pattern(v[1], v[2]));
      break;
    case KernelEffect::verifyPattern:
      // Pattern kernels take their pattern from scalar arguments 1 and 2. Verify counts into
      // buffer argument 3; invert counts into argument 4 while rewriting the matching words with
      // the pattern of arguments 3 and 2.
      verifyInto(storage, begin, end, Fill::pattern(v[1], v[2]), k.memArgs[3], last - first);
      break;
    case KernelEffect::invertPattern:
      verifyInto(storage, begin, end, Fill::pattern(v[1], v[2]), k.memArgs[4], last - first,
                 Fill::pattern(v[3], v[2]));
      break;
    case KernelEffect::foldRead:
      foldInto(storage, begin, end, k.memArgs[1], last - first);
      break;
    case KernelEffect::copy:
      // Copies the same words of argument 1 into the chunk; without argument 1, nothing changes.
      if (k.memArgs[1]) storage.copyFrom(*k.memArgs[1]->storage, begin, end);
      break;
    case KernelEffect::scale: {
      const std::uint32_t factor = buildFactor(*k.program);
      // Scale stores factor times argument 1 into argument 0. Add stores argument 0 plus argument
      // 1 into argument 2. Triad stores argument 1 plus factor times argument 2 into argument 0.
      combineInto(k, begin, end, 0, {1}, [factor](std::uint32_t c, std::uint32_t) { return factor * c; });
      break;
    }
    case KernelEffect::add:
      combineInto(k, begin, end, 2, {0, 1}, [](std::uint32_t a, std::uint32_t b) { return a + b; });
      break;
    case KernelEffect::triad: {
      const std::uint32_t factor = buildFactor(*k.program);
      combineInto(k, begin, end, 0, {1, 2},
                  [factor](std::uint32_t b, std::uint32_t c) { return b + factor * c; });
      break;
    }
    case KernelEffect::dot:
      // A dot work group covers its items' words, so groupWords is the words per item times the
      // local size; 64 words and a local size of 256 give 16384.
      dotInto(k, begin, end, each * local);
      break;
  }
  // Example: a 1000-word buffer, 64 words per item and items [0, 20) give an unclipped end of
  // 1280, so 1000 words are covered and 280 lie beyond. With items [16, 20) the range starts at
  // 1024, already past the end, so 0 words are covered and 1280 − 1024 = 256 lie beyond.
  return {end - begin, unclipped > words ? unclipped - std::max(words, itemWords(first, each, ~cl_ulong{0})) : 0};
}

}  // namespace

// ---- buffers ---------------------------------------------------------------

cl_mem clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size,
                      void* host_ptr, cl_int* errcode_ret) {
  Call call("clCreateBuffer");
  // Arguments are logged before the fault check, so an injected failure's line shows them too.
  call.obj("context", context).hex("flags", flags).num("size", size);
  call.word("host_ptr", host_ptr ? "set" : "NULL");
  // An injected status comes before any check, even for a null context.
  if (auto f = call.fault()) return call.failed(*f, errcode_ret);
  Context* c = find<Context>(context);
  if (!c) return call.failed(CL_INVALID_CONTEXT, errcode_ret);
  // The program makes device buffers and pinned ones (CL_MEM_ALLOC_HOST_PTR, kept
  // as any other); host memory given to a buffer is not emulated.
  const cl_mem_flags access = CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY | CL_MEM_READ_ONLY;
  // The pinned flag is taken out for the checks and put back when the buffer is made, where
  // clEnqueueMapBuffer reads it.
  const bool pinned = flags & CL_MEM_ALLOC_HOST_PTR;
  flags &= ~static_cast<cl_mem_flags>(CL_MEM_ALLOC_HOST_PTR);
  // Any flag other than the three access flags, or any host pointer, gives CL_INVALID_OPERATION.
  if ((flags & ~access) || host_ptr) return call.failed(CL_INVALID_OPERATION, errcode_ret);
  // At most one access flag is allowed: READ_WRITE | READ_ONLY has two bits set and is refused,
  // while no flag at all passes.
  if (__builtin_popcountll(flags) > 1) return call.failed(CL_INVALID_VALUE, errcode_ret);
  cl_ulong maxAlloc = 0;
  // The limit is the largest maxAlloc among the context's devices; an empty device list leaves 0,
  // which refuses every size.
  for (const Device* d : c->devices) maxAlloc = std::max(maxAlloc, d->setup.maxAlloc);
  if (size == 0 || size > maxAlloc) return call.failed(CL_INVALID_BUFFER_SIZE, errcode_ret);
  State& s = state();
  Mem* m = create<Mem>();
  m->context = c;
  m->flags = flags | (pinned ? CL_MEM_ALLOC_HOST_PTR : 0);
  m->size = size;
  // index is the buffer's place in creation order, 0 for the first, since s.buffers only grows
  // here; the scenario's shares and memory faults are keyed by it. A share makes the new buffer
  // use the storage of the earlier buffer it names, so writes to one show in the other.
  const unsigned long index = s.buffers.size();
  auto shared = s.scenario.shares.find(index);
  m->storage = shared != s.scenario.shares.end() ? s.buffers[shared->second]->storage
                                                 : std::make_shared<Storage>();
  s.buffers.push_back(m);
  auto faults = s.scenario.memoryFaults.find(index);
  // Faults are placed on the storage, so on shared storage they also affect the buffer it came
  // from.
  if (faults != s.scenario.memoryFaults.end()) {
    for (const MemoryFault& f : faults->second) {
      switch (f.kind) {
        case MemoryFault::Kind::stuck: m->storage->stick(f.word, f.mask, f.value); break;
        case MemoryFault::Kind::alias: m->storage->alias(f.word, f.from); break;
        case MemoryFault::Kind::transient: m->storage->flipOnce(f.word, f.mask); break;
      }
    }
  }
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
      // A scenario's memSize replaces only the reported size; the storage and every range check
      // still use the real one.
      r = Reply::of(static_cast<size_t>(state().scenario.memSize.value_or(m->size)));
      break;
    case CL_MEM_HOST_PTR: r = Reply::of(static_cast<void*>(nullptr)); break;
    case CL_MEM_MAP_COUNT: r = Reply::of(cl_uint{0}); break;
    case CL_MEM_REFERENCE_COUNT: r = Reply::of(static_cast<cl_uint>(m->refs)); break;
    case CL_MEM_CONTEXT: r = Reply::of(m->context->get()); break;
    case CL_MEM_ASSOCIATED_MEMOBJECT: r = Reply::of(cl_mem{nullptr}); break;
    case CL_MEM_OFFSET: r = Reply::of(size_t{0}); break;
    default: r = Reply::error(CL_INVALID_VALUE);
  }
  // Whatever status answer returns, from an oversize fault, the Reply's own error or its delivery,
  // is what the call logs and returns.
  return call.ret(call.answer(r, size, value, size_ret));
}

// ---- programs --------------------------------------------------------------

cl_program clCreateProgramWithSource(cl_context context, cl_uint count,
                                     const char** strings, const size_t* lengths,
                                     cl_int* errcode_ret) {
  Call call("clCreateProgramWithSource");
  call.obj("context", context).num("count", count);
  std::vector<size_t> used;
  // Lengths are worked out before the fault check so the log shows them. A null string counts 0, a
  // nonzero lengths[i] is taken as given, and otherwise (no lengths array, or a 0 entry) the
  // string's strlen is used. Example: strings "abc" and "de" with lengths {0, 2} give 3,2.
  for (cl_uint i = 0; strings && i < count; ++i)
    used.push_back(!strings[i] ? 0 : lengths && lengths[i] ? lengths[i] : std::strlen(strings[i]));
  // A null strings array is logged as NULL rather than as an empty list.
  call.sizes("lengths", static_cast<cl_uint>(used.size()), strings ? used.data() : nullptr);
  if (auto f = call.fault()) return call.failed(*f, errcode_ret);
  Context* c = find<Context>(context);
  if (!c) return call.failed(CL_INVALID_CONTEXT, errcode_ret);
  if (count == 0 || !strings) return call.failed(CL_INVALID_VALUE, errcode_ret);
  std::string source;
  for (cl_uint i = 0; i < count; ++i) {
    if (!strings[i]) return call.failed(CL_INVALID_VALUE, errcode_ret);
    // Exactly used[i] bytes are appended, so a given length can cut a string short.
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

namespace {

// Written by the handler and read by the polling loop, hence atomic.
std::atomic<int> signalInBuild{0};

// Only records the number; everything else happens after the wait.
extern "C" void onSignalInBuild(int number) { signalInBuild = number; }

// A compile as a compiler inside a driver does it: its own handler for the stop signals
// meanwhile; one that arrives has the previous handlers given back, is raised again (once
// the compiler has deleted its files) and fails the build. Returns that signal, or 0.
int compileCatchingSignals(std::chrono::milliseconds duration) {
  constexpr int numbers[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction own {};
  own.sa_handler = onSignalInBuild;
  sigemptyset(&own.sa_mask);
  struct sigaction previous[3] {};
  // The previous actions are saved in order, so each can be put back unchanged.
  for (int k = 0; k < 3; ++k) sigaction(numbers[k], &own, &previous[k]);
  // Cleared after the handlers are in place, so a signal from an earlier build does not carry
  // over.
  signalInBuild = 0;
  const auto until = std::chrono::steady_clock::now() + duration;
  // Polled every millisecond, so a signal ends the wait within about a millisecond rather than at
  // the deadline.
  while (signalInBuild == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int k = 0; k < 3; ++k) sigaction(numbers[k], &previous[k], nullptr);
  const int caught = signalInBuild.exchange(0);
  // Raised only after the previous handlers are back, so the signal gets whatever action the
  // process had before, such as ending it. If the process survives, the caught number is returned
  // and fails the build.
  if (caught != 0) std::raise(caught);
  return caught;
}

}  // namespace

cl_int clBuildProgram(cl_program program, cl_uint num_devices,
                      const cl_device_id* device_list, const char* options,
                      void(CL_CALLBACK* pfn_notify)(cl_program, void*),
                      void* user_data) {
  Call call("clBuildProgram");
  call.obj("program", program);
  // Devices are logged by name when a list is given; otherwise only the count is logged.
  if (device_list) call.objs("devices", num_devices, device_list);
  else call.num("devices", num_devices);
  call.text("options", options);
  if (auto f = call.fault()) return call.ret(*f);
  Program* p = find<Program>(program);
  if (!p) return call.ret(CL_INVALID_PROGRAM);
  // The count and the list must agree, and a user_data without a callback is refused.
  if ((num_devices == 0) != (device_list == nullptr) || (!pfn_notify && user_data))
    return call.ret(CL_INVALID_VALUE);
  for (cl_uint i = 0; i < num_devices; ++i) {
    Device* d = find<Device>(device_list[i]);
    if (!d || !p->context->has(d)) return call.ret(CL_INVALID_DEVICE);
  }
  State& s = state();
  // The options are kept even when the build fails; a null pointer stores an empty string.
  p->options = options ? options : "";
  cl_int status = s.scenario.buildStatus;
  // With a compile window set, the partial line is logged first, so a test can see that the build
  // is waiting and send a signal. The driver lock stays held for the whole window. A caught signal
  // fails the build whatever status the scenario gives.
  if (s.scenario.buildCatchesSignalsMs != 0) {
    call.logNow("compiling");
    const int caught = compileCatchingSignals(std::chrono::milliseconds(s.scenario.buildCatchesSignalsMs));
    call.num("signal_in_build", static_cast<unsigned long long>(caught));
    if (caught != 0) status = CL_BUILD_PROGRAM_FAILURE;
  }
  bool ok = status == CL_SUCCESS;
  p->status = ok ? CL_BUILD_SUCCESS : CL_BUILD_ERROR;
  // A build replaces the kernel list. After a failure it stays empty, so clCreateKernel then
  // refuses every name.
  p->kernels.clear();
  if (ok)
    for (const KernelSignature& k : knownKernels())
      if (namesKernel(p->source, k.name)) p->kernels.push_back(k);
  // The callback runs before the call returns, on the same thread and under the driver lock; the
  // lock is recursive, so the callback may call into the driver.
  if (pfn_notify) pfn_notify(program, user_data);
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
  // Before any build the log is empty; once a build has been tried, every program reports the
  // scenario's single build log.
  bool attempted = p->status != CL_BUILD_NONE;
  Reply r;
  switch (param) {
    case CL_PROGRAM_BUILD_STATUS: r = Reply::of(p->status); break;
    case CL_PROGRAM_BUILD_OPTIONS: r = Reply::text(p->options); break;
    case CL_PROGRAM_BUILD_LOG:
      r = Reply::text(attempted ? state().scenario.buildLog : std::string());
      break;
    case CL_PROGRAM_BINARY_TYPE:
      // Executable only after a successful build; none otherwise.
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
  // Only names found in the source at the last successful build can be created.
  if (sig == p->kernels.end()) return call.failed(CL_INVALID_KERNEL_NAME, errcode_ret);
  Kernel* k = create<Kernel>();
  k->program = p;
  k->signature = *sig;
  // Every argument starts unset, with no buffer and a value of 0; an enqueue is refused until each
  // one has been set.
  k->argSet.assign(sig->args.size(), false);
  k->memArgs.assign(sig->args.size(), nullptr);
  k->values.assign(sig->args.size(), 0);
  return call.created(k->get(), errcode_ret);
}

cl_int clGetKernelWorkGroupInfo(cl_kernel kernel, cl_device_id device, cl_kernel_work_group_info param,
                                size_t size, void* value, size_t* size_ret) {
  Call call("clGetKernelWorkGroupInfo");
  call.obj("kernel", kernel).obj("device", device).hex("param", param).num("size", size);
  if (auto f = call.fault()) return call.ret(*f);
  Kernel* k = find<Kernel>(kernel);
  if (!k) return call.ret(CL_INVALID_KERNEL);
  Device* d = find<Device>(device);
  if (!d) return call.ret(CL_INVALID_DEVICE);
  // Only CL_KERNEL_WORK_GROUP_SIZE is answered, from the device's setup; the device need not
  // belong to the kernel's context.
  if (param != CL_KERNEL_WORK_GROUP_SIZE) return call.ret(CL_INVALID_VALUE);
  Reply r = Reply::of(static_cast<size_t>(d->setup.kernelWorkGroupSize));
  return call.ret(call.answer(r, size, value, size_ret));
}

cl_int clReleaseKernel(cl_kernel kernel) {
  return adjustRefs<Kernel>("clReleaseKernel", "kernel", kernel, CL_INVALID_KERNEL, -1);
}

cl_int clSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value) {
  Call call("clSetKernelArg");
  call.obj("kernel", kernel).num("index", index).num("size", size);
  // Looked up before the fault check, so the logged value can show a buffer argument by its name.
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
  std::uint32_t scalar = 0;
  switch (k->signature.args[index]) {
    case ArgKind::Global:
      if (size != sizeof(cl_mem)) return call.ret(CL_INVALID_ARG_SIZE);
      // A null cl_mem is accepted and leaves the argument without a buffer, so a launch skips
      // whatever needs it.
      if (value && *static_cast<const cl_mem*>(value)) {
        mem = find<Mem>(*static_cast<const cl_mem*>(value));
        if (!mem) return call.ret(CL_INVALID_MEM_OBJECT);
      }
      break;
    case ArgKind::Local:  // local memory: a size, no value
      // A local-memory argument takes a nonzero size and a null value.
      if (value) return call.ret(CL_INVALID_ARG_VALUE);
      if (size == 0) return call.ret(CL_INVALID_ARG_SIZE);
      break;
    case ArgKind::Value:  // every scalar of the program's kernels is a uint
      if (!value) return call.ret(CL_INVALID_ARG_VALUE);
      if (size != sizeof scalar) return call.ret(CL_INVALID_ARG_SIZE);
      std::memcpy(&scalar, value, sizeof scalar);
      break;
  }
  // All three slots are overwritten on every set, so a buffer or value from an earlier set does
  // not survive a change of argument.
  k->argSet[index] = true;
  k->memArgs[index] = mem;
  k->values[index] = scalar;
  return call.ret(CL_SUCCESS);
}

// ---- events ----------------------------------------------------------------

namespace {

// Unlike checkWaitList, an empty list is refused here, and the events only need to share one
// context with each other, the first event's.
cl_int checkWait(Call& call, cl_uint num_events, const cl_event* event_list) {
  call.objs("events", num_events, event_list);
  // A fault comes back as the status; the caller logs it and returns it.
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
    // A pause is drawn only for a successful wait.
    if (status == CL_SUCCESS) pause = nextWait();
    // The Call's scope ends just after this, so its line is written and the driver lock released
    // before the sleep.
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
  // Events of a queue made without profiling have no times to give.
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
  // At most three entries of each array are logged, whatever work_dim says, since the dimension
  // count is checked only afterwards.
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
  // Every argument must have been set since the kernel was made.
  if (std::find(k->argSet.begin(), k->argSet.end(), false) != k->argSet.end())
    return call.ret(CL_INVALID_KERNEL_ARGS);
  if (work_dim < 1 || work_dim > 3) return call.ret(CL_INVALID_WORK_DIMENSION);
  if (!global_work_size) return call.ret(CL_INVALID_GLOBAL_WORK_SIZE);
  size_t groupItems = 1;
  // Example: global 1024 with local 256 passes and makes groupItems 256, while global 1000 with
  // local 256 is refused because 256 does not divide it. Without a local size, groupItems stays 1.
  for (cl_uint i = 0; i < work_dim; ++i) {
    if (global_work_size[i] == 0) return call.ret(CL_INVALID_GLOBAL_WORK_SIZE);
    if (local_work_size) {
      if (local_work_size[i] == 0 || global_work_size[i] % local_work_size[i] != 0)
        return call.ret(CL_INVALID_WORK_GROUP_SIZE);
      groupItems *= local_work_size[i];
    }
  }
  const DeviceSetup& limits = q->device->setup;
  // Only dimension 0 is checked against maxWorkItemSize; the group's total item count must fit
  // both limits.
  if (local_work_size && local_work_size[0] > limits.maxWorkItemSize)
    return call.ret(CL_INVALID_WORK_ITEM_SIZE);
  if (groupItems > std::min<cl_ulong>(limits.kernelWorkGroupSize, limits.maxWorkItemSize))
    return call.ret(CL_INVALID_WORK_GROUP_SIZE);
  if (cl_int err = checkWaitList(num_events_in_wait_list, event_wait_list, q->context))
    return call.ret(err);

  // Only dimension 0 is emulated: offset 100 with global 1024 runs items [100, 1124). The end
  // saturates at SIZE_MAX instead of wrapping.
  size_t first = global_work_offset ? global_work_offset[0] : 0;
  size_t last = global_work_size[0] > SIZE_MAX - first ? SIZE_MAX : first + global_work_size[0];
  // An inert fault skips the memory effects and the words and beyond fields, but the call still
  // succeeds and makes its event.
  if (!call.inert()) {
    const auto [covered, beyond] = runKernel(*k, first, last, local_work_size ? local_work_size[0] : 1);
    call.num("words", covered).num("beyond", beyond);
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
  // size is compared with m->size − offset only once offset ≤ m->size is known, so the subtraction
  // cannot wrap. Example: offset 90 and size 20 on a 100-byte buffer fail, because 20 > 10.
  if (!ptr || size == 0 || offset > m->size || size > m->size - offset)
    return CL_INVALID_VALUE;
  return checkWaitList(num_wait, wait, q->context);
}

}  // namespace

namespace {

// What a read and a write share: the logged call, its injected fault, and the checks of
// its queue, buffer, range and wait list. Sets `q` and `m` when the transfer may go on.
std::optional<cl_int> startTransfer(Call& call, cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                    size_t offset, size_t size, const void* ptr, cl_uint num_events_in_wait_list,
                                    const cl_event* event_wait_list, cl_event* event, Queue*& q, Mem*& m) {
  call.obj("queue", queue).obj("mem", buffer).num("blocking", blocking);
  call.num("offset", offset).num("size", size).num("wait", num_events_in_wait_list);
  call.word("event", event ? "yes" : "no");
  // q and m are left untouched when a fault is injected; otherwise they are set, possibly to null,
  // before the checks.
  if (auto f = call.fault()) return *f;
  q = find<Queue>(queue);
  m = find<Mem>(buffer);
  if (cl_int err = checkTransfer(q, m, offset, size, ptr, num_events_in_wait_list, event_wait_list)) return err;
  return std::nullopt;
}

}  // namespace

cl_int clEnqueueReadBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking_read,
                           size_t offset, size_t size, void* ptr,
                           cl_uint num_events_in_wait_list,
                           const cl_event* event_wait_list, cl_event* event) {
  Call call("clEnqueueReadBuffer");
  Queue* q = nullptr;
  Mem* m = nullptr;
  if (auto err = startTransfer(call, queue, buffer, blocking_read, offset, size, ptr, num_events_in_wait_list,
                               event_wait_list, event, q, m))
    return call.ret(*err);
  // The bytes are copied out of the storage at once, so whether blocking or not, the data is in
  // place when the call returns.
  m->storage->read(offset, size, static_cast<unsigned char*>(ptr));
  return enqueued(call, q, CL_COMMAND_READ_BUFFER, event);
}

// Whole words only, as the program writes them (one word it rewrites to test it).
cl_int clEnqueueWriteBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking_write,
                            size_t offset, size_t size, const void* ptr,
                            cl_uint num_events_in_wait_list,
                            const cl_event* event_wait_list, cl_event* event) {
  Call call("clEnqueueWriteBuffer");
  Queue* q = nullptr;
  Mem* m = nullptr;
  if (auto err = startTransfer(call, queue, buffer, blocking_write, offset, size, ptr, num_events_in_wait_list,
                               event_wait_list, event, q, m))
    return call.ret(*err);
  // The storage is kept in whole words, so an offset or size that is not a multiple of 4 is
  // refused.
  if (offset % 4 != 0 || size % 4 != 0) return call.ret(CL_INVALID_VALUE);
  // Runs of one word become one written range.
  const auto* bytes = static_cast<const unsigned char*>(ptr);
  // memcpy reads each word whatever the host pointer's alignment.
  const auto wordAt = [&](size_t k) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + k, sizeof word);
    return word;
  };
  // Example: the words 7, 7, 7, 9 at offset 0 become a write of 7 over words [0, 3) and a write of
  // 9 over [3, 4).
  for (size_t k = 0; k < size;) {
    const std::uint32_t word = wordAt(k);
    size_t end = k + 4;
    while (end < size && wordAt(end) == word) end += 4;
    m->storage->write((offset + k) / 4, (offset + end) / 4, Fill::constant(word));
    k = end;
  }
  return enqueued(call, q, CL_COMMAND_WRITE_BUFFER, event);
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
  // checkTransfer refuses a null pointer and a map passes no host pointer, so this byte's address
  // is given to let that check pass.
  static const unsigned char anything = 0;
  if (cl_int err = checkTransfer(q, m, offset, size, &anything, num_events_in_wait_list,
                                 event_wait_list))
    return call.failed(err, errcode_ret);
  // Reading maps, and a pinned buffer's map for both (the host memory a transfer uses,
  // whose writes are never read back through the buffer): the contents are kept as
  // written ranges, not bytes.
  const bool pinnedMap = (m->flags & CL_MEM_ALLOC_HOST_PTR) && map_flags == (CL_MAP_READ | CL_MAP_WRITE);
  // Only two kinds of map are allowed: a blocking map for reading alone, or a blocking READ|WRITE
  // map of a pinned buffer; everything else is refused.
  if ((map_flags != CL_MAP_READ && !pinnedMap) || !blocking_map)
    return call.failed(CL_INVALID_OPERATION, errcode_ret);
  // The host gets a copy of the range, owned by the buffer's mapped table under its own address;
  // writes into it never reach the storage.
  auto slice = std::make_unique<unsigned char[]>(size);
  m->storage->read(offset, size, slice.get());
  void* pointer = slice.get();
  m->mapped.emplace(pointer, std::move(slice));
  // errcode_ret is set here because enqueued only finishes the log line, and its returned status
  // is dropped.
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
  // The pointer must be one that this buffer's map handed out and that has not been unmapped yet.
  // Erasing it frees the copy, so a second unmap of the same pointer is refused.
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
  // The log shows at most the first 8 bytes of the pattern, as hex.
  if (pattern) std::memcpy(&shown, pattern, std::min(pattern_size, sizeof shown));
  if (pattern) call.hex("pattern", shown);
  else call.word("pattern", "NULL");
  call.num("pattern_size", pattern_size).num("offset", offset).num("size", size);
  call.num("wait", num_events_in_wait_list).word("event", event ? "yes" : "no");
  if (auto f = call.fault()) return call.ret(*f);
  Queue* q = find<Queue>(queue);
  Mem* m = find<Mem>(buffer);
  // The pattern is passed to checkTransfer as its pointer, so a null pattern is already refused
  // there.
  if (cl_int err = checkTransfer(q, m, offset, size, pattern, num_events_in_wait_list,
                                 event_wait_list))
    return call.ret(err);
  if (!pattern) return call.ret(CL_INVALID_VALUE);  // (checked above; for the analyzer)
  // The program fills with one 32-bit word: the only width emulated.
  if (pattern_size != 4) return call.ret(CL_INVALID_OPERATION);
  if (offset % 4 || size % 4) return call.ret(CL_INVALID_VALUE);
  std::uint32_t word;
  std::memcpy(&word, pattern, sizeof word);
  // Example: pattern 0x11223344 with offset 8 and size 16 writes that word over words [2, 6).
  m->storage->write(offset / 4, (offset + size) / 4, Fill::constant(word));
  return enqueued(call, q, CL_COMMAND_FILL_BUFFER, event);
}

}  // namespace fakecl::api
