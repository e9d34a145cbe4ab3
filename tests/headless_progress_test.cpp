// The progress line of long commands: when it shows, what it says and that
// it goes again; the clock is a fake one the test moves, so nothing here
// waits for time to pass.
#include "OutputError.h"
#include "Progress.h"
#include "Script.h"
#include "ScriptRunner.h"

#include "WorldState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace traffic::script;
using traffic::files::OutputError;
using namespace std::chrono_literals;
using Clock = ProgressLine::Clock;

// Back to the first column, then erase to the end of the line.
constexpr std::string_view Clear = "\r\033[K";

// A progress line writing into a string, on a clock that moves only when told.
struct FakeTerminal {
    std::string Written;
    // Starts at the clock's epoch; only the tests advance it.
    Clock::time_point Time{};
    int Flushes = 0;

    // The hooks capture this, so the terminal must outlive the line and stay where it is. With a
    // width of 0 the tests expect the text uncut.
    ProgressLine Make(bool forced, std::size_t width = 0) {
        ProgressLine::Options options;
        options.Forced = forced;
        options.MaxWidth = width;
        options.Write = [this](std::string_view text) { Written += text; };
        options.Now = [this] { return Time; };
        options.BeforeFirstDraw = [this] { ++Flushes; };
        return ProgressLine(std::move(options));
    }
};

// What a single draw writes. The erase comes after the text, so a shorter line leaves no tail of a
// longer one before it.
std::string Drawn(std::string_view text) {
    std::string drawn = "\r";
    drawn += text;
    drawn += "\033[K";
    return drawn;
}

TEST(ProgressText, SaysLinePassesRateAndTimeLeft) {
    struct Case {
        std::uint64_t Done, Total;
        Clock::duration Elapsed;
        std::string Expected;
    };
    // With no time elapsed there is no rate and no time left. 1000 passes in 10 s make 100/s, and
    // the 99000 left take 990 s, or 16 min 30 s. From an hour up the seconds are dropped: 9999 s
    // reads 2 h 46 min. The time left cannot come from the printed rate, since the crawl shows 0/s
    // and still gets 99999999 times 1000 h.
    const Case cases[] = {
        {0, 1000, 0s, "line 7: tick 0/1000 passes"},
        {500, 1000, 0s, "line 7: tick 500/1000 passes"},
        {2'000'000, 10'000'000, 1s, "line 7: tick 2000000/10000000 passes, 2000000/s, 4 s left"},
        {1000, 100'000, 10s, "line 7: tick 1000/100000 passes, 100/s, 16 min 30 s left"},
        {1000, 10'000'000, 1s, "line 7: tick 1000/10000000 passes, 1000/s, 2 h 46 min left"},
        {1000, 1000, 2s, "line 7: tick 1000/1000 passes, 500/s, 0 s left"},
        // At the edges: a crawl, more passes done than stated, and a rate
        // beyond 64 bits, which saturates.
        {1, 100'000'000, 1000h, "line 7: tick 1/100000000 passes, 0/s, 99999999000 h 00 min left"},
        {2000, 1000, 1s, "line 7: tick 2000/1000 passes, 2000/s, 0 s left"},
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 1ns,
         "line 7: tick 18446744073709551615/18446744073709551615 passes, "
         "18446744073709551615/s, 0 s left"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressLine::Text(7, "tick", c.Done, c.Total, c.Elapsed), c.Expected);
    }
}

