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
#include <thread>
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

// Line files open right now, in every thread of the process, by identity; a
// second line file or a whole-file write onto one of them would destroy what
// it holds.
//
// Only threads use the list, each under the mutex, and never a signal
// handler: one that interrupted the holder would wait for ever. Under the
// mutex, each as one step, so that no other thread comes between a check
// and what it allows:
//
//   a line file      checks that its path still leads to the file it has
//                    just opened and that no open line file is that file,
//                    and enters it (OpenListed). It empties the file only
//                    after, so a file refused is left as it was. It leaves
//                    the list as it is destroyed, its descriptor closed.
//   a whole file     checks that its target is a regular file and no open
//                    line file, and renames its temporary file over it
//                    (TemporaryFile::RenameTo).
//
// The checks before either starts (ConflictsWithLineFile) only refuse
// early: a line file before it opens (opening a FIFO waits for a reader),
// an image before it writes its temporary file. An image written straight
// into a FIFO has only that check.
struct OpenFiles {
    std::mutex Mutex;
    std::vector<FileId> Ids;
};

OpenFiles& OpenLineFiles() {
    static OpenFiles files;
    return files;
}

FileId IdOf(const struct stat& info) {
    return {info.st_dev, info.st_ino};
}

void RemoveOpenLineFile(FileId id) {
    OpenFiles& open = OpenLineFiles();
    const std::lock_guard lock(open.Mutex);
    const auto entry = std::find(open.Ids.begin(), open.Ids.end(), id);
    if (entry != open.Ids.end()) {
        open.Ids.erase(entry);
    }
}

// Character devices take any number of writers (/dev/null); a regular file
// or FIFO that is being traced takes no second one. With open.Mutex held.
bool ConflictsLocked(const OpenFiles& open, const struct stat& info) {
    return (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode)) &&
           std::find(open.Ids.begin(), open.Ids.end(), IdOf(info)) != open.Ids.end();
}

// A script is checked for the same by name before it runs
// (ScriptReader::CheckFiles), which reports it as a script error before any
// output; this check, by identity, is the one that also sees links, commands
// run one at a time and scripts in other threads.
bool ConflictsWithLineFile(const struct stat& info) {
    OpenFiles& open = OpenLineFiles();
    const std::lock_guard lock(open.Mutex);
    return ConflictsLocked(open, info);
}

constexpr const char* TracedAlready = "it is already being written by another trace";
constexpr const char* BeingTraced = "it is the file being traced";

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
//
// Each slot's state, Now, says who may touch its Name, which changes only
// while Filling, so a handler reads it whole:
//
//   Free      nobody.
//   Filling   its writer, copying a name in.
//   Ready     the name is of a file a handler may remove.
//   Removing  a handler, removing the file.
//   Removed   the handler has removed it; the writer's again.
//
// The writer's steps (TemporaryFile), and what a handler
// (RemovePendingTemporaryFile), on the writer's own thread or another, finds
// between them:
//
//   1. Free to Filling, by compare-exchange, copies the name in, Ready,
//      before it creates the file: there is no moment when the file is
//      there and a handler would leave it. A handler now finds no file, and
//      the writer then creates one, should the process go on.
//   2. creates the file. A try that finds a file of that name already
//      (O_EXCL) takes the slot back, copies the next name in, and is Ready
//      again. A handler now removes the file; should the process go on, the
//      writer's rename fails and says so.
//   3. after its rename, or its own unlink, takes the slot back and frees
//      it. A handler in between finds no file of the name any more.
//
// Taking back is Ready to Filling by compare-exchange, or, when a handler
// took the slot, waiting while it is Removing, then Removed to Filling. A
// handler takes it by Ready to Removing, by compare-exchange, so at most one
// removes a name, and never waits; the writer waits only for a handler on
// another thread, whose unlink ends, since one on its own thread has
// finished before the writer goes on. A handler that comes between a try
// that found a file there and the next try removes that other file, named
// with the tag and the same six random characters: one a killed run left
// behind (see TemporaryFileTag), or another writer's, whose rename then
// fails and says so. A file another thread creates after a handler has
// passed its slot is not removed.
struct PendingName {
    enum State : int { Free, Filling, Ready, Removing, Removed };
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
        if (pending.Now.compare_exchange_strong(expected, PendingName::Filling)) {
            std::memcpy(pending.Name, name.c_str(), name.size() + 1);
            pending.Now.store(PendingName::Ready);
            return slot;
        }
    }
    return -1;
}

// Ready (or Removed) to Filling: the slot is its writer's again.
void TakeBackPendingName(PendingName& pending) {
    int expected = PendingName::Ready;
    if (pending.Now.compare_exchange_strong(expected, PendingName::Filling)) {
        return;
    }
    // A handler took it; the file is gone, or about to be.
    while (pending.Now.load() == PendingName::Removing) {
        std::this_thread::yield();
    }
    pending.Now.store(PendingName::Filling);
}

