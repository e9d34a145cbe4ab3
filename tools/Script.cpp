#include "Script.h"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <span>
#include <utility>

namespace traffic::script {

namespace {

// Messages are glued from a few pieces; one allocation each.
std::string Join(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) {
        size += piece.size();
    }
    std::string joined;
    joined.reserve(size);
    for (const std::string_view piece : pieces) {
        joined.append(piece);
    }
    return joined;
}

// Messages quote what the user wrote; a line of arbitrary bytes must not turn
// into control sequences on a terminal or a megabyte of stderr. Bytes outside
// printable ASCII show as \xNN, and the quote stops after about 40 characters.
constexpr std::size_t MaxQuotedChars = 40;

std::string Quote(std::string_view word) {
    std::string quoted = "'";
    std::size_t used = 0;
    for (; used < word.size() && quoted.size() <= MaxQuotedChars; ++used) {
        const auto byte = static_cast<unsigned char>(word[used]);
        if (byte >= 0x20 && byte < 0x7F) {
            quoted += static_cast<char>(byte);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            quoted += escaped;
        }
    }
    if (used < word.size()) {
        quoted += "...";
    }
    quoted += '\'';
    return quoted;
}

// --- Arguments --------------------------------------------------------------

struct DirectionName {
    std::string_view Name;
    Direction Towards;
};

constexpr DirectionName DirectionNames[] = {
    {"east", Direction::East},
    {"west", Direction::West},
    {"north", Direction::North},
    {"south", Direction::South},
};

constexpr std::string_view DirectionChoices = "east, west, north or south";

// "NW, N, ... S or SE", from the table the buttons use, so a renamed or added
// crossroads shows up here without a second list to keep in step.
std::string CrossroadsChoices() {
    std::string choices;
    const std::size_t count = std::size(Crossroads);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            choices += i + 1 == count ? " or " : ", ";
        }
        choices += Crossroads[i].Name;
    }
    return choices;
}

// Digits only: no sign, no spaces, no exponent. Leading zeros are harmless.
// Stops as soon as the value leaves the range, so no length of digits can
// overflow it.
std::optional<std::uint32_t> ParseTickCount(std::string_view word) {
    if (word.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > MaxTickCount) {
            return std::nullopt;
        }
    }
    if (value == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// --- Command table ----------------------------------------------------------

using Words = std::span<const std::string_view>;

// Either fills `action` or explains the problem in `error`. Extra words never
// reach a builder: the table's MaxArgs has already turned them away.
using Builder = bool (*)(Words args, Action& action, std::string& error);

struct CommandSpec {
    std::string_view Name;
    std::size_t MaxArgs;
    std::string_view ArgsLimit; // completes "'name' takes ..."
    std::string_view Synopsis;  // for --help
    std::string_view Summary;   // for --help
    Builder Build;
};

// Commands that take no word at all.
template <class Command>
bool BuildPlain(Words, Action& action, std::string&) {
    action = Command{};
    return true;
}

// Commands that take exactly one file name, and how a script spells them.
template <class Command>
constexpr std::string_view FileCommandName = "";
template <>
constexpr std::string_view FileCommandName<PngCommand> = "png";
template <>
constexpr std::string_view FileCommandName<PlotCommand> = "plot";

template <class Command>
bool BuildWithFile(Words args, Action& action, std::string& error) {
    if (args.empty()) {
        error = Join({"'", FileCommandName<Command>, "' needs a file name"});
        return false;
    }
    action = Command{std::string(args[0])};
    return true;
}

bool BuildAdd(Words args, Action& action, std::string& error) {
    if (args.empty()) {
        error = Join({"'add' needs a direction: ", DirectionChoices});
        return false;
    }
    for (const DirectionName& entry : DirectionNames) {
        if (args[0] == entry.Name) {
            action = AddCommand{entry.Towards};
            return true;
        }
    }
    error = Join({"unknown direction ", Quote(args[0]), ": 'add' needs ", DirectionChoices});
    return false;
}

bool BuildToggle(Words args, Action& action, std::string& error) {
    if (args.empty()) {
        error = Join({"'toggle' needs a crossroads: ", CrossroadsChoices()});
        return false;
    }
    for (const TCrossroads& crossroads : Crossroads) {
        if (args[0] == crossroads.Name) {
            action = ToggleCommand{crossroads.Centre};
            return true;
        }
    }
    error = Join({"unknown crossroads ", Quote(args[0]), ": 'toggle' needs ", CrossroadsChoices()});
    return false;
}

// tick and frames take their counts by the same rule and say so alike.
std::string BadCount(std::string_view command, std::string_view word) {
    return Join({command, " count must be a whole number from 1 to ", std::to_string(MaxTickCount),
                 ", got ", Quote(word)});
}

bool BuildTick(Words args, Action& action, std::string& error) {
    if (args.empty()) {
        action = TickCommand{};
        return true;
    }
    const std::optional<std::uint32_t> count = ParseTickCount(args[0]);
    if (!count) {
        error = BadCount("tick", args[0]);
        return false;
    }
    action = TickCommand{*count};
    return true;
}

// "off" is the one word that is not a file name; a file of that name can be
// traced as ./off.
bool BuildTrace(Words args, Action& action, std::string& error) {
    if (args.empty()) {
        error = "'trace' needs a file name, or off";
        return false;
    }
    if (args[0] == "off") {
        action = TraceCommand{};
    } else {
        action = TraceCommand{std::string(args[0])};
    }
    return true;
}

bool BuildFrames(Words args, Action& action, std::string& error) {
    if (args.size() < 2) {
        error = "'frames' needs a folder and a count";
        return false;
    }
    const std::optional<std::uint32_t> count = ParseTickCount(args[1]);
    if (!count) {
        error = BadCount("frames", args[1]);
        return false;
    }
    action = FramesCommand{std::string(args[0]), *count};
    return true;
}

constexpr CommandSpec Commands[] = {
    {"setup", 0, "no arguments", "setup", "lay out the roads, start vehicles and signals",
     BuildPlain<SetupCommand>},
    {"add", 1, "one direction", "add DIRECTION",
     "one vehicle enters on a random lane: east, west, north or south", BuildAdd},
    {"toggle", 1, "one crossroads", "toggle CROSSROADS",
     "flip the four signals of NW, N, NE, W, C, E, SW, S or SE", BuildToggle},
    {"tick", 1, "at most one count", "tick [N]",
     "run N passes (default 1, up to 100000000): move, then signal clock", BuildTick},
    {"dump", 0, "no arguments", "dump", "print the whole state: grid, lights, vehicles",
     BuildPlain<DumpCommand>},
    {"stats", 0, "no arguments", "stats", "print tick=T vehicles=V moving=M waiting=W",
     BuildPlain<StatsCommand>},
    {"png", 1, "one file name", "png FILE", "write the map as the window draws it, 500 x 400",
     BuildWithFile<PngCommand>},
    {"trace", 1, "one file name or off", "trace FILE|off",
     "after every pass append a row to the CSV file FILE; off stops", BuildTrace},
    {"frames", 2, "a folder and a count", "frames DIR N",
     "run N passes, the map after each to DIR/frame-000001.png, ...", BuildFrames},
    {"plot", 1, "one file name", "plot FILE",
     "chart the moving and waiting vehicles traced so far, 800 x 500", BuildWithFile<PlotCommand>},
};

const CommandSpec* FindCommand(std::string_view name) {
    for (const CommandSpec& known : Commands) {
        if (known.Name == name) {
            return &known;
        }
    }
    return nullptr;
}

// --- Lines ------------------------------------------------------------------

bool IsSeparator(char c) {
    return c == ' ' || c == '\t';
}

// Tab is a separator and '\r' has already been cut from the line end; every
// other control byte means the file is not a script (or was damaged).
std::optional<std::string> CheckBytes(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            char message[64];
            std::snprintf(message, sizeof message, "unexpected control byte 0x%02X at column %zu",
                          byte, i + 1);
            return std::string(message);
        }
    }
    return std::nullopt;
}

