#include "ScriptRunner.h"

#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldPass.h"
#include "WorldState.h"

#include <array>
#include <cstdio>
#include <ostream>
#include <string>
#include <variant>

namespace traffic::script {

namespace {

// Every code the world uses is one digit. Anything else means the world is
// corrupt; '?' keeps the row 100 characters wide and makes that visible.
char DigitOf(std::int32_t code) {
    return code >= 0 && code <= 9 ? static_cast<char>('0' + code) : '?';
}

// The grid is stored column first but printed row by row, so each row is
// gathered across the columns into one buffer.
template <typename CodeOf>
void AppendRows(std::string& text, CodeOf codeOf) {
    char row[GridWidth + 1];
    row[GridWidth] = '\n';
    for (std::int32_t y = 0; y < GridHeight; ++y) {
        for (std::int32_t x = 0; x < GridWidth; ++x) {
            row[x] = DigitOf(codeOf(x, y));
        }
        text.append(row, sizeof row);
    }
}

std::int32_t CountMovingVehicles() {
    std::int32_t count = 0;
    for (const TVehicle& vehicle : Vehicles) {
        if (IsMovingHeading(vehicle.Heading)) {
            ++count;
        }
    }
    return count;
}

} // namespace

void ScriptRunner::Run(const CommandList& commands) {
    for (const Command& command : commands) {
        Run(command.What);
    }
}

void ScriptRunner::Finish() {
    if (Trace) {
        std::unique_ptr<TraceSink> trace = std::move(Trace);
        trace->Close();
    }
}

void ScriptRunner::Run(const Action& action) {
    std::visit([this](const auto& command) { Do(command); }, action);
}

void ScriptRunner::Do(const SetupCommand&) {
    SetupWorld();
}

void ScriptRunner::Do(const AddCommand& command) {
    switch (command.Towards) {
    case Direction::East:
        AddEastbound();
        break;
    case Direction::West:
        AddWestbound();
        break;
    case Direction::North:
        AddNorthbound();
        break;
    case Direction::South:
        AddSouthbound();
        break;
    }
}

void ScriptRunner::Do(const ToggleCommand& command) {
    ToggleIntersection(command.Centre.X, command.Centre.Y);
}

void ScriptRunner::Do(const TickCommand& command) {
    if (command.Count == 0) {
        return;
    }
    // Untraced, only the last pass can be the one stats reports on, so only
    // it pays for a snapshot; long runs stay as fast as the bare world.
    const std::uint32_t plain = Trace ? 0 : command.Count - 1;
    for (std::uint32_t i = 0; i < plain; ++i) {
        Pass();
    }
    for (std::uint32_t i = plain; i < command.Count; ++i) {
        MeasuredPass();
    }
}

void ScriptRunner::Do(const DumpCommand&) {
    std::string text;
    text.reserve(2 * GridHeight * (GridWidth + 1) + 64 * MaxVehicles);
    text += "state tick=";
    AppendNumber(text, PassCount);
    text += " signal_ticks=";
    AppendNumber(text, SignalTicks);
    text += " vehicle_count=";
    AppendNumber(text, VehicleCount);
    text += "\ngrid\n";
    AppendRows(text, [](std::int32_t x, std::int32_t y) { return TrafficGrid[x][y]; });
    text += "lights\n";
    AppendRows(text, [](std::int32_t x, std::int32_t y) { return LightGrid[x][y].State; });
    text += "vehicles\n";
    for (std::int32_t slot = 0; slot < MaxVehicles; ++slot) {
        const TVehicle& vehicle = Vehicles[slot];
        if (vehicle.Heading == hdNone) {
            continue;
        }
        AppendNumber(text, slot);
        text += ' ';
        AppendNumber(text, vehicle.X);
        text += ' ';
        AppendNumber(text, vehicle.Y);
        text += ' ';
        AppendNumber(text, vehicle.Heading);
        text += '\n';
    }
    text += "end\n";
    Out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void ScriptRunner::Do(const StatsCommand&) {
    const std::int32_t vehicles = CountMovingVehicles();
    Out << "tick=" << PassCount << " vehicles=" << vehicles << " moving=" << Moved
        << " waiting=" << vehicles - Moved << '\n';
}

void ScriptRunner::Do(const PngCommand& command) {
    if (!Files.WriteMap) {
        throw OutputError("cannot write '" + command.File + "': no image support in this build");
    }
    Files.WriteMap(command.File);
}

// A new trace starts a new file: the old one is closed first, so tracing to
// the same name again starts it over rather than fighting over it.
void ScriptRunner::Do(const TraceCommand& command) {
    Finish();
    if (!command.File) {
        return;
    }
    if (!Files.OpenTrace) {
        throw OutputError("cannot write '" + *command.File + "': no file support in this build");
    }
    std::unique_ptr<TraceSink> trace = Files.OpenTrace(*command.File);
    trace->Append(TraceHeader);
    Trace = std::move(trace);
}

void ScriptRunner::Do(const FramesCommand& command) {
    if (!Files.WriteMap || !Files.PrepareFolder) {
        throw OutputError("cannot write frames to '" + command.Folder +
                          "': no image support in this build");
    }
    std::uint64_t& written = FramesWritten[Files.PrepareFolder(command.Folder)];
    std::string prefix = command.Folder;
    if (!prefix.ends_with('/')) {
        prefix += '/';
    }
    prefix += "frame-";
    for (std::uint32_t i = 0; i < command.Count; ++i) {
        MeasuredPass();
        // Six digits keep a film's frames in name order; more appear only
        // past frame 999999.
        char number[24];
        std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(++written));
        Files.WriteMap(prefix + number + ".png");
    }
}

void ScriptRunner::Do(const PlotCommand& command) {
    if (!Files.WritePlot) {
        throw OutputError("cannot write '" + command.File + "': no image support in this build");
    }
    Files.WritePlot(command.File, History);
}

void ScriptRunner::Pass() {
    StepWorld();
    ++PassCount;
}

void ScriptRunner::MeasuredPass() {
    std::array<TCell, MaxVehicles> before;
    for (std::int32_t slot = 0; slot < MaxVehicles; ++slot) {
        before[slot] = {Vehicles[slot].X, Vehicles[slot].Y};
    }
    Pass();
    // A vehicle that wraps and then waits at its entry cell has moved; one
    // that ends on the cell it started from has not.
    Moved = 0;
    for (std::int32_t slot = 0; slot < MaxVehicles; ++slot) {
        const TVehicle& vehicle = Vehicles[slot];
        if (IsMovingHeading(vehicle.Heading) && before[slot] != TCell{vehicle.X, vehicle.Y}) {
            ++Moved;
        }
    }
    if (Trace) {
        const std::int32_t vehicles = CountMovingVehicles();
        const TraceRow row{PassCount, vehicles, Moved, vehicles - Moved, SignalTicks};
        // The file first: the history holds what the trace files hold.
        Trace->Append(FormatTraceRow(row));
        if (KeepsHistory) {
            History.Add(row);
        }
    }
}

} // namespace traffic::script
