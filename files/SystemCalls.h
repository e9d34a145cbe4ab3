// The system calls the writers of this folder share, as they make them: an
// open or a write that a signal interrupts is made again, and what a file
// is decides whether it may be written at all (OutputError.h). For the
// writers' own files; everyone else writes through WholeFile.h, LineFile.h
// and DescriptorOutput.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace traffic::files {

// Throws OutputError naming path with the system's reason for error.
[[noreturn]] void ThrowErrno(const std::string& path, int error);

// Writes all of bytes; false with errno set when the system takes no more.
// Returns in `done` how much got in. Async-signal-safe.
bool WriteAll(int descriptor, std::string_view bytes, std::size_t& done);

// open(2), tried again when a signal interrupts it.
int OpenRetrying(const std::string& path, int flags, mode_t mode = 0);

// "a folder", "a socket", "a block device" or "not a regular file".
const char* KindOf(mode_t mode);

// The kinds that are written straight into rather than replaced: FIFOs and
// character devices.
bool IsStream(mode_t mode);

// Refuses what is neither a regular file nor a stream.
void CheckWritableKind(const std::string& path, mode_t mode);

// Of the `written` bytes of lines just written, takes the part after the
// last whole line out of the file again, when the file can be cut (a
// regular one), and leaves the offset at its new end. Returns the bytes of
// whole lines. Async-signal-safe.
std::size_t CutToWholeLines(int descriptor, const char* lines, std::size_t written) noexcept;

} // namespace traffic::files
