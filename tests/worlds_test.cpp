// Worlds in boxes: saves that load exactly what was saved and refuse what no
// world could hold, long calls that let go of their world between passes to
// ask whether to stop, and the environments' step of one world and of many.
#include "EnvStep.h"
#include "Measures.h"
#include "Progress.h"
#include "ScenarioSetup.h"
#include "Script.h"
#include "SignalControl.h"
#include "StepArrays.h"
#include "VehicleEntry.h"
#include "WorldBox.h"
#include "WorldCommands.h"
#include "WorldInvariants.h"
#include "WorldPass.h"
#include "WorldReset.h"
#include "WorldSave.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace traffic;
using traffic::boxes::SavedWorld;
using traffic::boxes::SaveError;
using traffic::boxes::WorldBox;
using traffic::env::Batch;

// A box with traffic of a random history: Setup, entries, flips and
// passes, measured or not, some of the passes an environment's.
std::unique_ptr<WorldBox> RandomBox(std::uint32_t seed, bool measuring) {
    std::mt19937 rng(seed);
    auto box = std::make_unique<WorldBox>(measuring);
    box->Setup();
    const int commands = 20 + static_cast<int>(rng() % 200);
    for (int i = 0; i < commands; ++i) {
        const std::uint32_t roll = rng() % 10;
        if (roll < 4) {
            EntryDirections[rng() % 4].Add(box->Full());
        } else if (roll < 5) {
            invariants::Apply(box->Full(), {invariants::CommandKind::Toggle,
                                            static_cast<std::int32_t>(rng() % 9)});
        } else if (roll < 8) {
            box->QueuePass();
        } else {
            box->Pass();
        }
    }
    return box;
}

// The parts of a save as raw bytes. Measuring travels beside them because the loader takes it as a
// separate argument.
struct Saved {
    std::string World, Measures, Queues;
    bool Measuring;
};

Saved SaveOf(const WorldBox& box) {
    return {boxes::WorldBytes(box.Full()), boxes::MeasuresBytes(box.SavedMeasures()),
            boxes::QueuesBytes(box.LastQueues()), box.Measuring()};
}

SavedWorld Load(const Saved& saved) {
    return boxes::LoadSavedWorld(saved.World, saved.Measuring, saved.Measures, saved.Queues);
}

// The CRC-32 of a save's bytes, as the save ends with it.
std::string ChecksumOf(std::string_view bytes) {
    const auto crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    return {reinterpret_cast<const char*>(&crc), sizeof crc};
}

// The parts of an earlier version's save as one save, with the checksum
// made to match whatever they hold.
std::string OneSave(const Saved& saved) {
    std::string bytes(1, saved.Measuring ? '\1' : '\0');
    bytes += saved.World + (saved.Measuring ? saved.Measures : "") + saved.Queues;
    return bytes + ChecksumOf(bytes);
}

std::string SaveOfBox(const WorldBox& box) {
    return boxes::SaveBytes(box.Full(), box.Measuring(), box.SavedMeasures(), box.LastQueues());
}

// The box gets no Setup here, so a history that shows up in it afterwards has come through
// Restore.
std::unique_ptr<WorldBox> Restored(const SavedWorld& saved) {
    auto box = std::make_unique<WorldBox>();
    box->Restore(saved.World, saved.Measuring, saved.Measures, saved.LastQueues);
    return box;
}

// --- Saves ------------------------------------------------------------------------

TEST(WorldSave, LoadsWhatWasSavedAndGoesOnAsTheOriginal) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        const auto original = RandomBox(seed, seed % 2 == 0);
        const Saved saved = SaveOf(*original);
        const auto copy = Restored(Load(saved));
        const Saved again = SaveOf(*copy);
        ASSERT_EQ(again.World, saved.World) << "seed " << seed;
        ASSERT_EQ(again.Measures, saved.Measures) << "seed " << seed;
        ASSERT_EQ(again.Queues, saved.Queues) << "seed " << seed;
        // The save is the parts, the measures only of a measured world, and
        // the checksum; it loads the same.
        const std::string save = SaveOfBox(*original);
        ASSERT_EQ(save, OneSave(saved)) << "seed " << seed;
        ASSERT_EQ(save.size(), boxes::SaveSize(original->Measuring())) << "seed " << seed;
        ASSERT_EQ(SaveOfBox(*Restored(boxes::LoadSave(save))), save) << "seed " << seed;
        for (int pass = 0; pass < 100; ++pass) {
            original->QueuePass();
            copy->QueuePass();
        }
        EXPECT_EQ(SaveOf(*copy).Measures, SaveOf(*original).Measures) << "seed " << seed;
        EXPECT_TRUE(copy->Full() == original->Full()) << "seed " << seed;
    }
}

