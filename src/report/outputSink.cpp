/*
 * Sends a std::ostream's output through a fixed buffer straight to a file descriptor with write,
 * keeping the first error in an atomic that the sink and its buffer share. Once that error is set
 * nothing more is written, and anything buffered after it is dropped. RunOutputs owns standard
 * output's sink, ties std::cerr to it so standard output is flushed before anything goes to
 * standard error, and can add a sink for the record file. Its flush and failureText report
 * standard output before the record.
 */
#include "report/outputSink.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <unistd.h>
#include <utility>

// buffer keeps a reference to firstError, so firstError must be declared, and thus set, before
// buffer; a non-zero failedAlready, such as the EBADF RunOutputs passes for a closed standard
// output, turns every write into a no-op from the start.
OutputSink::OutputSink(int descriptor, std::string name, int failedAlready)
    : firstError(failedAlready), name(std::move(name)), buffer(descriptor, firstError), out(&buffer)
{
}

OutputSink::~OutputSink()
{
    flush();
}

bool OutputSink::flush()
{
    out.flush();
    return failure() == 0;
}

std::string OutputSink::failureText() const
{
    return "could not write " + name + ": " + std::strerror(failure());
}

OutputSink::Buffer::Buffer(int descriptor, std::atomic<int>& firstError)
    : descriptor(descriptor), firstError(firstError)
{
    setp(bytes.data(), bytes.data() + bytes.size());
}

OutputSink::Buffer::int_type OutputSink::Buffer::overflow(int_type c)
{
    // The buffer is written out first, then the pending character starts the emptied buffer; eof
    // tells the stream the write failed.
    if (!drain()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int OutputSink::Buffer::sync()
{
    return drain() ? 0 : -1;
}

// Writes out the buffer whole. After a failure the buffer is emptied without writing:
// what would follow a gap is worth less than nothing.
bool OutputSink::Buffer::drain()
{
    const char* next = pbase();
    const char* const end = pptr();
    while (firstError.load() == 0 && next < end) {
        const ssize_t wrote = ::write(descriptor, next, static_cast<std::size_t>(end - next));
        if (wrote > 0) {
            // A partial write only moves the start forward and the loop writes the rest.
            next += wrote;
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor someone else left non-blocking: wait as a blocking one would.
            pollfd ready{descriptor, POLLOUT, 0};
            // Blocks until the descriptor can take more; the loop then retries the write.
            poll(&ready, 1, -1);
        } else {
            // A write of zero bytes is recorded as EIO; compare_exchange keeps only the first
            // error, whichever thread sets it.
            int none = 0;
            firstError.compare_exchange_strong(none, wrote < 0 ? errno : EIO);
        }
    }
    // The buffer is reset whether or not its bytes went out, so after a failure they are
    // discarded.
    setp(bytes.data(), bytes.data() + bytes.size());
    return firstError.load() == 0;
}

RunOutputs::RunOutputs(bool standardOutputClosed)
    : output(STDOUT_FILENO, "standard output", standardOutputClosed ? EBADF : 0),
      errorsTiedTo(std::cerr.tie(&output.stream()))
{
}

RunOutputs::~RunOutputs()
{
    std::cerr.tie(errorsTiedTo);
}

void RunOutputs::openRecord(int descriptor, const std::string& path)
{
    // emplace destroys any sink already open, which flushes it, before making the new one.
    recordFile.emplace(descriptor, "the record '" + path + "'");
}

bool RunOutputs::flush()
{
    // Standard output is flushed first and outside the short-circuit, so a record file's failure
    // never stops it from being flushed.
    const bool outputWritten = output.flush();
    return (!recordFile || recordFile->flush()) && outputWritten;
}

std::string RunOutputs::failureText() const
{
    if (output.failure() != 0) {
        return output.failureText();
    }
    // An empty text means neither sink has failed.
    return recordFile && recordFile->failure() != 0 ? recordFile->failureText() : std::string();
}
