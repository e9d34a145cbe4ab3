// Running checked scripts against a world: what dump and stats print, and
// that each command reaches the world the way the application's own controls
// would. Every test runs on a fresh world of its own.
#include "Script.h"
#include "ScriptRunner.h"

#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldPass.h"
#include "WorldReset.h"
#include "WorldState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace traffic;
using namespace traffic::script;
using traffic::files::OutputError;
using namespace std::string_literals;

// A dump split into its sections; EXPECTs check the frame while splitting.
struct DumpView {
    std::string State;
    std::vector<std::string> Grid;
    std::vector<std::string> Lights;
    std::vector<std::string> Vehicles;

    char GridAt(std::int32_t x, std::int32_t y) const { return Grid.at(y).at(x); }
    char LightAt(std::int32_t x, std::int32_t y) const { return Lights.at(y).at(x); }
    std::size_t GridCount(char code) const { return CountIn(Grid, code); }
    std::size_t LightCount(char code) const { return CountIn(Lights, code); }
    bool HasVehicleLine(const std::string& line) const {
        return std::find(Vehicles.begin(), Vehicles.end(), line) != Vehicles.end();
    }

    static std::size_t CountIn(const std::vector<std::string>& rows, char code) {
        std::size_t count = 0;
        for (const std::string& row : rows) {
            count += static_cast<std::size_t>(std::count(row.begin(), row.end(), code));
        }
        return count;
    }
};

DumpView SplitDump(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    DumpView dump;
    const std::size_t expectedFrame = 1 + 1 + GridHeight + 1 + GridHeight + 1 + 1;
    if (lines.size() < expectedFrame) {
        ADD_FAILURE() << "dump too short: " << lines.size() << " lines";
        return dump;
    }
    std::size_t at = 0;
    dump.State = lines[at++];
    EXPECT_EQ(lines[at++], "grid");
    for (std::int32_t y = 0; y < GridHeight; ++y) {
        dump.Grid.push_back(lines[at++]);
    }
    EXPECT_EQ(lines[at++], "lights");
    for (std::int32_t y = 0; y < GridHeight; ++y) {
        dump.Lights.push_back(lines[at++]);
    }
    EXPECT_EQ(lines[at++], "vehicles");
    while (at + 1 < lines.size()) {
        dump.Vehicles.push_back(lines[at++]);
    }
    EXPECT_EQ(lines.at(at), "end");
    for (const auto* rows : {&dump.Grid, &dump.Lights}) {
        for (const std::string& row : *rows) {
            EXPECT_EQ(row.size(), static_cast<std::size_t>(GridWidth)) << row;
            EXPECT_EQ(row.find_first_not_of("0123456789"), std::string::npos) << row;
        }
    }
    return dump;
}