// Values a damaged save may hold in place of one 32-bit number.
constexpr std::int32_t Odd[] = {0,  1,  -1, 2,  3,   4,   7,       39,     40,
                                41, 49, 50, 99, 200, 201, INT_MAX, INT_MIN};

// Damages one, two or three 32-bit numbers of one part of a save: an odd
// value, or random bits.
void Damage(std::string& part, std::mt19937& rng) {
    // A part needs at least four bytes, because the remainder by zero numbers below would be
    // undefined.
    const std::size_t numbers = part.size() / 4;
    const int count = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < count; ++k) {
        // Offsets fall on whole numbers: 40 bytes hold ten, at offsets 0 to 36. The same number
        // may be hit twice, or get the value it already had, so a damaged part can still be a
        // valid one.
        const std::size_t at = 4 * (rng() % numbers);
        const std::int32_t value =
            rng() % 2 == 0 ? Odd[rng() % std::size(Odd)] : static_cast<std::int32_t>(rng());
        // Copied bytewise because a string's buffer holds chars, not int32_t objects that could be
        // assigned through a cast pointer.
        std::memcpy(part.data() + at, &value, 4);
    }
}

// Every damaged save is refused, or loads a world that steps within every
// rule: the sanitizer builds find any index out of bounds or overflowing
// number on the way.
TEST(WorldSave, ADamagedSaveIsRefusedOrStepsWithinTheRules) {
    std::mt19937 rng(2026);
    int refused = 0, loaded = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const auto box = RandomBox(rng(), rng() % 4 != 0);
        Saved saved = SaveOf(*box);
        std::string& part = trial % 3 == 0   ? saved.World
                            : trial % 3 == 1 ? saved.Measures
                                             : saved.Queues;
        Damage(part, rng);
        // A save of one run holding the same damage, with its checksum made
        // to match, is judged the same: its checks are the same.
        const std::string save = OneSave(saved);
        SavedWorld world;
        try {
            world = Load(saved);
        } catch (const SaveError& error) {
            ++refused;
            try {
                boxes::LoadSave(save);
                ADD_FAILURE() << "trial " << trial << ": the parts are refused (" << error.what()
                              << ") but their save loads";
            } catch (const SaveError& again) {
                EXPECT_STREQ(again.what(), error.what()) << "trial " << trial;
            }
            continue;
        }
        ++loaded;
        EXPECT_EQ(SaveOfBox(*Restored(boxes::LoadSave(save))), save) << "trial " << trial;
        const auto copy = Restored(world);
        invariants::InvariantChecker checker(copy->Full());
        ASSERT_EQ(invariants::Describe(checker.Check()), "") << "trial " << trial;
        std::int32_t observation[env::ObservationSize];
        for (int pass = 0; pass < 120; ++pass) {
            copy->QueuePass();
            EntryDirections[pass % 4].Add(copy->Full());
            ASSERT_EQ(invariants::Describe(checker.Check()), "")
                << "trial " << trial << ", pass " << pass;
        }
        env::Observe(*copy, env::StepShape{}, observation);
        for (std::size_t a = 0; a < env::ApproachCount; ++a) {
            ASSERT_GE(observation[a], 0);
            ASSERT_LE(observation[a], MaxVehicles);
        }
    }
    // Both kinds occur: most damage breaks a rule, some only moves a
    // vehicle or a count within them.
    EXPECT_GT(refused, 1000);
    EXPECT_GT(loaded, 100);
}

// One way to spoil a good save. Break edits the loaded parts, and Expected is a piece of the
// message the refusal must carry. The lambdas in the table capture nothing, which is what lets
// them convert to a plain function pointer.
struct Damaged {
    // Becomes part of the test's name, so it must be unique in the table and hold no spaces or
    // punctuation.
    const char* Name;
    void (*Break)(SavedWorld& parts);
    const char* Expected;
};

