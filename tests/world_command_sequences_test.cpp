// Random command sequences from a fresh world: whatever the user
// does, in whatever order and however often, the world's invariants hold
// after every single command. Seeds are fixed, so a failure is reproducible;
// it prints the seed and the commands as a script for trafficsim-headless.
#include "GridWorld.h"
#include "ScenarioSetup.h"
#include "Script.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldCommands.h"
#include "WorldInvariants.h"
#include "WorldPass.h"
#include "WorldTestSupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

using namespace traffic::invariants;

constexpr int Blocks = 12;
constexpr int SequencesPerBlock = 250;
constexpr int MaxCommands = 300;
constexpr std::int32_t LongestBurst = 120;

// How often each kind of command comes up. Every sequence draws its own
// weights, so some flood the table with entries, some mostly run the loop,
// some flip signals or set up again and again.
struct Mix {
    std::uint32_t Setup, Add[4], Toggle, Pass, Burst;
    std::uint32_t Total() const {
        return Setup + Add[0] + Add[1] + Add[2] + Add[3] + Toggle + Pass + Burst;
    }
};

Mix RandomMix(std::mt19937& rng) {
    Mix mix{};
    mix.Setup = rng() % 4;
    for (std::uint32_t& add : mix.Add) {
        add = rng() % 30;
    }
    mix.Toggle = rng() % 20;
    mix.Pass = 1 + rng() % 40;
    mix.Burst = rng() % 10;
    // One in eight floods the entries, to see the table fill up.
    if (rng() % 8 == 0) {
        mix.Toggle = mix.Toggle / 4;
        mix.Pass = 1 + mix.Pass / 8;
        mix.Burst = mix.Burst / 4;
    }
    return mix;
}

WorldCommand RandomCommand(std::mt19937& rng, const Mix& mix) {
    std::uint32_t pick = rng() % mix.Total();
    if (pick < mix.Setup) {
        return {CommandKind::Setup};
    }
    pick -= mix.Setup;
    constexpr CommandKind adds[] = {CommandKind::AddEast, CommandKind::AddWest,
                                    CommandKind::AddNorth, CommandKind::AddSouth};
    for (int k = 0; k < 4; ++k) {
        if (pick < mix.Add[k]) {
            return {adds[k]};
        }
        pick -= mix.Add[k];
    }
    if (pick < mix.Toggle) {
        return {CommandKind::Toggle, static_cast<std::int32_t>(rng() % 9)};
    }
    pick -= mix.Toggle;
    if (pick < mix.Pass) {
        return {CommandKind::Passes, 1};
    }
    return {CommandKind::Passes, 2 + static_cast<std::int32_t>(rng() % (LongestBurst - 1))};
}

// What the sequences of a block got up to; a generator that never reaches
// these states would test little.
struct Reached {
    int FullTable = 0;
    int SetupOverEntries = 0;
    int RefusedEntries = 0;
    int WorkBeforeSetup = 0;
};

class CommandSequenceTest : public worldtest::WorldTestWithParam<int> {};

