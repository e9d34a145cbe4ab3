// Headless scripts: the text of one run, turned into commands and checked in
// full before the world sees any of it, so a typo on the last line never
// leaves half an experiment behind. Parsing touches no world state and takes
// any bytes at all; it only ever answers with commands or the first error.
//
// A new command is one struct here (with its Fields), one alternative in
// Action, one row in the parser's command table and one overload in
// ScriptRunner; the compiler refuses a runner that misses one.
#pragma once

#include "TraceColumns.h"
#include "WorldState.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace traffic::script {

// An entry direction, as its index in EntryDirections (VehicleEntry.h).
enum class Direction { East, West, North, South };

// "east, west, north or south" and "NW, N, ... or SE": what the commands
// that add vehicles and flip crossroads take, for messages and help texts.
std::string DirectionChoices();
std::string CrossroadsChoices();

// Each command lists its fields in Fields(), which is how a checked script
// is kept compactly in memory (CommandList).
struct SetupCommand {
    auto Fields() { return std::tie(); }
};
struct AddCommand {
    Direction Towards;
    auto Fields() { return std::tie(Towards); }
};
struct ToggleCommand {
    TCell Centre; // always one of the centres in traffic::Crossroads
    auto Fields() { return std::tie(Centre); }
};
struct TickCommand {
    std::uint32_t Count = 1; // 1..MaxTickCount
    auto Fields() { return std::tie(Count); }
};
struct DumpCommand {
    auto Fields() { return std::tie(); }
};
struct StatsCommand {
    auto Fields() { return std::tie(); }
};
struct PngCommand {
    std::string File; // one word: no spaces, tabs or '#'
    auto Fields() { return std::tie(File); }
};
struct TraceCommand {
    std::optional<std::string> File; // empty for "trace off"
    auto Fields() { return std::tie(File); }
};
struct FramesCommand {
    std::string Folder;
    std::uint32_t Count = 1; // 1..MaxTickCount
    auto Fields() { return std::tie(Folder, Count); }
};
struct PlotCommand {
    std::string File;
    std::vector<TraceColumn> Columns; // empty: moving and waiting
    auto Fields() { return std::tie(File, Columns); }
};
struct ApproachesCommand {
    std::optional<std::string> File; // empty for "approaches off"
    auto Fields() { return std::tie(File); }
};
struct SummaryCommand {
    auto Fields() { return std::tie(); }
};
struct HeatmapCommand {
    std::string File;
    auto Fields() { return std::tie(File); }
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

// The commands of a checked script, in a few bytes each: a script of
// millions of lines takes less memory than its text. Runs of one command on
// evenly spaced lines (a hundred "tick" lines in a row) are kept once with
// their number. Iterating decodes one command at a time.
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
        void DecodeEntry();

        const CommandList* List = nullptr;
        std::size_t Next = 0;   // offset of the entry after the current one
        std::uint64_t Left = 0; // commands of the current entry not yet passed
        std::uint64_t Step = 0; // lines between them
        Command Current{0, {}};
    };

    Iterator begin() const;
    Iterator end() const;
    std::size_t size() const { return Count; }
    bool empty() const { return Count == 0; }
    void push_back(const Command& command);
    void clear();
    // Gives back what growing left unused, once the last command is in.
    void ShrinkToFit();

    // All of them at once, for a test that wants to index them.
    std::vector<Command> ToVector() const;
    // Bytes held, for the benchmarks.
    std::size_t MemoryBytes() const { return Bytes.capacity(); }

private:
    std::vector<std::uint8_t> Bytes;
    std::size_t Count = 0;
    std::size_t LastLine = 0;
    // The last entry, which a repeat of its command extends.
    std::size_t LastEntry = 0;
    std::size_t LastCountAt = 0; // where its count goes, after its step
    std::size_t LastPayloadSize = 0;
    std::uint64_t LastStep = 0;
    std::uint64_t LastCount = 0;
    std::vector<std::uint8_t> Scratch;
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