const Damaged DamagedSaves[] = {
    {"ClockAtTheTopOfItsRange", [](SavedWorld& s) { s.World.SignalTicks = INT_MAX; },
     "signal clock at 2147483647"},
    {"ClockBelowZero", [](SavedWorld& s) { s.World.SignalTicks = -1; }, "signal clock at -1"},
    {"IntervalZero", [](SavedWorld& s) { s.World.SignalInterval = 0; }, "signal interval is 0"},
    {"IntervalNegative", [](SavedWorld& s) { s.World.SignalInterval = -7; },
     "signal interval is -7"},
    {"IntervalAtTheTop", [](SavedWorld& s) { s.World.SignalInterval = INT_MAX; },
     "signal interval is 2147483647"},
    {"CountBeyondTheTable", [](SavedWorld& s) { s.World.VehicleCount = 999; },
     "VehicleCount is 999"},
    {"VehicleOffTheMap", [](SavedWorld& s) { s.World.Vehicles[3].X = -5; },
     "slot 3 stands outside the grid"},
    {"KnownCountPastTheWorlds", [](SavedWorld& s) { s.Measures.KnownVehicleCount = 201; },
     "measures know of 201 slots"},
    {"WaitLongerThanTheRun",
     [](SavedWorld& s) { s.Measures.Waits[3] = s.Measures.Sums.Passes + 1; }, "waiting time of"},
    // Counts that would leave 64 bits a few passes on.
    {"PassesPastAnyRun", [](SavedWorld& s) { s.Measures.Sums.Passes = boxes::MaxSavedPasses + 1; },
     "36028797018963969 passes, more than the 36028797018963968 any run makes"},
    {"MoreMovingThanVehicles",
     [](SavedWorld& s) { s.Measures.Sums.Moving = s.Measures.Sums.Vehicles + 1; },
     "sums over the passes contradict"},
    {"LastPassOfNoPasses",
     [](SavedWorld& s) {
         s.Measures.Sums = {};
         s.Measures.Last.Vehicles = 3;
     },
     "last pass but count no passes"},
    {"LastPassWithMoreQueuedThanWaiting",
     [](SavedWorld& s) { s.Measures.Last.Queued = s.Measures.Last.Waiting + 1; },
     "last pass contradict"},
    {"CongestionOffTheRoads", [](SavedWorld& s) { s.Measures.Waited[0][0] = 1; },
     "congestion map counts waiting vehicles off the roads"},
    {"QueueOfNegativeLength", [](SavedWorld& s) { s.LastQueues.Queues[5] = -1; },
     "queues of the last pass contradict"},
};

class DamagedSaveTest : public testing::TestWithParam<Damaged> {};

TEST_P(DamagedSaveTest, IsRefusedSayingWhy) {
    const auto box = RandomBox(7, true);
    for (int pass = 0; pass < 30; ++pass) {
        box->QueuePass();
    }
    SavedWorld parts = Load(SaveOf(*box));
    GetParam().Break(parts);
    const Saved damaged{boxes::WorldBytes(parts.World), boxes::MeasuresBytes(parts.Measures),
                        boxes::QueuesBytes(parts.LastQueues), true};
    try {
        Load(damaged);
        ADD_FAILURE() << "loaded";
    } catch (const SaveError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().Expected), std::string::npos)
            << error.what();
    }
    try {
        boxes::LoadSave(OneSave(damaged));
        ADD_FAILURE() << "loaded as one save";
    } catch (const SaveError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().Expected), std::string::npos)
            << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, DamagedSaveTest, testing::ValuesIn(DamagedSaves),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(WorldSave, ASaveOfTheMostPassesASaveCountsLoads) {
    const auto box = RandomBox(7, true);
    SavedWorld parts = Load(SaveOf(*box));
    parts.Measures.Sums.Passes = boxes::MaxSavedPasses;
    const Saved most{boxes::WorldBytes(parts.World), boxes::MeasuresBytes(parts.Measures),
                     boxes::QueuesBytes(parts.LastQueues), true};
    EXPECT_EQ(boxes::LoadSave(OneSave(most)).Measures.Sums.Passes, boxes::MaxSavedPasses);
}

TEST(WorldSave, MeasuresOfAnUnmeasuredWorldAreNotRead) {
    const auto box = RandomBox(9, false);
    Saved saved = SaveOf(*box);
    std::mt19937 rng(1);
    // Twenty rounds of one to three numbers each overwrite 20 to 60 times. Damage keeps the
    // length, so only the contents are wrong.
    for (int k = 0; k < 20; ++k) {
        Damage(saved.Measures, rng);
    }
    EXPECT_FALSE(Load(saved).Measuring);
}

TEST(WorldSave, PartsOfTheWrongLengthAreRefused) {
    const Saved saved = SaveOf(*RandomBox(3, true));
    // Member pointers let one loop body handle all three strings.
    for (std::string Saved::*part : {&Saved::World, &Saved::Measures, &Saved::Queues}) {
        // Fresh copies for each part, so exactly one part is off, by a single byte either way,
        // while the other two stay valid.
        Saved shorter = saved, longer = saved;
        (shorter.*part).pop_back();
        (longer.*part) += '\0';
        EXPECT_THROW(Load(shorter), SaveError);
        EXPECT_THROW(Load(longer), SaveError);
    }
}