std::string ReadFixture(const std::string& name) {
    std::ifstream in(std::string(HEADLESS_FIXTURE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open fixture " << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One pass of the world, driven without the runner, and who took part: the
// vehicles (slots with a moving heading) and those whose cell changed.
struct PassCount {
    std::int32_t Vehicles = 0;
    std::int32_t Moved = 0;
};

PassCount CountedPass(TWorld& world) {
    const TWorld before = world;
    StepWorld(world);
    PassCount count;
    for (std::int32_t slot = 0; slot < MaxVehicles; ++slot) {
        const TVehicle& now = world.Vehicles[slot];
        const TVehicle& was = before.Vehicles[slot];
        if (IsMovingHeading(now.Heading)) {
            ++count.Vehicles;
            count.Moved += TCell{was.X, was.Y} != TCell{now.X, now.Y} ? 1 : 0;
        }
    }
    return count;
}

class HeadlessRun : public testing::Test {
protected:
    // Output of the script on the world as it stands, through this test's
    // runner, so several calls continue one run.
    std::string Run(const std::string& text) {
        const ParsedScript script = ParseScript(text);
        if (script.Error) {
            ADD_FAILURE() << script.Error->Text();
            return {};
        }
        Runner.Run(script.Commands);
        return Output.str().substr(std::exchange(Consumed, Output.str().size()));
    }

    TWorld World;
    std::ostringstream Output;
    ScriptRunner Runner{World, Output};
    std::size_t Consumed = 0;
};

// --- dump -------------------------------------------------------------------

TEST_F(HeadlessRun, SetupDumpMatchesTheFixture) {
    EXPECT_EQ(Run("setup\ndump\n"), ReadFixture("setup_dump.txt"));
}

// The fixture, read back cell by cell, light by light and slot by slot, is
// the world that Setup gives now, taken straight from the world rather than
// through the runner's dump.
TEST(SetupDumpFixture, IsTheWorldSetupGives) {
    TWorld world;
    SetupWorld(world);
    const DumpView dump = SplitDump(ReadFixture("setup_dump.txt"));
    EXPECT_EQ(dump.State, "state tick=0 signal_ticks=" + std::to_string(world.SignalTicks) +
                              " vehicle_count=" + std::to_string(world.VehicleCount));
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            ASSERT_EQ(dump.GridAt(x, y), '0' + world.TrafficGrid[x][y]) << x << "," << y;
            ASSERT_EQ(dump.LightAt(x, y), '0' + world.LightGrid[x][y].State) << x << "," << y;
        }
    }
    std::vector<std::string> slots;
    for (std::int32_t slot = 0; slot < MaxVehicles; ++slot) {
        const TVehicle& v = world.Vehicles[slot];
        if (v.Heading != hdNone) {
            slots.push_back(std::to_string(slot) + " " + std::to_string(v.X) + " " +
                            std::to_string(v.Y) + " " + std::to_string(v.Heading));
        }
    }
    EXPECT_EQ(dump.Vehicles, slots);
}

// Values planted straight into the world, each somewhere a transposed or
// shifted index would miss it.
TEST_F(HeadlessRun, DumpShowsTheLiveWorldCellByCell) {
    World.TrafficGrid[3][7] = cellVehicle;
    World.TrafficGrid[GridWidth - 1][GridHeight - 1] = cellSignal;
    World.LightGrid[98][2].State = lightRed;
    World.Vehicles[0] = {5, 6, hdNone}; // an empty slot stays unlisted
    World.Vehicles[7] = {0, 79, 1};     // not a moving heading, but not empty either
    World.Vehicles[MaxVehicles - 1] = {GridWidth - 1, GridHeight - 1, hdWest};
    World.VehicleCount = 123;
    World.SignalTicks = 17;

    const DumpView dump = SplitDump(Run("dump\n"));
    EXPECT_EQ(dump.State, "state tick=0 signal_ticks=17 vehicle_count=123");
    EXPECT_EQ(dump.GridAt(3, 7), '2');
    EXPECT_EQ(dump.GridAt(7, 3), '0');
    EXPECT_EQ(dump.GridAt(99, 79), '3');
    EXPECT_EQ(dump.GridCount('0'), static_cast<std::size_t>(GridWidth * GridHeight - 2));
    EXPECT_EQ(dump.LightAt(98, 2), '0');
    EXPECT_EQ(dump.LightCount('0'), 1u);
    EXPECT_EQ(dump.Vehicles, (std::vector<std::string>{"7 0 79 1", "199 99 79 6"}));
}

// A code that is not one digit can only come from a corrupt world; it must
// show, without shifting the rest of its row. SplitDump would refuse the '?',
// so the rows are read from the raw text.
TEST_F(HeadlessRun, DumpMarksCodesThatAreNotOneDigit) {
    World.TrafficGrid[0][1] = 12;
    World.LightGrid[5][0].State = -1;
    std::vector<std::string> lines;
    std::istringstream in(Run("dump\n"));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_GT(lines.size(), static_cast<std::size_t>(2 * GridHeight + 4));
    const std::string& gridRow1 = lines[2 + 1];
    const std::string& lightRow0 = lines[2 + GridHeight + 1];
    std::string wantedGridRow(GridWidth, '0');
    wantedGridRow[0] = '?';
    std::string wantedLightRow(GridWidth, '1');
    wantedLightRow[5] = '?';
    EXPECT_EQ(gridRow1, wantedGridRow);
    EXPECT_EQ(lightRow0, wantedLightRow);
}

TEST_F(HeadlessRun, DumpOfAFreshWorldIsAllGrassAndGreenWithNoVehicles) {
    const DumpView dump = SplitDump(Run("dump\n"));
    EXPECT_EQ(dump.State, "state tick=0 signal_ticks=0 vehicle_count=50");
    EXPECT_EQ(dump.GridCount('0'), static_cast<std::size_t>(GridWidth * GridHeight));
    EXPECT_EQ(dump.LightCount('1'), static_cast<std::size_t>(GridWidth * GridHeight));
    EXPECT_TRUE(dump.Vehicles.empty());
}

// --- tick and stats -----------------------------------------------------------

// What stats adds to its first four figures before any pass.
const std::string NoMeasuresYet = " crossings=0 queued=0 mean_wait=0.000 max_wait=0\n";

// A stats line cut after its first four figures, which are as they always
// were: tick, vehicles, moving, waiting.
std::string FirstFour(const std::string& stats) {
    return stats.substr(0, stats.find(" crossings="));
}

TEST_F(HeadlessRun, StatsBeforeAnyPassCountsEveryoneAsWaiting) {
    EXPECT_EQ(Run("stats\n"), "tick=0 vehicles=0 moving=0 waiting=0" + NoMeasuresYet);
    EXPECT_EQ(Run("setup\nstats\n"), "tick=0 vehicles=45 moving=0 waiting=45" + NoMeasuresYet);
}

TEST_F(HeadlessRun, FirstPassTakesSlot29OffItsSignal) {
    const DumpView dump = SplitDump(Run("setup\ntick\ndump\n"));
    EXPECT_EQ(dump.State, "state tick=1 signal_ticks=1 vehicle_count=50");
    EXPECT_TRUE(dump.HasVehicleLine("29 76 21 3"));
    EXPECT_EQ(dump.GridCount('2'), 45u);
    EXPECT_EQ(dump.GridCount('3'), 35u);
}

// "moving" must be the vehicles whose cell changed in the last pass of the
// run, whatever passes came before; the expected figures come from the world
// itself, driven pass by pass without the runner.
TEST_F(HeadlessRun, StatsCountWhoMovedInTheLastPassOnly) {
    for (const std::uint32_t passes : {1u, 2u, 5u, 39u, 40u, 41u, 150u}) {
        SCOPED_TRACE(passes);
        TWorld direct;
        SetupWorld(direct);
        PassCount last;
        for (std::uint32_t i = 0; i < passes; ++i) {
            last = CountedPass(direct);
        }
        const std::int32_t vehicles = last.Vehicles;
        const std::int32_t moved = last.Moved;

        TWorld scripted;
        std::ostringstream out;
        ScriptRunner fresh(scripted, out);
        fresh.Run(
            ParseScript("setup\ntick " + std::to_string(passes) + "\nstats\ndump\n").Commands);
        const std::string text = out.str();
        const std::string expectedStats =
            "tick=" + std::to_string(passes) + " vehicles=" + std::to_string(vehicles) +
            " moving=" + std::to_string(moved) + " waiting=" + std::to_string(vehicles - moved);
        EXPECT_EQ(FirstFour(text.substr(0, text.find('\n') + 1)), expectedStats);
        EXPECT_EQ(fresh.Passes(), passes);
        EXPECT_EQ(fresh.MovedInLastPass(), moved);
        const DumpView dump = SplitDump(text.substr(text.find('\n') + 1));
        EXPECT_EQ(dump.State, "state tick=" + std::to_string(passes) + " signal_ticks=" +
                                  std::to_string(direct.SignalTicks) + " vehicle_count=50");
    }
}

// Passes split over several tick lines are the same passes as one line.
TEST_F(HeadlessRun, TickLinesAddUp) {
    const std::string split = Run("setup\ntick 3\ntick\ntick 44\nstats\ndump\n");
    TWorld world;
    std::ostringstream out;
    ScriptRunner whole(world, out);
    whole.Run(ParseScript("setup\ntick 48\nstats\ndump\n").Commands);
    EXPECT_EQ(split, out.str());
    EXPECT_EQ(split.substr(0, 8), "tick=48 ");
    EXPECT_EQ(Runner.Passes(), 48u);
}

// Commands between the last pass and stats move nobody: a vehicle that
// enters afterwards waits, and setup does not make anyone move.
TEST_F(HeadlessRun, StatsAfterOtherCommandsStillDescribeTheLastPass) {
    Run("setup\ntick 3\n");
    const std::int32_t moved = Runner.MovedInLastPass();
    ASSERT_GT(moved, 0);
    EXPECT_EQ(FirstFour(Run("add north\nstats\n")),
              "tick=3 vehicles=46 moving=" + std::to_string(moved) +
                  " waiting=" + std::to_string(46 - moved));
}

// Only a moving heading makes a vehicle; other codes in a slot are not
// counted, whatever their position does.
TEST_F(HeadlessRun, StatsCountOnlyMovingHeadings) {
    Run("setup\n");
    World.Vehicles[100] = {10, 10, 1};
    World.Vehicles[101] = {10, 11, 7};
    EXPECT_EQ(Run("stats\n"), "tick=0 vehicles=45 moving=0 waiting=45" + NoMeasuresYet);
}

// --- add and toggle -------------------------------------------------------------

TEST_F(HeadlessRun, AddPutsOneVehicleOnAnEntryCellOfItsDirection) {
    struct Case {
        const char* Direction;
        std::int32_t Heading;
        std::set<std::pair<std::int32_t, std::int32_t>> EntryCells;
    };
    const Case cases[] = {
        {"east", hdEast, {{1, 21}, {1, 41}, {1, 61}}},
        {"west", hdWest, {{99, 19}, {99, 39}, {99, 59}}},
        {"north", hdNorth, {{26, 79}, {51, 79}, {76, 79}}},
        {"south", hdSouth, {{24, 1}, {49, 1}, {74, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Direction);
        ResetWorldToLoadState(World);
        Run("setup\nadd "s + c.Direction + "\n");
        ASSERT_EQ(World.VehicleCount, FirstEntrySlot + 1);
        const TVehicle& added = World.Vehicles[FirstEntrySlot];
        EXPECT_EQ(added.Heading, c.Heading);
        EXPECT_TRUE(c.EntryCells.contains({added.X, added.Y})) << added.X << "," << added.Y;
        EXPECT_EQ(World.TrafficGrid[added.X][added.Y], cellVehicle);
    }
}

TEST_F(HeadlessRun, FirstEntriesOfAFreshWorldLandOnKnownLanes) {
    const DumpView dump = SplitDump(Run("setup\nadd north\nadd east\ndump\n"));
    EXPECT_EQ(dump.State, "state tick=0 signal_ticks=0 vehicle_count=52");
    EXPECT_TRUE(dump.HasVehicleLine("50 51 79 3"));
    EXPECT_TRUE(dump.HasVehicleLine("51 1 21 5"));
}

TEST_F(HeadlessRun, AddBeforeSetupFindsNoRoad) {
    std::string script;
    for (int i = 0; i < 10; ++i) {
        script += "add north\n";
    }
    const DumpView dump = SplitDump(Run(script + "dump\n"));
    EXPECT_EQ(dump.State, "state tick=0 signal_ticks=0 vehicle_count=50");
    EXPECT_TRUE(dump.Vehicles.empty());
}

// Each name flips exactly the four signals of its own crossroads; the
// centres are written out here rather than taken from the world's table.
TEST_F(HeadlessRun, ToggleFlipsTheFourSignalsOfTheNamedCrossroads) {
    struct Case {
        const char* Name;
        TCell Centre;
    };
    const Case cases[] = {
        {"NW", {25, 20}}, {"N", {50, 20}},  {"NE", {75, 20}}, {"W", {25, 40}},  {"C", {50, 40}},
        {"E", {75, 40}},  {"SW", {25, 60}}, {"S", {50, 60}},  {"SE", {75, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetWorldToLoadState(World);
        SetupWorld(World);
        const DumpView before = SplitDump(Run("dump\n"));
        const DumpView after = SplitDump(Run("toggle "s + c.Name + "\ndump\n"));
        std::set<std::pair<std::int32_t, std::int32_t>> flipped;
        for (std::int32_t x = 0; x < GridWidth; ++x) {
            for (std::int32_t y = 0; y < GridHeight; ++y) {
                if (before.LightAt(x, y) != after.LightAt(x, y)) {
                    flipped.insert({x, y});
                }
            }
        }
        std::set<std::pair<std::int32_t, std::int32_t>> expected;
        for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
            const TCell cell = SignalCell(c.Centre, k);
            expected.insert({cell.X, cell.Y});
        }
        EXPECT_EQ(flipped, expected);
        EXPECT_EQ(before.Grid, after.Grid);
    }
}

// --- trace, frames and plot ---------------------------------------------------

// The files kept in memory: the lines of each row file, the maps in the
// order they were written, what each plot was given, and each heatmap's
// congestion map.
struct MemoryFiles {
    struct Map {
        std::string Path;
        std::int32_t SignalTicks; // of the world drawn
        friend bool operator==(const Map&, const Map&) = default;
    };
    struct Plot {
        std::string Path;
        std::vector<TraceHistory::TickRange> Segments; // first and last tick
        std::vector<TraceColumn> Columns;
    };

    std::map<std::string, std::vector<std::string>> TraceLines;
    std::vector<Map> Maps;
    std::vector<Plot> Plots;
    std::vector<measures::CongestionMap> Heatmaps;
    // Lines all row files together take before the disk is full.
    std::size_t LinesLeft = std::numeric_limits<std::size_t>::max();

    class Sink : public TraceSink {
    public:
        Sink(MemoryFiles& files, std::string path) : Files(files), Path(std::move(path)) {}
        void Append(std::string_view lines) override {
            while (!lines.empty()) {
                if (Files.LinesLeft == 0) {
                    throw OutputError("cannot write '" + Path + "': disk full");
                }
                --Files.LinesLeft;
                const std::size_t end = lines.find('\n') + 1;
                Files.TraceLines[Path].emplace_back(lines.substr(0, end));
                lines.remove_prefix(end);
            }
        }

    private:
        MemoryFiles& Files;
        std::string Path;
    };

    ScriptFiles Hooks() {
        return {
            [this](const std::string& path, const TWorld& world) {
                Maps.push_back({path, world.SignalTicks});
            },
            [this](const std::string& path) -> std::unique_ptr<TraceSink> {
                TraceLines[path].clear();
                return std::make_unique<Sink>(*this, path);
            },
            [](const std::string& folder) {
                std::string name = std::filesystem::path(folder).lexically_normal().string();
                while (name.size() > 1 && name.ends_with('/')) {
                    name.pop_back();
                }
                return name;
            },
            [this](const std::string& path, const TraceHistory& history,
                   std::span<const TraceColumn> columns) {
                Plots.push_back({path, history.Segments(), {columns.begin(), columns.end()}});
            },
            [this](const std::string&, const TWorld&, const measures::CongestionMap& waited) {
                Heatmaps.push_back(waited);
            },
        };
    }
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line + "\n");
    }
    return lines;
}

// The first field of each row, header left out.
std::vector<std::uint64_t> TicksOf(const std::vector<std::string>& lines) {
    std::vector<std::uint64_t> ticks;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ticks.push_back(std::stoull(lines[i].substr(0, lines[i].find(','))));
    }
    return ticks;
}

std::int32_t MovingOf(const std::string& row) {
    std::istringstream fields(row);
    std::string tick, vehicles, moving;
    std::getline(fields, tick, ',');
    std::getline(fields, vehicles, ',');
    std::getline(fields, moving, ',');
    return std::stoi(moving);
}

class HeadlessExperiment : public testing::Test {
protected:
    void Run(const std::string& text) {
        const ParsedScript script = ParseScript(text);
        ASSERT_FALSE(script.Error) << script.Error->Text();
        Runner.Run(script.Commands);
    }

    TWorld World;
    MemoryFiles Files;
    std::ostringstream Output;
    ScriptRunner Runner{World, Output, Files.Hooks()};
};

// The script of trace_rows.csv: two vehicles in, a hand toggle of C just
// before the clock flips, the clock's own flip at pass 40, and untraced
// passes after trace off that must leave no rows.
const std::string TraceFixtureScript =
    "setup\nadd north\nadd east\ntrace t.csv\ntick 38\ntoggle C\ntick 6\ntrace off\ntick 3\n";

// The fixture was written by the driver; here every row of it is worked out
// from the world itself, driven pass by pass without the runner and observed
// by the measures.
TEST(TraceRowsFixture, AgreesWithTheWorldPassByPass) {
    TWorld world;
    measures::Observer observe(world);
    SetupWorld(world);
    observe.SetupDone();
    AddNorthbound(world);
    AddEastbound(world);
    std::string expected(TraceHeader);
    for (std::uint64_t tick = 1; tick <= 44; ++tick) {
        if (tick == 39) {
            ToggleIntersection(world, 50, 40);
        }
        observe.BeforePass();
        const PassCount count = CountedPass(world);
        observe.AfterPass();
        const measures::PassFigures& pass = observe.LastPass();
        char mean[32];
        std::snprintf(mean, sizeof mean, "%llu.%03llu",
                      static_cast<unsigned long long>(pass.MeanWaitThousandths() / 1000),
                      static_cast<unsigned long long>(pass.MeanWaitThousandths() % 1000));
        expected +=
            std::to_string(tick) + "," + std::to_string(count.Vehicles) + "," +
            std::to_string(count.Moved) + "," + std::to_string(count.Vehicles - count.Moved) + "," +
            std::to_string(world.SignalTicks) + "," + std::to_string(pass.Crossings) + "," +
            std::to_string(pass.Queued) + "," + mean + "," + std::to_string(pass.MaxWait) + "\n";
    }
    EXPECT_EQ(ReadFixture("trace_rows.csv"), expected);
}

// Each column reads its own figure of a measured pass, is written in its
// form and charted as its value: a thousandth-count as its fraction.
TEST(TraceColumns, EachColumnReadsWritesAndChartsItsFigure) {
    measures::PassFigures figures;
    figures.Vehicles = 45;
    figures.Moving = 43;
    figures.Waiting = 2;
    figures.Crossings = 1;
    figures.Queued = 3;
    figures.WaitSum = 2; // a mean of 2/45: 0.044
    figures.MaxWait = 7;
    const TraceRow row = ReadTraceRow({figures, 12, 9});
    struct Case {
        TraceColumn Column;
        ColumnValue Read;
        double Charted;
    };
    const Case cases[] = {
        {TraceColumn::Vehicles, 45, 45},    {TraceColumn::Moving, 43, 43},
        {TraceColumn::Waiting, 2, 2},       {TraceColumn::SignalTicks, 9, 9},
        {TraceColumn::Crossings, 1, 1},     {TraceColumn::Queued, 3, 3},
        {TraceColumn::MeanWait, 44, 0.044}, {TraceColumn::MaxWait, 7, 7},
    };
    EXPECT_EQ(row.Tick, 12u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ColumnInfo(c.Column).Name));
        EXPECT_EQ(row[c.Column], c.Read);
        EXPECT_DOUBLE_EQ(ValueOf(row, c.Column), c.Charted);
    }
    std::string text;
    AppendTraceRow(text, row);
    EXPECT_EQ(text, "12,45,43,2,9,1,3,0.044,7\n");
}