// The slot names another try at the temporary file: same length, same
// folder, other random characters.
void RenamePendingName(int slot, const std::string& name) {
    if (slot >= 0) {
        PendingName& pending = PendingTemporaries[slot];
        TakeBackPendingName(pending);
        std::memcpy(pending.Name, name.c_str(), name.size() + 1);
        pending.Now.store(PendingName::Ready);
    }
}

void ReleasePendingName(int slot) {
    if (slot >= 0) {
        PendingName& pending = PendingTemporaries[slot];
        TakeBackPendingName(pending);
        pending.Now.store(PendingName::Free);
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

// --- Line files -------------------------------------------------------------------

namespace {

// The buffers of open line files, in static storage so that a signal handler
// can write out what they hold without allocating. A line file that finds no
// free one writes each line straight away.
//
// A buffer's State is one word, so that a handler reads and takes all of it
// at once:
//
//   descriptor  that of the line file that has the buffer; none: Free.
//   Used        how many bytes of Data, from the start, hold whole lines not
//               yet in the file.
//   Taken       set while those bytes are written out, by whoever set it.
//
// The line file's steps, and what a handler (FlushLineFilesOnSignal), on
// the line file's own thread or another, finds between them:
//
//   open      Free to held, Used 0, by compare-exchange: two line files in
//             any threads never share a buffer. A handler skips it, Free or
//             empty.
//   Append    1. reads the state, waiting while it is Taken;
//             2. copies the lines into Data past Used, where no one reads;
//             3. moves Used past them, by compare-exchange from the state
//                of step 1.
//             Between 1 and 3 a handler may take and write out the lines
//             below Used; step 3 then fails, and the line file moves its
//             new lines to follow what the handler left and tries again.
//             After step 3 a handler writes them with the rest.
//   WriteOut  1. untaken to Taken, by compare-exchange; a handler that took
//                the buffer first has written the lines, which the line
//                file then finds gone;
//             2. writes out Data below Used; a handler finds it Taken and
//                skips it;
//             3. Used 0, untaken.
//   close     writes out, then back to Free (by compare-exchange, never
//             while Taken), and only then closes the descriptor: a handler
//             never writes to a descriptor closed or reused by another file.
//
// A handler takes the buffer as WriteOut does, so one of the two writes each
// byte; it writes out Data below Used and hands the buffer back untaken with
// Used 0, or, when the file took only part, with the lines it did not take
// moved to the start and the part of a line that got in cut off again (the
// line file's next write then fails and says why). Nobody else writes Data
// below Used or changes Used while the buffer is Taken.
//
// The line file waits for Taken to go only while a handler on another
// thread holds it, whose write ends; a handler on the line file's own
// thread has finished before the line file goes on; a handler never waits.
// So each line reaches the file once, whether the process ends after the
// handler or goes on, but for one gap: a handler skips lines its line file
// is writing out at that moment (WriteOut step 2), and if the process then
// ends, the part of them not yet written is lost; so too for a second
// signal during a handler's write. Every access to State is sequentially
// consistent, so Data written before a state was stored is seen by whoever
// loads that state.
constexpr std::size_t RowBufferSize = 64 * 1024;
constexpr std::int64_t FlushInterval = 250'000'000; // nanoseconds
constexpr unsigned AppendsPerClockCheck = 256;

struct RowBuffer {
    std::atomic<std::uint64_t> State{0};
    char Data[RowBufferSize];
};

RowBuffer RowBuffers[8];
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The state's layout: descriptor + 1 in bits 0 to 31 (0: Free), Used in bits
// 32 to 62, Taken in bit 63.
constexpr std::uint64_t FreeBuffer = 0;
constexpr std::uint64_t TakenBit = std::uint64_t{1} << 63;
static_assert(RowBufferSize < (std::uint64_t{1} << 31));

constexpr std::uint64_t Held(int descriptor, std::size_t used) {
    return static_cast<std::uint64_t>(used) << 32 | static_cast<std::uint32_t>(descriptor + 1);
}
constexpr int DescriptorOf(std::uint64_t state) {
    return static_cast<int>(static_cast<std::uint32_t>(state)) - 1;
}
constexpr std::size_t UsedOf(std::uint64_t state) {
    return static_cast<std::size_t>((state & ~TakenBit) >> 32);
}
constexpr bool IsTaken(std::uint64_t state) {
    return (state & TakenBit) != 0;
}

// Takes a free buffer for `descriptor`, or -1 when all are taken.
int ClaimRowBuffer(int descriptor) {
    for (int slot = 0; slot < static_cast<int>(std::size(RowBuffers)); ++slot) {
        std::uint64_t expected = FreeBuffer;
        if (RowBuffers[slot].State.compare_exchange_strong(expected, Held(descriptor, 0))) {
            return slot;
        }
    }
    return -1;
}

// The buffer's state once no handler is writing it out.
std::uint64_t Untaken(const RowBuffer& buffer) {
    std::uint64_t state = buffer.State.load();
    while (IsTaken(state)) {
        std::this_thread::yield();
        state = buffer.State.load();
    }
    return state;
}

// Gives the buffer up; its line file has written it out.
void ReleaseRowBuffer(int slot) {
    RowBuffer& buffer = RowBuffers[slot];
    std::uint64_t state = Untaken(buffer);
    while (!buffer.State.compare_exchange_strong(state, FreeBuffer)) {
        state = Untaken(buffer);
    }
}

// Of the `written` bytes of lines just written, takes the part after the
// last whole line out of the file again, when the file can be cut (a
// regular one), and leaves the offset at its new end. Returns the bytes of
// whole lines. Async-signal-safe.
std::size_t CutToWholeLines(int descriptor, const char* lines, std::size_t written) noexcept {
    std::size_t whole = written;
    while (whole > 0 && lines[whole - 1] != '\n') {
        --whole;
    }
    const auto cut = static_cast<off_t>(written - whole);
    if (cut > 0) {
        const off_t end = ::lseek(descriptor, 0, SEEK_CUR);
        if (end >= cut && ::ftruncate(descriptor, end - cut) == 0) {
            ::lseek(descriptor, end - cut, SEEK_SET);
        }
    }
    return whole;
}

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Opens path for a line file, not emptied yet, and enters it among the open
// line files (see OpenFiles); info is what it is. A path that leads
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
    RowBuffer& buffer = RowBuffers[Slot];
    std::uint64_t state = Untaken(buffer);
    if (UsedOf(state) + lines.size() > RowBufferSize) {
        WriteOut();
        state = Untaken(buffer);
    }
    if (lines.size() > RowBufferSize) {
        WriteDirect(lines);
        return;
    }
    std::size_t at = UsedOf(state);
    std::memcpy(buffer.Data + at, lines.data(), lines.size());
    while (!buffer.State.compare_exchange_strong(state, Held(Descriptor, at + lines.size()))) {
        // A handler took the lines before these and wrote them out: these
        // follow what it left.
        state = Untaken(buffer);
        const std::size_t kept = UsedOf(state);
        std::memmove(buffer.Data + kept, buffer.Data + at, lines.size());
        at = kept;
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
    RowBuffer& buffer = RowBuffers[Slot];
    std::uint64_t state = Untaken(buffer);
    while (UsedOf(state) > 0 && !buffer.State.compare_exchange_strong(state, state | TakenBit)) {
        state = Untaken(buffer);
    }
    const std::size_t used = UsedOf(state);
    if (used == 0) {
        return;
    }
    std::size_t done = 0;
    const bool written = WriteAll(Descriptor, std::string_view(buffer.Data, used), done);
    const int error = errno;
    buffer.State.store(Held(Descriptor, 0));
    if (!written) {
        // Empty now, so no handler writes while the part of a line is cut.
        Fail(error, buffer.Data, done);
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

// May run on any thread, interrupting anything, as the row buffers' states
// allow (see RowBuffer); leaves errno as it found it.
void FlushLineFilesOnSignal() noexcept {
    const int savedErrno = errno;
    for (RowBuffer& buffer : RowBuffers) {
        std::uint64_t state = buffer.State.load();
        bool took = false;
        while (!took && state != FreeBuffer && !IsTaken(state) && UsedOf(state) > 0) {
            took = buffer.State.compare_exchange_weak(state, state | TakenBit);
        }
        if (!took) {
            continue;
        }
        const int descriptor = DescriptorOf(state);
        const std::size_t used = UsedOf(state);
        std::size_t done = 0;
        std::size_t kept = 0;
        if (!WriteAll(descriptor, std::string_view(buffer.Data, used), done)) {
            const std::size_t whole = CutToWholeLines(descriptor, buffer.Data, done);
            kept = used - whole;
            std::memmove(buffer.Data, buffer.Data + whole, kept);
        }
        buffer.State.store(Held(descriptor, kept));
    }
    errno = savedErrno;
}

// May run on any thread, interrupting anything, as the slots' states allow
// (see PendingName); leaves errno as it found it.
void RemovePendingTemporaryFile() noexcept {
    const int savedErrno = errno;
    for (PendingName& pending : PendingTemporaries) {
        int expected = PendingName::Ready;
        if (pending.Now.compare_exchange_strong(expected, PendingName::Removing)) {
            ::unlink(pending.Name);
            pending.Now.store(PendingName::Removed);
        }
    }
    errno = savedErrno;
}

} // namespace traffic::script
