/*
 * Tests OutputSink, which collects what is written to its stream and sends it to a file descriptor
 * only on flush(), keeping the errno of a failed write and a message built from it. A Pipe whose
 * read end does not block lets a test see what has reached the descriptor so far without waiting.
 * One test writes through to /dev/full to make a write fail. Another starts a sink and RunOutputs
 * with an error already set, to show that such a sink writes nothing.
 */
#include "report/outputSink.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// A pipe whose read end the test drains without blocking.
class Pipe {
public:
    Pipe()
    {
        EXPECT_EQ(pipe(ends), 0);
        // Without O_NONBLOCK, draining an empty pipe whose write end is still open would block the
        // test forever. With it, read returns -1 and the drain loop stops.
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe()
    {
        close(ends[0]);
        close(ends[1]);
    }
    int writeEnd() const { return ends[1]; }
    std::string drain() const
    {
        std::string got;
        char bytes[65536];
        ssize_t n = 0;
        // The loop stops on 0 (end of file) or -1 (no data now), so it collects everything written
        // up to this call.
        while ((n = read(ends[0], bytes, sizeof bytes)) > 0) {
            got.append(bytes, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int ends[2] = {-1, -1};
};

TEST(OutputSink, HoldsBytesUntilAFlushAndKeepsThemInOrder)
{
    const Pipe pipe;
    OutputSink sink(pipe.writeEnd(), "the pipe");
    sink.stream() << "Chunk:   0 (   0-   1)MB";
    // An unfinished line must stay inside the sink until a flush.
    EXPECT_EQ(pipe.drain(), "") << "an unfinished line waits, as std::cout's did";
    std::string text;
    // At least 10000 bytes of numbered words follow the partial line, and the expectation requires
    // all of them after it, in order.
    for (int k = 0; text.size() < 10000; ++k) {
        text += std::to_string(k) + ' ';
    }
    sink.stream() << text << std::endl;
    EXPECT_TRUE(sink.flush());
    EXPECT_EQ(pipe.drain(), "Chunk:   0 (   0-   1)MB" + text + "\n");
    EXPECT_EQ(sink.failure(), 0);
}

TEST(OutputSink, KeepsTheFailureAndItsReason)
{
    // Writes to /dev/full fail with ENOSPC, which makes a failing descriptor without filling a
    // real disk.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_NE(full, -1);
    OutputSink sink(full, "the disk");
    sink.stream() << "line" << std::endl;
    EXPECT_FALSE(sink.flush());
    EXPECT_EQ(sink.failure(), ENOSPC);
    EXPECT_EQ(sink.failureText(), "could not write the disk: No space left on device");
    close(full);
}

TEST(OutputSink, ASinkThatFailedBeforeItsFirstWriteWritesNothing)
{
    const Pipe pipe;
    // The third argument is an errno the sink starts with, so it already counts as failed before
    // it writes anything.
    OutputSink sink(pipe.writeEnd(), "standard output", EBADF);
    sink.stream() << "[0] Platform name: X" << std::endl;
    EXPECT_EQ(pipe.drain(), "");
    EXPECT_EQ(sink.failureText(), "could not write standard output: Bad file descriptor");
    EXPECT_EQ(RunOutputs(true).failureText(), "could not write standard output: Bad file descriptor")
        << "a standard output closed at the start";
}

} // namespace
