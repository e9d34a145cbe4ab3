#include "ScriptRunner.h"

#include "NumberText.h"
#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldDump.h"
#include "WorldPass.h"
#include "WorldState.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace traffic::script {

namespace {

std::int32_t CountMovingVehicles(const TWorld& world) {
    std::int32_t count = 0;
    for (const TVehicle& vehicle : world.Vehicles) {
        if (IsMovingHeading(vehicle.Heading)) {
            ++count;
        }
    }
    return count;
}

// sum / count times scale, rounded half up; 0 for no count. Exact in wide
// arithmetic: the waiting times of a gridlock outgrow 64 bits, and so would
// the remainder of crossings per pass times 2 * 10^6 past 9 * 10^12 passes.
// Every figure fits in 64 bits: a mean waiting time in thousandths is at most
// 10^15 after 10^12 passes, the others at most 200 * 10^6.
std::uint64_t Thousandths(measures::WideSum sum, std::uint64_t count, std::uint32_t scale = 1000) {
    return measures::ScaledMean(sum, count, scale);
}

// Rows of words, each column as wide as its widest word plus two spaces:
// read by a person, and still split by any whitespace.
std::string AlignedColumns(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            text += row[c];
            if (c + 1 < row.size()) {
                text.append(widths[c] - row[c].size() + 2, ' ');
            }
        }
        text += '\n';
    }
    return text;
}

std::string ThousandthsText(std::uint64_t thousandths) {
    std::string text;
    AppendThousandths(text, thousandths);
    return text;
}

} // namespace

std::optional<MissingFile> FirstMissingFile(const CommandList& commands, const ScriptFiles& files) {
    for (const Command& command : commands) {
        std::optional<MissingFile> missing;
        const auto check = [&](bool has, std::string_view word, const std::string& target) {
            if (!has) {
                missing = MissingFile{command.Line, word, target};
            }
        };
        std::visit(
            [&]<class Kind>(const Kind& what) {
                if constexpr (std::is_same_v<Kind, PngCommand>) {
                    check(bool(files.WriteMap), "png", what.File);
                } else if constexpr (std::is_same_v<Kind, FramesCommand>) {
                    check(files.WriteMap && files.PrepareFolder, "frames", what.Folder);
                } else if constexpr (std::is_same_v<Kind, TraceCommand>) {
                    check(!what.File || files.OpenRows, "trace", what.File.value_or(""));
                } else if constexpr (std::is_same_v<Kind, ApproachesCommand>) {
                    check(!what.File || files.OpenRows, "approaches", what.File.value_or(""));
                } else if constexpr (std::is_same_v<Kind, PlotCommand>) {
                    check(bool(files.WritePlot), "plot", what.File);
                } else if constexpr (std::is_same_v<Kind, HeatmapCommand>) {
                    check(bool(files.WriteHeatmap), "heatmap", what.File);
                }
            },
            command.What);
        if (missing) {
            return missing;
        }
    }
    return std::nullopt;
}

ScriptRunner::ScriptRunner(TWorld& world, std::ostream& out, ScriptFiles files)
    : World(world), Out(out), Files(std::move(files)),
      Observer(std::make_unique<measures::Observer>(world)),
      History(std::vector<TraceColumn>(AllTraceColumns.begin(), AllTraceColumns.end())) {}

ScriptRunner::~ScriptRunner() = default;

void ScriptRunner::Prepare(const ParsedScript& script) {
    if (!script.Measures) {
        Observer.reset();
    }
    KeepsHistory = !script.PlotColumns.empty();
    if (KeepsHistory) {
        History = TraceHistory(script.PlotColumns);
    }
}

std::int32_t ScriptRunner::MovedInLastPass() const {
    return Observer ? Observer->LastPass().Moving : 0;
}

void ScriptRunner::Run(const CommandList& commands) {
    for (const Command& command : commands) {
        Line = command.Line;
        Run(command.What);
    }
    Line = 0;
}

// Rows reach their files at the latest when the command that made them is
// over, so what a script has done so far is on disk between its commands;
// when a command fails, the rows of the passes it finished are written
// before the error goes on.
void ScriptRunner::Run(const Action& action) {
    try {
        std::visit([this](const auto& command) { Do(command); }, action);
    } catch (...) {
        try {
            FlushRowFiles();
        } catch (const files::OutputError&) {
            // The first error is the one to report.
        }
        throw;
    }
    FlushRowFiles();
}