TEST_F(HeadlessExperiment, TraceRowsMatchTheFixture) {
    Run(TraceFixtureScript);
    EXPECT_EQ(Files.TraceLines["t.csv"], Lines(ReadFixture("trace_rows.csv")));
    EXPECT_EQ(Runner.Passes(), 47u);
}

// Rows stop at trace off and resume in whichever file the next trace names;
// naming a file again starts it over. stats still describes the last pass.
TEST_F(HeadlessExperiment, TraceOffStopsRowsAndEachTraceStartsItsFile) {
    Run("setup\ntrace a.csv\ntick 3\ntrace off\ntick 4\ntrace b.csv\ntick 2\ntrace a.csv\ntick\n"
        "stats\n");
    const std::vector<std::string>& a = Files.TraceLines["a.csv"];
    const std::vector<std::string>& b = Files.TraceLines["b.csv"];
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(a.front(), TraceHeader);
    EXPECT_EQ(b.front(), TraceHeader);
    EXPECT_EQ(TicksOf(a), (std::vector<std::uint64_t>{10}));
    EXPECT_EQ(TicksOf(b), (std::vector<std::uint64_t>{8, 9}));
    EXPECT_EQ(Runner.MovedInLastPass(), MovingOf(a.back()));
    EXPECT_NE(Output.str().find(" moving=" + std::to_string(MovingOf(a.back())) + " "),
              std::string::npos)
        << Output.str();
}

