// Where the rows of a trace go: formatting and keeping rows is plain C++
// (TraceColumns.h, TraceHistory.h); putting them in a file is the job of a
// TraceSink, so the runner never touches the disk itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace traffic::script {

// Where the lines of one trace file go.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    // Appends whole lines, each ending in '\n'. They may wait in a buffer
    // until Flush or Close; what reaches the file always ends with a whole
    // line. Throws OutputError naming the file when it cannot write them.
    virtual void Append(std::string_view lines) = 0;
    // Hands every line appended so far to the system.
    virtual void Flush() {}
    // The same, when it last did so a quarter of a second ago or more: for
    // commands whose passes are slow (a frame is a file), so that their rows
    // reach the file as often as a tick's.
    virtual void FlushIfDue() {}
    // Flushes and ends the file; throws OutputError when the system reports
    // a failure only now. Called once writing to it stops.
    virtual void Close() {}
};

// A row file on disk: a LineFile (LineFile.h) created or emptied at path.
std::unique_ptr<TraceSink> OpenRowFile(const std::string& path);

} // namespace traffic::script
