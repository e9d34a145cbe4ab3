#include "SignalCleanup.h"

#include "SystemCalls.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <thread>

#include <unistd.h>

namespace traffic::files {

namespace {

// --- The temporary files of whole-file writes ------------------------------------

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
// The writer's steps (TemporaryFile in WholeFile.cpp), and what a handler
// (RemovePendingTemporaryFile), on the writer's own thread or another, finds
// between them:
//
//   1. Free to Filling, by compare-exchange, copies the name in, Ready,
//      before it creates the file (ClaimPendingName): there is no moment
//      when the file is there and a handler would leave it. A handler now
//      finds no file, and the writer then creates one, should the process
//      go on.
//   2. creates the file. A try that finds a file of that name already
//      (O_EXCL) takes the slot back, copies the next name in, and is Ready
//      again (RenamePendingName). A handler now removes the file; should the
//      process go on, the writer's rename fails and says so.
//   3. after its rename, or its own unlink, takes the slot back and frees
//      it (ReleasePendingName). A handler in between finds no file of the
//      name any more.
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

// --- The buffers of line files -------------------------------------------------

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
//   open      Free to held, Used 0, by compare-exchange (ClaimRowBuffer):
//             two line files in any threads never share a buffer. A
//             handler skips it, Free or empty.
//   append    (AppendToRowBuffer)
//             1. reads the state, waiting while it is Taken;
//             2. copies the lines into Data past Used, where no one reads;
//             3. moves Used past them, by compare-exchange from the state
//                of step 1.
//             Between 1 and 3 a handler may take and write out the lines
//             below Used; step 3 then fails, and the line file moves its
//             new lines to follow what the handler left and tries again.
//             After step 3 a handler writes them with the rest.
//   write out (WriteOutRowBuffer)
//             1. untaken to Taken, by compare-exchange; a handler that took
//                the buffer first has written the lines, which the line
//                file then finds gone;
//             2. writes out Data below Used; a handler finds it Taken and
//                skips it;
//             3. Used 0, untaken.
//   close     writes out, then back to Free (by compare-exchange, never
//             while Taken: ReleaseRowBuffer), and only then closes the
//             descriptor: a handler never writes to a descriptor closed or
//             reused by another file.
//
// A handler takes the buffer as a write out does, so one of the two writes
// each byte; it writes out Data below Used and hands the buffer back
// untaken with Used 0, or, when the file took only part, with the lines it
// did not take moved to the start and the part of a line that got in cut
// off again (the line file's next write then fails and says why). Nobody
// else writes Data below Used or changes Used while the buffer is Taken.
//
// The line file waits for Taken to go only while a handler on another
// thread holds it, whose write ends; a handler on the line file's own
// thread has finished before the line file goes on; a handler never waits.
// So each line reaches the file once, whether the process ends after the
// handler or goes on, but for one gap: a handler skips lines its line file
// is writing out at that moment (write out, step 2), and if the process
// then ends, the part of them not yet written is lost; so too for a second
// signal during a handler's write. Every access to State is sequentially
// consistent, so Data written before a state was stored is seen by whoever
// loads that state.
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

// The buffer's state once no handler is writing it out.
std::uint64_t Untaken(const RowBuffer& buffer) {
    std::uint64_t state = buffer.State.load();
    while (IsTaken(state)) {
        std::this_thread::yield();
        state = buffer.State.load();
    }
    return state;
}

} // namespace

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

int ClaimRowBuffer(int descriptor) {
    for (int slot = 0; slot < static_cast<int>(std::size(RowBuffers)); ++slot) {
        std::uint64_t expected = FreeBuffer;
        if (RowBuffers[slot].State.compare_exchange_strong(expected, Held(descriptor, 0))) {
            return slot;
        }
    }
    return -1;
}

bool AppendToRowBuffer(int slot, int descriptor, std::string_view lines) {
    RowBuffer& buffer = RowBuffers[slot];
    std::uint64_t state = Untaken(buffer);
    if (UsedOf(state) + lines.size() > RowBufferSize) {
        return false;
    }
    std::size_t at = UsedOf(state);
    std::memcpy(buffer.Data + at, lines.data(), lines.size());
    while (!buffer.State.compare_exchange_strong(state, Held(descriptor, at + lines.size()))) {
        // A handler took the lines before these and wrote them out: these
        // follow what it left.
        state = Untaken(buffer);
        const std::size_t kept = UsedOf(state);
        std::memmove(buffer.Data + kept, buffer.Data + at, lines.size());
        at = kept;
    }
    return true;
}

RowWriteOut WriteOutRowBuffer(int slot, int descriptor) {
    RowBuffer& buffer = RowBuffers[slot];
    std::uint64_t state = Untaken(buffer);
    while (UsedOf(state) > 0 && !buffer.State.compare_exchange_strong(state, state | TakenBit)) {
        state = Untaken(buffer);
    }
    const std::size_t used = UsedOf(state);
    if (used == 0) {
        return {};
    }
    std::size_t done = 0;
    const bool written = WriteAll(descriptor, std::string_view(buffer.Data, used), done);
    const int error = errno;
    buffer.State.store(Held(descriptor, 0));
    if (!written) {
        // Empty now, so no handler writes while the part of a line is cut.
        return {.Failed = true, .Error = error, .Lines = buffer.Data, .Written = done};
    }
    return {};
}

void ReleaseRowBuffer(int slot) {
    RowBuffer& buffer = RowBuffers[slot];
    std::uint64_t state = Untaken(buffer);
    while (!buffer.State.compare_exchange_strong(state, FreeBuffer)) {
        state = Untaken(buffer);
    }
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

} // namespace traffic::files
