#include "LineFile.h"

#include "OpenLineFiles.h"
#include "SignalCleanup.h"
#include "SystemCalls.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace traffic::files {

namespace {

constexpr std::int64_t FlushInterval = 250'000'000; // nanoseconds
constexpr unsigned AppendsPerClockCheck = 256;

constexpr const char* TracedAlready = "it is already being written by another trace";

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Opens path for a line file, not emptied yet, and enters it among the open
// line files (see OpenLineFiles.h); info is what it is. A path that leads
// elsewhere by the time the file is entered was replaced in between, and is
// opened again.
int OpenListed(const std::string& path, struct stat& info) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int descriptor = OpenRetrying(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (descriptor < 0) {
            ThrowErrno(path, errno);
        }
        if (::fstat(descriptor, &info) != 0) {
            const int error = errno;
            ::close(descriptor);
            ThrowErrno(path, error);
        }
        if (!S_ISREG(info.st_mode) && !IsStream(info.st_mode)) {
            ::close(descriptor);
            CheckWritableKind(path, info.st_mode);
        }
        {
            OpenFiles& open = OpenLineFiles();
            const std::lock_guard lock(open.Mutex);
            struct stat now;
            if (::stat(path.c_str(), &now) == 0 && IdOf(now) == IdOf(info)) {
                if (ConflictsLocked(open, info)) {
                    ::close(descriptor);
                    ThrowCannotWrite(path, TracedAlready);
                }
                open.Ids.push_back(IdOf(info));
                return descriptor;
            }
        }
        ::close(descriptor);
    }
    ThrowCannotWrite(path, "it was replaced each time it was opened");
}

} // namespace

LineFile::LineFile(const std::string& path) : FilePath(path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        CheckWritableKind(path, info.st_mode);
        if (ConflictsWithLineFile(info)) {
            ThrowCannotWrite(path, TracedAlready);
        }
    }
    Descriptor = OpenListed(path, info);
    Device = info.st_dev;
    Inode = info.st_ino;
    if (S_ISREG(info.st_mode) && ::ftruncate(Descriptor, 0) != 0) {
        const int error = errno;
        ::close(std::exchange(Descriptor, -1));
        RemoveOpenLineFile(IdOf(info));
        ThrowErrno(path, error);
    }
    Slot = ClaimRowBuffer(Descriptor);
    LastWrite = Now();
}

LineFile::~LineFile() {
    if (Descriptor >= 0) {
        try {
            WriteOut();
        } catch (const OutputError&) {
            // Already on the way out after another error; what got in is whole.
        }
        if (Slot >= 0) {
            ReleaseRowBuffer(Slot);
        }
        ::close(Descriptor);
    }
    RemoveOpenLineFile({static_cast<dev_t>(Device), static_cast<ino_t>(Inode)});
}

void LineFile::Append(std::string_view lines) {
    if (Descriptor < 0) {
        ThrowCannotWrite(FilePath, "the file is closed");
    }
    if (Slot < 0) {
        WriteDirect(lines);
        return;
    }
    // Twice at most: what does not fit after the lines waiting fits once
    // they are written out, or is larger than any buffer and goes straight
    // after them.
    while (!AppendToRowBuffer(Slot, Descriptor, lines)) {
        WriteOut();
        if (lines.size() > RowBufferSize) {
            WriteDirect(lines);
            return;
        }
    }
    // A long run goes to disk a few times a second, not only when the
    // buffer fills; the clock is read only now and then.
    if (++AppendsSinceClock >= AppendsPerClockCheck) {
        AppendsSinceClock = 0;
        if (Now() - LastWrite >= FlushInterval) {
            WriteOut();
        }
    }
}

void LineFile::Flush() {
    if (Descriptor >= 0) {
        WriteOut();
    }
}

void LineFile::FlushIfDue() {
    if (Descriptor >= 0 && Now() - LastWrite >= FlushInterval) {
        WriteOut();
    }
}

void LineFile::WriteOut() {
    LastWrite = Now();
    if (Slot < 0) {
        return;
    }
    const RowWriteOut out = WriteOutRowBuffer(Slot, Descriptor);
    if (out.Failed) {
        Fail(out.Error, out.Lines, out.Written);
    }
}

void LineFile::WriteDirect(std::string_view lines) {
    std::size_t done = 0;
    if (!WriteAll(Descriptor, lines, done)) {
        Fail(errno, lines.data(), done);
    }
}

void LineFile::Close() {
    if (Descriptor < 0) {
        return;
    }
    WriteOut();
    if (Slot >= 0) {
        ReleaseRowBuffer(std::exchange(Slot, -1));
    }
    if (::close(std::exchange(Descriptor, -1)) != 0 && errno != EINTR) {
        ThrowErrno(FilePath, errno);
    }
}

// Keeps the whole lines of what did get in, cuts off the part of a line
// after them, and reports why the rest did not.
void LineFile::Fail(int error, const char* lines, std::size_t written) {
    CutToWholeLines(Descriptor, lines, written);
    ThrowErrno(FilePath, error);
}

} // namespace traffic::files