TEST(ProgressLine, ShowsOnlyAfterASecondThenAtMostFourTimesASecond) {
    FakeTerminal terminal;
    ProgressLine line = terminal.Make(false);
    line.Begin(3, "tick", 10'000);
    // One millisecond short of the second that has to pass before the first draw.
    terminal.Time += 999ms;
    line.Passes(1000);
    EXPECT_EQ(terminal.Written, "");
    terminal.Time += 1ms;
    line.Passes(2000);
    const std::string first = Drawn("line 3: tick 2000/10000 passes, 2000/s, 4 s left");
    EXPECT_EQ(terminal.Written, first);
    // 249 ms after the last draw is still too soon; the next millisecond completes the quarter
    // second.
    terminal.Time += 249ms;
    line.Passes(3000);
    EXPECT_EQ(terminal.Written, first);
    terminal.Time += 1ms;
    line.Passes(4000);
    // 4000 passes in 1.25 s make 3200/s; the 6000 left need 1.875 s, shown as 2 s.
    EXPECT_EQ(terminal.Written, first + Drawn("line 3: tick 4000/10000 passes, 3200/s, 2 s left"));
    line.End();
    EXPECT_TRUE(terminal.Written.ends_with(Clear));
    // The line was drawn twice, but the hook ran only before the first draw.
    EXPECT_EQ(terminal.Flushes, 1);
}

TEST(ProgressLine, AShortCommandLeavesNothing) {
    FakeTerminal terminal;
    ProgressLine line = terminal.Make(false);
    line.Begin(1, "frames", 3);
    line.Passes(1);
    line.Passes(3);
    // The clock never moved, so nothing was drawn, and End must not write even the erase sequence.
    line.End();
    EXPECT_EQ(terminal.Written, "");
    EXPECT_EQ(terminal.Flushes, 0);
}

TEST(ProgressLine, ForcedShowsFromTheStartAndClearsEveryCommand) {
    FakeTerminal terminal;
    ProgressLine line = terminal.Make(true);
    for (const std::size_t lineNumber : {2, 4}) {
        line.Begin(lineNumber, "tick", 5);
        // Draws nothing: the clock stands still, so the quarter second since the draw in Begin has
        // not passed, forced or not.
        line.Passes(5);
        line.End();
    }
    EXPECT_EQ(terminal.Written, Drawn("line 2: tick 0/5 passes") + std::string(Clear) +
                                    Drawn("line 4: tick 0/5 passes") + std::string(Clear));
    // Output printed between the two commands reaches the screen above the
    // second line.
    EXPECT_EQ(terminal.Flushes, 2);
}

TEST(ProgressLine, StaysNarrowerThanTheTerminal) {
    FakeTerminal terminal;
    ProgressLine line = terminal.Make(true, 12);
    line.Begin(2, "tick", 5);
    // A width of 12 leaves 11 characters, one fewer than the terminal has columns.
    EXPECT_EQ(terminal.Written, Drawn("line 2: tic"));
}

// --- The runner's side: what it reports, and when ---------------------------

class RecordingProgress final : public PassProgress {
public:
    // Keeps a reference, so the vector must outlive this object; the caller reads the calls from
    // it afterwards.
    explicit RecordingProgress(std::vector<std::string>& calls) : Calls(calls) {}
    void Begin(std::size_t line, std::string_view command, std::uint64_t total) override {
        Calls.push_back("begin " + std::to_string(line) + " " + std::string(command) + " " +
                        std::to_string(total));
    }
    // A bare number, so an expected list reads as begin, the pass counts, then end.
    void Passes(std::uint64_t done) override { Calls.push_back(std::to_string(done)); }
    void End() override { Calls.push_back("end"); }

private:
    std::vector<std::string>& Calls;
};

class RunnerProgress : public testing::Test {
protected:
    // Runs the script on a fresh world of its own.
    static std::vector<std::string> Run(const std::string& text, ScriptFiles files = {}) {
        const ParsedScript script = ParseScript(text);
        // EXPECT rather than ASSERT, because gtest's fatal checks only work in functions returning
        // void.
        EXPECT_FALSE(script.Error) << script.Error->Text();
        std::vector<std::string> calls;
        RecordingProgress progress(calls);
        traffic::TWorld world;
        std::ostringstream out;
        ScriptRunner runner(world, out, std::move(files));
        runner.Prepare(script);
        // The runner gets a plain pointer; progress is declared before it and so is destroyed
        // after it.
        runner.ReportProgress(&progress);
        try {
            runner.Run(script.Commands);
        } catch (const OutputError&) {
            // Goes into the same list as the reports, so the order shows whether End came before
            // the error got out.
            calls.push_back("error");
        }
        return calls;
    }
};

// Hooks that touch no disk. The failAt-th map written throws, counting from 1; the count is raised
// before it is compared, so 0 never fails.
ScriptFiles FramesInMemory(int failAt = 0) {
    ScriptFiles files;
    // Shared, because the hook outlives this function and copies of it must go on with the same
    // count.
    auto written = std::make_shared<int>(0);
    files.PrepareFolder = [](const std::string& folder) { return folder; };
    files.WriteMap = [written, failAt](const std::string& path, const traffic::TWorld&) {
        if (++*written == failAt) {
            throw OutputError("cannot write '" + path + "'");
        }
    };
    return files;
}

TEST_F(RunnerProgress, ReportsEachLongCommandWithItsLine) {
    struct Case {
        std::string Script;
        int FailAt;
        std::vector<std::string> Expected;
    };
    // Ticks are reported at each full 1000 passes and at the end, so 2500 gives 1000, 2000 and
    // 2500, while frames are reported one by one. Blank lines count towards the line number. When
    // the second frame fails, its pass goes unreported: only 1 comes before end.
    const Case cases[] = {
        {"setup\ntick 2500\nstats\n", 0, {"begin 2 tick 2500", "1000", "2000", "2500", "end"}},
        {"setup\n\ntick\n", 0, {"begin 3 tick 1", "1", "end"}},
        {"setup\nframes out 3\n", 0, {"begin 2 frames 3", "1", "2", "3", "end"}},
        // A failing frame ends the line before the error reaches the user.
        {"setup\nframes out 3\n", 2, {"begin 2 frames 3", "1", "end", "error"}},
        {"setup\nadd north\ndump\nstats\n", 0, {}},
    };
    for (const Case& c : cases) {
        // Each case gets new hooks, so the count of written maps starts again from zero.
        EXPECT_EQ(Run(c.Script, FramesInMemory(c.FailAt)), c.Expected) << c.Script;
    }
}

// The hook only watches: a run reports the same passes with it as without.
TEST_F(RunnerProgress, ChangesNothingTheRunPrints) {
    // 1500 passes take the first tick past a report at 1000, so the watched run is interrupted
    // midway; stats and dump then show any difference in figures or world.
    const std::string text = "setup\ntick 1500\nstats\ntick 7\ndump\n";
    const ParsedScript script = ParseScript(text);
    std::string printed[2];
    for (const bool watched : {false, true}) {
        std::vector<std::string> calls;
        RecordingProgress progress(calls);
        traffic::TWorld world;
        std::ostringstream out;
        ScriptRunner runner(world, out);
        runner.Prepare(script);
        runner.ReportProgress(watched ? &progress : nullptr);
        runner.Run(script.Commands);
        // The bool serves as the index: 0 holds the unwatched run, 1 the watched one.
        printed[watched] = out.str();
    }
    EXPECT_EQ(printed[0], printed[1]);
}

} // namespace