void ScriptRunner::FlushRowFiles() {
    for (TraceSink* sink : {Trace.get(), Approaches.get()}) {
        if (sink != nullptr) {
            sink->Flush();
        }
    }
}

void ScriptRunner::Finish() {
    Restart(Trace, std::nullopt, {});
    Restart(Approaches, std::nullopt, {});
}

void ScriptRunner::Restart(std::unique_ptr<TraceSink>& sink, const std::optional<std::string>& file,
                           std::string_view header) {
    if (sink) {
        std::unique_ptr<TraceSink> old = std::move(sink);
        old->Close();
    }
    if (!file) {
        return;
    }
    if (!Files.OpenRows) {
        files::ThrowCannotWrite(*file, "no file support in this build");
    }
    std::unique_ptr<TraceSink> opened = Files.OpenRows(*file);
    opened->Append(header);
    sink = std::move(opened);
}

void ScriptRunner::Do(const SetupCommand&) {
    SetupWorld(World);
    if (Observer) {
        Observer->SetupDone();
    }
    if (Shared != nullptr) {
        Shared->SetupDone();
    }
}

void ScriptRunner::Do(const AddCommand& command) {
    EntryDirections[static_cast<std::size_t>(command.Towards)].Add(World);
}

void ScriptRunner::Do(const ToggleCommand& command) {
    ToggleIntersection(World, command.Centre.X, command.Centre.Y);
}

template <class AfterPass>
void ScriptRunner::RunPasses(std::string_view command, std::uint32_t count, std::uint32_t stride,
                             AfterPass afterPass) {
    if (Progress == nullptr) {
        for (std::uint32_t i = 0; i < count; ++i) {
            Pass();
            afterPass();
        }
        return;
    }
    // The line goes also when a pass fails, before the error is printed.
    struct Ending {
        PassProgress& Progress;
        ~Ending() { Progress.End(); }
    } ending{*Progress};
    Progress->Begin(Line, command, count);
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t chunk = std::min(stride, count - done);
        for (std::uint32_t i = 0; i < chunk; ++i) {
            Pass();
            afterPass();
        }
        done += chunk;
        Progress->Passes(done);
    }
}

void ScriptRunner::Do(const TickCommand& command) {
    RunPasses("tick", command.Count, TickProgressStride, [] {});
}

void ScriptRunner::Do(const DumpCommand&) {
    const std::string text = WorldDump(World, PassCount);
    Out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Vehicles are counted now; who moved, and the measures, are those of the
// last pass (all 0 before the first).
void ScriptRunner::Do(const StatsCommand&) {
    const std::int32_t vehicles = CountMovingVehicles(World);
    const measures::PassFigures last = Observer ? Observer->LastPass() : measures::PassFigures{};
    std::string text = "tick=";
    AppendNumber(text, PassCount);
    text += " vehicles=";
    AppendNumber(text, vehicles);
    text += " moving=";
    AppendNumber(text, last.Moving);
    text += " waiting=";
    AppendNumber(text, vehicles - last.Moving);
    text += " crossings=";
    AppendNumber(text, last.Crossings);
    text += " queued=";
    AppendNumber(text, last.Queued);
    text += " mean_wait=";
    AppendThousandths(text, last.MeanWaitThousandths());
    text += " max_wait=";
    AppendNumber(text, last.MaxWait);
    text += '\n';
    Out << text;
}

void ScriptRunner::Do(const SummaryCommand&) {
    Out << FormatSummary(Observer ? Observer->Totals() : measures::RunTotals{});
}

std::string FormatSummary(const measures::RunTotals& totals) {
    const std::uint64_t passes = totals.Passes;
    const auto number = [](std::uint64_t value) {
        std::string text;
        AppendNumber(text, value);
        return text;
    };
    std::vector<std::vector<std::string>> figures = {
        {"passes", number(passes)},
        {"mean_vehicles", ThousandthsText(Thousandths(totals.Vehicles, passes))},
        {"mean_moving", ThousandthsText(Thousandths(totals.Moving, passes))},
        {"crossings", number(totals.Crossings)},
        {"crossings_per_1000", ThousandthsText(Thousandths(totals.Crossings, passes, 1'000'000))},
        {"mean_wait", ThousandthsText(Thousandths(totals.WaitSum, totals.Vehicles))},
        {"max_wait", number(totals.MaxWait)},
    };
    std::vector<std::vector<std::string>> crossroads = {{"crossroads", "crossings", "per_1000",
                                                         "queue_south", "queue_north", "queue_west",
                                                         "queue_east"}};
    for (std::size_t c = 0; c < measures::CrossroadsCount; ++c) {
        std::vector<std::string> row = {
            Crossroads[c].Name, number(totals.CrossingsAt[c]),
            ThousandthsText(Thousandths(totals.CrossingsAt[c], passes, 1'000'000))};
        for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
            row.push_back(
                ThousandthsText(Thousandths(totals.Queues[c * SignalsPerCrossroads + k], passes)));
        }
        crossroads.push_back(std::move(row));
    }
    return AlignedColumns(figures) + AlignedColumns(crossroads);
}