// Each frame is drawn right after its own pass; numbers continue per folder
// however the folder is written, and frame passes are traced like others.
TEST_F(HeadlessExperiment, FramesDrawEachPassNumberedPerFolder) {
    Run("setup\ntrace t.csv\nframes out 3\nframes ./out/ 2\nframes other 1\ntick 2\n"
        "frames out 1\n");
    const std::vector<MemoryFiles::Map> expected = {
        {"out/frame-000001.png", 1},   {"out/frame-000002.png", 2},   {"out/frame-000003.png", 3},
        {"./out/frame-000004.png", 4}, {"./out/frame-000005.png", 5}, {"other/frame-000001.png", 6},
        {"out/frame-000006.png", 9},
    };
    EXPECT_EQ(Files.Maps, expected);
    EXPECT_EQ(TicksOf(Files.TraceLines["t.csv"]),
              (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(Runner.Passes(), 9u);
}

// A plot gets every pass traced in the run so far, over all trace files,
// with a gap where tracing was off; before any, an empty history.
TEST_F(HeadlessExperiment, PlotGetsEveryPassTracedSoFar) {
    Run("setup\nplot p0.png\ntrace a.csv\ntick 2\nplot p1.png\ntrace off\ntick 3\ntrace b.csv\n"
        "tick\nplot p2.png\n");
    using Segments = std::vector<TraceHistory::TickRange>;
    ASSERT_EQ(Files.Plots.size(), 3u);
    EXPECT_EQ(Files.Plots[0].Path, "p0.png");
    EXPECT_EQ(Files.Plots[0].Segments, Segments{});
    EXPECT_EQ(Files.Plots[1].Segments, (Segments{{1, 2}}));
    EXPECT_EQ(Files.Plots[2].Path, "p2.png");
    EXPECT_EQ(Files.Plots[2].Segments, (Segments{{1, 2}, {6, 6}}));
}

// A trace whose disk fills up ends the run with the rows it took, whole;
// what plot would draw is what the files hold.
TEST_F(HeadlessExperiment, FailingTraceEndsTheRunKeepingWholeRows) {
    Files.LinesLeft = 4;
    const ParsedScript script = ParseScript("setup\ntrace t.csv\ntick 10\nstats\n");
    try {
        Runner.Run(script.Commands);
        FAIL() << "expected an OutputError";
    } catch (const OutputError& error) {
        EXPECT_NE(std::string(error.what()).find("'t.csv'"), std::string::npos) << error.what();
    }
    EXPECT_EQ(TicksOf(Files.TraceLines["t.csv"]), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(Runner.Traced().Passes(), 3u);
    EXPECT_EQ(Output.str(), "");
}

// A runner without files (a fuzzer's, say) refuses each command that needs
// one, naming what it would have written, before running any pass of it;
// turning a trace off needs no file.
TEST(HeadlessExperimentWithoutFiles, CommandsNeedingFilesFailNamingThem) {
    struct Case {
        const char* Line;
        const char* Named;
    };
    const Case cases[] = {
        {"trace t.csv", "'t.csv'"},
        {"frames film 2", "'film'"},
        {"plot p.png", "'p.png'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        TWorld world;
        std::ostringstream out;
        ScriptRunner plain(world, out);
        plain.Run(ParseScript("setup\ntick\ntrace off\n").Commands);
        const ParsedScript script = ParseScript(std::string(c.Line) + "\n");
        ASSERT_FALSE(script.Error);
        try {
            plain.Run(script.Commands);
            ADD_FAILURE() << "expected an OutputError";
        } catch (const OutputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.Named), std::string::npos) << error.what();
        }
        EXPECT_EQ(plain.Passes(), 1u);
    }
}

// A caller that refuses a script whole asks for the first command whose
// file it has no hook for, before running any of it: its line, word and
// target; a script of commands whose hooks are there, or that need none
// ("trace off"), has none.
TEST(HeadlessExperimentWithoutFiles, FirstMissingFileIsTheEarliestCommandWithoutItsHook) {
    const auto nothing = [](const std::string&, const TWorld&) {};
    const auto rows = [](const std::string&) -> std::unique_ptr<TraceSink> { return nullptr; };
    const auto folder = [](const std::string& name) { return name; };
    const ScriptFiles mapsOnly{.WriteMap = nothing};
    const ScriptFiles noPictures{.WriteMap = nothing, .OpenRows = rows, .PrepareFolder = folder};
    struct Case {
        const char* Script;
        const ScriptFiles* Files;
        std::size_t Line; // 0: nothing missing
        const char* Command;
        const char* Target;
    };
    const Case cases[] = {
        {"setup\ntick 5\ndump\nstats\nsummary\n", &mapsOnly, 0, "", ""},
        {"trace off\napproaches off\npng m.png\n", &mapsOnly, 0, "", ""},
        {"png m.png\ntrace t.csv\n", &mapsOnly, 2, "trace", "t.csv"},
        {"tick\n\napproaches a.csv\n", &mapsOnly, 3, "approaches", "a.csv"},
        {"frames film 3\n", &mapsOnly, 1, "frames", "film"},
        {"trace t.csv\nframes film 1\npng m.png\nplot p.png\nheatmap h.png\n", &noPictures, 4,
         "plot", "p.png"},
        {"# only a heatmap\nsetup\nheatmap h.png\nplot p.png\n", &noPictures, 3, "heatmap",
         "h.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Script);
        const ParsedScript script = ParseScript(c.Script);
        ASSERT_FALSE(script.Error) << script.Error->Text();
        const std::optional<MissingFile> missing = FirstMissingFile(script.Commands, *c.Files);
        if (c.Line == 0) {
            EXPECT_FALSE(missing) << missing->Command;
            continue;
        }
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->Line, c.Line);
        EXPECT_EQ(missing->Command, c.Command);
        EXPECT_EQ(missing->Target, c.Target);
    }
}

// --- measures -------------------------------------------------------------------

// The script the measures tests run: entries, a hand flip, a repeated Setup,
// passes before and after.
const std::string MeasuredScript =
    "setup\nadd north\nadd east\nadd west\ntick 37\ntoggle C\nadd south\ntick 30\nsetup\n"
    "tick 12\n";

// The same script on a world of its own, driven without the runner and
// watched by an observer of its own: the world and what the observer saw.
struct MeasuredReplay {
    TWorld World;
    measures::ObserverRecord Seen;
};

MeasuredReplay ReplayMeasuredScript() {
    MeasuredReplay replay;
    TWorld& world = replay.World;
    measures::Observer observe(world);
    const auto passes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            observe.BeforePass();
            StepWorld(world);
            observe.AfterPass();
        }
    };
    SetupWorld(world);
    observe.SetupDone();
    AddNorthbound(world);
    AddEastbound(world);
    AddWestbound(world);
    passes(37);
    ToggleIntersection(world, 50, 40);
    AddSouthbound(world);
    passes(30);
    SetupWorld(world);
    observe.SetupDone();
    passes(12);
    replay.Seen = observe.Record();
    return replay;
}

