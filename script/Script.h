// Headless scripts: the text of one run, turned into commands and checked in
// full before the world sees any of it, so a typo on the last line never
// leaves half an experiment behind. Parsing touches no world state and takes
// any bytes at all; it only ever answers with commands or the first error.
//
// A new command is one struct here (comparable), one alternative in
// Action, one row in the parser's command table and one overload in
// ScriptRunner; the compiler refuses a runner that misses one.
#pragma once

#include "TraceColumns.h"
#include "WorldState.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace traffic::script {

// An entry direction, as its index in EntryDirections (VehicleEntry.h).
enum class Direction { East, West, North, South };

// "east, west, north or south" and "NW, N, ... or SE": what the commands
// that add vehicles and flip crossroads take, for messages and help texts.
std::string DirectionChoices();
std::string CrossroadsChoices();

// Commands compare as values, so that a checked script keeps each distinct
// one once (CommandList).
struct SetupCommand {
    auto operator<=>(const SetupCommand&) const = default;
};
struct AddCommand {
    Direction Towards;
    auto operator<=>(const AddCommand&) const = default;
};
struct ToggleCommand {
    TCell Centre; // always one of the centres in traffic::Crossroads
    // A cell has no order of its own; any fixed one will do.
    auto operator<=>(const ToggleCommand& other) const {
        return std::pair(Centre.X, Centre.Y) <=> std::pair(other.Centre.X, other.Centre.Y);
    }
    bool operator==(const ToggleCommand&) const = default;
};
struct TickCommand {
    std::uint32_t Count = 1; // 1..MaxTickCount
    auto operator<=>(const TickCommand&) const = default;
};
struct DumpCommand {
    auto operator<=>(const DumpCommand&) const = default;
};
struct StatsCommand {
    auto operator<=>(const StatsCommand&) const = default;
};
struct PngCommand {
    std::string File; // one word: no spaces, tabs or '#'
    auto operator<=>(const PngCommand&) const = default;
};
struct TraceCommand {
    std::optional<std::string> File; // empty for "trace off"
    auto operator<=>(const TraceCommand&) const = default;
};
struct FramesCommand {
    std::string Folder;
    std::uint32_t Count = 1; // 1..MaxTickCount
    auto operator<=>(const FramesCommand&) const = default;
};
struct PlotCommand {
    std::string File;
    std::vector<TraceColumn> Columns; // empty: moving and waiting
    auto operator<=>(const PlotCommand&) const = default;
};
struct ApproachesCommand {
    std::optional<std::string> File; // empty for "approaches off"
    auto operator<=>(const ApproachesCommand&) const = default;
};
struct SummaryCommand {
    auto operator<=>(const SummaryCommand&) const = default;
};
struct HeatmapCommand {
    std::string File;
    auto operator<=>(const HeatmapCommand&) const = default;
};

using Action = std::variant<SetupCommand, AddCommand, ToggleCommand, TickCommand, DumpCommand,
                            StatsCommand, PngCommand, TraceCommand, FramesCommand, PlotCommand,
                            ApproachesCommand, SummaryCommand, HeatmapCommand>;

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

// The commands of a checked script. A script is checked whole before any of
// it runs, so all of its commands are held at once; a script may be 100 MB
// or more, so what one command takes decides whether it fits. The promise:
// memory grows by at most about twice the script's text, and a run of one
// repeated line takes a few bytes however long it is.
//
// The densest script that does real work alternates "toggle C" and "tick":
// 14 bytes of text for two commands, 7 a command, so a command may take 14
// bytes at most, all told. A command value with its line number (line, kind
// and fields: 16 bytes at the least, for frames' folder and count; or a
// Command itself, 72) does not fit, and neither does anything grown by
// doubling a vector, which for a moment holds the old copy beside the new.
// So:
// - A command is one 8-byte entry: the lines since the command before, and
//   either a tick's count or the index of the command in a table of the
//   distinct other commands. A script has nine crossroads, four directions
//   and a few files, so that table stays small; tick counts are what scripts
//   vary freely, so they stay in the entry.
// - A run of one command on evenly spaced lines (a thousand "tick" lines in
//   a row) is its entry and one more that counts the repeats.
// - Entries are kept in blocks (std::deque): growing copies nothing.
// "toggle C" / "tick" takes 8 bytes a command against 7 of text (1.15 x),
// "dump" / "tick" 8 against 5 (1.6 x); the blocks' bookkeeping adds 5 %.
// Only a script writing millions of different files would hold millions of
// table rows (about 150 bytes each), and it would spend far longer writing.
class CommandList {
public:
    class Iterator {
    public:
        using value_type = Command;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::input_iterator_tag;

