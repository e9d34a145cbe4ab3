// The line files open right now, in every thread of the process, by
// identity (device and inode); a second line file or a whole-file write onto
// one of them would destroy what it holds.
//
// Threads: only threads use the list, each under its mutex, and never a
// signal handler: one that interrupted the holder would wait for ever.
// Under the mutex, each as one step, so that no other thread comes between a
// check and what it allows:
//
//   a line file      checks that its path still leads to the file it has
//                    just opened and that no open line file is that file,
//                    and enters it (LineFile.cpp, OpenListed). It empties
//                    the file only after, so a file refused is left as it
//                    was. It leaves the list as it is destroyed, its
//                    descriptor closed.
//   a whole file     checks that its target is a regular file and no open
//                    line file, and renames its temporary file over it
//                    (WholeFile.cpp, TemporaryFile::RenameTo).
//
// The checks before either starts (ConflictsWithLineFile) only refuse
// early: a line file before it opens (opening a FIFO waits for a reader),
// an image before it writes its temporary file. An image written straight
// into a FIFO has only that check.
#pragma once

#include <mutex>
#include <vector>

#include <sys/stat.h>

namespace traffic::files {

struct FileId {
    dev_t Device;
    ino_t Inode;
    friend bool operator==(FileId, FileId) = default;
};

FileId IdOf(const struct stat& info);

struct OpenFiles {
    std::mutex Mutex;
    std::vector<FileId> Ids;
};

// The one list of the process.
OpenFiles& OpenLineFiles();

// Takes the file out of the list, if it is there.
void RemoveOpenLineFile(FileId id);

// Character devices take any number of writers (/dev/null); a regular file
// or FIFO that is being traced takes no second one. With open.Mutex held.
bool ConflictsLocked(const OpenFiles& open, const struct stat& info);

// The same, taking the mutex for the check alone.
//
// A script is checked for the same by name before it runs
// (ScriptReader::CheckFiles), which reports it as a script error before any
// output; this check, by identity, is the one that also sees links, commands
// run one at a time and scripts in other threads.
bool ConflictsWithLineFile(const struct stat& info);

} // namespace traffic::files
