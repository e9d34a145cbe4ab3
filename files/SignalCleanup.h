// The clean-up a signal handler does before the process ends, and the two
// tables in static storage it works from, since a handler may not allocate
// or take a lock: the names of the temporary files whole-file writes have
// under way (WholeFile.h), and the buffers of open line files (LineFile.h).
//
// Every slot of both tables has its state in one lock-free atomic word: a
// slot is taken by compare-exchange on it, and given back by whoever took
// it. A handler never waits, so it may run on any thread, the writer's own
// among them, at any moment of a write. SignalCleanup.cpp says, beside each
// table, which steps a writer takes, what a handler finds between them, and
// the one gap that remains.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace traffic::files {

// --- For a handler of SIGINT, SIGTERM and the like ---------------------------

// Before the process ends: removes the temporary files being written at the
// moment, if any, and writes the whole lines waiting in the buffers of open
// line files. Both are async-signal-safe, may run on any thread, leave errno
// as they found it, and leave the files as the writers in every thread can
// go on with, should the process go on: a line file then writes no line
// twice, and an image whose temporary file was removed fails and says so.
void RemovePendingTemporaryFile() noexcept;
void FlushLineFilesOnSignal() noexcept;

// --- For the whole-file writer: the names of its temporary files -------------

// A slot holding `name`, ready for a handler to remove the file of that name,
// or -1 when none is free or the name is too long for one: that file is then
// simply not cleaned up by a handler. Claimed before the file is created, so
// there is no moment when it is there and a handler would leave it.
int ClaimPendingName(const std::string& name);
// The slot names another try at the temporary file: same length, same
// folder, other random characters.
void RenamePendingName(int slot, const std::string& name);
// Gives the slot up, once its file was renamed or removed.
void ReleasePendingName(int slot);
// Both do nothing for slot -1, and wait while a handler on another thread
// removes the file the slot names; one on the writer's own thread has
// finished before the writer goes on.

// --- For line files: their buffers ---------------------------------------------

// What one buffer holds.
inline constexpr std::size_t RowBufferSize = 64 * 1024;

// Takes a free buffer for the line file writing to `descriptor`, or -1 when
// all are taken: that line file then writes each line straight away. Two
// line files in any threads never share one. Only the line file that holds
// a buffer calls the three below with its slot, from one thread at a time.
int ClaimRowBuffer(int descriptor);

// Appends whole lines after those waiting in the buffer; false, with nothing
// changed, when they do not fit after them.
bool AppendToRowBuffer(int slot, int descriptor, std::string_view lines);

// What WriteOutRowBuffer did: on a failed write, the system's reason and the
// part of the buffer's lines that got in (still readable at Lines, since
// the buffer is left empty and no handler writes it).
struct RowWriteOut {
    bool Failed = false;
    int Error = 0;
    const char* Lines = nullptr;
    std::size_t Written = 0;
};

// Writes the lines waiting in the buffer to `descriptor` and empties it.
// Lines a handler wrote out first are not written twice.
RowWriteOut WriteOutRowBuffer(int slot, int descriptor);

// Gives the buffer up, written out, never while a handler writes it; the
// line file closes its descriptor only after, so a handler never writes to
// a descriptor closed or reused by another file.
void ReleaseRowBuffer(int slot);

} // namespace traffic::files
