// Plays checked script commands against the process-wide traffic world and
// writes what they print to a stream. The runner owns no world state: it
// counts its own passes, remembers who moved in the last one and keeps what
// the experiment commands need (the open trace, the traced history, frame
// numbers), so a fresh runner on a reset world is a fresh experiment.
#pragma once

#include "OutputFile.h"
#include "Script.h"
#include "Trace.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace traffic::script {

// The files a script's commands write. The runner decides what goes in them;
// these put it on disk, and throw OutputError naming the file or folder when
// they cannot. Left empty, the command that needs one fails with OutputError.
struct ScriptFiles {
    // Writes the map as an image file, replaced whole: png, and each frame.
    std::function<void(const std::string& path)> WriteMap = nullptr;
    // Creates the file, or empties an existing one, for a new trace.
    std::function<std::unique_ptr<TraceSink>(const std::string& path)> OpenTrace = nullptr;
    // Creates the folder, and missing parents, if it does not exist. Returns
    // a name that is the same however the folder is written ("out", "out/",
    // "./out" or its absolute path), so frame numbers continue per folder.
    std::function<std::string(const std::string& folder)> PrepareFolder = nullptr;
    // Writes the chart of the history as an image file, replaced whole.
    std::function<void(const std::string& path, const TraceHistory& history)> WritePlot = nullptr;
};

class ScriptRunner {
public:
    explicit ScriptRunner(std::ostream& out, ScriptFiles files = {})
        : Out(out), Files(std::move(files)) {}

    void Run(const CommandList& commands);
    void Run(const Action& action);
    // Ends the run: closes the open trace, reporting what the system tells
    // only at close. Call once after the last command.
    void Finish();

    // Whether passes are kept for plot. On by default; a run of a script
    // that never plots turns it off (ParsedScript::Plots) and keeps nothing.
    void KeepHistory(bool keep) { KeepsHistory = keep; }

    // Passes run by this runner so far; the T of dump and stats.
    std::uint64_t Passes() const { return PassCount; }
    // Vehicles whose cell changed during the last pass; 0 before any pass.
    std::int32_t MovedInLastPass() const { return Moved; }
    // Every pass traced so far in this run, across trace off and on; what
    // plot draws.
    const TraceHistory& Traced() const { return History; }

private:
    void Do(const SetupCommand& command);
    void Do(const AddCommand& command);
    void Do(const ToggleCommand& command);
    void Do(const TickCommand& command);
    void Do(const DumpCommand& command);
    void Do(const StatsCommand& command);
    void Do(const PngCommand& command);
    void Do(const TraceCommand& command);
    void Do(const FramesCommand& command);
    void Do(const PlotCommand& command);

    void Pass();
    // A pass that also counts who moved in it, and traces it when on.
    void MeasuredPass();

    std::ostream& Out;
    ScriptFiles Files;
    std::uint64_t PassCount = 0;
    std::int32_t Moved = 0;
    std::unique_ptr<TraceSink> Trace; // null while tracing is off
    bool KeepsHistory = true;
    TraceHistory History;
    std::map<std::string, std::uint64_t> FramesWritten; // by PrepareFolder's name
};

} // namespace traffic::script
