#include "app/outputFiles.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

extern "C" void onBrokenPipe(int /*number*/) {}

bool regularFile(int descriptor)
{
    struct stat status {};
    return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

bool openClosedStandardDescriptors()
{
    bool outputClosed = false;
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        outputClosed = outputClosed || descriptor == STDOUT_FILENO;
        // The lowest free number: this one, as those below it are open by now.
        const int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != descriptor && opened != -1) {
            close(opened);
        }
    }
    return outputClosed;
}

void takeBrokenPipesAsWriteErrors()
{
    // A handler that does nothing rather than SIG_IGN: an ignored signal stays ignored in
    // the programs a driver starts (compilers, linkers), a handled one is reset for them.
    struct sigaction action {};
    action.sa_handler = onBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
}

RecordFile openRecordFile(const std::string& path)
{
    // Not truncated yet: a file is emptied only once it is known to be a regular one.
    // O_NONBLOCK lets a FIFO without a reader fail at once instead of waiting for one.
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (descriptor == -1) {
        const int error = errno;
        // ELOOP is the link O_NOFOLLOW refused, ENXIO a FIFO or socket without a reader.
        struct stat status {};
        if ((error == ELOOP || error == ENXIO) && lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            return {-1, "not a regular file"};
        }
        return {-1, std::strerror(error)};
    }
    if (!regularFile(descriptor)) {
        close(descriptor);
        return {-1, "not a regular file"};
    }
    const int flags = fcntl(descriptor, F_GETFL);
    if (ftruncate(descriptor, 0) != 0 || flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(descriptor);
        return {-1, std::strerror(error)};
    }
    return {descriptor, ""};
}
