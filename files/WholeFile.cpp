#include "WholeFile.h"

#include "OpenLineFiles.h"
#include "SignalCleanup.h"
#include "SystemCalls.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace traffic::files {

namespace {

constexpr const char* BeingTraced = "it is the file being traced";

// Opens a FIFO or device for writing. Opening a FIFO waits for a reader, as
// a shell's redirection does.
int OpenStream(const std::string& path) {
    const int descriptor = OpenRetrying(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        ThrowErrno(path, errno);
    }
    return descriptor;
}

void WriteIntoStream(const std::string& path, std::string_view bytes) {
    const int descriptor = OpenStream(path);
    std::size_t done = 0;
    if (!WriteAll(descriptor, bytes, done)) {
        const int error = errno;
        ::close(descriptor);
        ThrowErrno(path, error);
    }
    if (::close(descriptor) != 0 && errno != EINTR) {
        ThrowErrno(path, errno);
    }
}

// Six characters of [A-Za-z0-9] for a temporary file's name.
std::string RandomSuffix() {
    static constexpr char Letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // No entropy to be had: the clock and a counter still make a name
        // that O_EXCL checks.
        static std::atomic<std::uint64_t> counter{0};
        std::uint64_t seed = static_cast<std::uint64_t>(
                                 std::chrono::steady_clock::now().time_since_epoch().count()) ^
                             (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
        for (unsigned char& byte : bytes) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            byte = static_cast<unsigned char>(seed >> 56);
        }
    }
    std::string suffix;
    for (const unsigned char byte : bytes) {
        suffix += Letters[byte % (sizeof Letters - 1)];
    }
    return suffix;
}

// Makes a rename in the folder durable. A file system that cannot sync a
// folder says EINVAL; there is nothing more to do on it.
void SyncFolder(const std::string& shown, const std::string& folder) {
    const int descriptor = OpenRetrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        ThrowErrno(shown, errno);
    }
    const int result = ::fsync(descriptor);
    const int error = errno;
    ::close(descriptor);
    if (result != 0 && error != EINVAL && error != ENOTSUP) {
        ThrowErrno(shown, error);
    }
}

std::pair<std::string, std::string> SplitFolder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The temporary file of one write, named among the pending names of
// SignalCleanup.h from before it exists until it is renamed or removed.
class TemporaryFile {
public:
    // Beside target, in the same folder, so the rename cannot cross file
    // systems. Created as any new file is, with rw-rw-rw- less what the
    // umask takes away, and never over an existing file.
    TemporaryFile(const std::string& shownPath, const std::string& target) : Shown(shownPath) {
        auto [folder, name] = SplitFolder(target);
        // Leave room in the name for the tag and the random part within the
        // 255 bytes a name may have.
        if (name.size() > 200) {
            name.resize(200);
        }
        const std::string stem = folder + (folder.ends_with('/') ? "" : "/") + "." + name +
                                 std::string(TemporaryFileTag);
        for (int attempt = 0; attempt < 100; ++attempt) {
            Name = stem + RandomSuffix();
            // Named for a handler before the file exists, so that there is no
            // moment when it is there and a handler would leave it.
            if (attempt == 0) {
                Pending = ClaimPendingName(Name);
            } else {
                RenamePendingName(Pending, Name);
            }
            Descriptor = OpenRetrying(Name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            if (Descriptor >= 0 || errno != EEXIST) {
                break;
            }
        }
        if (Descriptor < 0) {
            const int error = errno;
            ReleasePendingName(Pending);
            ThrowErrno(Shown, error);
        }
    }

    ~TemporaryFile() {
        if (Descriptor >= 0) {
            ::close(Descriptor);
        }
        if (!Renamed) {
            ::unlink(Name.c_str());
        }
        ReleasePendingName(Pending);
    }

    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void Write(std::string_view bytes) {
        std::size_t done = 0;
        if (!WriteAll(Descriptor, bytes, done)) {
            ThrowErrno(Shown, errno);
        }
    }

    // The target's permissions; as root, its owner too. A new file keeps
    // those it was created with.
    void KeepModeOf(const struct stat& old) {
        if (::fchmod(Descriptor, old.st_mode & 07777) != 0) {
            ThrowErrno(Shown, errno);
        }
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            // Only root may give a file away; anyone else's new file is theirs.
            (void)!::fchown(Descriptor, old.st_uid, old.st_gid);
        }
    }

    // On the disk before it takes the target's name: after a crash the
    // target is the old file or the new one, never an empty one.
    void Sync() {
        if (::fsync(Descriptor) != 0) {
            ThrowErrno(Shown, errno);
        }
    }

    // Gives the file the target's name, then makes the new name durable.
    // Checked again as it is done, under the list of open line files, since
    // the target may have become something else while the file was written.
    void RenameTo(const std::string& target) {
        const int descriptor = std::exchange(Descriptor, -1);
        if (::close(descriptor) != 0 && errno != EINTR) {
            ThrowErrno(Shown, errno);
        }
        {
            OpenFiles& open = OpenLineFiles();
            const std::lock_guard lock(open.Mutex);
            struct stat now;
            if (::stat(target.c_str(), &now) == 0) {
                if (!S_ISREG(now.st_mode)) {
                    ThrowCannotWrite(Shown, std::string("it is ") + KindOf(now.st_mode) +
                                                ", which is never replaced");
                }
                if (ConflictsLocked(open, now)) {
                    ThrowCannotWrite(Shown, BeingTraced);
                }
            }
            if (::rename(Name.c_str(), target.c_str()) != 0) {
                ThrowErrno(Shown, errno);
            }
        }
        Renamed = true;
        ReleasePendingName(std::exchange(Pending, -1));
        SyncFolder(Shown, SplitFolder(target).first);
    }

private:
    std::string Shown;
    std::string Name;
    int Descriptor = -1;
    bool Renamed = false;
    int Pending = -1; // its slot among the pending names
};

// The file a path leads to: itself, or where its symbolic links end.
std::string Resolved(const std::string& path) {
    struct stat link;
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return path;
    }
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        ThrowErrno(path, errno);
    }
    std::string resolved(real);
    std::free(real);
    return resolved;
}

} // namespace

void WriteWholeFile(const std::string& path, std::string_view bytes) {
    struct stat info;
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (!exists) {
        const int error = errno;
        struct stat link;
        if (error == ENOENT && ::lstat(path.c_str(), &link) == 0) {
            ThrowCannotWrite(path, "it is a symbolic link to a file that does not exist");
        }
        if (error != ENOENT) {
            ThrowErrno(path, error);
        }
    } else {
        CheckWritableKind(path, info.st_mode);
        if (ConflictsWithLineFile(info)) {
            ThrowCannotWrite(path, BeingTraced);
        }
        if (IsStream(info.st_mode)) {
            WriteIntoStream(path, bytes);
            return;
        }
    }
    const std::string target = exists ? Resolved(path) : path;
    TemporaryFile temporary(path, target);
    temporary.Write(bytes);
    if (exists) {
        temporary.KeepModeOf(info);
    }
    temporary.Sync();
    temporary.RenameTo(target);
}

} // namespace traffic::files
