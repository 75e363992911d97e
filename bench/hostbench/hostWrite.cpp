#include "hostWrite.hpp"

#include "facts/kernels.hpp"
#include "facts/operations.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr std::size_t lineBytes = 64;
constexpr std::size_t pageBytes = 4096;
constexpr unsigned char memsetByte = 0x7d;
// The value the kernel stores, so both sides write the same bytes.
constexpr std::int32_t streamValue = writtenValue;

// Read once, before any thread is pinned: afterwards the calling thread's own mask would
// name only the CPU it was pinned to.
const std::vector<int>& usableCpus()
{
    static const std::vector<int> cpus = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::vector<int> found;
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &set)) {
                    found.push_back(cpu);
                }
            }
        }
        if (found.empty()) {
            found.push_back(0);
        }
        return found;
    }();
    return cpus;
}

void pinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // A refused pin leaves the thread where the scheduler puts it; the figure still counts.
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Plain stores for what is left after the last whole cache line.
void storeTail(char* begin, char* end)
{
    for (char* p = begin; p + sizeof streamValue <= end; p += sizeof streamValue) {
        std::memcpy(p, &streamValue, sizeof streamValue);
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) void streamAvx512(char* begin, char* end)
{
    const __m512i value = _mm512_set1_epi32(streamValue);
    char* p = begin;
    for (; p + 64 <= end; p += 64) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(p), value);
    }
    _mm_sfence();
    storeTail(p, end);
}

__attribute__((target("avx"))) void streamAvx(char* begin, char* end)
{
    const __m256i value = _mm256_set1_epi32(streamValue);
    char* p = begin;
    for (; p + 64 <= end; p += 64) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p), value);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p + 32), value);
    }
    _mm_sfence();
    storeTail(p, end);
}

void streamSse2(char* begin, char* end)
{
    const __m128i value = _mm_set1_epi32(streamValue);
    char* p = begin;
    for (; p + 64 <= end; p += 64) {
        for (int part = 0; part < 4; ++part) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(p + 16 * part), value);
        }
    }
    _mm_sfence();
    storeTail(p, end);
}
#endif

// Normal 16-byte stores, the width of one work item's int4: each store reads its line
// first (write-allocate), as the device's normal kernel does.
void storeNormal16(char* begin, char* end)
{
    char* p = begin;
#if defined(__x86_64__) || defined(__i386__)
    const __m128i value = _mm_set1_epi32(streamValue);
    for (; p + 16 <= end; p += 16) {
        _mm_store_si128(reinterpret_cast<__m128i*>(p), value);
    }
#endif
    storeTail(p, end);
}

// Counts the words of [p, end) that are not `expected`, one at a time: what is left after
// the vector loops, and all of it where there are none.
std::uint64_t countTail(const char* p, const char* end, std::int32_t expected)
{
    std::uint64_t differing = 0;
    for (; p + sizeof expected <= end; p += sizeof expected) {
        std::int32_t word = 0;
        std::memcpy(&word, p, sizeof word);
        differing += word != expected ? 1 : 0;
    }
    return differing;
}

// Each vector loop below runs over blocks of this size and then sums its lanes, so a lane's
// count stays far below 2^32.
constexpr std::size_t countBlockBytes = std::size_t{1} << 20;

const char* blockEndOf(const char* p, const char* end, std::size_t step)
{
    return p + std::min<std::size_t>(countBlockBytes, static_cast<std::size_t>(end - p)) / step * step;
}

// Reads every 32-bit word and counts those that are not `expected`, 16 bytes at a time:
// what a check of the chunk has to do, at the width one thread reads memory well. Every
// word is compared and counted, so no load can be dropped.
std::uint64_t countOtherWords(const char* begin, const char* end, std::int32_t expected)
{
    std::uint64_t equal = 0;
    const char* p = begin;
#if defined(__x86_64__) || defined(__i386__)
    const __m128i wanted = _mm_set1_epi32(expected);
    while (p + 64 <= end) {
        const char* const blockEnd = blockEndOf(p, end, 64);
        // An equal lane compares to all ones (-1): subtracting counts it.
        __m128i countA = _mm_setzero_si128();
        __m128i countB = _mm_setzero_si128();
        for (; p < blockEnd; p += 64) {
            const __m128i* line = reinterpret_cast<const __m128i*>(p);
            countA = _mm_sub_epi32(countA, _mm_cmpeq_epi32(_mm_load_si128(line), wanted));
            countB = _mm_sub_epi32(countB, _mm_cmpeq_epi32(_mm_load_si128(line + 1), wanted));
            countA = _mm_sub_epi32(countA, _mm_cmpeq_epi32(_mm_load_si128(line + 2), wanted));
            countB = _mm_sub_epi32(countB, _mm_cmpeq_epi32(_mm_load_si128(line + 3), wanted));
        }
        std::uint32_t lanes[8];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), countA);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 4), countB);
        for (const std::uint32_t lane : lanes) {
            equal += lane;
        }
    }