void ScriptRunner::Do(const PngCommand& command) {
    if (!Files.WriteMap) {
        files::ThrowCannotWrite(command.File, "no image support in this build");
    }
    Files.WriteMap(command.File, World);
}

// A new trace starts a new file: the old one is closed first, so tracing to
// the same name again starts it over rather than fighting over it.
void ScriptRunner::Do(const TraceCommand& command) {
    Restart(Trace, command.File, TraceHeader);
}

void ScriptRunner::Do(const ApproachesCommand& command) {
    Restart(Approaches, command.File, ApproachesHeader);
}

void ScriptRunner::Do(const FramesCommand& command) {
    if (!Files.WriteMap || !Files.PrepareFolder) {
        throw files::OutputError("cannot write frames to '" + command.Folder +
                                 "': no image support in this build");
    }
    std::uint64_t& written = FramesWritten[Files.PrepareFolder(command.Folder)];
    std::string prefix = command.Folder;
    if (!prefix.ends_with('/')) {
        prefix += '/';
    }
    prefix += "frame-";
    // A frame writes a whole image file, thousands of times the cost of
    // reading the clock, so each one is reported: a long film shows its
    // progress from its first second, as a long tick does.
    RunPasses("frames", command.Count, 1, [&] {
        // Six digits keep a film's frames in name order; more appear only
        // past frame 999999.
        char number[24];
        std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(++written));
        Files.WriteMap(prefix + number + ".png", World);
        // A frame takes milliseconds: the rows of a long film reach their
        // files as often as a tick's do.
        for (TraceSink* sink : {Trace.get(), Approaches.get()}) {
            if (sink != nullptr) {
                sink->FlushIfDue();
            }
        }
    });
}

void ScriptRunner::Do(const PlotCommand& command) {
    if (!Files.WritePlot) {
        files::ThrowCannotWrite(command.File, "no image support in this build");
    }
    const std::vector<TraceColumn>& columns =
        command.Columns.empty() ? DefaultPlotColumns : command.Columns;
    Files.WritePlot(command.File, History, columns);
}

void ScriptRunner::Do(const HeatmapCommand& command) {
    if (!Files.WriteHeatmap) {
        files::ThrowCannotWrite(command.File, "no image support in this build");
    }
    static const measures::CongestionMap nobodyWaited{};
    Files.WriteHeatmap(command.File, World, Observer ? Observer->Congestion() : nobodyWaited);
}

void ScriptRunner::Pass() {
    if (!Observer && Shared == nullptr) {
        StepWorld(World);
        ++PassCount;
        return;
    }
    ObservedPass();
}

void ScriptRunner::ObservedPass() {
    measures::StepMeasured(World, Observer.get(), Shared);
    ++PassCount;
    if (Observer && (Trace || Approaches)) {
        WriteRows();
    }
}

void ScriptRunner::WriteRows() {
    const measures::PassFigures& pass = Observer->LastPass();
    if (Trace) {
        const TraceRow row = ReadTraceRow({pass, PassCount, World.SignalTicks});
        // The file first: the history holds what the trace files hold.
        Rows.clear();
        AppendTraceRow(Rows, row);
        Trace->Append(Rows);
        if (KeepsHistory) {
            History.Add(row);
        }
    }
    if (Approaches) {
        std::string& rows = Rows;
        rows.clear();
        for (std::size_t c = 0; c < measures::CrossroadsCount; ++c) {
            AppendNumber(rows, PassCount);
            rows += ',';
            rows += Crossroads[c].Name;
            rows += ',';
            AppendNumber(rows, pass.CrossingsAt[c]);
            for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
                rows += ',';
                AppendNumber(rows, pass.Queues[c * SignalsPerCrossroads + k]);
            }
            const TCell southbound = SignalCell(Crossroads[c].Centre, 0);
            rows += ',';
            AppendNumber(rows, World.LightGrid[southbound.X][southbound.Y].State);
            rows += '\n';
        }
        Approaches->Append(rows);
    }
}

} // namespace traffic::script
