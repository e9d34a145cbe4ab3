/*
 * Keeps one list for the process, built on first use, and matches files by device and inode, so
 * two paths to the same file count as one.
 */
#include "OpenLineFiles.h"

#include <algorithm>

namespace traffic::files {

FileId IdOf(const struct stat& info) {
    return {info.st_dev, info.st_ino};
}

OpenFiles& OpenLineFiles() {
    static OpenFiles files;
    return files;
}

void RemoveOpenLineFile(FileId id) {
    OpenFiles& open = OpenLineFiles();
    const std::lock_guard lock(open.Mutex);
    const auto entry = std::find(open.Ids.begin(), open.Ids.end(), id);
    if (entry != open.Ids.end()) {
        open.Ids.erase(entry);
    }
}

bool ConflictsLocked(const OpenFiles& open, const struct stat& info) {
    return (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode)) &&
           std::find(open.Ids.begin(), open.Ids.end(), IdOf(info)) != open.Ids.end();
}

// Locks a mutex that is not recursive: a caller already holding it uses ConflictsLocked, or would
// deadlock.
bool ConflictsWithLineFile(const struct stat& info) {
    OpenFiles& open = OpenLineFiles();
    const std::lock_guard lock(open.Mutex);
    return ConflictsLocked(open, info);
}

} // namespace traffic::files
