// A file written line by line (a trace), under the rules of OutputError.h.
//
// - It is created, or emptied when it exists, and no other write may
//   overwrite it while it is open: of two line files that start on the same
//   file, in any threads, one is refused, and so is a whole-file write onto
//   it (WholeFile.h).
// - Its lines wait in a buffer and reach the file whole: when the buffer is
//   full, at every 256th append (of one or more lines) that finds a quarter
//   of a second passed since the last write, at FlushIfDue when as much time
//   has passed (a caller whose appends are slow calls it after each), on
//   Flush and Close, and when the run ends, by a signal too.
// - Lines reach the system whole or, when the disk takes only part of them,
//   the part of a line that got in is cut off again, so the file always ends
//   with a whole line.
//
// Threads: one thread at a time uses a line file; line files in different
// threads go on side by side, and the list of open line files they are
// checked against is shared by all (OpenLineFiles.h).
//
// Signals: its buffer is one of eight in static storage (SignalCleanup.h), so
// that a handler that calls FlushLineFilesOnSignal, on any thread and at any
// moment of an append or a flush, writes out the whole lines waiting in it;
// should the process go on, no line is written twice. Lines the line file is
// writing out itself at that moment are left to it, and lost in part if the
// process then ends. A line file that finds all eight buffers taken writes
// each append straight to the file.
#pragma once

#include "OutputError.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace traffic::files {

class LineFile {
public:
    explicit LineFile(const std::string& path);
    // Writes what is still buffered, as well as it can.
    ~LineFile();
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;

    // Whole lines, each ending in '\n'.
    void Append(std::string_view lines);
    void Flush();
    // Flushes when the last write was a quarter of a second ago or more.
    void FlushIfDue();
    // Flushes, closes the file and reports a failure the system only tells
    // at close.
    void Close();

    const std::string& Path() const { return FilePath; }

private:
    void WriteOut();
    void WriteDirect(std::string_view lines);
    [[noreturn]] void Fail(int error, const char* lines, std::size_t written);

    std::string FilePath;
    int Descriptor = -1;
    std::uint64_t Device = 0, Inode = 0; // while open, no other write may replace it
    int Slot = -1;                       // its buffer, in the table a signal handler flushes
    std::int64_t LastWrite = 0;          // steady clock, nanoseconds
    unsigned AppendsSinceClock = 0;
};

} // namespace traffic::files
