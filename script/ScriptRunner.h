// Plays checked script commands against one traffic world and writes what
// they print to a stream. The runner owns no world state: it counts its own
// passes, observes them (the measures) and keeps what the
// experiment commands need (the open row files, the traced history, frame
// numbers), so a fresh runner on a reset world is a fresh experiment.
#pragma once

#include "Measures.h"
#include "OutputError.h"
#include "Progress.h"
#include "Script.h"
#include "Trace.h"
#include "TraceHistory.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace traffic::script {

// The files a script's commands write. The runner decides what goes in them;
// these put it on disk, and throw OutputError naming the file or folder when
// they cannot. Left empty, the command that needs one fails with OutputError.
struct ScriptFiles {
    // Writes the world's map as an image file, replaced whole: png, and each
    // frame.
    std::function<void(const std::string& path, const TWorld& world)> WriteMap = nullptr;
    // Creates the file, or empties an existing one, for trace or approaches.
    std::function<std::unique_ptr<TraceSink>(const std::string& path)> OpenRows = nullptr;
    // Creates the folder, and missing parents, if it does not exist. Returns
    // a name that is the same however the folder is written ("out", "out/",
    // "./out" or its absolute path), so frame numbers continue per folder.
    std::function<std::string(const std::string& folder)> PrepareFolder = nullptr;
    // Writes the chart of the history's columns as an image file, replaced
    // whole.
    std::function<void(const std::string& path, const TraceHistory& history,
                       std::span<const TraceColumn> columns)>
        WritePlot = nullptr;
    // Writes the world's map with the congestion map over it, replaced whole.
    std::function<void(const std::string& path, const TWorld& world,
                       const measures::CongestionMap& waited)>
        WriteHeatmap = nullptr;
};

// The first command of a script that needs a hook the files leave empty: its
// line, its word ("plot") and the file or folder it names.
struct MissingFile {
    std::size_t Line;
    std::string_view Command;
    std::string Target;
};

// For a caller that refuses a script whole, before any of it runs, rather
// than stopping it at the command that cannot write its file.
std::optional<MissingFile> FirstMissingFile(const CommandList& commands, const ScriptFiles& files);

class ScriptRunner {
public:
    // Plays on `world`, which must outlive the runner.
    ScriptRunner(TWorld& world, std::ostream& out, ScriptFiles files = {});
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // Keeps only what the script needs: no measures for a script that never
    // prints or writes them, a history of only the columns it plots. Before
    // the first command. Without it, every pass is measured and every
    // column's history kept.
    void Prepare(const ParsedScript& script);

    void Run(const CommandList& commands);
    void Run(const Action& action);
    // Ends the run: writes and closes the open row files, reporting what
    // the system tells only then. Call once after the last command.
    void Finish();

    // Told about the passes of every tick and frames from now on; null (the
    // default) for none. Not owned.
    void ReportProgress(PassProgress* progress) { Progress = progress; }

    // An observer of the world kept outside the run, told about every pass
    // and setup of the run as if they had been made without a script; null
    // (the default) for none. Not owned. The run's own measures, what its
    // commands print and write, stay its own.
    void ObserveAlso(measures::Observer* observer) { Shared = observer; }

    // Passes run by this runner so far; the T of dump and stats.
    std::uint64_t Passes() const { return PassCount; }
    // Vehicles whose cell changed during the last pass; 0 before any pass.
    std::int32_t MovedInLastPass() const;
    // Every pass traced so far in this run, across trace off and on; what
    // plot draws.
    const TraceHistory& Traced() const { return History; }
    // The measures since the first pass; null when the run keeps none.
    const measures::Observer* Measures() const { return Observer.get(); }

private:
    void Do(const SetupCommand& command);
    void Do(const AddCommand& command);
    void Do(const ToggleCommand& command);
    void Do(const TickCommand& command);
    void Do(const DumpCommand& command);
    void Do(const StatsCommand& command);
    void Do(const SummaryCommand& command);
    void Do(const PngCommand& command);
    void Do(const TraceCommand& command);
    void Do(const ApproachesCommand& command);
    void Do(const FramesCommand& command);
    void Do(const PlotCommand& command);
    void Do(const HeatmapCommand& command);

    // `count` passes, each followed by `afterPass`, reported to Progress
    // every `stride` passes.
    template <class AfterPass>
    void RunPasses(std::string_view command, std::uint32_t count, std::uint32_t stride,
                   AfterPass afterPass);
    // One pass, measured when the run keeps measures, and its rows written.
    void Pass();
    // The same, for a run that keeps measures or has an observer beside it.
    void ObservedPass();
    void WriteRows();
    void FlushRowFiles();
    // Ends the row file in `sink`, if any, and starts one at `file`.
    void Restart(std::unique_ptr<TraceSink>& sink, const std::optional<std::string>& file,
                 std::string_view header);

    TWorld& World;
    std::ostream& Out;
    ScriptFiles Files;
    std::uint64_t PassCount = 0; // as the frame numbers, at most 10^12 in the longest runs
    PassProgress* Progress = nullptr;
    std::size_t Line = 0; // of the command running; 0 outside Run(CommandList)
    std::unique_ptr<measures::Observer> Observer; // null when the run keeps no measures
    measures::Observer* Shared = nullptr;
    std::unique_ptr<TraceSink> Trace;      // null while tracing is off
    std::unique_ptr<TraceSink> Approaches; // null while off
    TraceHistory History;
    bool KeepsHistory = true;
    std::string Rows; // the rows of a pass, kept to spare an allocation per pass
    std::map<std::string, std::uint64_t> FramesWritten; // by PrepareFolder's name
};

// What summary prints for these totals: figures over all the run's passes,
// then one row per crossroads.
std::string FormatSummary(const measures::RunTotals& totals);

// The first line of every approaches file.
inline constexpr std::string_view ApproachesHeader =
    "tick,crossroads,crossings,queue_south,queue_north,queue_west,queue_east,ns_light\n";

} // namespace traffic::script
