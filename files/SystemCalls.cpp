/*
 * Hides signal interruptions and short writes from callers, sorts files by kind before writing,
 * and trims a partly written last line. Failed opens and writes come back as a return value plus
 * errno, which the caller can pass to ThrowErrno. No state is kept between calls.
 */
#include "SystemCalls.h"

#include "OutputError.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace traffic::files {

void ThrowErrno(const std::string& path, int error) {
    ThrowCannotWrite(path, std::strerror(error));
}

bool WriteAll(int descriptor, std::string_view bytes, std::size_t& done) {
    done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            // Nothing was written, so done stands and the same bytes are offered again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A zero return sets no errno, and retrying it could loop forever.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return "not a regular file";
}

bool IsStream(mode_t mode) {
    return S_ISFIFO(mode) || S_ISCHR(mode);
}

void CheckWritableKind(const std::string& path, mode_t mode) {
    if (!S_ISREG(mode) && !IsStream(mode)) {
        ThrowCannotWrite(path, std::string("it is ") + KindOf(mode) + ", which is never replaced");
    }
}

// For "ab\ncd" with written 5, whole is 3 and cut is 2, so a file ending at offset 5 shrinks to 3.
std::size_t CutToWholeLines(int descriptor, const char* lines, std::size_t written) noexcept {
    std::size_t whole = written;
    while (whole > 0 && lines[whole - 1] != '\n') {
        --whole;
    }
    const auto cut = static_cast<off_t>(written - whole);
    if (cut > 0) {
        // On a pipe this gives -1, so nothing is cut, yet the partial line still goes uncounted.
        const off_t end = ::lseek(descriptor, 0, SEEK_CUR);
        if (end >= cut && ::ftruncate(descriptor, end - cut) == 0) {
            ::lseek(descriptor, end - cut, SEEK_SET);
        }
    }
    return whole;
}

} // namespace traffic::files
