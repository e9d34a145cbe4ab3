// Whole files (an image): replaced whole or not at all, under the rules of
// OutputError.h.
//
// - The bytes go to a hidden temporary file beside the target first,
//   ".NAME.trafficsim-XXXXXX", created as any new file is (the umask takes
//   its share), and it is renamed over the target only once it is complete,
//   so the old file stays whole until then. It is on the disk before the
//   rename, and the rename before the write returns, so after a power cut
//   the target is the old file or the new one, never an empty one. A
//   symbolic link is followed and stays a link.
// - A FIFO or a character device is written straight into, in one go.
// - A file a line file has open (LineFile.h) is never written over.
//
// Threads: any number of threads may write whole files at once, each its own
// temporary file. Whether the target is a regular file and no open line
// file is checked again as the temporary file is renamed over it, in one
// step under the list of open line files (OpenLineFiles.h), so no thread
// comes between that check and the rename.
//
// Signals: each temporary file is named in the table of SignalCleanup.h
// before it is created, so a handler that calls RemovePendingTemporaryFile
// removes it, whatever step the write is at. Should the process go on, that
// write then fails and says so. Only a file that found no free slot (more
// than eight written at once) or whose name is too long for one is left
// behind, as is every one a SIGKILL interrupts.
#pragma once

#include "OutputError.h"

#include <string>
#include <string_view>

namespace traffic::files {

// Every temporary file's name has this between the target's name and six
// random characters; a file of that shape left beside an image is what a
// killed run left behind and may be deleted.
inline constexpr std::string_view TemporaryFileTag = ".trafficsim-";

// Replaces the file at path with bytes, whole or not at all, as described
// above. Throws OutputError naming path when it cannot.
void WriteWholeFile(const std::string& path, std::string_view bytes);

} // namespace traffic::files
