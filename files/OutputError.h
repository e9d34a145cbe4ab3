// How the writers of whole files and line files (WholeFile.h, LineFile.h)
// name, refuse and fail, by the rules a careful command-line tool keeps:
//
// - A file is named by the bytes the caller gave, never re-encoded.
// - Success is reported only for a write that completed; every write, close
//   and rename is checked, and a failure throws OutputError with one line
//   that names the file and the system's reason.
// - Nothing that is not a regular file is ever replaced or emptied: a FIFO
//   or a character device (a pipe to another program, /dev/null) is written
//   straight into; a folder, socket or block device is refused.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace traffic::files {

// Raised when a command cannot write its file; the run ends there.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "cannot write 'PATH': REASON", the form of every write error.
[[noreturn]] void ThrowCannotWrite(const std::string& path, std::string_view reason);

} // namespace traffic::files