// stats adds the last pass's measures to its four figures; the runner
// observes every pass, Setups and entries included.
TEST_F(HeadlessExperiment, StatsAddTheLastPassesMeasures) {
    Run(MeasuredScript);
    Runner.Run(StatsCommand{});
    const std::string stats = Output.str();
    const MeasuredReplay expected = ReplayMeasuredScript();
    const measures::PassFigures& pass = expected.Seen.Last;
    char tail[160];
    std::snprintf(tail, sizeof tail,
                  " crossings=%d queued=%d mean_wait=%llu.%03llu max_wait=%llu\n", pass.Crossings,
                  pass.Queued, static_cast<unsigned long long>(pass.MeanWaitThousandths() / 1000),
                  static_cast<unsigned long long>(pass.MeanWaitThousandths() % 1000),
                  static_cast<unsigned long long>(pass.MaxWait));
    EXPECT_TRUE(stats.ends_with(tail)) << stats << " vs " << tail;
    EXPECT_TRUE(stats.starts_with("tick=79 vehicles=49 ")) << stats;
    EXPECT_GT(pass.MaxWait, 0u);
    // The runner's world is the world the script makes.
    EXPECT_TRUE(World == expected.World);
}

// Nine rows a pass, one per crossroads in the buttons' order, with its
// crossings, the four queues and the north/south light after the pass.
TEST_F(HeadlessExperiment, ApproachesWriteARowPerCrossroadsPerPass) {
    Run("setup\nadd north\nadd east\nadd west\ntick 37\ntoggle C\nadd south\napproaches a.csv\n"
        "tick 30\nsetup\ntick 12\napproaches off\ntick 2\n");
    const std::vector<std::string>& lines = Files.TraceLines["a.csv"];
    ASSERT_EQ(lines.size(), 1 + 42 * measures::CrossroadsCount);
    EXPECT_EQ(lines.front(), ApproachesHeader);

    // The last traced pass, replayed.
    const MeasuredReplay expected = ReplayMeasuredScript();
    const measures::PassFigures& pass = expected.Seen.Last;
    for (std::size_t c = 0; c < measures::CrossroadsCount; ++c) {
        const TCell southbound = SignalCell(Crossroads[c].Centre, 0);
        std::ostringstream row;
        row << "79," << Crossroads[c].Name << "," << pass.CrossingsAt[c];
        for (std::size_t k = 0; k < 4; ++k) {
            row << "," << pass.Queues[c * 4 + k];
        }
        // The light as the last traced pass left it; the clock flips all
        // lights again in the untraced passes after it.
        row << "," << expected.World.LightGrid[southbound.X][southbound.Y].State << "\n";
        EXPECT_EQ(lines[lines.size() - measures::CrossroadsCount + c], row.str()) << c;
    }
}

