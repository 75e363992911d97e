/*
 * Runs a suite of pattern tests on chunks through three kernels (write, verify, invert) made from
 * one program. afterChunk runs the suite on the chunk just measured and folds each test into its
 * ChunkResult; finish, called after the chunks, writes every chunk before reading any, then runs
 * an optional fade pass that waits between writing and reading. A verify launch leaves counts, bit
 * tallies and a few wrong word indexes in a small result buffer, and the host reads those words
 * again. Build, kernel and result-buffer failures are kept as statuses and fail each later test at
 * its start. Suite facts gather over one loop and are reset once finish reports them.
 */
#include "measure/memoryTest.hpp"

#include "facts/benchMath.hpp"
#include "facts/elapsed.hpp"
#include "facts/timerCredibility.hpp"
#include "measure/buildProgram.hpp"
#include "measure/clQueries.hpp"
#include "measure/kernelShapes.hpp"
#include "measure/launchTiming.hpp"
#include "measure/memoryCheck.hpp"
#include "measure/patternKernels.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using ResultWords = std::array<cl_uint, verifyResult::words>;

class MemoryTestCheck final : public ChunkCheck {
    // Each call into the driver, watched as the current step.
    template <typename Call>
    decltype(auto) call(Call&& driverCall)
    {
        // Every driver call in the class passes through here, so each is labelled with the current
        // step: the build, a chunk's tests, or the pass across chunks.
        return control.watched(step, std::forward<Call>(driverCall));
    }

public:
    MemoryTestCheck(const BenchSettings& settings, const Selection& selection, const cl::CommandQueue& queue,
                    RunObserver& observer, RunControl& control)
        : settings(settings), queue(queue), context(selection.context), observer(observer), control(control),
          chunkBytes(chunkBytesFor(settings.sizeMiB)), step{StepKind::memoryTestBuild}
    {
        // build receives the build's outcome; kernels() and begin look at it, so a failed build
        // fails each test rather than the constructor.
        program = call([&] { return buildProgram(selection, patternKernel::source, build); });
        const KernelShape& shape = shapeFor(
            memoryTestShapes, watchedInfo<CL_DEVICE_TYPE>(control, StepKind::memoryTestBuild, selection.device));
        // The coalesced names go with the coalescedBlock shape, the contiguous ones with any other
        // shape the device type picks.
        const patternKernel::Names& names =
            shape.name == coalescedBlock.name ? patternKernel::coalesced : patternKernel::contiguous;
        const std::string_view writer =
            settings.writes == Writes::streaming ? names.writeStreaming : names.write;
        const auto make = [&](std::string_view name, std::string_view role, KernelFacts& facts) {
            cl_int status = CL_SUCCESS;
            cl::Kernel kernel = call([&] { return cl::Kernel(program, std::string(name).c_str(), &status); });
            // A failed kernel keeps default facts, and only the first failing status is kept in
            // kernelStatus; the other kernels are still tried.
            if (status == CL_SUCCESS) {
                facts = shapeKernel(role, name, shape, kernel, selection.device, chunkBytes, control,
                                    StepKind::memoryTestBuild);
            } else if (kernelStatus == CL_SUCCESS) {
                kernelStatus = status;
            }
            return kernel;
        };
        writeKernel = make(writer, "pattern_write", writeFacts);
        verifyKernel = make(names.verify, "pattern_verify", verifyFacts);
        invertKernel = make(names.invert, "pattern_invert", invertFacts);
    }

    std::vector<KernelFacts> kernels() const override
    {
        // With a failed build or any failed kernel no kernel facts are reported, even for the
        // kernels that were made.
        if (!build.succeeded() || kernelStatus != CL_SUCCESS) {
            return {};
        }
        return {writeFacts, verifyFacts, invertFacts};
    }

