#include "OutputFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace traffic::script {

namespace {

// --- What a path names ----------------------------------------------------------

struct FileId {
    dev_t Device;
    ino_t Inode;
    friend bool operator==(FileId, FileId) = default;
};

// Line files open right now, in every thread of the process; a whole-file
// write onto one of them would destroy what it holds.
struct OpenFiles {
    std::mutex Mutex;
    std::vector<FileId> Ids;
};

OpenFiles& OpenLineFiles() {
    static OpenFiles files;
    return files;
}

void AddOpenLineFile(FileId id) {
    OpenFiles& open = OpenLineFiles();
    const std::lock_guard lock(open.Mutex);
    open.Ids.push_back(id);
}

void RemoveOpenLineFile(FileId id) {
    OpenFiles& open = OpenLineFiles();
    const std::lock_guard lock(open.Mutex);
    const auto entry = std::find(open.Ids.begin(), open.Ids.end(), id);
    if (entry != open.Ids.end()) {
        open.Ids.erase(entry);
    }
}

bool IsOpenLineFile(const struct stat& info) {
    OpenFiles& open = OpenLineFiles();
    const std::lock_guard lock(open.Mutex);
    return std::find(open.Ids.begin(), open.Ids.end(), FileId{info.st_dev, info.st_ino}) !=
           open.Ids.end();
}

// Character devices take any number of writers (/dev/null); a regular file
// or FIFO that is being traced takes no second one. A script is checked for
// the same by name before it runs (ScriptReader::CheckFiles), which reports
// it as a script error before any output; this check, by identity, is the
// one that also sees links and commands run one at a time.
bool ConflictsWithLineFile(const struct stat& info) {
    return (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode)) && IsOpenLineFile(info);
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

// The kinds that are written straight into rather than replaced.
bool IsStream(mode_t mode) {
    return S_ISFIFO(mode) || S_ISCHR(mode);
}

// Refuses what is neither a regular file nor a stream.
void CheckWritableKind(const std::string& path, mode_t mode) {
    if (!S_ISREG(mode) && !IsStream(mode)) {
        ThrowCannotWrite(path, std::string("it is ") + KindOf(mode) + ", which is never replaced");
    }
}

[[noreturn]] void ThrowErrno(const std::string& path, int error) {
    ThrowCannotWrite(path, std::strerror(error));
}

// Writes all of bytes; false with errno set when the system takes no more.
// Returns in `done` how much got in.
bool WriteAll(int descriptor, std::string_view bytes, std::size_t& done) {
    done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// open(2), tried again when a signal interrupts it.
int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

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

// --- The temporary file of a whole-file write -----------------------------------

// The names of the temporary files being written right now, for a signal
// handler to remove: one slot per file, in fixed buffers, since a handler
// may not allocate. Threads writing images at once each claim a slot of
// their own; a file that finds none free, or whose name is too long for
// one, is simply not cleaned up by a handler.
struct PendingName {
    // Free, being filled or emptied by its owner, or holding a name a
    // handler may remove.
    enum State : int { Free, Busy, Ready };
    std::atomic<int> Now{Free};
    char Name[4096];
};

PendingName PendingTemporaries[8];
static_assert(std::atomic<int>::is_always_lock_free);

// A slot holding `name`, or -1.
int ClaimPendingName(const std::string& name) {
    if (name.size() >= sizeof PendingName::Name) {
        return -1;
    }
    for (int slot = 0; slot < static_cast<int>(std::size(PendingTemporaries)); ++slot) {
        PendingName& pending = PendingTemporaries[slot];
        int expected = PendingName::Free;
        if (pending.Now.compare_exchange_strong(expected, PendingName::Busy)) {
            std::memcpy(pending.Name, name.c_str(), name.size() + 1);
            pending.Now.store(PendingName::Ready);
            return slot;
        }
    }
    return -1;
}

void ReleasePendingName(int slot) {
    if (slot >= 0) {
        // A handler that took the name first has removed the file already.
        PendingTemporaries[slot].Now.store(PendingName::Free);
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
            Descriptor = OpenRetrying(Name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            if (Descriptor >= 0 || errno != EEXIST) {
                break;
            }
        }
        if (Descriptor < 0) {
            ThrowErrno(Shown, errno);
        }
        Pending = ClaimPendingName(Name);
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
    void RenameTo(const std::string& target) {
        const int descriptor = std::exchange(Descriptor, -1);
        if (::close(descriptor) != 0 && errno != EINTR) {
            ThrowErrno(Shown, errno);
        }
        if (::rename(Name.c_str(), target.c_str()) != 0) {
            ThrowErrno(Shown, errno);
        }
        Renamed = true;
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

void ThrowCannotWrite(const std::string& path, std::string_view reason) {
    std::string message = "cannot write '";
    message += path;
    message += "': ";
    message += reason;
    throw OutputError(message);
}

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
            ThrowCannotWrite(path, "it is the file being traced");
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

// --- Line files -------------------------------------------------------------------

namespace {

// The buffers of open line files, in static storage so that a signal handler
// can write out what they hold without allocating. A line file that finds no
// free one writes each line straight away.
constexpr std::size_t RowBufferSize = 64 * 1024;
constexpr std::int64_t FlushInterval = 250'000'000; // nanoseconds
constexpr unsigned AppendsPerClockCheck = 256;
// A buffer's descriptor while no line file has it, and while one is taking
// it; a signal handler flushes only buffers with a real descriptor.
constexpr int Unclaimed = -1;
constexpr int Claiming = -2;

struct RowBuffer {
    std::atomic<int> Descriptor{Unclaimed};
    std::atomic<std::size_t> Used{0}; // whole lines only
    std::atomic<bool> Writing{false};
    char Data[RowBufferSize];
};

RowBuffer RowBuffers[8];
static_assert(std::atomic<std::size_t>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

// Takes a free buffer for `descriptor`, or -1 when all are taken: two line
// files, in any threads, never share one.
int ClaimRowBuffer(int descriptor) {
    for (int slot = 0; slot < static_cast<int>(std::size(RowBuffers)); ++slot) {
        RowBuffer& buffer = RowBuffers[slot];
        int expected = Unclaimed;
        if (buffer.Descriptor.compare_exchange_strong(expected, Claiming)) {
            buffer.Used.store(0);
            buffer.Descriptor.store(descriptor);
            return slot;
        }
    }
    return -1;
}

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

LineFile::LineFile(const std::string& path) : FilePath(path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        CheckWritableKind(path, info.st_mode);
        if (ConflictsWithLineFile(info)) {
            ThrowCannotWrite(path, "it is already being written by another trace");
        }
    }
    Descriptor = OpenRetrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (Descriptor < 0) {
        ThrowErrno(path, errno);
    }
    if (::fstat(Descriptor, &info) != 0) {
        const int error = errno;
        ::close(std::exchange(Descriptor, -1));
        ThrowErrno(path, error);
    }
    Regular = S_ISREG(info.st_mode);
    Device = info.st_dev;
    Inode = info.st_ino;
    AddOpenLineFile({info.st_dev, info.st_ino});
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
        ::close(Descriptor);
    }
    if (Slot >= 0) {
        RowBuffers[Slot].Descriptor.store(Unclaimed);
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
    RowBuffer& buffer = RowBuffers[Slot];
    std::size_t used = buffer.Used.load(std::memory_order_relaxed);
    if (used + lines.size() > RowBufferSize) {
        WriteOut();
        used = 0;
    }
    if (lines.size() > RowBufferSize) {
        WriteDirect(lines);
        return;
    }
    std::memcpy(buffer.Data + used, lines.data(), lines.size());
    buffer.Used.store(used + lines.size(), std::memory_order_release);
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
    RowBuffer& buffer = RowBuffers[Slot];
    const std::size_t used = buffer.Used.load(std::memory_order_relaxed);
    if (used == 0) {
        return;
    }
    buffer.Writing.store(true);
    std::size_t done = 0;
    const bool written = WriteAll(Descriptor, std::string_view(buffer.Data, used), done);
    const int error = errno;
    buffer.Used.store(0);
    buffer.Writing.store(false);
    if (!written) {
        Fail(error, buffer.Data, done);
    }
    Size += static_cast<std::int64_t>(used);
}

void LineFile::WriteDirect(std::string_view lines) {
    std::size_t done = 0;
    if (!WriteAll(Descriptor, lines, done)) {
        Fail(errno, lines.data(), done);
    }
    Size += static_cast<std::int64_t>(lines.size());
}

void LineFile::Close() {
    if (Descriptor < 0) {
        return;
    }
    WriteOut();
    if (Slot >= 0) {
        RowBuffers[Slot].Descriptor.store(Unclaimed);
        Slot = -1;
    }
    if (::close(std::exchange(Descriptor, -1)) != 0 && errno != EINTR) {
        ThrowErrno(FilePath, errno);
    }
}

// Keeps the whole lines of what did get in, cuts off the part of a line
// after them, and reports why the rest did not.
void LineFile::Fail(int error, const char* lines, std::size_t written) {
    std::size_t whole = written;
    while (whole > 0 && lines[whole - 1] != '\n') {
        --whole;
    }
    if (whole < written && Regular) {
        (void)!::ftruncate(Descriptor, Size + static_cast<std::int64_t>(whole));
    }
    Size += static_cast<std::int64_t>(whole);
    ThrowErrno(FilePath, error);
}

void FlushLineFilesOnSignal() noexcept {
    for (RowBuffer& buffer : RowBuffers) {
        const int descriptor = buffer.Descriptor.load();
        if (descriptor < 0 || buffer.Writing.load()) {
            continue;
        }
        std::size_t done = 0;
        (void)WriteAll(descriptor, std::string_view(buffer.Data, buffer.Used.load()), done);
        buffer.Used.store(0);
    }
}

void RemovePendingTemporaryFile() noexcept {
    for (PendingName& pending : PendingTemporaries) {
        int expected = PendingName::Ready;
        if (pending.Now.compare_exchange_strong(expected, PendingName::Busy)) {
            ::unlink(pending.Name);
        }
    }
}

} // namespace traffic::script