// A measured world after some passes, an environment's among them, as one
// save: every byte changed and every length cut short is refused, by the
// size or by the checksum, however well its values would pass the checks.
TEST(WorldSave, EveryByteChangedAndEveryTruncationIsRefused) {
    const auto box = RandomBox(17, true);
    for (int pass = 0; pass < 40; ++pass) {
        box->QueuePass();
    }
    ASSERT_GT(box->Measures()->Totals().Passes, 40u);
    const std::string save = SaveOfBox(*box);
    ASSERT_NO_THROW(boxes::LoadSave(save));

    // One change a position: XOR with 1 to 255 in turn, so that every
    // pattern of changed bits in a byte occurs. 0 is refused for the
    // checksum, 1 loaded, 2 refused for something else.
    std::vector<char> verdict(save.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, save.size()),
                      [&](const tbb::blocked_range<std::size_t>& positions) {
                          std::string damaged = save;
                          for (std::size_t at = positions.begin(); at < positions.end(); ++at) {
                              const char change = static_cast<char>(1 + at % 255);
                              damaged[at] ^= change;
                              try {
                                  boxes::LoadSave(damaged);
                                  verdict[at] = 1;
                              } catch (const SaveError& error) {
                                  verdict[at] = std::strstr(error.what(), "checksum") ? 0 : 2;
                              }
                              damaged[at] ^= change;
                          }
                      });
    for (std::size_t at = 0; at < save.size(); ++at) {
        ASSERT_EQ(verdict[at], 0) << "byte " << at << " of " << save.size()
                                  << (verdict[at] == 1 ? " changed loads"
                                                       : " refused, not for its checksum");
    }

    const std::string_view whole = save;
    for (std::size_t length = 0; length < save.size(); ++length) {
        ASSERT_THROW(boxes::LoadSave(whole.substr(0, length)), SaveError) << length << " bytes";
    }
    ASSERT_THROW(boxes::LoadSave(save + '\0'), SaveError);
}

// Saves made to look whole, checksum and all, that hold what no save does.
TEST(WorldSave, ASaveThatSaysOtherwiseThanItsSizeIsRefused) {
    const auto box = RandomBox(5, true);
    const std::string measured = SaveOfBox(*box);
    box->SetMeasuring(false);
    const std::string unmeasured = SaveOfBox(*box);
    ASSERT_LT(unmeasured.size(), measured.size());
    const auto body = [](const std::string& save) { return save.substr(0, save.size() - 4); };
    struct Case {
        std::string Bytes;
        const char* Expected;
    };
    const Case cases[] = {
        {'\2' + body(unmeasured).substr(1), "truth value of 2"},
        {'\0' + body(measured).substr(1), "that of a measured world, but it says it is not"},
        {'\1' + body(unmeasured).substr(1),
         "that of an unmeasured world, but it says it is measured"},
        {body(unmeasured) + std::string(measured.size() - unmeasured.size(), '\0'),
         "that of a measured world, but it says it is not"},
    };
    for (const Case& c : cases) {
        try {
            boxes::LoadSave(c.Bytes + ChecksumOf(c.Bytes));
            ADD_FAILURE() << "loaded; expected " << c.Expected;
        } catch (const SaveError& error) {
            EXPECT_NE(std::string(error.what()).find(c.Expected), std::string::npos)
                << error.what();
        }
    }
}