// What summary prints, split into its figures (the lines of a name and a
// value) and the crossroads table, header first, each line as its words.
struct SummaryView {
    std::map<std::string, std::string> Figures;
    std::vector<std::vector<std::string>> Table;
};

SummaryView SplitSummary(const std::string& text) {
    SummaryView view;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;) {
            row.push_back(word);
        }
        if (row.size() == 2) {
            view.Figures[row[0]] = row[1];
        } else {
            view.Table.push_back(row);
        }
    }
    return view;
}

// summary: figures over every pass of the run, then a row per crossroads;
// columns aligned, and every line splits into the same number of words as
// its header.
TEST_F(HeadlessExperiment, SummaryGivesTheRunsMeasures) {
    Run(MeasuredScript);
    Runner.Run(SummaryCommand{});
    const std::string text = Output.str();
    const measures::RunTotals totals = ReplayMeasuredScript().Seen.Sums;
    const auto thousandths = [](std::uint64_t sum, std::uint64_t count, std::uint64_t scale) {
        const std::uint64_t value = (sum * scale * 2 + count) / (count * 2);
        char number[32];
        std::snprintf(number, sizeof number, "%llu.%03llu",
                      static_cast<unsigned long long>(value / 1000),
                      static_cast<unsigned long long>(value % 1000));
        return std::string(number);
    };
    auto [figures, table] = SplitSummary(text);
    EXPECT_EQ(figures["passes"], "79");
    EXPECT_EQ(figures["mean_vehicles"], thousandths(totals.Vehicles, 79, 1000));
    EXPECT_EQ(figures["mean_moving"], thousandths(totals.Moving, 79, 1000));
    EXPECT_EQ(figures["crossings"], std::to_string(totals.Crossings));
    EXPECT_EQ(figures["crossings_per_1000"], thousandths(totals.Crossings, 79, 1'000'000));
    EXPECT_EQ(figures["mean_wait"], thousandths(totals.WaitSum, totals.Vehicles, 1000));
    EXPECT_EQ(figures["max_wait"], std::to_string(totals.MaxWait));
    ASSERT_EQ(table.size(), 1 + measures::CrossroadsCount);
    EXPECT_EQ(table[0],
              (std::vector<std::string>{"crossroads", "crossings", "per_1000", "queue_south",
                                        "queue_north", "queue_west", "queue_east"}));
    for (std::size_t c = 0; c < measures::CrossroadsCount; ++c) {
        const std::vector<std::string>& row = table[1 + c];
        ASSERT_EQ(row.size(), 7u);
        EXPECT_EQ(row[0], Crossroads[c].Name);
        EXPECT_EQ(row[1], std::to_string(totals.CrossingsAt[c]));
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(row[3 + k], thousandths(totals.Queues[c * 4 + k], 79, 1000));
        }
    }
    // Aligned: each header word starts where its column's values start.
    const std::size_t header = text.find("crossroads  ");
    const std::size_t firstRow = text.find('\n', header) + 1;
    EXPECT_EQ(text.find("per_1000", header) - header,
              text.find(table[1][2], firstRow + 2) - firstRow);
}