    void afterChunk(const cl::Buffer& chunk, ChunkResult& chunkResult, RunOutcome& outcome) override
    {
        step = chunkCheckStep(settings, chunkResult);
        // Made after the chunks, which the run allocates first.
        if (!resultMade) {
            // resultMade is set before the attempt, so a failed creation is never retried; its
            // status in resultStatus fails every later test in begin.
            resultMade = true;
            result = call([&] {
                return cl::Buffer(context, CL_MEM_READ_WRITE, sizeof(ResultWords), nullptr, &resultStatus);
            });
        }
        readBackFirstWord(queue, chunk, chunkResult, control, step);

        WordCheck& check = chunkResult.check;
        // Reset after the first-word read-back, then rebuilt by fold from each test below.
        check = WordCheck{};
        check.expected = static_cast<std::uint32_t>(writtenValue);
        const SteadyClock::time_point start = SteadyClock::now();
        loop = chunkResult.loop;
        // The key comes from the seed, the chunk's index and the pass of this loop.
        const std::uint32_t key =
            chunkKey(settings.seed, static_cast<std::uint32_t>(chunkResult.index), chunkPass(loop));
        for (const MemoryTest& test : memorySuite) {
            // The benchmark kernel's words can be judged only where it ran.
            if (!test.write && !chunkResult.chunkJudged) {
                continue;
            }
            const SteadyClock::time_point testStart = SteadyClock::now();
            MemoryTestResult tested = begin(test, chunkResult.place(), key);
            if (test.write) {
                write(chunk, *test.write, key, test.timed, tested);
            }
            // A test whose setup or write failed is not verified, but is still finished and folded
            // so its failure reaches the chunk.
            if (!tested.failedStatus) {
                verify(chunk, test, key, tested,
                       [&](const MemoryTestResult& soFar) { outcome.readWrong(chunkResult, soFar); });
            }
            outcome.readDone();
            finishTest(tested, nsSince(testStart));
            fold(tested, chunkResult);
            // The timed test's write speed becomes the chunk's, copied even when write left it
            // unset.
            if (test.timed) {
                chunkResult.randomSpeedMiBPerMs = tested.writeSpeedMiBPerMs;
            }
        }
        check.checkNs = nsSince(start);
        facts.chunks += 1;
        // Both lists grow by one per afterChunk call; finish and fadePass check an index against
        // their size before using it.
        chunkOk.push_back(chunkResult.ok());
        chunkFaulty.push_back(chunkResult.wrongWords != 0);
    }

    void finish(const std::vector<cl::Buffer>& chunks, RunObserver& /*observer*/, RunOutcome& outcome) override
    {
        // Every chunk is written before any is read: a word shared with another chunk then
        // holds the other chunk's stream.
        step = loopCheckStep(settings, loop);
        std::vector<MemoryTestResult> pass;
        std::vector<std::uint64_t> writeNs;
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const SteadyClock::time_point start = SteadyClock::now();
            const std::int32_t index = static_cast<std::int32_t>(k);
            // A chunk's span in MiB: chunk 2 with sizeMiB 256 spans 512 to 768.
            const ChunkPlace place{index, index * settings.sizeMiB, (index + 1) * settings.sizeMiB, loop};
            pass.push_back(begin(crossChunkTest, place, keyOf(index)));
            write(chunks[k], *crossChunkTest.write, keyOf(index), false, pass.back());
            // Finished here, so each chunk's time is its own write's, not the queue's.
            if (!pass.back().failedStatus) {
                fail(pass.back(), "clFinish", call([&] { return queue.finish(); }));
            }
            writeNs.push_back(nsSince(start));
        }
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const SteadyClock::time_point start = SteadyClock::now();
            MemoryTestResult& tested = pass[k];
            // Whether chunk k showed wrong data in its own tests, passed on so that the outcome
            // can tell it apart.
            const bool chunkFaultyAlready = k < chunkFaulty.size() && chunkFaulty[k];
            if (!tested.failedStatus) {
                verify(chunks[k], crossChunkTest, keyOf(tested.index), tested, [&](const MemoryTestResult& soFar) {
                    outcome.readWrongAcrossChunks(soFar, chunkFaultyAlready);
                });
            }
            outcome.addAcrossChunks(tested);
            // The test's time is its write, measured in the first loop, plus its verify.
            finishTest(tested, writeNs[k] + nsSince(start));
            if (k < chunkOk.size()) {
                chunkOk[k] = chunkOk[k] && tested.ok();
            }
            // So that the fade test after it counts a faulty chunk once.
            if (k < chunkFaulty.size() && tested.mismatches != 0) {
                chunkFaulty[k] = true;
            }
        }
        if (settings.fadeS) {
            fadePass(chunks, *settings.fadeS, outcome);
        }
        facts.chunksOk = static_cast<std::uint64_t>(std::count(chunkOk.begin(), chunkOk.end(), true));
        outcome.checkNs += facts.checkNs;
        observer.memorySuiteDone(facts);
        // Every loop has a summary of its own.
        facts = MemorySuiteFacts{};
        chunkOk.clear();
        chunkFaulty.clear();
    }

