// Files the driver writes, by the rules a careful command-line tool keeps:
//
// - A file is named by the bytes the script gave, never re-encoded.
// - Success is reported only for a write that completed; every write, close
//   and rename is checked, and a failure throws OutputError with one line
//   that names the file and the system's reason.
// - A whole file (an image) goes to a hidden temporary file beside the target
//   first, ".NAME.trafficsim-XXXXXX", created as any new file is (the umask
//   takes its share), and is renamed over the target only once it is
//   complete, so the old file stays whole until then. It is on the disk
//   before the rename, and the rename before the write returns, so after a
//   power cut the target is the old file or the new one, never an empty one. A symbolic link is
//   followed and stays a link.
// - Nothing that is not a regular file is ever replaced: a FIFO or a
//   character device (a pipe to another program, /dev/null) is written
//   straight into; a folder, socket or block device is refused.
// - A file appended to line by line (a trace) may not be overwritten by any
//   other write, in any thread, while it is open: of two threads that start
//   one on the same file at once, one is refused. Its lines wait in a
//   buffer and reach the file whole: when the buffer is full, at every
//   256th append (of one or more lines) that finds a quarter of a second
//   passed since the last write, at FlushIfDue when as much time has passed
//   (a caller whose appends are slow calls it after each), on Flush and
//   Close, and when the run ends, by a signal too.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace traffic::script {

// Raised when a command cannot write its file; the run ends there.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every temporary file's name has this between the target's name and six
// random characters; a file of that shape left beside an image is what a
// killed run left behind and may be deleted.
inline constexpr std::string_view TemporaryFileTag = ".trafficsim-";

// "cannot write 'PATH': REASON", the form of every write error.
[[noreturn]] void ThrowCannotWrite(const std::string& path, std::string_view reason);

// Replaces the file at path with bytes, whole or not at all, as described
// above.
void WriteWholeFile(const std::string& path, std::string_view bytes);

// A file written line by line: created, or emptied when it exists. Lines
// reach the system whole or, when the disk takes only part of them, the part
// of a line that got in is cut off again, so the file always ends with a
// whole line.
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

// For a handler of SIGINT, SIGTERM and the like, before the process ends:
// removes the temporary files being written at the moment, if any, and writes
// the whole lines waiting in the buffers of open line files. Both are
// async-signal-safe, may run on any thread, and leave the files as the
// writers in every thread can go on with, should the process go on: a line
// file then writes no line twice, and an image whose temporary file was
// removed fails and says so. OutputFile.cpp says, beside each, what they
// share with the writers and how.
void RemovePendingTemporaryFile() noexcept;
void FlushLineFilesOnSignal() noexcept;

} // namespace traffic::script
