/*
 * Adapts a LineFile to the TraceSink interface by forwarding each call unchanged, so the concrete
 * class stays private to this unit.
 */
#include "Trace.h"

#include "LineFile.h"

namespace traffic::script {

namespace {

class RowFile final : public TraceSink {
public:
    explicit RowFile(const std::string& path) : File(path) {}
    void Append(std::string_view lines) override { File.Append(lines); }
    void Flush() override { File.Flush(); }
    void FlushIfDue() override { File.FlushIfDue(); }
    void Close() override { File.Close(); }

private:
    // Held by value: if its constructor throws, OpenRowFile returns no sink.
    files::LineFile File;
};

} // namespace

std::unique_ptr<TraceSink> OpenRowFile(const std::string& path) {
    return std::make_unique<RowFile>(path);
}

} // namespace traffic::script
