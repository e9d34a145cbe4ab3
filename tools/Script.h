// Headless scripts: the text of one run, turned into commands and checked in
// full before the world sees any of it, so a typo on the last line never
// leaves half an experiment behind. Parsing touches no world state and takes
// any bytes at all; it only ever answers with commands or the first error.
//
// A new command is one struct here, one alternative in Action, one row in the
// parser's command table and one overload in ScriptRunner; the compiler
// refuses a runner that misses one.
#pragma once

#include "WorldState.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace traffic::script {

enum class Direction { East, West, North, South };

struct SetupCommand {};
struct AddCommand {
    Direction Towards;
};
struct ToggleCommand {
    TCell Centre; // always one of the centres in traffic::Crossroads
};
struct TickCommand {
    std::uint32_t Count = 1; // 1..MaxTickCount
};
struct DumpCommand {};
struct StatsCommand {};
struct PngCommand {
    std::string File; // one word: no spaces, tabs or '#'
};
struct TraceCommand {
    std::optional<std::string> File; // empty for "trace off"
};
struct FramesCommand {
    std::string Folder;
    std::uint32_t Count = 1; // 1..MaxTickCount
};
struct PlotCommand {
    std::string File;
};

using Action = std::variant<SetupCommand, AddCommand, ToggleCommand, TickCommand, DumpCommand,
                            StatsCommand, PngCommand, TraceCommand, FramesCommand, PlotCommand>;

struct Command {
    std::size_t Line; // 1-based line of the script it came from
    Action What;
};

// One tick or frames line may ask for at most this many passes; a larger
// number is far more likely a typo than an experiment.
inline constexpr std::uint32_t MaxTickCount = 100'000'000;

struct ScriptError {
    std::size_t Line;
    std::string Message; // without the line prefix

    // "line N: message", as printed for the user.
    std::string Text() const;
};

struct ParsedScript {
    std::vector<Command> Commands; // empty whenever Error is set
    std::optional<ScriptError> Error;
};

// Lines end in "\n" or "\r\n"; '#' starts a comment; words are separated by
// spaces and tabs. Any other control byte, even inside a comment, is an error.
ParsedScript ParseScript(std::string_view text);

// One line per command, from the same table the parser reads, for --help.
void WriteCommandSummary(std::ostream& out);

} // namespace traffic::script