private:
    // Every chunk written with one pattern, left alone for `seconds`, then read; then the same
    // with its inverse. A signal ends the wait at once: the test then did not finish, reads
    // nothing more, and the run ends there.
    void fadePass(const std::vector<cl::Buffer>& chunks, double seconds, RunOutcome& outcome)
    {
        std::vector<MemoryTestResult> pass;
        std::vector<std::uint64_t> ownNs(chunks.size(), 0);
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const std::int32_t index = static_cast<std::int32_t>(k);
            pass.push_back(begin(fadeTest, {index, index * settings.sizeMiB, (index + 1) * settings.sizeMiB, loop}, 0));
            pass.back().fadeS = seconds;
            pass.back().waitedNs = 0;
        }
        int wait = 0;
        // Two rounds, the fade test's pattern and then its inverse; wait numbers them 1 and 2 for
        // the observers.
        for (const Pattern pattern : {fadeTest.verify, *fadeTest.invertTo}) {
            ++wait;
            for (std::size_t k = 0; k < chunks.size(); ++k) {
                const SteadyClock::time_point start = SteadyClock::now();
                write(chunks[k], pattern, 0, false, pass[k]);
                if (!pass[k].failedStatus) {
                    fail(pass[k], "clFinish", call([&] { return queue.finish(); }));
                }
                ownNs[k] += nsSince(start);
            }
            // Chunks none of which could be written (the program not built, say) hold nothing
            // to wait on.
            const auto failed = [](const MemoryTestResult& tested) { return tested.failedStatus.has_value(); };
            // all_of is true on an empty list, so with no chunks there is nothing to wait on
            // either.
            if (std::all_of(pass.begin(), pass.end(), failed)) {
                break;
            }
            const SteadyClock::time_point waitStart = SteadyClock::now();
            const bool waited = waitUntouched(seconds, wait);
            // Each chunk is charged the same wait, added per round; finished holds whether the
            // last round reached ended its wait.
            for (MemoryTestResult& tested : pass) {
                *tested.waitedNs += nsSince(waitStart);
                tested.finished = waited;
            }
            if (!waited) {
                outcome.endedBy = EndedBy::signal;
                outcome.where = describeStep({StepKind::fadeWait, 0, 0, loop, settings.loops});
                break;
            }
            for (std::size_t k = 0; k < chunks.size(); ++k) {
                const SteadyClock::time_point start = SteadyClock::now();
                if (!pass[k].failedStatus) {
                    readAfterFade(chunks[k], pattern, pass[k], k, outcome);
                }
                ownNs[k] += nsSince(start);
            }
        }
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            // A chunk's time is its own writes and reads; the wait is in waited_ns.
            outcome.addAcrossChunks(pass[k]);
            finishTest(pass[k], ownNs[k]);
            if (k < chunkOk.size()) {
                chunkOk[k] = chunkOk[k] && pass[k].ok();
            }
        }
    }

    // One chunk's read after a wait, told to the outcome as a reading of its own (the tally
    // counts what one reading finds as it grows), then added to the chunk's fade test.
    void readAfterFade(const cl::Buffer& chunk, Pattern pattern, MemoryTestResult& tested, std::size_t k,
                       RunOutcome& outcome)
    {
        const bool faultyAlready = k < chunkFaulty.size() && chunkFaulty[k];
        MemoryTestResult read = begin(fadeTest, {tested.index, tested.mibStart, tested.mibEnd, tested.loop}, 0);
        verifyPass(chunk, verifyKernel, pattern, pattern, 0, read,
                   [&](const MemoryTestResult& soFar) { outcome.readWrongAcrossChunks(soFar, faultyAlready); });
        outcome.readDone();
        if (k < chunkFaulty.size() && read.mismatches != 0) {
            chunkFaulty[k] = true;
        }
        // Both reads cover the same chunk, so the larger count is taken rather than a sum.
        tested.words = std::max(tested.words, read.words);
        tested.mismatches += read.mismatches;
        for (std::size_t bit = 0; bit < tested.failingBits.size(); ++bit) {
            tested.failingBits[bit] += read.failingBits[bit];
        }
        // Faults of both reads share one list, capped at keptMismatches, the first read's filling
        // it first.
        for (const WordFault& fault : read.faults) {
            if (tested.faults.size() < verifyResult::keptMismatches) {
                tested.faults.push_back(fault);
            }
        }
        if (read.failedStatus) {
            fail(tested, read.failedCall->c_str(), *read.failedStatus);
        }
    }

    // Nothing touches the chunks for `seconds`, unless a signal asks the run to stop; the
    // observers hear how far the wait is about once a second. False: cut short.
    bool waitUntouched(double seconds, int wait)
    {
        const SteadyClock::time_point start = SteadyClock::now();
        const auto waited = [&] { return std::chrono::duration<double>(SteadyClock::now() - start).count(); };
        FadeWait told{loop, settings.loops, wait, 0, seconds, false};
        observer.fadeWaited(told);
        // The next whole second at which the observers hear of the wait: 1, 2, 3 and so on.
        double nextTold = 1;
        bool cut = false;
        while (waited() < seconds) {
            // Any nonzero stop signal cuts the wait.
            if (control.stopSignal() != 0) {
                cut = true;
                break;
            }
            // Short steps, so that a signal ends the wait within a fraction of a second.
            const double left = seconds - waited();
            // The smallest of the time left, 50 ms and the time to the next report: at 0.97 s of a
            // 10 s wait it sleeps 0.03 s, so the report near 1 s is not late.
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min({left, 0.05, nextTold - waited()})));
            if (waited() >= nextTold) {
                told.waitedS = waited();
                observer.fadeWaited(told);
                nextTold += 1;
            }
        }
        // Capped at `seconds`, since the last sleep can run past it.
        told.waitedS = std::min(waited(), seconds);
        told.over = true;
        observer.fadeWaited(told);
        return !cut;
    }

    std::uint32_t keyOf(std::int32_t index) const
    {
        // crossChunkPass, not chunkPass, so the pass across chunks gets keys of its own.
        return chunkKey(settings.seed, static_cast<std::uint32_t>(index), crossChunkPass(loop));
    }

    MemoryTestResult begin(const MemoryTest& test, const ChunkPlace& place, std::uint32_t key) const
    {
        MemoryTestResult tested;
        tested.test = test.name;
        tested.loop = place.loop;
        tested.index = place.index;
        tested.mibStart = place.mibStart;
        tested.mibEnd = place.mibEnd;
        tested.key = key;
        // Checked in order, so a test carries the earliest setup failure: build, then kernel
        // creation, then the result buffer.
        if (!build.succeeded()) {
            fail(tested, "clBuildProgram", build.status);
        } else if (kernelStatus != CL_SUCCESS) {
            fail(tested, "clCreateKernel", kernelStatus);
        } else if (resultStatus != CL_SUCCESS) {
            fail(tested, "clCreateBuffer", resultStatus);
        }
        return tested;
    }

    static void fail(MemoryTestResult& tested, const char* call, cl_int status)
    {
        // Keeps only the first failure, and CL_SUCCESS never counts as one, so each call's status
        // can be passed through here.
        if (!tested.failedStatus && status != CL_SUCCESS) {
            tested.failedStatus = status;
            tested.failedCall = call;
        }
    }

    void write(const cl::Buffer& chunk, Pattern pattern, std::uint32_t key, bool timed, MemoryTestResult& tested)
    {
        if (tested.failedStatus) {
            return;
        }
        // All three arguments are tried even after one fails; fail keeps the first failure.
        fail(tested, "clSetKernelArg", call([&] { return writeKernel.setArg(0, chunk); }));
        fail(tested, "clSetKernelArg", call([&] { return writeKernel.setArg(1, static_cast<cl_uint>(pattern)); }));
        fail(tested, "clSetKernelArg", call([&] { return writeKernel.setArg(2, key); }));
        if (tested.failedStatus) {
            return;
        }
        const cl::NDRange global = globalRange(writeFacts);
        const cl::NDRange local = localRange(writeFacts);
        // An untimed write is only enqueued, not waited for; callers that need it done finish the
        // queue.
        if (!timed) {
            fail(tested, "clEnqueueNDRangeKernel",
                 call([&] { return queue.enqueueNDRangeKernel(writeKernel, cl::NullRange, global, local); }));
            return;
        }
        const LaunchTiming timing =
            call([&] { return timeLaunch(queue, writeKernel, cl::NDRange(0), global, local); });
        fail(tested, "clEnqueueNDRangeKernel", timing.enqueueStatus);
        fail(tested, "clWaitForEvents", timing.waitStatus);
        const bool byDevice = settings.clock == Clock::device;
        // Without a measurement on the chosen clock the speed stays unset, though the launch
        // itself may have run.
        if (byDevice ? !timing.deviceMeasured() : !timing.hostMeasured()) {
            return;
        }
        const double speed = speedOf(chunkBytes, byDevice ? timing.deviceNs() : timing.hostNs, 1);
        // A host-clock speed is kept whenever finite; a device-clock one only when judgeTimers,
        // given both clocks' times, finds it credible.
        const bool trusted = !byDevice || figureTrusted(judgeTimers(speed, {{timing.deviceNs(), timing.hostNs}}));
        if (std::isfinite(speed) && trusted) {
            tested.writeSpeedMiBPerMs = speed;
        }
    }

    // `found` is told what the test has found so far after each read of it, before the
    // next call: a call that fails or never returns afterwards takes nothing of it back.
    using Found = std::function<void(const MemoryTestResult& soFar)>;

    void verify(const cl::Buffer& chunk, const MemoryTest& test, std::uint32_t key, MemoryTestResult& tested,
                const Found& found)
    {
        // An inverting test runs two passes: the invert kernel checks test.verify and gets
        // invertTo as `after`, then the verify kernel checks invertTo; a failed first pass skips
        // the second.
        if (test.invertTo) {
            verifyPass(chunk, invertKernel, test.verify, *test.invertTo, key, tested, found);
            if (!tested.failedStatus) {
                verifyPass(chunk, verifyKernel, *test.invertTo, *test.invertTo, key, tested, found);
            }
        } else {
            verifyPass(chunk, verifyKernel, test.verify, test.verify, key, tested, found);
        }
    }

    // One verifying launch: the result buffer zeroed, the kernel run, the result read, and
    // each kept word read again by the host, which then holds `after`.
    void verifyPass(const cl::Buffer& chunk, cl::Kernel& kernel, Pattern expected, Pattern after, std::uint32_t key,
                    MemoryTestResult& tested, const Found& found)
    {
        // Handles are compared to tell which kernel this is; only the invert kernel takes the
        // extra `after` argument.
        const bool inverts = kernel() == invertKernel();
        // Arguments are numbered in order: 0 chunk, 1 expected, 2 key, 3 `after` for the invert
        // kernel, then the result buffer at 3 or 4.
        cl_uint argument = 0;
        fail(tested, "clSetKernelArg", call([&] { return kernel.setArg(argument++, chunk); }));
        fail(tested, "clSetKernelArg",
             call([&] { return kernel.setArg(argument++, static_cast<cl_uint>(expected)); }));
        fail(tested, "clSetKernelArg", call([&] { return kernel.setArg(argument++, key); }));
        if (inverts) {
            fail(tested, "clSetKernelArg",
                 call([&] { return kernel.setArg(argument++, static_cast<cl_uint>(after)); }));
        }
        fail(tested, "clSetKernelArg", call([&] { return kernel.setArg(argument, result); }));
        // The result buffer is zeroed before each launch, so every pass's counts start from zero.
        fail(tested, "clEnqueueFillBuffer",
             call([&] { return queue.enqueueFillBuffer(result, cl_uint{0}, 0, sizeof(ResultWords)); }));
        if (tested.failedStatus) {
            return;
        }
        const KernelFacts& facts = inverts ? invertFacts : verifyFacts;
        fail(tested, "clEnqueueNDRangeKernel", call([&] {
                 return queue.enqueueNDRangeKernel(kernel, cl::NullRange, globalRange(facts), localRange(facts));
             }));
        ResultWords words{};
        if (!tested.failedStatus) {
            fail(tested, "clEnqueueReadBuffer",
                 call([&] { return queue.enqueueReadBuffer(result, CL_TRUE, 0, sizeof words, words.data()); }));
        }
        if (tested.failedStatus) {
            return;
        }
        // The words a test covers, however many passes read them.
        tested.words = chunkBytes / sizeof(cl_uint);
        const std::uint64_t launched = facts.globalSize.value_or(0);
        // Only the first pass that reports fewer items than it launched is kept, with both counts.
        if (!allItemsRan(words[verifyResult::itemsRan], launched, 1) && !tested.itemsRan) {
            tested.itemsRan = words[verifyResult::itemsRan];
            tested.itemsLaunched = launched;
        }
        tested.mismatches += words[verifyResult::mismatchCount];
        for (std::size_t bit = 0; bit < tested.failingBits.size(); ++bit) {
            tested.failingBits[bit] += words[verifyResult::bitCounts + bit];
        }
        // The device lists at most keptMismatches word indexes, and the test's list is capped at
        // the same number across passes, so a second pass adds only what room is left.
        const std::uint32_t kept = std::min(words[verifyResult::mismatchCount], verifyResult::keptMismatches);
        const std::size_t listedBefore = tested.faults.size();
        for (std::uint32_t k = 0; k < kept && tested.faults.size() < verifyResult::keptMismatches; ++k) {
            const std::uint32_t wordIndex = words[verifyResult::wordIndexes + k];
            WordFault fault;
            // Word 1000 gives offset 4000 bytes.
            fault.offsetBytes = std::uint64_t{wordIndex} * sizeof(cl_uint);
            fault.expected = patternWord(expected, key, wordIndex);
            fault.read = words[verifyResult::valuesRead + k];
            tested.faults.push_back(fault);
        }
        // Counted before the host reads the words again, and again with what it found.
        found(tested);
        // Only the faults this pass added are read again, starting at listedBefore.
        for (std::size_t k = listedBefore; k < tested.faults.size(); ++k) {
            WordFault& fault = tested.faults[k];
            const std::uint64_t wordIndex = fault.offsetBytes / sizeof(cl_uint);
            // An offset past the chunk gets no reread and keeps readAgain unset.
            if (fault.offsetBytes < chunkBytes) {
                fault.readAgain = readWord(chunk, fault.offsetBytes);
                // The inverting kernel left the word as it was: now it gets the next pattern.
                if (inverts) {
                    const cl_uint next = patternWord(after, key, static_cast<std::uint32_t>(wordIndex));
                    call([&] {
                        return queue.enqueueWriteBuffer(chunk, CL_TRUE, fault.offsetBytes, sizeof next, &next);
                    });
                }
            }
        }
        found(tested);
    }

    std::optional<std::uint32_t> readWord(const cl::Buffer& chunk, std::uint64_t offsetBytes)
    {
        cl_uint word = 0;
        const cl_int status =
            call([&] { return queue.enqueueReadBuffer(chunk, CL_TRUE, offsetBytes, sizeof word, &word); });
        // A failed reread leaves readAgain absent instead of failing the test.
        if (status != CL_SUCCESS) {
            return std::nullopt;
        }
        return word;
    }

    void finishTest(MemoryTestResult& tested, std::uint64_t elapsedNs)
    {
        tested.checkNs = elapsedNs;
        // Counted per test, so a chunk checked by several tests adds its bytes once for each.
        facts.bytesChecked += tested.words * sizeof(cl_uint);
        facts.checkNs += tested.checkNs;
        if (!tested.ok()) {
            facts.failed.push_back(tested);
        }
        observer.memoryTestDone(tested);
    }

    // A test's outcome into its chunk's check: its words, its first wrong word, its failure.
    static void fold(const MemoryTestResult& tested, ChunkResult& chunkResult)
    {
        WordCheck& check = chunkResult.check;
        check.words += tested.words;
        check.mismatches += tested.mismatches;
        // The chunk's first bad word is the first fault of the first test that has one, in suite
        // order.
        if (!check.firstBadOffsetBytes && !tested.faults.empty()) {
            check.firstBadOffsetBytes = tested.faults.front().offsetBytes;
            check.firstBadValue = tested.faults.front().read;
        }
        // A short launch in any test marks the chunk's check incomplete.
        check.incomplete = check.incomplete || tested.itemsRan.has_value();
        if (tested.failedStatus && !check.readStatus) {
            check.readStatus = tested.failedStatus;
            // readStatus and failedCalls get only the first failing test's failure.
            noteFailure(chunkResult.failedCalls, tested.failedCall->c_str(), *tested.failedStatus);
        }
    }

    const BenchSettings& settings;
    const cl::CommandQueue& queue;
    const cl::Context& context;
    RunObserver& observer;
    RunControl& control;
    std::uint32_t chunkBytes;
    CallStep step;   // where the calls stand: the build, a chunk's tests, or the pass across chunks
    BuildFacts build;
    cl::Program program;
    // The first failure of the three kernel creations.
    cl_int kernelStatus = CL_SUCCESS;
    cl::Kernel writeKernel;
    cl::Kernel verifyKernel;
    cl::Kernel invertKernel;
    KernelFacts writeFacts;
    KernelFacts verifyFacts;
    KernelFacts invertFacts;
    // Whether afterChunk has tried to create the result buffer.
    bool resultMade = false;
    cl_int resultStatus = CL_SUCCESS;
    cl::Buffer result;
    MemorySuiteFacts facts;
    std::vector<bool> chunkOk;       // by chunk index
    std::vector<bool> chunkFaulty;   // by chunk index: wrong data in a test of its own
    std::uint64_t loop = 1;   // of the chunks since the last pass across them
};

} // namespace

// The check holds settings, queue, observer, control and the selection's context by reference, so
// each must outlive it.
std::unique_ptr<ChunkCheck> makeMemoryTest(const BenchSettings& settings, const Selection& selection,
                                           const cl::CommandQueue& queue, RunObserver& observer, RunControl& control)
{
    return std::make_unique<MemoryTestCheck>(settings, selection, queue, observer, control);
}