TEST_P(CommandSequenceTest, InvariantsHoldAfterEveryCommand) {
    Reached reached;
    for (int n = 0; n < SequencesPerBlock; ++n) {
        const std::uint32_t seed = static_cast<std::uint32_t>(GetParam() * SequencesPerBlock + n);
        std::mt19937 rng(seed);
        traffic::ResetWorldToLoadState(world);
        InvariantChecker checker(world);
        ASSERT_EQ(Describe(checker.Check()), "") << "seed " << seed << ", fresh world";

        const Mix mix = RandomMix(rng);
        const int length = 1 + static_cast<int>(rng() % MaxCommands);
        // Half the sequences start on a set-up world, the rest whenever
        // their mix gets round to it, if ever.
        std::vector<WorldCommand> done;
        if (seed % 2 == 0) {
            done.push_back({CommandKind::Setup});
        }
        bool setUp = false;
        bool refused = false;
        while (static_cast<int>(done.size()) < length) {
            done.push_back(RandomCommand(rng, mix));
        }
        for (std::size_t i = 0; i < done.size(); ++i) {
            const WorldCommand& command = done[i];
            const std::int32_t countBefore = world.VehicleCount;
            Apply(world, command);
            const bool isSetup = command.Kind == CommandKind::Setup;
            const std::vector<std::string> violations = checker.Check(isSetup);
            ASSERT_TRUE(violations.empty())
                << "seed " << seed << ", after command " << i + 1 << " (" << ScriptLine(command)
                << "):\n"
                << Describe(violations) << "the commands, as a trafficsim-headless script:\n"
                << ScriptOf(std::span(done).first(i + 1));

            const bool isAdd =
                command.Kind >= CommandKind::AddEast && command.Kind <= CommandKind::AddSouth;
            refused = refused || (setUp && isAdd && world.VehicleCount == countBefore);
            if (!setUp && !isSetup) {
                reached.WorkBeforeSetup += 1;
            }
            if (isSetup && world.VehicleCount > traffic::FirstEntrySlot) {
                reached.SetupOverEntries += 1;
            }
            setUp = setUp || isSetup;
        }
        reached.FullTable += world.VehicleCount == traffic::MaxVehicles ? 1 : 0;
        reached.RefusedEntries += refused ? 1 : 0;
    }
    EXPECT_GT(reached.FullTable, 0);
    EXPECT_GT(reached.SetupOverEntries, 0);
    EXPECT_GT(reached.RefusedEntries, 0);
    EXPECT_GT(reached.WorkBeforeSetup, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CommandSequenceTest, ::testing::Range(0, Blocks),
                         [](const auto& info) {
                             const int first = info.param * SequencesPerBlock;
                             return "From" + std::to_string(first) + "To" +
                                    std::to_string(first + SequencesPerBlock - 1);
                         });

// The same commands to the window's world in the grid form, the form every
// scenario's world takes, which the same rules (setup, entry, signals, the
// pass) step as they step a TWorld: after every command the TWorld made from
// it is the TWorld the same commands made, bit for bit.
void ApplyCompact(traffic::TGridWorld& world, const WorldCommand& command) {
    switch (command.Kind) {
    case CommandKind::Setup:
        traffic::SetupWorld(world);
        return;
    case CommandKind::AddEast:
    case CommandKind::AddWest:
    case CommandKind::AddNorth:
    case CommandKind::AddSouth:
        traffic::AddVehicleAt(world, static_cast<std::size_t>(command.Kind) -
                                         static_cast<std::size_t>(CommandKind::AddEast));
        return;
    case CommandKind::Toggle: {
        const traffic::TCell centre = traffic::Crossroads[command.Arg].Centre;
        traffic::ToggleIntersection(world, centre.X, centre.Y);
        return;
    }
    case CommandKind::Passes:
        for (std::int32_t k = 0; k < command.Arg; ++k) {
            traffic::StepWorld(world, [](const traffic::TVehicle&, bool) {});
        }
        return;
    }
}

TEST(GridWorld, TheSameCommandsMakeTheSameWorldAfterEveryCommand) {
    constexpr int Sequences = 400;
    int full = 0;
    for (int n = 0; n < Sequences; ++n) {
        const std::uint32_t seed = static_cast<std::uint32_t>(100'000 + n);
        std::mt19937 rng(seed);
        const Mix mix = RandomMix(rng);
        const int length = 1 + static_cast<int>(rng() % MaxCommands);
        std::vector<WorldCommand> done;
        if (seed % 2 == 0) {
            done.push_back({CommandKind::Setup});
        }
        while (static_cast<int>(done.size()) < length) {
            done.push_back(RandomCommand(rng, mix));
        }
        auto world = std::make_unique<traffic::TWorld>();
        auto compact = std::make_unique<traffic::TGridWorld>();
        auto made = std::make_unique<traffic::TWorld>();
        traffic::Compact(*world, *compact);
        for (std::size_t i = 0; i < done.size(); ++i) {
            Apply(*world, done[i]);
            ApplyCompact(*compact, done[i]);
            traffic::Expand(*compact, *made);
            ASSERT_TRUE(*made == *world)
                << "seed " << seed << ", after command " << i + 1 << " (" << ScriptLine(done[i])
                << "); the commands, as a trafficsim-headless script:\n"
                << ScriptOf(std::span(done).first(i + 1));
        }
        full += world->VehicleCount == traffic::MaxVehicles ? 1 : 0;
    }
    EXPECT_GT(full, 0);
}

// What the grid form cannot hold is told apart, and what it holds comes
// back whole.
TEST(GridWorld, HoldsEveryWorldTheRulesMakeAndNoOther) {
    traffic::TWorld world;
    traffic::SetupWorld(world);
    EXPECT_TRUE(traffic::FitsCompact(world));
    traffic::TGridWorld compact;
    traffic::Compact(world, compact);
    traffic::TWorld back;
    traffic::Expand(compact, back);
    EXPECT_TRUE(back == world);
    for (const auto& change : std::initializer_list<void (*)(traffic::TWorld&)>{
             [](traffic::TWorld& w) { w.LightGrid[3][4].State = 2; },
             [](traffic::TWorld& w) { w.TrafficGrid[99][79] = 256; },
             [](traffic::TWorld& w) { w.TrafficGrid[0][0] = -1; }}) {
        traffic::TWorld odd = world;
        change(odd);
        EXPECT_FALSE(traffic::FitsCompact(odd));
    }
}

// The world commands of a driver's script, in order (its outputs left out).
std::vector<WorldCommand> WorldCommandsOf(const traffic::script::CommandList& commands) {
    std::vector<WorldCommand> out;
    for (const traffic::script::Command& command : commands) {
        std::visit(
            [&](const auto& what) {
                using Kind = std::decay_t<decltype(what)>;
                if constexpr (std::is_same_v<Kind, traffic::script::SetupCommand>) {
                    out.push_back({CommandKind::Setup});
                } else if constexpr (std::is_same_v<Kind, traffic::script::AddCommand>) {
                    out.push_back({static_cast<CommandKind>(static_cast<int>(CommandKind::AddEast) +
                                                            static_cast<int>(what.Towards))});
                } else if constexpr (std::is_same_v<Kind, traffic::script::ToggleCommand>) {
                    const auto at = std::find_if(
                        std::begin(traffic::Crossroads), std::end(traffic::Crossroads),
                        [&](const traffic::TCrossroads& c) { return c.Centre == what.Centre; });
                    out.push_back({CommandKind::Toggle, static_cast<std::int32_t>(
                                                            at - std::begin(traffic::Crossroads))});
                } else if constexpr (std::is_same_v<Kind, traffic::script::TickCommand>) {
                    out.push_back({CommandKind::Passes, static_cast<std::int32_t>(what.Count)});
                }
            },
            command.What);
    }
    return out;
}

// The driver's example scripts, and one of every world command, through both
// forms: after every command the same world.
TEST(GridWorld, TheDriversScriptsMakeTheSameWorldAfterEveryCommand) {
    std::vector<std::pair<std::string, std::string>> scripts;
    for (const auto& entry : std::filesystem::directory_iterator(EXAMPLES_DIR)) {
        if (entry.path().extension() == ".txt") {
            std::ifstream in(entry.path(), std::ios::binary);
            scripts.emplace_back(entry.path().filename().string(),
                                 std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }
    ASSERT_FALSE(scripts.empty());
    scripts.emplace_back("every command", "add east\nsetup\nadd west\nadd north\nadd south\n"
                                          "toggle NW\ntoggle SE\ntick 7\ntoggle C\ntick 400\n"
                                          "setup\ntick 33\n");
    for (const auto& [name, text] : scripts) {
        const traffic::script::ParsedScript parsed = traffic::script::ParseScript(text);
        ASSERT_FALSE(parsed.Error) << name << ": " << parsed.Error->Text();
        const std::vector<WorldCommand> commands = WorldCommandsOf(parsed.Commands);
        ASSERT_FALSE(commands.empty()) << name;
        auto world = std::make_unique<traffic::TWorld>();
        auto grid = std::make_unique<traffic::TGridWorld>();
        auto made = std::make_unique<traffic::TWorld>();
        for (std::size_t i = 0; i < commands.size(); ++i) {
            Apply(*world, commands[i]);
            ApplyCompact(*grid, commands[i]);
            traffic::Expand(*grid, *made);
            ASSERT_TRUE(*made == *world)
                << name << ", after command " << i + 1 << " (" << ScriptLine(commands[i]) << ")";
        }
    }
}

} // namespace