// The words of one line, comment removed. A command never has more than a
// few words, so a long run of them stops being collected early; the count
// still tells the caller there were too many.
struct LineWords {
    std::array<std::string_view, 8> Word;
    std::size_t Count = 0;
};

// The first extra word is quoted in the error, so it must be kept too.
static_assert([] {
    for (const CommandSpec& known : Commands) {
        if (known.MaxArgs + 2 > LineWords{}.Word.size()) {
            return false;
        }
    }
    return true;
}());

LineWords SplitWords(std::string_view line) {
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
        line = line.substr(0, hash);
    }
    LineWords words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsSeparator(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !IsSeparator(line[i])) {
            ++i;
        }
        if (i > start) {
            if (words.Count < words.Word.size()) {
                words.Word[words.Count] = line.substr(start, i - start);
            }
            ++words.Count;
        }
    }
    return words;
}

// Empty when the line holds no command.
std::optional<Action> ParseLine(std::string_view line, std::string& error) {
    if (std::optional<std::string> bad = CheckBytes(line)) {
        error = std::move(*bad);
        return std::nullopt;
    }
    const LineWords words = SplitWords(line);
    if (words.Count == 0) {
        return std::nullopt;
    }
    const CommandSpec* known = FindCommand(words.Word[0]);
    if (known == nullptr) {
        error = Join({"unknown command ", Quote(words.Word[0])});
        return std::nullopt;
    }
    const std::size_t argCount = words.Count - 1;
    if (argCount > known->MaxArgs) {
        error = Join({"'", known->Name, "' takes ", known->ArgsLimit, ", got extra ",
                      Quote(words.Word[known->MaxArgs + 1])});
        return std::nullopt;
    }
    Action action;
    if (!known->Build(Words(words.Word.data() + 1, argCount), action, error)) {
        return std::nullopt;
    }
    return action;
}

// Notepad and friends may put a byte order mark in front of a UTF-8 file.
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

} // namespace

std::string ScriptError::Text() const {
    return "line " + std::to_string(Line) + ": " + Message;
}

ParsedScript ParseScript(std::string_view text) {
    if (text.starts_with(ByteOrderMark)) {
        text.remove_prefix(ByteOrderMark.size());
    }
    ParsedScript script;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        std::string error;
        std::optional<Action> action = ParseLine(line, error);
        if (!error.empty()) {
            script.Commands.clear();
            script.Error = ScriptError{lineNumber, std::move(error)};
            return script;
        }
        if (action) {
            script.Commands.push_back(Command{lineNumber, std::move(*action)});
        }
    }
    return script;
}

void WriteCommandSummary(std::ostream& out) {
    constexpr std::size_t SynopsisWidth = 20;
    for (const CommandSpec& known : Commands) {
        out << "  " << known.Synopsis;
        for (std::size_t i = known.Synopsis.size(); i < SynopsisWidth; ++i) {
            out << ' ';
        }
        out << known.Summary << '\n';
    }
}

} // namespace traffic::script
