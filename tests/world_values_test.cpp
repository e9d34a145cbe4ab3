// Worlds as values: several side by side, each driven by commands of its own,
// interleaved or in threads of their own; copies that go on as the original;
// and a reset that is a fresh world. Each world's rules act on that world
// alone, so every run must equal the same commands on a world by itself.
#include "WorldCommands.h"
#include "WorldTestSupport.h"

#include <cstddef>
#include <latch>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace worldtest;
using namespace traffic;
using traffic::invariants::Apply;
using traffic::invariants::CommandKind;
using traffic::invariants::WorldCommand;

using CommandList = std::vector<WorldCommand>;

constexpr std::size_t WorldCount = 4;
constexpr std::size_t CommandsPerWorld = 600;

// The worlds are equal, or the failure says where they differ.
testing::AssertionResult SameWorld(const TWorld& actual, const TWorld& expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << Differences(actual, expected);
}

// One random command: now and then a Setup, often an entry, sometimes a flip
// of any crossroads, mostly passes, one or a burst of them.
WorldCommand RandomCommand(std::mt19937& rng) {
    const std::uint32_t roll = rng() % 100;
    if (roll < 2) {
        return {CommandKind::Setup};
    }
    if (roll < 34) {
        constexpr CommandKind adds[] = {CommandKind::AddEast, CommandKind::AddWest,
                                        CommandKind::AddNorth, CommandKind::AddSouth};
        return {adds[rng() % 4]};
    }
    if (roll < 46) {
        return {CommandKind::Toggle, static_cast<std::int32_t>(rng() % 9)};
    }
    if (roll < 85) {
        return {CommandKind::Passes, 1};
    }
    return {CommandKind::Passes, 2 + static_cast<std::int32_t>(rng() % 60)};
}

// Every world's own list, all from one generator with a fixed seed. Each list
// starts with a Setup, so that every world has traffic to tell it apart.
std::vector<CommandList> CommandLists(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<CommandList> lists(WorldCount);
    for (CommandList& list : lists) {
        list.push_back({CommandKind::Setup});
        while (list.size() < CommandsPerWorld) {
            list.push_back(RandomCommand(rng));
        }
    }
    return lists;
}

void ApplyAll(TWorld& world, const CommandList& commands) {
    for (const WorldCommand& command : commands) {
        Apply(world, command);
    }
}

// Each list run on a fresh world of its own, one world after the other.
std::vector<TWorld> RunOneAtATime(const std::vector<CommandList>& lists) {
    std::vector<TWorld> worlds(lists.size());
    for (std::size_t k = 0; k < lists.size(); ++k) {
        ApplyAll(worlds[k], lists[k]);
    }
    return worlds;
}

class WorldValuesTest : public testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override {
        Lists = CommandLists(GetParam());
        Expected = RunOneAtATime(Lists);
        // Worlds that ended alike could not show one of them leaking into
        // another.
        for (std::size_t a = 0; a < WorldCount; ++a) {
            for (std::size_t b = a + 1; b < WorldCount; ++b) {
                ASSERT_FALSE(Expected[a] == Expected[b]) << "worlds " << a << " and " << b;
            }
        }
    }

    std::vector<CommandList> Lists;
    std::vector<TWorld> Expected;
};

// One command at a time, the world it goes to picked at random.
TEST_P(WorldValuesTest, InterleavedWorldsEqualWorldsRunOneAtATime) {
    std::vector<TWorld> worlds(WorldCount);
    std::vector<std::size_t> next(WorldCount, 0);
    std::vector<std::size_t> unfinished;
    for (std::size_t k = 0; k < WorldCount; ++k) {
        unfinished.push_back(k);
    }
    std::mt19937 schedule(GetParam() + 1);
    while (!unfinished.empty()) {
        const std::size_t pick = schedule() % unfinished.size();
        const std::size_t k = unfinished[pick];
        Apply(worlds[k], Lists[k][next[k]++]);
        if (next[k] == Lists[k].size()) {
            unfinished.erase(unfinished.begin() + static_cast<std::ptrdiff_t>(pick));
        }
    }
    for (std::size_t k = 0; k < WorldCount; ++k) {
        EXPECT_TRUE(SameWorld(worlds[k], Expected[k])) << "world " << k;
    }
}

// Every world in a thread of its own, all released at once.
TEST_P(WorldValuesTest, WorldsInThreadsEqualWorldsRunOneAtATime) {
    std::vector<TWorld> worlds(WorldCount);
    std::latch start(static_cast<std::ptrdiff_t>(WorldCount));
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 0; k < WorldCount; ++k) {
            threads.emplace_back([&, k] {
                start.arrive_and_wait();
                ApplyAll(worlds[k], Lists[k]);
            });
        }
    }
    for (std::size_t k = 0; k < WorldCount; ++k) {
        EXPECT_TRUE(SameWorld(worlds[k], Expected[k])) << "world " << k;
    }
}

// A copy taken halfway goes on bit for bit as the original does, lane
// generator included.
TEST_P(WorldValuesTest, CopyGoesOnAsTheOriginal) {
    for (std::size_t k = 0; k < WorldCount; ++k) {
        SCOPED_TRACE(k);
        const CommandList& list = Lists[k];
        const auto half = list.begin() + static_cast<std::ptrdiff_t>(list.size() / 2);
        TWorld original;
        ApplyAll(original, {list.begin(), half});
        TWorld copy = original;
        ASSERT_TRUE(SameWorld(copy, original));

        ApplyAll(original, {half, list.end()});
        ApplyAll(copy, {half, list.end()});

        EXPECT_TRUE(SameWorld(copy, original));
        EXPECT_TRUE(SameWorld(copy, Expected[k]));
    }
}

// Whatever one world does, every other world stays as it was, checked after
// each single command.
TEST_P(WorldValuesTest, RulesTouchOnlyTheirOwnWorld) {
    std::vector<TWorld> worlds(WorldCount);
    for (std::size_t k = 0; k < WorldCount; ++k) {
        const CommandList& list = Lists[k];
        ApplyAll(worlds[k], {list.begin(), list.begin() + 40});
    }
    for (std::size_t k = 0; k < WorldCount; ++k) {
        SCOPED_TRACE(k);
        const std::vector<TWorld> saved = worlds;
        for (std::size_t i = 40; i < Lists[k].size(); ++i) {
            Apply(worlds[k], Lists[k][i]);
            for (std::size_t other = 0; other < WorldCount; ++other) {
                if (other != k) {
                    ASSERT_TRUE(SameWorld(worlds[other], saved[other]))
                        << "world " << other << " after command " << i << " ("
                        << traffic::invariants::ScriptLine(Lists[k][i]) << ")";
                }
            }
        }
        EXPECT_TRUE(SameWorld(worlds[k], Expected[k]));
    }
}

// A used world reset is a default-constructed one, and goes on as one.
TEST_P(WorldValuesTest, ResetWorldIsAFreshWorld) {
    const TWorld fresh{};
    for (std::size_t k = 0; k < WorldCount; ++k) {
        SCOPED_TRACE(k);
        TWorld world;
        ApplyAll(world, Lists[k]);
        ASSERT_FALSE(world == fresh);

        ResetWorldToLoadState(world);

        EXPECT_TRUE(SameWorld(world, fresh));
        ApplyAll(world, Lists[k]);
        EXPECT_TRUE(SameWorld(world, Expected[k]));
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, WorldValuesTest, testing::Values(1u, 2u, 3u));

} // namespace