#endif
    const std::uint64_t vectorWords = static_cast<std::uint64_t>(p - begin) / sizeof expected;
    return vectorWords - equal + countTail(p, end, expected);
}

#if defined(__x86_64__) || defined(__i386__)
// The same with 32-byte loads, two cache lines per step. Slices start on a cache line, so
// every load is aligned.
__attribute__((target("avx2"))) std::uint64_t countOtherWordsAvx2(const char* begin, const char* end,
                                                                  std::int32_t expected)
{
    std::uint64_t equal = 0;
    const char* p = begin;
    const __m256i wanted = _mm256_set1_epi32(expected);
    while (p + 128 <= end) {
        const char* const blockEnd = blockEndOf(p, end, 128);
        __m256i countA = _mm256_setzero_si256();
        __m256i countB = _mm256_setzero_si256();
        __m256i countC = _mm256_setzero_si256();
        __m256i countD = _mm256_setzero_si256();
        for (; p < blockEnd; p += 128) {
            const __m256i* lines = reinterpret_cast<const __m256i*>(p);
            countA = _mm256_sub_epi32(countA, _mm256_cmpeq_epi32(_mm256_load_si256(lines), wanted));
            countB = _mm256_sub_epi32(countB, _mm256_cmpeq_epi32(_mm256_load_si256(lines + 1), wanted));
            countC = _mm256_sub_epi32(countC, _mm256_cmpeq_epi32(_mm256_load_si256(lines + 2), wanted));
            countD = _mm256_sub_epi32(countD, _mm256_cmpeq_epi32(_mm256_load_si256(lines + 3), wanted));
        }
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(countA, countB), _mm256_add_epi32(countC, countD));
        std::uint32_t lanes[8];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), sum);
        for (const std::uint32_t lane : lanes) {
            equal += lane;
        }
    }
    const std::uint64_t vectorWords = static_cast<std::uint64_t>(p - begin) / sizeof expected;
    return vectorWords - equal + countOtherWords(p, end, expected);
}

// And with 64-byte loads, four cache lines per step; a differing lane adds one to its count.
__attribute__((target("avx512f"))) std::uint64_t countOtherWordsAvx512(const char* begin, const char* end,
                                                                      std::int32_t expected)
{
    std::uint64_t differing = 0;
    const char* p = begin;
    const __m512i wanted = _mm512_set1_epi32(expected);
    const __m512i one = _mm512_set1_epi32(1);
    while (p + 256 <= end) {
        const char* const blockEnd = blockEndOf(p, end, 256);
        __m512i countA = _mm512_setzero_si512();
        __m512i countB = _mm512_setzero_si512();
        for (; p < blockEnd; p += 256) {
            const __m512i* lines = reinterpret_cast<const __m512i*>(p);
            countA = _mm512_mask_add_epi32(countA, _mm512_cmpneq_epi32_mask(_mm512_load_si512(lines), wanted),
                                           countA, one);
            countB = _mm512_mask_add_epi32(countB, _mm512_cmpneq_epi32_mask(_mm512_load_si512(lines + 1), wanted),
                                           countB, one);
            countA = _mm512_mask_add_epi32(countA, _mm512_cmpneq_epi32_mask(_mm512_load_si512(lines + 2), wanted),
                                           countA, one);
            countB = _mm512_mask_add_epi32(countB, _mm512_cmpneq_epi32_mask(_mm512_load_si512(lines + 3), wanted),
                                           countB, one);
        }
        std::uint32_t lanes[16];
        _mm512_storeu_si512(lanes, _mm512_add_epi32(countA, countB));
        for (const std::uint32_t lane : lanes) {
            differing += lane;
        }
    }
    return differing + countOtherWords(p, end, expected);
}
#endif

