// Vehicle entry: the lane generator, the entry cells, refusals and the limit
// of the vehicle table.
#include "WorldTestSupport.h"

namespace {

using namespace worldtest;
using namespace traffic;
using worldtest::PrintTo;

using LaneGeneratorTest = WorldTest;

// Later expectations in these tests rest on this sequence, so a changed generator shows up here
// first.
TEST_F(LaneGeneratorTest, FirstDrawsOfAFreshWorld) {
    EXPECT_EQ(LaneRandom(world), 1410184549);
    EXPECT_EQ(LaneRandom(world), 672584604);
    EXPECT_EQ(LaneRandom(world), 1915668986);
}

// The tests below count along this table: each add that gets as far as choosing a lane takes the
// next number, whichever heading it serves.
TEST_F(LaneGeneratorTest, FirstTenLanes) {
    const std::int32_t expected[10] = {1, 0, 2, 1, 0, 0, 2, 0, 0, 0};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(RandomLane(world), expected[i]) << "draw " << i;
    }
}

// The state after n draws from the start of a fresh world.
std::uint64_t StateAfterDraws(int n) {
    // A separate world does the drawing, so the world under test keeps its own place in the
    // sequence.
    TWorld fresh;
    for (int i = 0; i < n; ++i) {
        LaneRandom(fresh);
    }
    return fresh.LaneRandomState;
}

// One row per heading; Lanes is indexed by the lane number drawn, not by the order of entry.
struct EntryLanes {
    const char* Name;
    void (*Add)(TWorld&);
    std::int32_t Heading;
    TCell Lanes[3];
};

using EntryCellTest = WorldTestWithParam<EntryLanes>;

TEST_P(EntryCellTest, EachLaneHasItsEntryCell) {
    const EntryLanes& p = GetParam();
    SetupWorld(world);
    // The first three draws are lanes 1, 0 and 2.
    const int lanes[3] = {1, 0, 2};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // With k = 1 the lane is 0, so the second eastbound vehicle is expected at (1,21) in slot
        // 51.
        const TCell cell = p.Lanes[lanes[k]];
        ASSERT_EQ(CellAt(world, cell), cellRoad);
        p.Add(world);
        EXPECT_EQ(world.VehicleCount, FirstEntrySlot + k + 1);
        EXPECT_EQ(SlotOf(world, FirstEntrySlot + k), (Slot{cell.X, cell.Y, p.Heading}));
        EXPECT_EQ(CellAt(world, cell), cellVehicle);
    }
}

// Eastbound and southbound vehicles enter at coordinate 1, the other two on the last column or
// row, the same cells where a wrap re-enters.
INSTANTIATE_TEST_SUITE_P(
    Headings, EntryCellTest,
    ::testing::Values(EntryLanes{"East", AddEastbound, hdEast, {{1, 21}, {1, 41}, {1, 61}}},
                      EntryLanes{"West", AddWestbound, hdWest, {{99, 19}, {99, 39}, {99, 59}}},
                      EntryLanes{"North", AddNorthbound, hdNorth, {{26, 79}, {51, 79}, {76, 79}}},
                      EntryLanes{"South", AddSouthbound, hdSouth, {{24, 1}, {49, 1}, {74, 1}}}),
    RowName);

using EntryTest = WorldTest;

// Both headings share one generator: north takes draw one, lane 1 at column 51, and east takes
// draw two, lane 0 at row 21.
TEST_F(EntryTest, NorthThenEastFillSlotsFiftyAndFiftyOne) {
    SetupWorld(world);
    AddNorthbound(world);
    AddEastbound(world);
    EXPECT_EQ(SlotOf(world, 50), (Slot{51, 79, hdNorth}));
    EXPECT_EQ(SlotOf(world, 51), (Slot{1, 21, hdEast}));
    EXPECT_EQ(world.VehicleCount, 52);
}

TEST_F(EntryTest, BeforeSetupAddsOnlySpendDraws) {
    // Copied before the adds, so after the generator state is moved on by four draws any other
    // change shows as a difference.
    TWorld expected = world;
    AddEastbound(world);
    AddWestbound(world);
    AddNorthbound(world);
    AddSouthbound(world);
    expected.LaneRandomState = StateAfterDraws(4);
    EXPECT_EQ(Differences(world, expected), "");

    // Draws five to seven: lanes 0, 0, 2.
    SetupWorld(world);
    // Setup leaves the generator where it was, so these adds continue with draw five.
    AddNorthbound(world);
    AddSouthbound(world);
    AddEastbound(world);
    EXPECT_EQ(SlotOf(world, 50), (Slot{26, 79, hdNorth}));
    EXPECT_EQ(SlotOf(world, 51), (Slot{24, 1, hdSouth}));
    EXPECT_EQ(SlotOf(world, 52), (Slot{1, 61, hdEast}));
    EXPECT_EQ(world.VehicleCount, 53);
}

