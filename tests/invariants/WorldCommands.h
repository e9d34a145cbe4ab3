// The commands a user can give the world, as values: Setup, the four Adds, the
// nine crossroads flips and passes of the loop. Random sequences of them are
// what the property test and the world fuzzer throw at the world; each prints
// as a line of a headless script, so a failing sequence can be replayed with
// trafficsim-headless.
#pragma once

#include "WorldState.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace traffic::invariants {

enum class CommandKind { Setup, AddEast, AddWest, AddNorth, AddSouth, Toggle, Passes };

struct WorldCommand {
    CommandKind Kind;
    // Toggle: the crossroads, an index into traffic::Crossroads.
    // Passes: how many passes of the loop, at least 1.
    std::int32_t Arg = 0;
};

// Gives the command to the world. A pass is what the loop does once per
// tick: every vehicle moves, then the signal clock advances.
void Apply(TWorld& world, const WorldCommand& command);

// "setup", "add east", "toggle NE", "tick 12", as the headless driver reads it.
std::string ScriptLine(const WorldCommand& command);

// The lines of the commands, each ending in a newline.
std::string ScriptOf(std::span<const WorldCommand> commands);

// Reads any bytes as commands, for the fuzzer: one byte picks the command,
// and a burst of passes takes its length from the byte after it.
std::vector<WorldCommand> DecodeCommands(std::span<const std::uint8_t> bytes);

// The longest burst DecodeCommands produces.
inline constexpr std::int32_t MaxBurst = 257;

} // namespace traffic::invariants
