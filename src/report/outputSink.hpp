#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

// One stream the run writes (standard output, the record's file), over its descriptor,
// with every write checked. Bytes wait in the buffer until a flush, as a line-buffered
// stdio stream's do, so what is written and when is what std::cout gave. The first write
// that fails is kept (its errno), and nothing is written after it: a stream that lost
// bytes must not go on as if it were whole, and the run reads the failure to end itself.
class OutputSink {
public:
    // `name` completes "could not write ...": "standard output", "the record 'r.jsonl'".
    // The descriptor stays open: the caller (or the process's exit) closes it. A sink
    // given `failedAlready` (an errno) writes nothing and reports that failure.
    OutputSink(int descriptor, std::string name, int failedAlready = 0);
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;
    ~OutputSink();

    std::ostream& stream() { return out; }
    // Writes what waits in the buffer; false once any write has failed.
    bool flush();
    // 0 while every write went through, else the errno of the first that did not.
    int failure() const { return firstError.load(); }
    // "could not write standard output: No space left on device"
    std::string failureText() const;

private:
    class Buffer final : public std::streambuf {
    public:
        Buffer(int descriptor, std::atomic<int>& firstError);

    protected:
        int_type overflow(int_type c) override;
        int sync() override;

    private:
        bool drain();

        const int descriptor;
        std::atomic<int>& firstError;
        std::array<char, 4096> bytes{};
    };

    std::atomic<int> firstError{0};
    const std::string name;
    Buffer buffer;
    std::ostream out;
};

// The streams of a run: standard output, and the record's file when it has one. While it
// lives, std::cerr is tied to its standard output, as it was to std::cout: a line on
// standard error first ends what standard output holds, so a terminal that shows both
// shows them in the order they were written.
class RunOutputs {
public:
    // `standardOutputClosed`: the process started without one, so nothing written there
    // can arrive (its writes fail as EBADF).
    explicit RunOutputs(bool standardOutputClosed);
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;
    ~RunOutputs();

    // The record's own file, from now on its stream; without one the record shares
    // standard output.
    void openRecord(int descriptor, const std::string& path);

    std::ostream& standardOutput() { return output.stream(); }
    std::ostream& record() { return recordFile ? recordFile->stream() : output.stream(); }
    // Writes what waits; false once any write of either stream has failed.
    bool flush();
    bool failed() const { return output.failure() != 0 || (recordFile && recordFile->failure() != 0); }
    // Empty while every write went through; else what could not be written, and why.
    std::string failureText() const;

private:
    OutputSink output;
    std::optional<OutputSink> recordFile;
    std::ostream* const errorsTiedTo;   // what std::cerr was tied to before
};