// The saves of earlier versions, as the version that wrote format 2 wrote
// them (python: a measured SignalControlEnv world, reset(seed=5), eight steps
// of five passes, then add("east"), toggle("C"), tick(11)). Formats 1 and 2
// are these parts, 1 without the queues.
std::string FixturePart(const char* part) {
    const std::string path = std::string(SAVES_FIXTURE_DIR) + "/format2-measured." + part + ".gz";
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    std::string bytes;
    char buffer[4096];
    int read = 0;
    while ((read = gzread(file, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(read));
    }
    EXPECT_EQ(read, 0) << path;
    EXPECT_EQ(gzclose(file), Z_OK) << path;
    return bytes;
}

TEST(WorldSave, SavesOfEarlierFormatsStillLoad) {
    const Saved old{FixturePart("world"), FixturePart("measures"), FixturePart("queues"), true};
    const std::string noQueues = boxes::QueuesBytes({});
    ASSERT_NE(old.Queues, noQueues);
    for (const bool queues : {true, false}) {
        SCOPED_TRACE(queues ? "format 2" : "format 1");
        const SavedWorld loaded =
            boxes::LoadSavedWorld(old.World, true, old.Measures, queues ? old.Queues : noQueues);
        EXPECT_EQ(loaded.Measures.Sums.Passes, 51u);
        EXPECT_EQ(loaded.World.VehicleCount, 93);
        EXPECT_EQ(loaded.World.SignalTicks, 11);
        EXPECT_EQ(boxes::QueuesBytes(loaded.LastQueues), queues ? old.Queues : noQueues);
        // Saved again as one run, every part is as it was.
        const auto box = Restored(loaded);
        const std::string save = SaveOfBox(*box);
        EXPECT_EQ(save, OneSave({old.World, old.Measures, queues ? old.Queues : noQueues, true}));
        invariants::InvariantChecker checker(box->Full());
        for (int pass = 0; pass < 50; ++pass) {
            box->QueuePass();
            ASSERT_EQ(invariants::Describe(checker.Check()), "") << "pass " << pass;
        }
        EXPECT_EQ(box->Measures()->Totals().Passes, 101u);
    }
    // Unmeasured, the measures are not read.
    EXPECT_FALSE(boxes::LoadSavedWorld(old.World, false, old.Measures, old.Queues).Measuring);
}

// --- Long calls let go of their world between passes -----------------------------

// An interrupt that checks it can take every box itself, as a Python signal
// handler reading the world would, and stops at its `stopAt`th question.
struct Asker {
    // Not owned: the boxes must outlive the calls that ask.
    std::vector<WorldBox*> Boxes;
    // Asked counts upwards from 1, so -1 is never reached and the call runs to its end.
    int StopAt = -1;
    int Asked = 0;
    // Once false it stays false: one held box at one question is enough to fail.
    bool AllFree = true;

    boxes::Interrupt Callback() {
        return [this] {
            for (WorldBox* box : Boxes) {
                if (box->Mutex().try_lock()) {
                    box->Mutex().unlock();
                } else {
                    AllFree = false;
                }
            }
            return ++Asked == StopAt;
        };
    }
};

TEST(LongCalls, TickLetsGoOfItsWorldWhileItAsks) {
    WorldBox box(true);
    box.Setup();
    Asker asker{{&box}};
    ASSERT_TRUE(boxes::Tick(box, 5 * boxes::PassesPerInterruptCheck + 1, asker.Callback()));
    EXPECT_TRUE(asker.AllFree);
    EXPECT_EQ(asker.Asked, 5);
    EXPECT_EQ(box.Measures()->Totals().Passes, 5 * boxes::PassesPerInterruptCheck + 1);
}

TEST(LongCalls, ATickStoppedEndsAfterWholePasses) {
    WorldBox box, reference;
    box.Setup();
    reference.Setup();
    Asker asker{{&box}, 2};
    EXPECT_FALSE(boxes::Tick(box, 100'000, asker.Callback()));
    for (std::uint32_t i = 0; i < 2 * boxes::PassesPerInterruptCheck; ++i) {
        StepWorld(reference.Full());
    }
    EXPECT_TRUE(box.Full() == reference.Full());
}

TEST(LongCalls, AScriptLetsGoOfItsWorldWhileItAsksAndStopsThere) {
    WorldBox box(true);
    Asker asker{{&box}, 3};
    std::ostringstream out;
    const auto end = boxes::RunScript(box, script::ParseScript("setup\nstats\ntick 9999\nstats\n"),
                                      out, {}, asker.Callback());
    EXPECT_EQ(end.How, boxes::ScriptEnd::Interrupted);
    EXPECT_TRUE(asker.AllFree);
    EXPECT_EQ(box.Measures()->Totals().Passes, 3 * script::TickProgressStride);
    EXPECT_EQ(out.str().find("tick=0 vehicles=45"), 0u) << out.str();
    EXPECT_EQ(out.str().find("tick=3000"), std::string::npos) << out.str();
}

// --- The environments' step -----------------------------------------------------------

// World i of a vector step, stepped alone by StepEnvironment over `passes` passes.
std::unique_ptr<WorldBox> SteppedAlone(const StepArrays& step, std::int64_t i,
                                       std::int64_t passes) {
    auto box = std::make_unique<WorldBox>();
    box->Setup();
    std::int32_t observation[env::ObservationSize];
    std::int64_t queued[env::ApproachCount] = {};
    env::StepCounts counts;
    const auto flips = FlipsOf(1u << (i % env::CrossroadsCount));
    env::StepEnvironment(*box, {}, {flips.data(), env::ActionMeaning::Flip},
                         step.Arrivals.data() + i * step.Batch.Block * env::EdgeCount,
                         static_cast<std::uint64_t>(passes), observation, queued, counts, {});
    return box;
}

TEST(EnvStep, OneWorldLetsGoOfItWhileItAsksAndStopsAfterAWholePass) {
    const std::int64_t passes = 3 * boxes::PassesPerInterruptCheck;
    StepArrays step(1, passes, 5);
    WorldBox& box = *step.Boxes[0];
    Asker asker{{&box}, 1};
    std::int32_t observation[env::ObservationSize];
    std::int64_t queued[env::ApproachCount] = {};
    env::StepCounts counts;
    const auto flips = FlipsOf(1);
    EXPECT_FALSE(env::StepEnvironment(box, {}, {flips.data(), env::ActionMeaning::Flip},
                                      step.Arrivals.data(), passes, observation, queued, counts,
                                      asker.Callback()));
    EXPECT_TRUE(asker.AllFree);
    const auto alone = SteppedAlone(step, 0, boxes::PassesPerInterruptCheck);
    EXPECT_TRUE(box.Full() == alone->Full());
    std::int32_t expected[env::ObservationSize];
    env::Observe(box, env::StepShape{}, expected);
    EXPECT_TRUE(std::equal(observation, observation + env::ObservationSize, expected));
}

// However many worlds there are, the calling thread asks between rounds of
// about a round's passes, holding none of the worlds; with more worlds than
// a round holds, a round is one pass of a share of them.
TEST(EnvStep, ManyWorldsAskBetweenRoundsHoldingNone) {
    constexpr std::int64_t round = 1000;
    struct Case {
        std::int64_t Worlds, Passes, Rounds;
    };
    for (const Case c : {Case{4, 3000, 12}, Case{40, 300, 12}, Case{2500, 3, 3 * 3}}) {
        StepArrays step(c.Worlds, c.Passes, 11);
        Asker asker;
        for (const auto& box : step.Boxes) {
            asker.Boxes.push_back(box.get());
        }
        ASSERT_TRUE(env::StepBatch(step.Batch, 2, asker.Callback(), round));
        EXPECT_TRUE(asker.AllFree);
        EXPECT_EQ(asker.Asked, c.Rounds - 1) << c.Worlds << " worlds";
        for (const std::int64_t cursor : step.Cursors) {
            ASSERT_EQ(cursor, c.Passes);
        }
    }
}

// Stopped, every world is after whole passes: those its cursor says, as
// if it had been stepped alone.
TEST(EnvStep, ManyWorldsStoppedAreEachAfterWholePasses) {
    const std::int64_t n = 300, passes = 1000;
    StepArrays step(n, passes, 13);
    Asker asker{{}, 3};
    EXPECT_FALSE(env::StepBatch(step.Batch, 2, asker.Callback(), 20'000));
    for (std::int64_t i = 0; i < n; i += 37) {
        const std::int64_t done = step.Cursors[i];
        ASSERT_GT(done, 0);
        ASSERT_LT(done, passes);
        EXPECT_TRUE(step.Boxes[i]->Full() == SteppedAlone(step, i, done)->Full()) << "world " << i;
    }
}

struct BadBatch {
    const char* Name;
    void (*Break)(Batch& batch);
};

const BadBatch BadBatches[] = {
    {"CursorBelowZero", [](Batch& b) { b.Cursors[1] = -1; }},
    {"CursorPastTheBlock", [](Batch& b) { b.Cursors[1] = b.Block + 1; }},
    {"PassesPastTheBlock", [](Batch& b) { b.Cursors[1] = 1; }},
    {"PassesThatOverflowASum",
     [](Batch& b) {
         b.Cursors[0] = b.Block;
         b.Passes = INT64_MAX;
     }},
    {"NegativePasses", [](Batch& b) { b.Passes = -1; }},
    // Each arrival draws a lane, so a count is work: none past MaxArrivals.
    {"ArrivalsBelowZero",
     [](Batch& b) { const_cast<std::int32_t*>(b.Arrivals)[b.Block * env::EdgeCount + 3] = -1; }},
    {"ArrivalsPastTheMost",
     [](Batch& b) {
         const_cast<std::int32_t*>(b.Arrivals)[2 * b.Block * env::EdgeCount - 1] =
             env::MaxArrivals + 1;
     }},
};

class BadBatchTest : public testing::TestWithParam<BadBatch> {};

TEST_P(BadBatchTest, IsRefusedBeforeAnythingRuns) {
    StepArrays step(3, 10, 1);
    const TWorld before = step.Boxes[0]->Full();
    GetParam().Break(step.Batch);
    EXPECT_THROW(env::StepBatch(step.Batch, 1, {}), std::invalid_argument);
    EXPECT_TRUE(step.Boxes[0]->Full() == before);
}

INSTANTIATE_TEST_SUITE_P(Checks, BadBatchTest, testing::ValuesIn(BadBatches),
                         [](const auto& info) { return std::string(info.param.Name); });

// The cursors are read once: what is written to them between two rounds
// (by a signal handler, say) moves no world outside its block, and each
// world ends where its own passes leave it.
TEST(EnvStep, CursorsWrittenDuringAStepMoveNoWorldOutsideItsBlock) {
    const std::int64_t n = 5, passes = 3000;
    StepArrays step(n, passes, 17);
    StepArrays alone(n, passes, 17);
    const boxes::Interrupt scribble = [&step] {
        for (std::int64_t& cursor : step.Cursors) {
            cursor = 50 * step.Batch.Block;
        }
        return false;
    };
    ASSERT_TRUE(env::StepBatch(step.Batch, 2, scribble, 1000));
    ASSERT_TRUE(env::StepBatch(alone.Batch, 1, {}));
    EXPECT_TRUE(step == alone);
}

TEST(EnvStep, OneWorldRefusesArrivalsPastTheMostBeforeAnyPass) {
    StepArrays step(1, 10, 1);
    WorldBox& box = *step.Boxes[0];
    const TWorld before = box.Full();
    step.Arrivals[9 * env::EdgeCount] = env::MaxArrivals + 1;
    std::int32_t observation[env::ObservationSize];
    std::int64_t queued[env::ApproachCount] = {};
    env::StepCounts counts;
    const auto flips = FlipsOf(1);
    EXPECT_THROW(env::StepEnvironment(box, {}, {flips.data(), env::ActionMeaning::Flip},
                                      step.Arrivals.data(), 10, observation, queued, counts, {}),
                 std::invalid_argument);
    EXPECT_TRUE(box.Full() == before);
}

// Boxes a vector environment steps keep their worlds in the compact form;
// read through Full() between steps (and changed there, and measured for a
// while), they are the worlds of boxes that step World itself, bit for bit.
TEST(EnvStep, CompactWorldsStepAsTheirTWorldsDo) {
    const std::int64_t n = 6, passes = 90;
    StepArrays compact(n, passes, 21), full(n, passes, 21);
    for (const auto& box : compact.Boxes) {
        box->SetKeepCompact(true);
    }
    for (int round = 0; round < 8; ++round) {
        for (StepArrays* step : {&compact, &full}) {
            std::fill(step->Cursors.begin(), step->Cursors.end(), 0);
            ASSERT_TRUE(env::StepBatch(step->Batch, 2, {}, 100));
            WorldBox& changed = *step->Boxes[round % n];
            const std::lock_guard lock(changed.Mutex());
            ToggleIntersection(changed.Full(), Crossroads[round].Centre.X,
                               Crossroads[round].Centre.Y);
            if (round == 3 || round == 6) {
                step->Boxes[1]->SetMeasuring(round == 3);
            }
        }
        for (std::int64_t i = 0; i < n; ++i) {
            ASSERT_TRUE(compact.Boxes[i]->Full() == full.Boxes[i]->Full())
                << "world " << i << ", round " << round;
        }
        EXPECT_EQ(compact.Observations, full.Observations);
        EXPECT_EQ(compact.Queued, full.Queued);
        EXPECT_EQ(compact.Counts, full.Counts);
    }
}

// --- The world's two forms ---------------------------------------------------------

// A box that keeps the compact form, and beside it a TWorld stepped alone
// by the rules, with what the box should say of it.
struct BoxBesideRules {
    std::unique_ptr<WorldBox> Box = std::make_unique<WorldBox>();
    TWorld Alone;
    measures::PassQueues AloneQueues;
    bool Measuring = false;

    BoxBesideRules() {
        Box->SetKeepCompact(true);
        Box->Setup();
        SetupWorld(Alone);
    }
};

// An environment's step of seven passes on the box (in the compact form
// where the box keeps and can step it): crossroads C flipped, and an
// arrival at each edge in turn before every third pass.
constexpr std::int64_t StepPasses = 7;
constexpr std::uint32_t StepFlips = 4;

void StepBox(WorldBox& box) {
    std::int32_t arrivals[StepPasses][env::EdgeCount] = {};
    for (std::int64_t p = 0; p < StepPasses; p += 3) {
        arrivals[p][p % env::EdgeCount] = 1;
    }
    std::int32_t observation[env::ObservationSize];
    std::int64_t queued[env::ApproachCount] = {};
    env::StepCounts counts;
    const auto flips = FlipsOf(1u << StepFlips);
    env::RunShare(box, {}, {flips.data(), env::ActionMeaning::Flip}, true, &arrivals[0][0],
                  StepPasses, queued, counts, observation);
}

// The same flip, entries and passes by the rules themselves.
void StepByTheRules(TWorld& world, measures::PassQueues& queues) {
    const TCell centre = Crossroads[StepFlips].Centre;
    ToggleIntersection(world, centre.X, centre.Y);
    for (std::int64_t p = 0; p < StepPasses; ++p) {
        if (p % 3 == 0) {
            AddVehicleAt(world, p % env::EdgeCount);
        }
        queues = measures::StepCountingQueues(world);
    }
}

void StepBoth(BoxBesideRules& both) {
    StepBox(*both.Box);
    StepByTheRules(both.Alone, both.AloneQueues);
}

// The box read (its world made from the compact form where that holds it)
// against the TWorld.
void ExpectSame(const BoxBesideRules& both) {
    ASSERT_TRUE(std::as_const(*both.Box).Full() == both.Alone);
    EXPECT_EQ(boxes::QueuesBytes(both.Box->LastQueues()), boxes::QueuesBytes(both.AloneQueues));
    EXPECT_EQ(both.Box->Measuring(), both.Measuring);
}

// A world with traffic of its own, as a save would bring one.
TWorld OtherWorld() {
    TWorld world;
    SetupWorld(world);
    for (int pass = 0; pass < 60; ++pass) {
        if (pass % 5 == 0) {
            EntryDirections[pass % 4].Add(world);
        }
        StepWorld(world);
    }
    ToggleIntersection(world, Crossroads[0].Centre.X, Crossroads[0].Centre.Y);
    return world;
}

struct FormsCommand {
    const char* Name;
    void (*Do)(BoxBesideRules& both);
};

// Everything that reads, changes or rewrites a box's world, each done to the
// box and to the TWorld.
const FormsCommand FormsCommands[] = {
    {"a compact step", StepBoth},
    {"a read", [](BoxBesideRules& both) { ExpectSame(both); }},
    {"a change",
     [](BoxBesideRules& both) {
         ToggleIntersection(both.Box->Full(), Crossroads[2].Centre.X, Crossroads[2].Centre.Y);
         ToggleIntersection(both.Alone, Crossroads[2].Centre.X, Crossroads[2].Centre.Y);
     }},
    {"setup",
     [](BoxBesideRules& both) {
         both.Box->Setup();
         SetupWorld(both.Alone);
     }},
    {"reset",
     [](BoxBesideRules& both) {
         both.Box->Reset();
         ResetWorldToLoadState(both.Alone);
         both.AloneQueues = {};
     }},
    {"restore",
     [](BoxBesideRules& both) {
         const measures::PassQueues queues{3, {1, 2}};
         both.Box->Restore(OtherWorld(), false, {}, queues);
         both.Alone = OtherWorld();
         both.AloneQueues = queues;
         both.Measuring = false;
     }},
    {"a pass",
     [](BoxBesideRules& both) {
         both.Box->Pass();
         StepWorld(both.Alone);
     }},
    {"a queue pass",
     [](BoxBesideRules& both) {
         both.Box->QueuePass();
         both.AloneQueues = measures::StepCountingQueues(both.Alone);
     }},
    {"a tick",
     [](BoxBesideRules& both) {
         ASSERT_TRUE(boxes::Tick(*both.Box, 3, {}));
         for (int pass = 0; pass < 3; ++pass) {
             StepWorld(both.Alone);
         }
     }},
    {"measuring switched",
     [](BoxBesideRules& both) {
         both.Measuring = !both.Measuring;
         both.Box->SetMeasuring(both.Measuring);
     }},
    {"the compact form kept or not",
     [](BoxBesideRules& both) { both.Box->SetKeepCompact(!both.Box->KeepsCompact()); }},
};

// From whichever form a first command leaves holding the world, a second
// one and the compact steps after it keep the box's world the rules' own.
TEST(WorldForms, EveryCommandAfterEveryOtherKeepsTheWorldOfTheRules) {
    for (const FormsCommand& first : FormsCommands) {
        for (const FormsCommand& second : FormsCommands) {
            SCOPED_TRACE(std::string("a compact step, ") + first.Name + ", " + second.Name);
            BoxBesideRules both;
            StepBoth(both);
            first.Do(both);
            second.Do(both);
            StepBoth(both);
            ExpectSame(both);
            StepBoth(both);
            ExpectSame(both);
        }
    }
}

// A script holds its world's full form from start to end; a compact step
// of the same world while it lets go of it (as a vector environment's, in
// another thread or a signal handler) is in the world the script goes on
// with.
TEST(WorldForms, AScriptGoesOnWithTheWorldStepsMadeWhileItLetGo) {
    BoxBesideRules both;
    int asked = 0;
    const boxes::Interrupt stepMeanwhile = [&] {
        const std::lock_guard lock(both.Box->Mutex());
        StepBox(*both.Box);
        ++asked;
        return false;
    };
    std::ostringstream out;
    const auto end =
        boxes::RunScript(*both.Box, script::ParseScript("tick 2500\n"), out, {}, stepMeanwhile);
    ASSERT_EQ(end.How, boxes::ScriptEnd::Finished) << end.Failure;
    // The script's passes a share at a time, each share followed by the
    // step made while it asked.
    for (std::uint32_t done = 0; done < 2500;) {
        const std::uint32_t share = std::min(script::TickProgressStride, 2500 - done);
        for (std::uint32_t pass = 0; pass < share; ++pass) {
            StepWorld(both.Alone);
        }
        StepByTheRules(both.Alone, both.AloneQueues);
        done += share;
    }
    EXPECT_EQ(asked, 3);
    ExpectSame(both);
}

TEST(EnvStep, AWorldListedTwiceIsRefused) {
    StepArrays step(3, 10, 1);
    // The untouched list passes first, so the refusal below can only come from the repeated entry.
    EXPECT_NO_THROW(env::CheckWorlds(step.Worlds));
    // The two equal entries are not neighbours; comparing adjacent ones alone would miss them.
    step.Worlds[2] = step.Worlds[0];
    EXPECT_THROW(env::CheckWorlds(step.Worlds), std::invalid_argument);
}

} // namespace
