/*
 * Turns command values into calls on a TWorld and into script text, and builds them from raw
 * bytes. A list from DecodeCommands can be given to Apply one command at a time and to ScriptOf as
 * a whole, so the script names the same steps in the same order. Nothing here is kept between
 * calls.
 */
#include "WorldCommands.h"

#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldPass.h"
#include "WorldState.h"

namespace traffic::invariants {

void Apply(TWorld& world, const WorldCommand& command) {
    switch (command.Kind) {
    case CommandKind::Setup:
        SetupWorld(world);
        break;
    case CommandKind::AddEast:
        AddEastbound(world);
        break;
    case CommandKind::AddWest:
        AddWestbound(world);
        break;
    case CommandKind::AddNorth:
        AddNorthbound(world);
        break;
    case CommandKind::AddSouth:
        AddSouthbound(world);
        break;
    case CommandKind::Toggle: {
        // Arg must be a valid index into Crossroads; DecodeCommands yields 0 to 8.
        const TCell centre = Crossroads[command.Arg].Centre;
        ToggleIntersection(world, centre.X, centre.Y);
        break;
    }
    case CommandKind::Passes:
        for (std::int32_t i = 0; i < command.Arg; ++i) {
            StepWorld(world);
        }
        break;
    }
}

std::string ScriptLine(const WorldCommand& command) {
    switch (command.Kind) {
    case CommandKind::Setup:
        return "setup";
    case CommandKind::AddEast:
        return "add east";
    case CommandKind::AddWest:
        return "add west";
    case CommandKind::AddNorth:
        return "add north";
    case CommandKind::AddSouth:
        return "add south";
    case CommandKind::Toggle:
        return std::string("toggle ") + Crossroads[command.Arg].Name;
    case CommandKind::Passes:
        return command.Arg == 1 ? "tick" : "tick " + std::to_string(command.Arg);
    }
    // Reached only when Kind holds none of the enumerators, as every case above returns.
    return "?";
}

std::string ScriptOf(std::span<const WorldCommand> commands) {
    std::string script;
    for (const WorldCommand& command : commands) {
        script += ScriptLine(command);
        script += '\n';
    }
    return script;
}

std::vector<WorldCommand> DecodeCommands(std::span<const std::uint8_t> bytes) {
    // Byte modulo 16: 0 setup, 1-4 the Adds, 5-13 the crossroads, 14 one
    // pass, 15 a burst of 2 + next byte passes.
    std::vector<WorldCommand> commands;
    // A byte adds at most one command, so the vector never has to regrow.
    commands.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::int32_t pick = bytes[i] % 16;
        if (pick == 0) {
            commands.push_back({CommandKind::Setup});
        } else if (pick <= 4) {
            constexpr CommandKind adds[] = {CommandKind::AddEast, CommandKind::AddWest,
                                            CommandKind::AddNorth, CommandKind::AddSouth};
            commands.push_back({adds[pick - 1]});
        } else if (pick <= 13) {
            // Byte 24 gives pick 8, hence crossroads 3.
            commands.push_back({CommandKind::Toggle, pick - 5});
        } else if (pick == 14) {
            commands.push_back({CommandKind::Passes, 1});
        } else {
            // Advancing i consumes the length byte, which would otherwise be decoded again as a
            // command. Bytes 15, 10 give one burst of 12 passes; a final 15 with nothing after it
            // gives 2. The largest, 2 + 255, must stay equal to MaxBurst.
            const std::int32_t extra = i + 1 < bytes.size() ? bytes[++i] : 0;
            commands.push_back({CommandKind::Passes, 2 + extra});
        }
    }
    return commands;
}

} // namespace traffic::invariants
