#include "Script.h"

#include "VehicleEntry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <span>
#include <stdexcept>
#include <system_error>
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

// "a, b, c or d" of the names in a table, so that messages and --help list
// what the parser takes without a second list to keep in step.
template <class Table, class NameOf>
std::string Choices(const Table& table, NameOf nameOf) {
    std::string choices;
    const std::size_t count = std::size(table);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            choices += i + 1 == count ? " or " : ", ";
        }
        choices += nameOf(table[i]);
    }
    return choices;
}

} // namespace

std::string DirectionChoices() {
    return Choices(EntryDirections, [](const TEntryDirection& entry) { return entry.Name; });
}

// From the table the buttons use.
std::string CrossroadsChoices() {
    return Choices(Crossroads, [](const TCrossroads& crossroads) { return crossroads.Name; });
}

namespace {

// A Direction is the index of its entry in EntryDirections.
static_assert(std::string_view(EntryDirections[static_cast<int>(Direction::East)].Name) == "east" &&
              std::string_view(EntryDirections[static_cast<int>(Direction::West)].Name) == "west" &&
              std::string_view(EntryDirections[static_cast<int>(Direction::North)].Name) ==
                  "north" &&
              std::string_view(EntryDirections[static_cast<int>(Direction::South)].Name) ==
                  "south");

// Digits only: no sign, no spaces, no exponent. Leading zeros are harmless.
std::optional<std::uint32_t> ParseTickCount(std::string_view word) {
    if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const char* const end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (error != std::errc() || stop != end || value == 0 || value > MaxTickCount) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// --- Command table ----------------------------------------------------------

using Words = std::span<const std::string_view>;

// Either fills `action` or explains the problem in `error`. Extra words never
// reach a builder: the table's MaxArgs has already turned them away.
using Builder = bool (*)(Words args, Action& action, std::string& error);

// One command's row of the command table: how it is spelt, what it takes,
// how --help shows it and what builds it.
struct CommandRow {
    std::string_view Name;
    std::size_t MaxArgs;
    std::string_view ArgsLimit; // completes "'name' takes ..."
    std::string_view Synopsis;  // for --help
    std::string_view Summary;   // for --help; see ExpandSummary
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
template <>
constexpr std::string_view FileCommandName<HeatmapCommand> = "heatmap";
template <>
constexpr std::string_view FileCommandName<TraceCommand> = "trace";
template <>
constexpr std::string_view FileCommandName<ApproachesCommand> = "approaches";

template <class Command>
bool BuildWithFile(Words args, Action& action, std::string& error) {
    if (args.empty()) {
        error = Join({"'", FileCommandName<Command>, "' needs a file name"});
        return false;
    }
    action = Command{std::string(args[0])};
    return true;
}

// Files written row by row from here on, until "off". "off" is the one word
// that is not a file name; a file of that name can be given as ./off.
template <class Command>
bool BuildRowFile(Words args, Action& action, std::string& error) {
    if (args.empty()) {
        error = Join({"'", FileCommandName<Command>, "' needs a file name, or off"});
        return false;
    }
    if (args[0] == "off") {
        action = Command{};
    } else {
        action = Command{std::string(args[0])};
    }
    return true;
}

std::string ColumnChoices() {
    return Choices(TraceColumns, [](const TraceColumnInfo& column) { return column.Name; });
}

// plot FILE [COLUMN...]: any columns of the trace but tick, each once.
bool BuildPlot(Words args, Action& action, std::string& error) {
    if (args.empty()) {
        error = "'plot' needs a file name";
        return false;
    }
    PlotCommand plot{std::string(args[0]), {}};
    for (const std::string_view word : args.subspan(1)) {
        if (word == "tick") {
            error = "'tick' is the plot's x axis; the columns are " + ColumnChoices();
            return false;
        }
        const auto* known =
            std::find_if(std::begin(TraceColumns), std::end(TraceColumns),
                         [word](const TraceColumnInfo& c) { return c.Name == word; });
        if (known == std::end(TraceColumns)) {
            error = Join({"unknown column ", Quote(word), ": 'plot' takes ", ColumnChoices()});
            return false;
        }
        if (std::find(plot.Columns.begin(), plot.Columns.end(), known->Column) !=
            plot.Columns.end()) {
            error = Join({"column ", Quote(word), " is named twice"});
            return false;
        }
        plot.Columns.push_back(known->Column);
    }
    action = std::move(plot);
    return true;
}

bool BuildAdd(Words args, Action& action, std::string& error) {
    if (args.empty()) {
        error = Join({"'add' needs a direction: ", DirectionChoices()});
        return false;
    }
    if (const TEntryDirection* direction = EntryDirectionNamed(args[0])) {
        action = AddCommand{static_cast<Direction>(direction - EntryDirections)};
        return true;
    }
    error = Join({"unknown direction ", Quote(args[0]), ": 'add' needs ", DirectionChoices()});
    return false;
}

bool BuildToggle(Words args, Action& action, std::string& error) {
    if (args.empty()) {
        error = Join({"'toggle' needs a crossroads: ", CrossroadsChoices()});
        return false;
    }
    if (const TCrossroads* crossroads = CrossroadsNamed(args[0])) {
        action = ToggleCommand{crossroads->Centre};
        return true;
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

constexpr CommandRow Commands[] = {
    {"setup", 0, "no arguments", "setup", "lay out the roads, start vehicles and signals",
     BuildPlain<SetupCommand>},
    {"add", 1, "one direction", "add DIRECTION",
     "one vehicle enters on a random lane: {directions}", BuildAdd},
    {"toggle", 1, "one crossroads", "toggle CROSSROADS", "flip the four signals of {crossroads}",
     BuildToggle},
    {"tick", 1, "at most one count", "tick [N]",
     "run N passes (default 1, up to {max}): move, then signal clock", BuildTick},
    {"dump", 0, "no arguments", "dump", "print the whole state: grid, lights, vehicles",
     BuildPlain<DumpCommand>},
    {"stats", 0, "no arguments", "stats",
     "print tick=T vehicles=V moving=M waiting=W and the last pass's measures",
     BuildPlain<StatsCommand>},
    {"summary", 0, "no arguments", "summary", "print the measures since the first pass",
     BuildPlain<SummaryCommand>},
    {"png", 1, "one file name", "png FILE", "write the map as the window draws it, 500 x 400",
     BuildWithFile<PngCommand>},
    {"trace", 1, "one file name or off", "trace FILE|off",
     "after every pass append a row to the CSV file FILE; off stops", BuildRowFile<TraceCommand>},
    {"approaches", 1, "one file name or off", "approaches FILE|off",
     "after every pass append a row per crossroads to FILE; off stops",
     BuildRowFile<ApproachesCommand>},
    {"frames", 2, "a folder and a count", "frames DIR N",
     "run N passes, the map after each to DIR/frame-000001.png, ...", BuildFrames},
    {"plot", 1 + std::size(TraceColumns), "a file name and each column once",
     "plot FILE [COLUMN...]", "chart traced COLUMNs (default moving waiting), 800 x 500",
     BuildPlot},
    {"heatmap", 1, "one file name", "heatmap FILE",
     "write the map with where vehicles waited over it, 500 x 440", BuildWithFile<HeatmapCommand>},
};

// A summary names the lists and limits of the tables as {directions},
// {crossroads} and {max}.
std::string ExpandSummary(std::string_view summary) {
    const std::pair<std::string_view, std::string> fields[] = {
        {"{directions}", DirectionChoices()},
        {"{crossroads}", CrossroadsChoices()},
        {"{max}", std::to_string(MaxTickCount)},
    };
    std::string text(summary);
    for (const auto& [field, value] : fields) {
        for (std::size_t at = text.find(field); at != std::string::npos;
             at = text.find(field, at + value.size())) {
            text.replace(at, field.size(), value);
        }
    }
    return text;
}

const CommandRow* FindCommand(std::string_view name) {
    for (const CommandRow& known : Commands) {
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

bool IsControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

// Tab is a separator and '\r' has already been cut from the line end; every
// other control byte means the file is not a script (or was damaged).
// Returns false, with the problem in `error`, for the first one.
bool CheckBytes(std::string_view line, std::string& error) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (IsControlByte(line[i])) {
            char message[64];
            std::snprintf(message, sizeof message, "unexpected control byte 0x%02X at column %zu",
                          static_cast<unsigned char>(line[i]), i + 1);
            error = message;
            return false;
        }
    }
    return true;
}

// The words of one line, comment removed. A command never has more than a
// few words, so a long run of them stops being collected early; the count
// still tells the caller there were too many.
struct LineWords {
    std::array<std::string_view, 12> Word;
    std::size_t Count = 0;
};

// The first extra word is quoted in the error, so it must be kept too.
static_assert([] {
    for (const CommandRow& known : Commands) {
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
    if (!CheckBytes(line, error)) {
        return std::nullopt;
    }
    const LineWords words = SplitWords(line);
    if (words.Count == 0) {
        return std::nullopt;
    }
    const CommandRow* known = FindCommand(words.Word[0]);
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

// --- Files a script writes ----------------------------------------------------------

// The same file however it is written ("a.csv", "./a.csv", its absolute
// path), without asking the file system: the file need not exist yet. Links
// can still make two names one file; the writer refuses those (CheckFiles).
std::string FileKey(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path path = fs::absolute(fs::path(name), error);
    if (error) {
        path = fs::path(name);
    }
    return path.lexically_normal().string();
}

} // namespace

// --- CommandList ------------------------------------------------------------------

CommandList::Entry CommandList::MakeEntry(std::uint32_t step, const Action& action) {
    if (const auto* tick = std::get_if<TickCommand>(&action); tick && tick->Count <= MaxValue) {
        return {step, Tick, tick->Count};
    }
    auto known = DistinctIndex.find(action);
    if (known == DistinctIndex.end()) {
        if (Distinct.size() > MaxValue) {
            throw std::length_error("more distinct commands than a script can hold");
        }
        known = DistinctIndex.emplace(action, static_cast<std::uint32_t>(Distinct.size())).first;
        Distinct.push_back(action);
    }
    return {step, Other, known->second};
}

void CommandList::push_back(const Command& command) {
    std::uint64_t step = command.Line - LastLine;
    LastLine = command.Line;
    ++Count;
    for (; step > MaxStep; step -= MaxStep) {
        Entries.push_back({MaxStep, Gap, 0});
    }
    const Entry entry = MakeEntry(static_cast<std::uint32_t>(step), command.What);
    if (!Entries.empty()) {
        Entry& last = Entries.back();
        if (last == entry) {
            Entries.push_back({0, Repeated, 1});
            return;
        }
        if (last.Kind == Repeated && last.Value < MaxValue &&
            Entries[Entries.size() - 2] == entry) {
            ++last.Value;
            return;
        }
    }
    Entries.push_back(entry);
}

void CommandList::ShrinkToFit() {
    DistinctIndex.clear();
    Distinct.shrink_to_fit();
}

void CommandList::clear() {
    *this = CommandList();
}

CommandList::Iterator CommandList::begin() const {
    Iterator it;
    it.List = this;
    if (!Entries.empty()) {
        it.Load();
    }
    return it;
}

CommandList::Iterator CommandList::end() const {
    Iterator it;
    it.List = this;
    it.Next = Entries.size();
    return it;
}

void CommandList::Iterator::Load() {
    const std::deque<Entry>& entries = List->Entries;
    for (; entries[Next].Kind == Gap; ++Next) {
        Current.Line += entries[Next].Step;
    }
    const Entry& entry = entries[Next++];
    Current.Line += entry.Step;
    if (entry.Kind == Tick) {
        Current.What = TickCommand{entry.Value};
    } else {
        Current.What = List->Distinct[entry.Value];
    }
    Step = entry.Step;
    Left = 1;
    if (Next < entries.size() && entries[Next].Kind == Repeated) {
        Left += entries[Next++].Value;
    }
}

CommandList::Iterator& CommandList::Iterator::operator++() {
    if (--Left > 0) {
        Current.Line += Step;
    } else if (Next < List->Entries.size()) {
        Load();
    }
    return *this;
}

std::vector<Command> CommandList::ToVector() const {
    std::vector<Command> commands;
    commands.reserve(Count);
    for (const Command& command : *this) {
        commands.push_back(command);
    }
    return commands;
}

// --- Reading ----------------------------------------------------------------------

// The files written row by row at the line being read, for the check that
// nothing else writes into them.
struct ScriptReader::StreamFiles {
    struct Open {
        std::string_view Label; // how a message names it
        std::string Key;        // FileKey of the file; empty while off
        std::size_t Line = 0;   // where it was started
    };
    Open Trace{"the trace", {}, 0};
    Open Approaches{"the approaches file", {}, 0};
};

ScriptReader::ScriptReader() : Streams(std::make_unique<StreamFiles>()) {}
ScriptReader::~ScriptReader() = default;

std::string ScriptError::Text() const {
    return "line " + std::to_string(Line) + ": " + Message;
}

bool ScriptReader::Read(std::string_view piece) {
    if (Script.Error) {
        return false;
    }
    if (!MarkDecided) {
        // Too few bytes yet to tell a byte order mark.
        Pending.append(piece);
        if (Pending.size() < ByteOrderMark.size()) {
            return true;
        }
        MarkDecided = true;
        const std::string head = std::move(Pending);
        Pending.clear();
        std::string_view text = head;
        if (text.starts_with(ByteOrderMark)) {
            text.remove_prefix(ByteOrderMark.size());
        }
        return Read(text);
    }
    while (!piece.empty()) {
        const std::size_t newline = piece.find('\n');
        if (newline == std::string_view::npos) {
            Pending.append(piece);
            CheckPendingBytes();
            break;
        }
        if (Pending.empty()) {
            TakeLine(piece.substr(0, newline));
        } else {
            Pending.append(piece.substr(0, newline));
            TakeLine(Pending);
            Pending.clear();
            PendingChecked = 0;
        }
        piece.remove_prefix(newline + 1);
        if (Script.Error) {
            break;
        }
    }
    return !Script.Error;
}

// The line read so far is checked for control bytes as it comes, so that
// reading binary data stops at its first bad byte. A '\r' at its end may
// still be part of a "\r\n".
void ScriptReader::CheckPendingBytes() {
    std::size_t end = Pending.size();
    if (end > 0 && Pending.back() == '\r') {
        --end;
    }
    for (std::size_t i = PendingChecked; i < end; ++i) {
        if (IsControlByte(Pending[i])) {
            std::string message;
            (void)CheckBytes(std::string_view(Pending).substr(0, i + 1), message);
            Script.Commands.clear();
            Script.Error = ScriptError{LineNumber + 1, std::move(message)};
            return;
        }
    }
    PendingChecked = end;
}

ParsedScript ScriptReader::Finish() {
    if (!Script.Error && !MarkDecided) {
        MarkDecided = true;
        const std::string head = std::move(Pending);
        Pending.clear();
        Read(head);
    }
    if (!Script.Error && !Pending.empty()) {
        TakeLine(Pending);
        Pending.clear();
    }
    Script.Commands.ShrinkToFit();
    return std::move(Script);
}

void ScriptReader::TakeLine(std::string_view line) {
    ++LineNumber;
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    std::string error;
    std::optional<Action> action = ParseLine(line, error);
    if (error.empty() && action) {
        CheckFiles(*action, error);
    }
    if (!error.empty()) {
        Script.Commands.clear();
        Script.Error = ScriptError{LineNumber, std::move(error)};
        return;
    }
    if (action) {
        NoteNeeds(*action);
        Script.Commands.push_back(Command{LineNumber, std::move(*action)});
    }
}

// An image onto a file being written row by row would replace it and lose
// every later row, and two row files in one file would mix their rows. A
// character device (/dev/null) loses nothing, and takes anything.
//
// The writer checks the same by file identity (device and inode, in
// OpenLineFiles.h), and both checks are needed. This one, by name, refuses
// the script before anything runs, as every other script error is; the
// writer's comes when the run is under way and has printed and written what
// came before. The writer's catches what names cannot: other names of the
// same file (symbolic and hard links), and commands run one at a time
// (ScriptRunner::Run of an Action), which no script check sees.
void ScriptReader::CheckFiles(const Action& action, std::string& error) {
    std::string_view command;
    const std::string* file = nullptr;
    StreamFiles::Open* started = nullptr;
    const std::optional<std::string>* rowFile = nullptr;
    if (const auto* trace = std::get_if<TraceCommand>(&action)) {
        command = "trace", started = &Streams->Trace, rowFile = &trace->File;
    } else if (const auto* approaches = std::get_if<ApproachesCommand>(&action)) {
        command = "approaches", started = &Streams->Approaches, rowFile = &approaches->File;
    } else if (const auto* png = std::get_if<PngCommand>(&action)) {
        command = "png", file = &png->File;
    } else if (const auto* plot = std::get_if<PlotCommand>(&action)) {
        command = "plot", file = &plot->File;
    } else if (const auto* heatmap = std::get_if<HeatmapCommand>(&action)) {
        command = "heatmap", file = &heatmap->File;
    }
    if (rowFile != nullptr) {
        started->Key.clear(); // a new trace ends the last one first
        file = rowFile->has_value() ? &**rowFile : nullptr;
    }
    std::error_code ignored;
    if (file != nullptr && !std::filesystem::is_character_file(*file, ignored)) {
        const std::string key = FileKey(*file);
        for (const StreamFiles::Open* open : {&Streams->Trace, &Streams->Approaches}) {
            if (!open->Key.empty() && open->Key == key) {
                error = Join({"'", command,
                              rowFile != nullptr ? "' would write into " : "' would overwrite ",
                              Quote(*file), ", which ", open->Label, " started on line ",
                              std::to_string(open->Line), " is writing"});
                return;
            }
        }
    }
    if (started != nullptr) {
        started->Key = file != nullptr ? FileKey(*file) : std::string();
        started->Line = LineNumber;
    }
}

// What the run has to keep for the commands that print or write measures.
void ScriptReader::NoteNeeds(const Action& action) {
    Script.Measures = Script.Measures || std::holds_alternative<StatsCommand>(action) ||
                      std::holds_alternative<SummaryCommand>(action) ||
                      std::holds_alternative<TraceCommand>(action) ||
                      std::holds_alternative<ApproachesCommand>(action) ||
                      std::holds_alternative<HeatmapCommand>(action) ||
                      std::holds_alternative<PlotCommand>(action);
    if (const auto* plot = std::get_if<PlotCommand>(&action)) {
        std::vector<TraceColumn>& kept = Script.PlotColumns;
        for (const TraceColumn column :
             plot->Columns.empty() ? DefaultPlotColumns : plot->Columns) {
            if (std::find(kept.begin(), kept.end(), column) == kept.end()) {
                kept.insert(std::upper_bound(kept.begin(), kept.end(), column), column);
            }
        }
    }
}

ParsedScript ParseScript(std::string_view text) {
    ScriptReader reader;
    reader.Read(text);
    return reader.Finish();
}

void WriteCommandSummary(std::ostream& out) {
    constexpr std::size_t SynopsisWidth = 22;
    for (const CommandRow& known : Commands) {
        out << "  " << known.Synopsis;
        for (std::size_t i = known.Synopsis.size(); i < SynopsisWidth; ++i) {
            out << ' ';
        }
        out << ExpandSummary(known.Summary) << '\n';
    }
    out << "\nCOLUMN is one of " << ColumnChoices() << ".\n";
}

} // namespace traffic::script
