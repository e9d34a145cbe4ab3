// Script checking: which texts become which commands, and which are refused
// with which line and message. Nothing here touches the world.
#include "Script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace traffic::script;
using namespace std::string_literals;

// "LINE:command", so a whole parse compares as one vector with a readable
// difference.
std::string Describe(const Command& command) {
    // std::visit needs an overload for every alternative of the variant, so a new command type
    // does not compile here until it gets its own text.
    struct Describer {
        std::string operator()(const SetupCommand&) const { return "setup"; }
        std::string operator()(const AddCommand& add) const {
            switch (add.Towards) {
            case Direction::East:
                return "add east";
            case Direction::West:
                return "add west";
            case Direction::North:
                return "add north";
            case Direction::South:
                return "add south";
            }
            // Reached only by a value outside the four directions; it shows up as a mismatch in
            // the comparison.
            return "add ?";
        }
        std::string operator()(const ToggleCommand& toggle) const {
            return "toggle " + std::to_string(toggle.Centre.X) + "," +
                   std::to_string(toggle.Centre.Y);
        }
        std::string operator()(const TickCommand& tick) const {
            return "tick " + std::to_string(tick.Count);
        }
        std::string operator()(const DumpCommand&) const { return "dump"; }
        std::string operator()(const StatsCommand&) const { return "stats"; }
        std::string operator()(const PngCommand& png) const { return "png " + png.File; }
        std::string operator()(const TraceCommand& trace) const {
            // The brackets keep switching off apart from a file: a file named "off" would read
            // "trace off", the command that stops tracing reads "trace (off)".
            return trace.File ? "trace " + *trace.File : "trace (off)";
        }
        std::string operator()(const FramesCommand& frames) const {
            return "frames " + frames.Folder + " " + std::to_string(frames.Count);
        }
        std::string operator()(const PlotCommand& plot) const {
            std::string text = "plot " + plot.File;
            // Columns follow in their stored order, so the expected text also pins the order they
            // were written in. With no columns the text ends at the file name, as in "plot q.csv".
            for (const TraceColumn column : plot.Columns) {
                text += ' ';
                text += ColumnInfo(column).Name;
            }
            return text;
        }
        std::string operator()(const ApproachesCommand& approaches) const {
            return approaches.File ? "approaches " + *approaches.File : "approaches (off)";
        }
        std::string operator()(const SummaryCommand&) const { return "summary"; }
        std::string operator()(const HeatmapCommand& heatmap) const {
            return "heatmap " + heatmap.File;
        }
    };
    // The line number holds only digits, so the first ':' separates it from the command.
    // LongScriptsGiveBackEveryCommand relies on that when it splits these strings again.
    return std::to_string(command.Line) + ":" + std::visit(Describer{}, command.What);
}

std::vector<std::string> DescribeAll(const ParsedScript& script) {
    std::vector<std::string> lines;
    for (const Command& command : script.Commands) {
        lines.push_back(Describe(command));
    }
    return lines;
}

// --- Good scripts -------------------------------------------------------------

struct GoodScript {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* Name;
    std::string Text;
    std::vector<std::string> Expected;
};