// Before any pass, the summary is all zeros rather than a division by zero.
TEST_F(HeadlessRun, SummaryBeforeAnyPassIsZeros) {
    const std::string text = Run("summary\n");
    EXPECT_NE(text.find("passes              0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mean_wait           0.000\n"), std::string::npos) << text;
}

// Totals a run reaches only after 10^9 passes and more, seeded rather than
// run: the waiting times of a gridlock past 2^64, and crossings per thousand
// passes of 10^13 passes, whose remainder times 2 * 10^6 passes 2^64. Every
// figure exact, in thousandths rounded half up.
TEST(Summary, PrintsTotalsNearTheLimitsExactly) {
    constexpr std::uint64_t P = 1'000'000'000'000;
    constexpr measures::WideSum TwoTo64 = measures::WideSum{1} << 64;
    struct Case {
        const char* Name;
        measures::RunTotals Totals;
        std::map<std::string, std::string> Figures;
        std::vector<std::string> FirstRow; // NW's
    };
    const auto totals = [](std::uint64_t passes, std::uint64_t vehicles, std::uint64_t moving,
                           std::uint64_t crossings, measures::WideSum waitSum,
                           std::uint64_t maxWait) {
        measures::RunTotals t;
        t.Passes = passes;
        t.Vehicles = vehicles;
        t.Moving = moving;
        t.Crossings = crossings;
        t.WaitSum = waitSum;
        t.MaxWait = maxWait;
        return t;
    };
    Case gridlock{"GridlockOf10^12Passes",
                  totals(P, 200 * P, 0, 0, measures::WideSum{100} * P * (P + 1), P),
                  {{"passes", "1000000000000"},
                   {"mean_vehicles", "200.000"},
                   {"mean_moving", "0.000"},
                   {"crossings", "0"},
                   {"crossings_per_1000", "0.000"},
                   {"mean_wait", "500000000000.500"},
                   {"max_wait", "1000000000000"}},
                  {"NW", "0", "0.000", "5.000", "0.000", "0.000", "0.000"}};
    gridlock.Totals.Queues[0] = 5 * P;
    Case halfUp{"MeanWaitPast2^64HalfUp",
                totals(1'000'000'000, 2'000'000, 0, 0, (TwoTo64 + 1) * 1000, 1'000'000'000),
                {{"mean_vehicles", "0.002"}, {"mean_wait", "9223372036854775.809"}},
                {"NW", "0", "0.000", "0.000", "0.000", "0.000", "0.000"}};
    Case belowHalf = halfUp;
    belowHalf.Name = "MeanWaitPast2^64BelowHalf";
    belowHalf.Totals.WaitSum -= 1;
    belowHalf.Figures = {{"mean_wait", "9223372036854775.808"}};
    Case crossings{"CrossingsOf10^13Passes",
                   totals(10 * P, 2'000 * P, 2'000 * P - 1, 2'000 * P - 1, 0, 0),
                   {{"passes", "10000000000000"},
                    {"mean_moving", "200.000"},
                    {"crossings", "1999999999999999"},
                    {"crossings_per_1000", "200000.000"},
                    {"mean_wait", "0.000"}},
                   {"NW", "10000005000000", "1000.001", "0.000", "0.000", "0.000", "0.000"}};
    crossings.Totals.CrossingsAt[0] = 10 * P + 5'000'000;
    for (const Case& c : {gridlock, halfUp, belowHalf, crossings}) {
        SCOPED_TRACE(c.Name);
        auto [figures, table] = SplitSummary(FormatSummary(c.Totals));
        for (const auto& [name, value] : c.Figures) {
            EXPECT_EQ(figures[name], value) << name;
        }
        ASSERT_EQ(table.size(), 1 + measures::CrossroadsCount);
        EXPECT_EQ(table[1], c.FirstRow);
    }
}

// A heatmap gets the congestion map of every pass so far; a plot, the
// columns it names.
TEST_F(HeadlessExperiment, HeatmapAndPlotGetWhatTheyDraw) {
    Run(MeasuredScript + "heatmap h.png\ntrace t.csv\ntick 3\nplot p.png queued max_wait\n");
    ASSERT_EQ(Files.Heatmaps.size(), 1u);
    EXPECT_EQ(Files.Heatmaps[0], ReplayMeasuredScript().Seen.Waited);
    ASSERT_EQ(Files.Plots.size(), 1u);
    EXPECT_EQ(Files.Plots[0].Columns,
              (std::vector<TraceColumn>{TraceColumn::Queued, TraceColumn::MaxWait}));
}

// A script that prints no measures runs without them; one that does keeps
// only the history of the columns it plots.
TEST(HeadlessPrepare, KeepsWhatTheScriptNeeds) {
    struct Case {
        const char* Script;
        bool Measures;
        std::vector<TraceColumn> Columns;
    };
    const Case cases[] = {
        {"setup\ntick 5\ndump\npng m.png\n", false, {}},
        {"setup\ntick 5\nstats\n", true, {}},
        {"setup\nheatmap h.png\n", true, {}},
        {"setup\ntrace t.csv\ntick\nplot p.png\n",
         true,
         {TraceColumn::Moving, TraceColumn::Waiting}},
        {"plot p.png max_wait vehicles\nplot q.png moving\n",
         true,
         {TraceColumn::Vehicles, TraceColumn::Moving, TraceColumn::MaxWait}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Script);
        const ParsedScript script = ParseScript(c.Script);
        ASSERT_FALSE(script.Error.has_value());
        EXPECT_EQ(script.Measures, c.Measures);
        EXPECT_EQ(script.PlotColumns, c.Columns);
        TWorld world;
        std::ostringstream out;
        ScriptRunner runner(world, out);
        runner.Prepare(script);
        EXPECT_EQ(runner.Measures() != nullptr, c.Measures);
    }
}

} // namespace