using CountFunction = std::uint64_t (*)(const char*, const char*, std::int32_t);

CountFunction widestRead(std::string& name)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        name = "avx512 64-byte loads";
        return countOtherWordsAvx512;
    }
    if (__builtin_cpu_supports("avx2")) {
        name = "avx2 32-byte loads";
        return countOtherWordsAvx2;
    }
    name = "sse2 16-byte loads";
    return countOtherWords;
#else
    name = "plain 4-byte loads";
    return countTail;
#endif
}

using StreamFunction = void (*)(char*, char*);

StreamFunction widestStream(std::string& name)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        name = "avx512";
        return streamAvx512;
    }
    if (__builtin_cpu_supports("avx")) {
        name = "avx";
        return streamAvx;
    }
    name = "sse2";
    return streamSse2;
#else
    name = "plain";
    return storeTail;
#endif
}

// Threads 1..n-1 sleep until a new generation is released, run the job on their slice and
// report back; the calling thread is thread 0 and does its own slice in the same pass.
// They sleep rather than spin: where the virtual CPUs share host cores, a spinning waiter
// takes the time that the thread it waits for needs, and a pass then costs a whole
// scheduler slice.
class Team {
public:
    Team(const std::vector<int>& cpus, int size, std::function<void(int)> work)
        : threads(size), job(std::move(work))
    {
        for (int index = 1; index < threads; ++index) {
            const int cpu = cpus[static_cast<std::size_t>(index) % cpus.size()];
            workers.emplace_back([this, index, cpu] { serve(index, cpu); });
        }
        callerPinned = pthread_getaffinity_np(pthread_self(), sizeof callerMask, &callerMask) == 0;
        pinTo(cpus.front());
    }

    ~Team()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        released.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
        if (callerPinned) {
            pthread_setaffinity_np(pthread_self(), sizeof callerMask, &callerMask);
        }
    }

    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    // One pass over every slice; milliseconds on the host's monotonic clock.
    double pass()
    {
        const auto start = std::chrono::steady_clock::now();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            busy = threads - 1;
            ++generation;
        }
        released.notify_all();
        job(0);
        {
            std::unique_lock<std::mutex> lock(mutex);
            finished.wait(lock, [this] { return busy == 0; });
        }
        const auto end = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::milli>(end - start).count();
    }

private:
    void serve(int index, int cpu)
    {
        pinTo(cpu);
        unsigned seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                released.wait(lock, [&] { return quit || generation != seen; });
                if (quit) {
                    return;
                }
                seen = generation;
            }
            job(index);
            bool last = false;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                last = --busy == 0;
            }
            if (last) {
                finished.notify_one();
            }
        }
    }

    const int threads;
    const std::function<void(int)> job;
    std::mutex mutex;
    std::condition_variable released;
    std::condition_variable finished;
    unsigned generation = 0;
    int busy = 0;
    bool quit = false;
    std::vector<std::thread> workers;
    cpu_set_t callerMask{};
    bool callerPinned = false;
};

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

