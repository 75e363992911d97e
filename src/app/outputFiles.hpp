#pragma once

#include <string>

// The files a run writes to, made safe before it writes.

// Opens /dev/null on each of descriptors 0-2 that is closed, so that no file the run
// opens later takes its number (a record opened as descriptor 1 would get the text
// report). Call it before anything opens a file. True when standard output was closed:
// its writes are to fail then, as they would have (EBADF), not vanish into /dev/null.
bool openClosedStandardDescriptors();

// A write to a pipe whose reader has gone fails with EPIPE instead of killing the process,
// so that a run whose standard output is cut still ends its record.
void takeBrokenPipesAsWriteErrors();

// The record's file, opened for writing: never through a symbolic link, never blocking on
// a FIFO, and only if it is (or becomes) a regular file, which is then emptied.
struct RecordFile {
    int descriptor = -1;
    std::string problem;   // why it could not be opened, when descriptor is -1
};
RecordFile openRecordFile(const std::string& path);