const GoodScript GoodScripts[] = {
    {"Empty", "", {}},
    {"OnlyBlankAndComments", "# a plan\n\n   \n\t\n  # indented comment\n", {}},
    {"EveryCommand",
     "setup\nadd east\nadd west\nadd north\nadd south\ntoggle C\ntick\ntick 7\ndump\nstats\n"
     "png out/map.png\n",
     {"1:setup", "2:add east", "3:add west", "4:add north", "5:add south", "6:toggle 50,40",
      "7:tick 1", "8:tick 7", "9:dump", "10:stats", "11:png out/map.png"}},
    {"PngNameEndsAtComment", "png map.png# the map\n", {"1:png map.png"}},
    {"LineNumbersCountBlankAndCommentLines",
     "\n# first a comment\n\nsetup\n\n\ntick 2\n",
     {"4:setup", "7:tick 2"}},
    {"TabsAndSpacesAroundWords", " \t tick \t 3 \t \n\tsetup\n", {"1:tick 3", "2:setup"}},
    {"CommentRightAfterAWord",
     "tick 3# three passes\nadd north#entry\n",
     {"1:tick 3", "2:add north"}},
    {"CommentHoldsAnything",
     "setup # Kreuzung \xE2\x86\x92 S\xC3\xBC"
     "d, 'tick 0', jump\n",
     {"1:setup"}},
    {"CrlfLineEnds", "setup\r\ntick 2\r\n\r\nstats\r\n", {"1:setup", "2:tick 2", "4:stats"}},
    {"NoNewlineAtTheEnd", "setup\ntick 4", {"1:setup", "2:tick 4"}},
    {"CrAtTheVeryEnd", "setup\r", {"1:setup"}},
    {"ByteOrderMark", "\xEF\xBB\xBFsetup\ntick\n", {"1:setup", "2:tick 1"}},
    {"LeadingZerosInCount", "tick 007\ntick 0000000000000000000001\n", {"1:tick 7", "2:tick 1"}},
    {"LargestCount", "tick 100000000\n", {"1:tick 100000000"}},
    {"ExperimentCommands",
     "trace run.csv\nframes out/film 25\nplot chart.png\ntrace off\n",
     {"1:trace run.csv", "2:frames out/film 25", "3:plot chart.png", "4:trace (off)"}},
    // Only the exact word turns tracing off; any other spelling is a file.
    {"TraceOffIsOneExactWord",
     "trace ./off\ntrace OFF\ntrace off.csv\ntrace off#now\n",
     {"1:trace ./off", "2:trace OFF", "3:trace off.csv", "4:trace (off)"}},
    {"FramesFolderEndsAtSeparator", "frames\tout/ 3 # film\n", {"1:frames out/ 3"}},
    {"MeasureCommands",
     "approaches q.csv\nsummary\nheatmap h.png\nplot p.png max_wait queued\napproaches off\n"
     "plot q.csv\n",
     {"1:approaches q.csv", "2:summary", "3:heatmap h.png", "4:plot p.png max_wait queued",
      "5:approaches (off)", "6:plot q.csv"}},
    // A row file may move to a file the other one has left.
    {"RowFilesTakeTurns",
     "trace a.csv\ntrace b.csv\napproaches a.csv\ntrace off\n",
     {"1:trace a.csv", "2:trace b.csv", "3:approaches a.csv", "4:trace (off)"}},
    // Runs of one command are kept once; each keeps its own line.
    {"RepeatsKeepTheirLines",
     "tick\ntick\n\ntick\ntick 2\ntick 2\ntoggle C\ntoggle C\n#\ntoggle C\n",
     {"1:tick 1", "2:tick 1", "4:tick 1", "5:tick 2", "6:tick 2", "7:toggle 50,40",
      "8:toggle 50,40", "10:toggle 50,40"}},
    // Only the file being traced is protected, and only while it is.
    {"ImagesBesideTheTrace",
     "trace a.csv\npng b.png\nplot a.csv.png\ntrace off\nplot a.csv\ntrace a.png\npng ./b.png\n",
     {"1:trace a.csv", "2:png b.png", "3:plot a.csv.png", "4:trace (off)", "5:plot a.csv",
      "6:trace a.png", "7:png ./b.png"}},
};

// Test names carry the case name; the raw text may hold any byte.
void PrintTo(const GoodScript& script, std::ostream* out) {
    *out << script.Name;
}

class ParseGoodScript : public testing::TestWithParam<GoodScript> {};

TEST_P(ParseGoodScript, GivesTheCommandsInOrder) {
    const ParsedScript script = ParseScript(GetParam().Text);
    // The streamed message is evaluated only when the assertion fails, so Error is read only when
    // it holds a value. Stopping here shows the parser's reason rather than a long difference
    // against an empty list.
    ASSERT_FALSE(script.Error.has_value()) << script.Error->Text();
    EXPECT_EQ(DescribeAll(script), GetParam().Expected);
}

// The last argument names each test after its row; without it googletest would number them, and
// inserting a row would rename all those after it.
INSTANTIATE_TEST_SUITE_P(Scripts, ParseGoodScript, testing::ValuesIn(GoodScripts),
                         [](const auto& info) { return std::string(info.param.Name); });