TEST_F(EntryTest, SameLaneAgainFindsItsOwnVehicle) {
    SetupWorld(world);
    AddEastbound(world);  // lane 1
    AddWestbound(world);  // lane 0
    AddSouthbound(world); // lane 2
    AddNorthbound(world); // lane 1
    AddEastbound(world);  // lane 0: (1,21)
    ASSERT_EQ(SlotOf(world, 54), (Slot{1, 21, hdEast}));
    TWorld expected = world;

    // No tick has run since the fifth draw, so that vehicle still stands on (1,21) when the sixth
    // draw picks lane 0 too.
    AddEastbound(world); // lane 0 again

    // The refused add still costs its draw, hence six and not five.
    expected.LaneRandomState = StateAfterDraws(6);
    EXPECT_EQ(Differences(world, expected), "");
    EXPECT_EQ(world.VehicleCount, 55);
}

// A vehicle that wrapped onto a blocked lane stands unmarked on the entry
// cell: entry sees road there and puts a second vehicle on the same cell.
TEST_F(EntryTest, UnmarkedWrappedVehicleDoesNotBlockEntry) {
    SetupWithoutVehicles(world);
    PlaceVehicle(world, 0, 99, 41, hdEast);
    PlaceVehicle(world, 1, 2, 41, hdEast);
    // From column 99 the step wraps to (1,41), and slot 1 on (2,41) stops it from going further.
    StepVehicle(world, world.Vehicles[0]);
    ASSERT_EQ(SlotOf(world, 0), (Slot{1, 41, hdEast}));
    ASSERT_EQ(world.TrafficGrid[1][41], cellRoad);

    AddEastbound(world); // lane 1

    EXPECT_EQ(world.VehicleCount, 51);
    EXPECT_EQ(SlotOf(world, 50), (Slot{1, 41, hdEast}));
    EXPECT_EQ(SlotOf(world, 0), (Slot{1, 41, hdEast}));
    EXPECT_EQ(world.TrafficGrid[1][41], cellVehicle);
}

void (*const AllAdds[4])(TWorld&) = {AddEastbound, AddWestbound, AddNorthbound, AddSouthbound};

// Adds with ticks between them until the table is full.
class FullTableTest : public WorldTest {
protected:
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    void FillTable() {
        SetupWorld(world);
        int added = 0;
        // Adds may be refused, so the attempts are capped to end the loop even if the table never
        // fills.
        for (int attempt = 0; attempt < 20000 && world.VehicleCount < MaxVehicles; ++attempt) {
            const int slot = world.VehicleCount;
            AllAdds[attempt % 4](world);
            if (world.VehicleCount != slot) {
                ASSERT_EQ(world.VehicleCount, slot + 1);
                ASSERT_TRUE(IsMovingHeading(world.Vehicles[slot].Heading)) << "slot " << slot;
                ++added;
                LastSlot = slot;
            }
            // Entries start at FirstEntrySlot, so the slots between the start vehicles and it must
            // stay empty throughout.
            for (int i = StartVehicleCount; i < FirstEntrySlot; ++i) {
                ASSERT_EQ(SlotOf(world, i), (Slot{0, 0, hdNone})) << "slot " << i;
            }
            // The ticks let vehicles drive off the entry cells; without them the twelve cells
            // would soon be taken and further adds refused.
            Ticks(world, 2);
        }
        ASSERT_EQ(world.VehicleCount, MaxVehicles);
        // Slots 50 to 199 make 150 entries.
        ASSERT_EQ(added, 150);
    }

    int LastSlot = -1;
};

TEST_F(FullTableTest, HundredFiftiethVehicleTakesTheLastSlot) {
    ASSERT_NO_FATAL_FAILURE(FillTable());
    EXPECT_EQ(LastSlot, MaxVehicles - 1);
}

TEST_F(FullTableTest, AddOnAFullTableChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(FillTable());
    for (auto add : AllAdds) {
        // A fresh copy for each add shows that a full table does not even cost a draw, unlike a
        // taken entry cell.
        const TWorld before = world;
        add(world);
        EXPECT_EQ(Differences(world, before), "");
    }
}

// Running Setup again must not put the count back to FirstEntrySlot, where the first Setup leaves
// it.
TEST_F(FullTableTest, SetupKeepsAFullTableFull) {
    ASSERT_NO_FATAL_FAILURE(FillTable());
    SetupWorld(world);
    EXPECT_EQ(world.VehicleCount, MaxVehicles);
}

} // namespace