bool holdsPattern(const char* buffer, std::size_t bytes, HostMethod method)
{
    char reference[pageBytes];
    if (method == HostMethod::memset) {
        std::memset(reference, memsetByte, sizeof reference);
    } else {
        for (std::size_t i = 0; i < sizeof reference; i += sizeof streamValue) {
            std::memcpy(reference + i, &streamValue, sizeof streamValue);
        }
    }
    for (std::size_t at = 0; at < bytes; at += pageBytes) {
        const std::size_t length = std::min(pageBytes, bytes - at);
        if (std::memcmp(buffer + at, reference, length) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

int usableCpuCount()
{
    return static_cast<int>(usableCpus().size());
}

std::string streamInstructions()
{
    std::string name;
    widestStream(name);
    return name;
}

std::string wideReadInstructions()
{
    std::string name;
    widestRead(name);
    return name;
}

const char* methodName(HostMethod method)
{
    switch (method) {
    case HostMethod::normal:
        return "normal";
    case HostMethod::memset:
        return "memset";
    case HostMethod::stream:
        return "stream";
    case HostMethod::read:
        return "read";
    case HostMethod::wideRead:
        return "read_wide";
    case HostMethod::copy:
        return "copy";
    case HostMethod::scale:
        return "scale";
    case HostMethod::add:
        return "add";
    case HostMethod::triad:
        return "triad";
    case HostMethod::dot:
        return "dot";
    }
    return "?";
}

namespace {

using Words4 = std::uint32_t __attribute__((vector_size(16)));

// The operation's row: its fills, its factor and the word it stores come from the table,
// so the host does the device's arithmetic on the same words.
const Operation& rowOf(HostMethod method)
{
    const std::string_view name = methodName(method);
    return *std::find_if(operations.begin(), operations.end(), [&](const Operation& row) { return row.name == name; });
}

bool isArrayMethod(HostMethod method)
{
    return method == HostMethod::scale || method == HostMethod::add || method == HostMethod::triad ||
           method == HostMethod::dot;
}

// One slice of [begin, end) words of the row's arrays, as its kernel does; a dot's sum
// comes back.
std::uint32_t arraySlice(HostMethod method, const std::array<std::uint32_t*, 3>& arrays, std::size_t begin,
                         std::size_t end, std::uint32_t k)
{
    Words4* a = reinterpret_cast<Words4*>(arrays[0] + begin);
    Words4* b = reinterpret_cast<Words4*>(arrays[1] + begin);
    Words4* c = reinterpret_cast<Words4*>(arrays[2] + begin);
    const std::size_t vectors = (end - begin) / 4;
    Words4 sum{};
    // One loop per operation, nothing but loads, arithmetic and stores in it.
    switch (method) {
    case HostMethod::scale:
        for (std::size_t v = 0; v < vectors; ++v) a[v] = k * b[v];
        break;
    case HostMethod::add:
        for (std::size_t v = 0; v < vectors; ++v) c[v] = a[v] + b[v];
        break;
    case HostMethod::triad:
        for (std::size_t v = 0; v < vectors; ++v) a[v] = b[v] + k * c[v];
        break;
    case HostMethod::dot:
        for (std::size_t v = 0; v < vectors; ++v) sum += a[v] * b[v];
        break;
    default:
        break;
    }
    return sum[0] + sum[1] + sum[2] + sum[3];
}

// Every slice of the row's arrays over `bytes`, as measureHost times its other methods.
HostWriteResult measureArrays(HostMethod method, std::size_t bytes, int repeats, int threads,
                              const std::vector<int>& cpus)
{
    const Operation& row = rowOf(method);
    const std::size_t words = bytes / sizeof(std::uint32_t) / 4 * 4;
    std::vector<std::unique_ptr<char, FreeDeleter>> owned;
    std::array<std::uint32_t*, 3> arrays{};
    for (std::size_t index = 0; index < row.buffers.size(); ++index) {
        if (row.buffers[index].role != BufferRole::chunk && row.buffers[index].role != BufferRole::spare) {
            continue;
        }
        owned.emplace_back(static_cast<char*>(std::aligned_alloc(pageBytes, (words * 4 + pageBytes - 1) / pageBytes * pageBytes)));
        if (!owned.back()) {
            throw std::runtime_error("cannot allocate " + std::to_string(bytes) + " bytes");
        }
        arrays[index] = reinterpret_cast<std::uint32_t*>(owned.back().get());
        std::fill_n(arrays[index], words, row.buffers[index].fill.value_or(0));
    }
    const std::uint32_t k = row.factor.value_or(1);
    // Slices are whole cache lines (16 words), the last one takes the rest.
    const std::size_t slice = words / static_cast<std::size_t>(threads) / 16 * 16;
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(threads), 0);
    Team team(cpus, threads, [&](int index) {
        const std::size_t begin = slice * static_cast<std::size_t>(index);
        const std::size_t end = index == threads - 1 ? words : begin + slice;
        sums[static_cast<std::size_t>(index)] = arraySlice(method, arrays, begin, end, k);
    });
    HostWriteResult result;
    result.instructions = "16-byte vectors of 32-bit words";
    result.firstPassMs = team.pass();
    double sumMs = 0.0;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        sumMs += team.pass();
    }
    const double counted = static_cast<double>(words * 4) * row.streamed;
    result.mibPerMs = sumMs > 0.0 ? counted / (1024.0 * 1024.0) / (sumMs / repeats)
                                  : std::numeric_limits<double>::infinity();
    const std::uint32_t expected = expectedWord(row);
    if (row.judge == Judge::sums) {
        std::uint32_t total = 0;
        for (const std::uint32_t sum : sums) {
            total += sum;
        }
        result.verified = total == static_cast<std::uint32_t>(words) * expected;
    } else {
        const std::uint32_t* stored = arrays[*row.buffers.stored()];
        result.verified = std::all_of(stored, stored + words, [&](std::uint32_t word) { return word == expected; });
    }
    return result;
}

} // namespace

HostWriteResult measureHost(HostMethod method, std::size_t bytes, int repeats, int threads)
{
    HostWriteResult result;
    if (bytes == 0 || repeats < 1 || threads < 1) {
        throw std::invalid_argument("a host pass needs bytes, repeats and threads");
    }
    if (isArrayMethod(method)) {
        return measureArrays(method, bytes, repeats, threads, usableCpus());
    }
    const std::size_t rounded = (bytes + pageBytes - 1) / pageBytes * pageBytes;
    if (rounded < bytes) {
        throw std::runtime_error("cannot allocate " + std::to_string(bytes) + " bytes");
    }
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::aligned_alloc(pageBytes, rounded)));
    if (!buffer) {
        throw std::runtime_error("cannot allocate " + std::to_string(bytes) + " bytes");
    }
    char* const base = buffer.get();
    // The copy's source, holding the kernel's value; every other method has one buffer.
    std::unique_ptr<char, FreeDeleter> source;
    if (method == HostMethod::copy) {
        source.reset(static_cast<char*>(std::aligned_alloc(pageBytes, rounded)));
        if (!source) {
            throw std::runtime_error("cannot allocate " + std::to_string(bytes) + " bytes");
        }
        storeNormal16(source.get(), source.get() + bytes);
    }
    const char* const from = source.get();

    // Slices are whole cache lines, the last one takes the rest.
    const std::size_t slice = bytes / static_cast<std::size_t>(threads) / lineBytes * lineBytes;
    auto sliceOf = [&](int index, char*& begin, char*& end) {
        begin = base + slice * static_cast<std::size_t>(index);
        end = index == threads - 1 ? base + bytes : begin + slice;
    };

    // What each thread found by reading: a wrong word in any pass fails the check.
    std::vector<std::uint64_t> differing(static_cast<std::size_t>(threads), 0);
    StreamFunction write = nullptr;
    CountFunction read = countOtherWords;
    switch (method) {
    case HostMethod::normal:
        result.instructions = "sse2 16-byte stores";
        write = storeNormal16;
        break;
    case HostMethod::memset:
        result.instructions = "memset";
        write = [](char* begin, char* end) { std::memset(begin, memsetByte, static_cast<std::size_t>(end - begin)); };
        break;
    case HostMethod::stream:
        write = widestStream(result.instructions);
        break;
    case HostMethod::read:
        result.instructions = "sse2 16-byte loads";
        // The buffer holds the kernel's value before the first pass, which commits it.
        storeNormal16(base, base + bytes);
        break;
    case HostMethod::wideRead:
        read = widestRead(result.instructions);
        storeNormal16(base, base + bytes);
        break;
    case HostMethod::copy:
        result.instructions = "memcpy";
        break;
    default:
        break;
    }
    std::function<void(int)> job = [&, write, read](int index) {
        char* begin = nullptr;
        char* end = nullptr;
        sliceOf(index, begin, end);
        if (from != nullptr) {
            std::memcpy(begin, from + (begin - base), static_cast<std::size_t>(end - begin));
        } else if (write != nullptr) {
            write(begin, end);
        } else {
            differing[static_cast<std::size_t>(index)] += read(begin, end, streamValue);
        }
    };

    Team team(usableCpus(), threads, job);
    result.firstPassMs = team.pass();
    double sumMs = 0.0;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        sumMs += team.pass();
    }
    // 64-bit bytes and a double mean: any buffer the host can hold has its true figure.
    const double counted = static_cast<double>(bytes) * (method == HostMethod::copy ? 2 : 1);
    result.mibPerMs = sumMs > 0.0 ? counted / (1024.0 * 1024.0) / (sumMs / repeats)
                                  : std::numeric_limits<double>::infinity();
    if (method == HostMethod::copy) {
        result.verified = holdsPattern(base, bytes, HostMethod::normal);
    } else if (write == nullptr) {
        result.verified = std::all_of(differing.begin(), differing.end(), [](std::uint64_t n) { return n == 0; });
    } else {
        result.verified = holdsPattern(base, bytes, method);
    }
    return result;
}