// Names are case-sensitive and each maps to its own centre; a swapped pair in
// the table would send a button press to the wrong crossroads.
TEST(ParseToggle, EachCrossroadsNameGivesItsCentre) {
    struct Case {
        const char* Name;
        std::int32_t X, Y;
    };
    const Case cases[] = {
        {"NW", 25, 20}, {"N", 50, 20},  {"NE", 75, 20}, {"W", 25, 40},  {"C", 50, 40},
        {"E", 75, 40},  {"SW", 25, 60}, {"S", 50, 60},  {"SE", 75, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The s suffix makes the first operand a std::string; two plain character pointers cannot
        // be added.
        const ParsedScript script = ParseScript("toggle "s + c.Name + "\n");
        ASSERT_FALSE(script.Error.has_value()) << script.Error->Text();
        // The vector is kept in a local because get_if below returns a pointer into it, which must
        // stay valid until the last check.
        const std::vector<Command> commands = script.Commands.ToVector();
        ASSERT_EQ(commands.size(), 1u);
        const auto* toggle = std::get_if<ToggleCommand>(&commands[0].What);
        ASSERT_NE(toggle, nullptr);
        // The extra parentheses keep the comma inside the braces from being taken as a separator
        // between macro arguments.
        EXPECT_EQ(toggle->Centre, (traffic::TCell{c.X, c.Y}));
    }
}

// --- Bad scripts --------------------------------------------------------------

struct BadScript {
    const char* Name;
    // A std::string built with the s suffix carries its length, so texts with a NUL inside, such
    // as "set\0up\n"s, reach the parser whole. A plain character pointer would end at the NUL.
    std::string Text;
    std::size_t Line;
    // Needs to be only a part of the message, so a row can leave out wording that other rows
    // already check, as ManyExtraWords does with "got extra 'a'".
    std::string Fragment;
};

// These strings must stay above BadScripts: its initialiser reads them while the program starts,
// and objects in one source file are initialised in the order they are defined.
const std::string DirectionNeeded = "'add' needs a direction: east, west, north or south";
const std::string CrossroadsNeeded = "'toggle' needs a crossroads: NW, N, NE, W, C, E, SW, S or SE";
const std::string BadCount = "tick count must be a whole number from 1 to 100000000, got ";
const std::string FramesBadCount = "frames count must be a whole number from 1 to 100000000, got ";
const std::string TraceNeeds = "'trace' needs a file name, or off";

// Counts that tick and frames refuse alike, as they are quoted back.
struct RefusedCount {
    const char* Name;
    std::string Word;
    // Includes the surrounding quotes. It differs from Word only where bytes are escaped: the two
    // bytes D9 A1 come back as the eight characters \xD9\xA1.
    std::string Quoted;
};

// The Wraps rows catch a count that overflows before its range is checked. 4294967297 is 2^32 + 1
// and 18446744073709551617 is 2^64 + 1; cut to 32 or 64 bits both become 1, which would pass as a
// valid count. A row added here is tested for tick through BadScripts and for frames through
// CountFollowsTheTickRule.
const RefusedCount RefusedCounts[] = {
    {"Zero", "0", "'0'"},
    {"Zeros", "000", "'000'"},
    {"Negative", "-1", "'-1'"},
    {"PlusSign", "+5", "'+5'"},
    {"Fraction", "1.5", "'1.5'"},
    {"Exponent", "1e3", "'1e3'"},
    {"Hex", "0x10", "'0x10'"},
    {"TrailingLetters", "5abc", "'5abc'"},
    {"Word", "many", "'many'"},
    {"OneTooMany", "100000001", "'100000001'"},
    {"WrapsUint32ToZero", "4294967296", "'4294967296'"},
    {"WrapsUint32ToOne", "4294967297", "'4294967297'"},
    {"WrapsUint64ToOne", "18446744073709551617", "'18446744073709551617'"},
    {"NonAsciiDigit", "\xD9\xA1", "'\\xD9\\xA1'"},
};

// Built by a lambda called on the spot, so that the rows made from RefusedCounts can be appended
// while the finished table stays const.
const std::vector<BadScript> BadScripts = [] {
    // Columns in the control byte messages count bytes from 1: in "setup # \0\n" the word takes 1
    // to 5, the space 6, '#' 7, the next space 8 and the NUL 9, so comments are checked too. In
    // "setup\r\r\n" the first '\r' is reported, at column 6, because only a '\r' directly before
    // the '\n' belongs to the line end.
    std::vector<BadScript> rows = {
        {"UnknownCommand", "setup\ntick\njump\n", 3, "unknown command 'jump'"},
        {"CommandsAreLowerCase", "Setup\n", 1, "unknown command 'Setup'"},
        {"LineCountedPastCommentsAndBlanks", "# plan\n\nsetup\n   \n\tfly away\n", 5,
         "unknown command 'fly'"},
        {"LineCountedPastCrlf", "setup\r\n\r\ndance\r\n", 3, "unknown command 'dance'"},
        {"OnlyTheFirstErrorCounts", "setup\njump\nfly\n", 2, "unknown command 'jump'"},
        {"CountWithoutCommand", "5\n", 1, "unknown command '5'"},

        {"AddWithoutDirection", "setup\nadd\n", 2, DirectionNeeded},
        {"AddDirectionCommentedOut", "add # east\n", 1, DirectionNeeded},
        {"AddDirectionGluedToComment", "add#east\n", 1, DirectionNeeded},
        {"AddUnknownDirection", "add up\n", 1, "unknown direction 'up'"},
        {"AddDirectionIsLowerCase", "add East\n", 1, "unknown direction 'East'"},
        {"AddDirectionAbbreviated", "add e\n", 1, "unknown direction 'e'"},
        {"AddTwoDirections", "add east west\n", 1, "'add' takes one direction, got extra 'west'"},

        {"ToggleWithoutCrossroads", "toggle\n", 1, CrossroadsNeeded},
        {"ToggleNameIsCaseSensitive", "toggle nw\n", 1, "unknown crossroads 'nw'"},
        {"ToggleUnknownCrossroads", "toggle NNW\n", 1, "unknown crossroads 'NNW'"},
        {"ToggleTwoCrossroads", "toggle N S\n", 1, "'toggle' takes one crossroads, got extra 'S'"},

        {"SetupWithArgument", "setup now\n", 1, "'setup' takes no arguments, got extra 'now'"},
        {"DumpWithArgument", "dump grid\n", 1, "'dump' takes no arguments, got extra 'grid'"},
        {"StatsWithArgument", "stats 1\n", 1, "'stats' takes no arguments, got extra '1'"},
        {"TickWithTwoCounts", "tick 1 2\n", 1, "'tick' takes at most one count, got extra '2'"},
        {"PngWithoutFile", "png\n", 1, "'png' needs a file name"},
        {"PngNameWithSpace", "png my map.png\n", 1,
         "'png' takes one file name, got extra 'map.png'"},
        {"ManyExtraWords", "dump a b c d e f g h i j k\n", 1, "got extra 'a'"},

        {"TraceWithoutFile", "setup\ntrace\n", 2, TraceNeeds},
        {"TraceFileCommentedOut", "trace # run.csv\n", 1, TraceNeeds},
        {"TraceTwoFiles", "trace a.csv b.csv\n", 1,
         "'trace' takes one file name or off, got extra 'b.csv'"},
        {"TraceOffWithMore", "trace off now\n", 1,
         "'trace' takes one file name or off, got extra 'now'"},
        {"FramesWithoutArguments", "frames\n", 1, "'frames' needs a folder and a count"},
        {"FramesWithoutCount", "frames out\n", 1, "'frames' needs a folder and a count"},
        {"FramesCountBeforeFolder", "frames 5 out\n", 1, FramesBadCount + "'out'"},
        {"FramesExtraWord", "frames out 5 6\n", 1,
         "'frames' takes a folder and a count, got extra '6'"},
        {"PlotWithoutFile", "plot\n", 1, "'plot' needs a file name"},
        {"PlotTwoFiles", "plot a.png b.png\n", 1,
         "unknown column 'b.png': 'plot' takes vehicles, moving, waiting, signal_ticks, crossings, "
         "queued, mean_wait or max_wait"},
        {"PlotTickIsTheAxis", "plot a.png moving tick\n", 1, "'tick' is the plot's x axis"},
        {"PlotColumnTwice", "plot a.png queued moving queued\n", 1,
         "column 'queued' is named twice"},
        {"PlotColumnIsLowerCase", "plot a.png Moving\n", 1, "unknown column 'Moving'"},
        {"PlotTooManyWords",
         "plot a.png vehicles moving waiting signal_ticks crossings queued "
         "mean_wait max_wait again\n",
         1, "'plot' takes a file name and each column once, got extra 'again'"},
        {"ApproachesWithoutFile", "approaches\n", 1, "'approaches' needs a file name, or off"},
        {"SummaryWithArgument", "summary now\n", 1,
         "'summary' takes no arguments, got extra 'now'"},
        {"HeatmapWithoutFile", "heatmap\n", 1, "'heatmap' needs a file name"},

        {"NulInCommand", "set\0up\n"s, 1, "unexpected control byte 0x00 at column 4"},
        {"NulInComment", "setup # \0\n"s, 1, "unexpected control byte 0x00 at column 9"},
        {"NulAlone", "setup\n\0\n"s, 2, "unexpected control byte 0x00 at column 1"},
        {"CarriageReturnInsideLine", "set\rup\n", 1, "unexpected control byte 0x0D"},
        {"TwoCarriageReturns", "setup\r\r\n", 1, "unexpected control byte 0x0D at column 6"},
        {"VerticalTabIsNoSeparator", "tick\v5\n", 1, "unexpected control byte 0x0B"},
        {"FormFeed", "\fsetup\n", 1, "unexpected control byte 0x0C at column 1"},
        {"Escape", "dump\x1B[2J\n", 1, "unexpected control byte 0x1B"},
        {"Delete", "stats\x7F\n", 1, "unexpected control byte 0x7F"},
        {"HighBytesAreQuotedEscaped", "\xFF\xFE\n", 1, "unknown command '\\xFF\\xFE'"},
        {"LongHighByteWordIsCutInTheMessage", std::string(1000, '\x80') + "\n", 1,
         "unknown command '\\x80\\x80"},
        {"LongWordIsCutInTheMessage", std::string(100000, 'x') + "\n", 1,
         "unknown command '" + std::string(40, 'x') + "...'"},

        // An image onto the file being traced would end the trace and lose its
        // later rows, however the name is written.
        {"PlotOntoTheTrace", "setup\ntrace a.csv\ntick 5\nplot a.csv\ntick 1000\n", 4,
         "'plot' would overwrite 'a.csv', which the trace started on line 2 is writing"},
        {"PngOntoTheTraceWrittenOtherwise", "trace out/a.csv\npng ./out/../out//a.csv\n", 2,
         "'png' would overwrite './out/../out//a.csv', which the trace started on line 1"},
        {"PlotOntoTheSecondTrace", "trace a.csv\ntrace b.csv\nplot a.csv\nplot b.csv\n", 4,
         "which the trace started on line 2"},
        {"HeatmapOntoTheApproaches", "approaches q.csv\ntick\nheatmap ./q.csv\n", 3,
         "'heatmap' would overwrite './q.csv', which the approaches file started on line 1 is "
         "writing"},
        {"TraceIntoTheApproaches", "approaches q.csv\ntrace q.csv\n", 2,
         "'trace' would write into 'q.csv', which the approaches file started on line 1 is "
         "writing"},
        {"ApproachesIntoTheTrace", "trace t.csv\napproaches t.csv\n", 2,
         "'approaches' would write into 't.csv', which the trace started on line 1 is writing"},
    };
    // Test names must outlive the table's use; keep them in static storage.
    static std::vector<std::string> names;
    // Reserving room for every name up front is required, not just faster. The rows keep c_str()
    // pointers, and a short string such as "TickZero" usually stores its characters inside the
    // string object, so a reallocation that moved the objects would leave earlier rows pointing at
    // freed memory.
    names.reserve(std::size(RefusedCounts));
    for (const RefusedCount& count : RefusedCounts) {
        names.push_back(std::string("Tick") + count.Name);
        rows.push_back(
            {names.back().c_str(), "tick " + count.Word + "\n", 1, BadCount + count.Quoted});
    }
    return rows;
}();

void PrintTo(const BadScript& script, std::ostream* out) {
    *out << script.Name;
}

class ParseBadScript : public testing::TestWithParam<BadScript> {};

TEST_P(ParseBadScript, ReportsTheLineAndProblemAndNoCommands) {
    const BadScript& bad = GetParam();
    const ParsedScript script = ParseScript(bad.Text);
    // Must stop the test on failure, since the lines below read Error without checking it again.
    ASSERT_TRUE(script.Error.has_value()) << "accepted";
    EXPECT_EQ(script.Error->Line, bad.Line);
    const std::string text = script.Error->Text();
    const std::string prefix = "line " + std::to_string(bad.Line) + ": ";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_NE(text.find(bad.Fragment), std::string::npos) << text;
    // One error withdraws the whole script: for "setup\ntick\njump\n" the two good commands before
    // the bad line must not be handed out either.
    EXPECT_TRUE(script.Commands.empty());
    // Messages end up on a terminal: one line, no raw control or high bytes,
    // never longer than a screen line or two.
    for (const char c : text) {
        // Works whether char is signed or not: a byte such as 0x80 is either negative and fails
        // the first comparison, or 128 and fails the second. The cast prints its number instead of
        // the raw byte.
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << static_cast<int>(c) << " in " << text;
    }
    // Rows with words of 1000 and 100000 bytes make this a real limit: it holds only if quoted
    // words are cut, and cut early enough that high bytes, four characters each once escaped,
    // still fit.
    EXPECT_LT(text.size(), 160u) << text;
}

INSTANTIATE_TEST_SUITE_P(Scripts, ParseBadScript, testing::ValuesIn(BadScripts),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- Reading piece by piece -----------------------------------------------------

// The driver reads its script in pieces as they arrive; however the text is
// cut, the outcome is the one the whole text gives.
std::vector<std::string> Outcome(const ParsedScript& script) {
    if (script.Error) {
        return {script.Error->Text()};
    }
    return DescribeAll(script);
}

// pieceSize must be at least 1; with 0 the text would never get shorter and the loop would not
// advance. An empty text skips Read altogether and goes straight to Finish.
ParsedScript ParseInPieces(std::string_view text, std::size_t pieceSize) {
    ScriptReader reader;
    while (!text.empty()) {
        // substr stops at the end of the text, so the last piece may be shorter; the prefix
        // removed is therefore the piece's real size, not pieceSize.
        const std::string_view piece = text.substr(0, pieceSize);
        text.remove_prefix(piece.size());
        // A false result means that the outcome is already settled, so no further piece is offered
        // and Finish delivers the error.
        if (!reader.Read(piece)) {
            break;
        }
    }
    // Finish also has to complete a last line without a newline: "setup\ntick 4" must still give
    // its tick.
    return reader.Finish();
}

TEST(ReadInPieces, EveryTableScriptGivesWhatTheWholeTextGives) {
    std::vector<std::string> texts;
    for (const GoodScript& good : GoodScripts) {
        texts.push_back(good.Text);
    }
    for (const BadScript& bad : BadScripts) {
        texts.push_back(bad.Text);
    }
    for (const std::string& text : texts) {
        // Only the first 80 bytes go into the trace, as one table text is 100001 bytes long.
        // PrintToString escapes unprintable bytes, so the output stays readable.
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
        const std::vector<std::string> whole = Outcome(ParseScript(text));
        // Size 1 cuts between all bytes, which splits every "\r\n" and the three bytes of a byte
        // order mark. The other sizes put the cuts in different places, so words and line ends
        // fall on either side of them.
        for (const std::size_t pieceSize : {1u, 2u, 3u, 7u}) {
            EXPECT_EQ(Outcome(ParseInPieces(text, pieceSize)), whole) << pieceSize;
        }
    }
}

// A bad byte is reported as soon as it arrives, even in a line that never
// ends (binary data), and nothing after it is asked for.
TEST(ReadInPieces, StopsAtTheFirstBadByteWithoutTheRest) {
    struct Case {
        const char* Name;
        std::string FirstPiece;
        std::string Error;
    };
    const Case cases[] = {
        {"NulOnTheFirstLine", "\0\0\0\0"s, "line 1: unexpected control byte 0x00 at column 1"},
        {"AfterAByteOrderMark", "\xEF\xBB\xBFse\x01"s,
         "line 1: unexpected control byte 0x01 at column 3"},
        {"InALaterLine", "setup\ntick 2\ndu\x1Bmp"s,
         "line 3: unexpected control byte 0x1B at column 3"},
        {"AfterACarriageReturn", "setup\r\x02"s,
         "line 1: unexpected control byte 0x0D at column 6"},
        {"UnknownCommandFirst", "jump\nset\0"s, "line 1: unknown command 'jump'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptReader reader;
        EXPECT_FALSE(reader.Read(c.FirstPiece));
        // Once refused, the reader must stay refused: a valid piece afterwards changes neither the
        // result of Read nor the error that Finish reports.
        EXPECT_FALSE(reader.Read("setup\n"));
        const ParsedScript script = reader.Finish();
        ASSERT_TRUE(script.Error.has_value());
        EXPECT_EQ(script.Error->Text(), c.Error);
        EXPECT_TRUE(script.Commands.empty());
    }
    // A '\r' at the end of a piece may still become a line end.
    ScriptReader reader;
    // Read has to hold back its verdict on the final '\r' here; the next piece begins with the
    // '\n' that makes it a line end. The second piece ends in '\r' as well, and there Finish
    // accepts it as the end of the text.
    EXPECT_TRUE(reader.Read("setup\r"));
    EXPECT_TRUE(reader.Read("\ntick\r"));
    EXPECT_EQ(Outcome(reader.Finish()), (std::vector<std::string>{"1:setup", "2:tick 1"}));
}

// A checked script keeps a run of one command once (its memory, against the
// script's text: DriverInput.HugeScriptsTakeAtMostTwiceTheirText); every
// command of a long script still comes back, on its own line.
TEST(CommandList, LongScriptsGiveBackEveryCommand) {
    struct Case {
        const char* Name;
        // May hold several script lines, but each must give exactly one command: the checks below
        // take a command's position plus one as its line number.
        std::string Line;
        std::size_t Repeats;
    };
    const Case cases[] = {
        {"OneCommandRepeated", "toggle C\n", 100'000},
        {"TwoCommandsAlternating", "toggle C\ntick 40\n", 50'000},
        {"EveryKindAlternating",
         "setup\nadd east\ntoggle SE\ntick 3\ndump\nstats\npng m.png\ntrace t.csv\n"
         "frames f 2\nplot p.png\ntrace off\n",
         5'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string text;
        for (std::size_t i = 0; i < c.Repeats; ++i) {
            text += c.Line;
        }
        const ParsedScript script = ParseScript(text);
        ASSERT_FALSE(script.Error.has_value()) << script.Error->Text();
        const std::vector<std::string> commands = DescribeAll(script);
        // Taken from the result instead of being written into each case: 100000 commands from
        // 50000 repeats give 2 per repeat. The check after it fails if the division left a
        // remainder, that is, if some repeat gave a different number of commands.
        const std::size_t perRepeat = commands.size() / c.Repeats;
        ASSERT_EQ(commands.size(), perRepeat * c.Repeats);
        // size() must count commands, not stored runs: "toggle C" repeated 100000 times has to
        // report 100000.
        EXPECT_EQ(script.Commands.size(), commands.size());
        // The last repeat is the first, lines moved on.
        const std::vector<std::string> first = DescribeAll(ParseScript(c.Line));
        for (std::size_t k = 0; k < perRepeat; ++k) {
            const std::string& last = commands[commands.size() - perRepeat + k];
            // Compares only what follows the line number, since the same command sits on a
            // different line in each repeat.
            EXPECT_EQ(last.substr(last.find(':')), first[k].substr(first[k].find(':')));
            EXPECT_EQ(last.substr(0, last.find(':')),
                      std::to_string(commands.size() - perRepeat + k + 1));
        }
    }
}

// Commands millions of lines apart, and runs of them, keep their lines: a
// script of blank lines between two commands is a few bytes too.
TEST(CommandList, KeepsLinesFarApart) {
    // 2^32 is the first distance that no longer fits 32 bits; a gap cut to that width would become
    // 0. The shift needs a size_t wider than 32 bits.
    const std::size_t far = std::size_t{1} << 32;
    // The gaps vary on purpose. The ticks are 1, then 2^32 and again 2^32 lines apart, so the
    // spacing changes within one run of equal commands; the toggles are an even 2 * 2^32 + 4 lines
    // apart. The last command follows on the very next line.
    const std::vector<Command> commands = {
        {1, TickCommand{}},
        {2, TickCommand{}},
        {far + 2, TickCommand{}},
        {2 * far + 2, TickCommand{}},
        {3 * far + 3, ToggleCommand{{50, 40}}},
        {5 * far + 7, ToggleCommand{{50, 40}}},
        {7 * far + 11, ToggleCommand{{50, 40}}},
        {7 * far + 12, PngCommand{"m.png"}},
    };
    // Filled directly rather than by the parser, because a script with lines this far apart would
    // need many gigabytes of newlines.
    CommandList list;
    for (const Command& command : commands) {
        list.push_back(command);
    }
    const std::vector<Command> back = list.ToVector();
    ASSERT_EQ(back.size(), commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Describe(back[i]), Describe(commands[i]));
    }
}

// frames counts its passes by the tick rule: every word tick refuses,
// frames refuses with the same reason, and every count tick takes, frames
// takes as the same number.
TEST(ParseFrames, CountFollowsTheTickRule) {
    for (const RefusedCount& refused : RefusedCounts) {
        const std::string& word = refused.Word;
        SCOPED_TRACE(refused.Name);
        const ParsedScript tick = ParseScript("tick " + word + "\n");
        const ParsedScript frames = ParseScript("frames out " + word + "\n");
        ASSERT_TRUE(tick.Error.has_value());
        ASSERT_TRUE(frames.Error.has_value());
        // Message has no line prefix and starts with "tick "; dropping those 5 characters leaves
        // "count must be ...", which must be the frames message once "frames " is put in front.
        EXPECT_EQ(frames.Error->Text(), "line 1: frames " + tick.Error->Message.substr(5));
    }
    // Declaring word as std::string converts each literal, so that it can be joined with "tick "
    // below.
    for (const std::string word : {"1", "007", "40", "100000000"}) {
        SCOPED_TRACE(word);
        const ParsedScript tick = ParseScript("tick " + word + "\n");
        const ParsedScript frames = ParseScript("frames out " + word + "\n");
        ASSERT_FALSE(tick.Error.has_value());
        ASSERT_FALSE(frames.Error.has_value()) << frames.Error->Text();
        // The vector from ToVector is a temporary that lives until the whole comparison is done,
        // so the references taken from it are still valid here.
        EXPECT_EQ(std::get<FramesCommand>(frames.Commands.ToVector().at(0).What).Count,
                  std::get<TickCommand>(tick.Commands.ToVector().at(0).What).Count);
    }
}

// Every byte value, alone and where a tick count belongs: the parser must
// give an answer and never let a control byte through.
TEST(ParseArbitraryBytes, EverySingleByteIsAcceptedOrReported) {
    // Counts in an int because a char cannot hold 256, and the loop would then never end.
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        const char byte = static_cast<char>(value);
        // Tab and newline are ordinary script text. '\r' is left out because it depends on its
        // neighbours: in these texts it stands before a '\n' or at the very end, where it is
        // allowed.
        const bool control =
            (value < 0x20 && value != '\t' && value != '\n' && value != '\r') || value == 0x7F;
        for (const std::string& text :
             {std::string(1, byte), "tick 1"s + byte + "\n", "setup #"s + byte}) {
            const ParsedScript script = ParseScript(text);
            // Checked in one direction only, since other bytes may be refused too: 'x' alone is an
            // unknown command, yet "setup #x" is fine.
            if (control) {
                EXPECT_TRUE(script.Error.has_value());
            }
            if (script.Error) {
                EXPECT_TRUE(script.Commands.empty());
                EXPECT_EQ(script.Error->Line, 1u);
            }
        }
    }
}

// Deterministic noise built from script words, separators and odd bytes: any
// outcome is fine as long as it is consistent.
TEST(ParseArbitraryBytes, NoiseGivesCommandsOrAnErrorOnAnExistingLine) {
    // Pieces are joined without separators, so new words arise by chance: "99999" twice makes
    // 9999999999, above the largest count. The NUL needs its s suffix, or the piece would be an
    // empty string.
    const std::string pieces[] = {"setup", "add", "toggle", "tick", "dump",  "stats", "east",
                                  "NW",    "7",   "0",      "#",    " ",     "\t",    "\n",
                                  "\r\n",  "\r",  "\0"s,    "\xFF", "99999", "-",     "\xEF"};
    // The fixed seed makes a failing round come back on the next run. The distributions may differ
    // between standard libraries, so another platform can see other texts.
    std::mt19937 random(12345);
    // Both bounds are inclusive, hence the last index and not the size.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) {
            text += pieces[pick(random)];
        }
        SCOPED_TRACE(testing::PrintToString(text));
        const ParsedScript script = ParseScript(text);
        // One more than the newlines, so text after the last newline counts as a line:
        // "setup\ntick" has 2. It is an upper bound, as that last line may be empty.
        const std::size_t lines =
            static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        if (script.Error) {
            EXPECT_TRUE(script.Commands.empty());
            EXPECT_GE(script.Error->Line, 1u);
            EXPECT_LE(script.Error->Line, lines);
        } else {
            std::size_t previous = 0;
            for (const Command& command : script.Commands) {
                EXPECT_GT(command.Line, previous);
                EXPECT_LE(command.Line, lines);
                previous = command.Line;
            }
        }
    }
}

// --help is built from the parser's own table; a command missing there would
// be a command nobody finds.
TEST(CommandSummary, NamesEveryCommandOnItsOwnLine) {
    std::ostringstream out;
    WriteCommandSummary(out);
    std::istringstream lines(out.str());
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // Command lines are recognised by their indent of two spaces, so text added to the help
        // without that indent does not disturb the list.
        if (!line.starts_with("  ")) {
            continue; // what follows the command lines
        }
        std::istringstream words(line);
        std::string name;
        words >> name;
        names.push_back(name);
    }
    // Compares the order as well as the names, so adding, removing or moving a command in the
    // summary means changing this list too.
    EXPECT_EQ(names, (std::vector<std::string>{"setup", "add", "toggle", "tick", "dump", "stats",
                                               "summary", "png", "trace", "approaches", "frames",
                                               "plot", "heatmap"}));
    // The columns are named in the same order as in the refusal of an unknown plot column; 'tick'
    // is absent from both, as it is already the x axis.
    EXPECT_NE(out.str().find("COLUMN is one of vehicles, moving, waiting, signal_ticks, crossings, "
                             "queued, mean_wait or max_wait."),
              std::string::npos);
}

} // namespace