        const Command& operator*() const { return Current; }
        const Command* operator->() const { return &Current; }
        Iterator& operator++();
        void operator++(int) { ++*this; }
        friend bool operator==(const Iterator& a, const Iterator& b) {
            return a.Next == b.Next && a.Left == b.Left;
        }

    private:
        friend class CommandList;
        void Load(); // the command of the entry at Next, with its repeats

        const CommandList* List = nullptr;
        std::size_t Next = 0;   // the entry after the current command and its repeats
        std::uint64_t Left = 0; // times the current command is yet to be passed, this one too
        std::uint64_t Step = 0; // lines between its repeats
        Command Current{0, {}};
    };

    Iterator begin() const;
    Iterator end() const;
    std::size_t size() const { return Count; }
    bool empty() const { return Count == 0; }
    // Lines only ever grow from one command to the next.
    void push_back(const Command& command);
    void clear();
    // Lets go of what only adding commands needs, once the last is in.
    void ShrinkToFit();

    // All of them at once, for a test that wants to index them.
    std::vector<Command> ToVector() const;
    // Bytes held by the entries and the table, for the benchmarks.
    std::size_t MemoryBytes() const {
        return Entries.size() * sizeof(Entry) + Distinct.capacity() * sizeof(Action);
    }

private:
    enum EntryKind : std::uint32_t {
        Tick,     // a tick of Value passes
        Other,    // the command Distinct[Value]
        Repeated, // the command before, Value more times, each its step after the last
        Gap,      // Step lines without a command: a step too long for one entry
    };
    struct Entry {
        std::uint32_t Step;     // lines after the command before
        std::uint32_t Kind : 2; // EntryKind
        std::uint32_t Value : 30;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    static constexpr std::uint32_t MaxStep = UINT32_MAX;
    static constexpr std::uint32_t MaxValue = (1u << 30) - 1;
    static_assert(MaxTickCount <= MaxValue, "a tick's count fits in its entry");

    Entry MakeEntry(std::uint32_t step, const Action& action);

    std::deque<Entry> Entries;
    std::vector<Action> Distinct;
    std::map<Action, std::uint32_t> DistinctIndex; // while commands are added
    std::size_t Count = 0;
    std::size_t LastLine = 0;
};

struct ParsedScript {
    CommandList Commands; // empty whenever Error is set
    std::optional<ScriptError> Error;
    // What a run of the script must keep: the measures of every pass when it
    // prints or writes any (stats, summary, trace, approaches, heatmap,
    // plot), and the history of the columns its plots draw, in column order.
    bool Measures = false;
    std::vector<TraceColumn> PlotColumns;
};

// Lines end in "\n" or "\r\n"; '#' starts a comment; words are separated by
// spaces and tabs. Any other control byte, even inside a comment, is an
// error, and so is an image onto a file that trace or approaches is writing
// at that line, or trace and approaches into one file.
ParsedScript ParseScript(std::string_view text);

// Reads a script piece by piece as it arrives, so a bad byte on the first
// line is reported before the rest is read, and only the checked commands
// are kept, never the text.
class ScriptReader {
public:
    ScriptReader();
    ~ScriptReader();
    ScriptReader(const ScriptReader&) = delete;
    ScriptReader& operator=(const ScriptReader&) = delete;

    // Takes the next piece of the text. Returns false once the script has an
    // error: nothing after it need be read.
    bool Read(std::string_view piece);
    // The script, after the last piece.
    ParsedScript Finish();

private:
    void TakeLine(std::string_view line);
    void CheckPendingBytes();
    void CheckFiles(const Action& action, std::string& error);
    void NoteNeeds(const Action& action);

    ParsedScript Script;
    std::string Pending; // the line read only in part so far
    std::size_t PendingChecked = 0;
    bool MarkDecided = false; // a leading byte order mark looked for
    std::size_t LineNumber = 0;
    struct StreamFiles;
    std::unique_ptr<StreamFiles> Streams;
};

// One line per command, from the same table the parser reads, for --help.
void WriteCommandSummary(std::ostream& out);

} // namespace traffic::script
