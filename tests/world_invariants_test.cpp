// What holds in every tick of a running scenario, whatever the traffic does.
#include "WorldTestSupport.h"

namespace {

using namespace worldtest;
using namespace traffic;

struct LaneOfSlot {
    std::int32_t Heading;
    std::int32_t CrossCoordinate; // Y for east/west, X for north/south
};

LaneOfSlot LaneOf(const TVehicle& v) {
    const bool horizontal = v.Heading == hdEast || v.Heading == hdWest;
    return {v.Heading, horizontal ? v.Y : v.X};
}

void ExpectMapAndLightsConsistent() {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            const std::int32_t cell = TrafficGrid[x][y];
            ASSERT_TRUE(cell >= cellGrass && cell <= cellSignal)
                << cell << " at (" << x << "," << y << ")";
            if (!OnRoad(x, y)) {
                ASSERT_EQ(cell, cellGrass) << "(" << x << "," << y << ")";
            }
            if (cell == cellSignal) {
                ASSERT_TRUE(IsSignalCell({x, y})) << "(" << x << "," << y << ")";
            }
            const std::int32_t light = LightGrid[x][y].State;
            ASSERT_TRUE(light == lightRed || light == lightGreen)
                << light << " at (" << x << "," << y << ")";
        }
    }
    for (const NamedCrossroads& c : AllCrossroads) {
        SCOPED_TRACE(c.Name);
        const std::array<TCell, 4> s = SignalCellsOf(c.Centre);
        ASSERT_EQ(LightAt(s[0]), LightAt(s[1]));
        ASSERT_EQ(LightAt(s[2]), LightAt(s[3]));
        ASSERT_NE(LightAt(s[0]), LightAt(s[2]));
    }
}

using RunningScenarioTest = WorldTest;

TEST_F(RunningScenarioTest, MapLightsAndLanesStayConsistent) {
    SetupWorld();
    LaneOfSlot lanes[MaxVehicles] = {};
    for (int i = 0; i < StartVehicleCount; ++i) {
        lanes[i] = LaneOf(Vehicles[i]);
    }
    void (*const adds[4])() = {AddEastbound, AddNorthbound, AddWestbound, AddSouthbound};

    for (int tick = 1; tick <= 400; ++tick) {
        SCOPED_TRACE(tick);
        if (tick % 3 == 0) {
            const int slot = VehicleCount;
            adds[(tick / 3) % 4]();
            if (VehicleCount > slot) {
                lanes[slot] = LaneOf(Vehicles[slot]);
            }
        }
        if (tick % 17 == 0) {
            const TCell c = AllCrossroads[(tick / 17) % 9].Centre;
            ToggleIntersection(c.X, c.Y);
        }
        Tick();

        ASSERT_NO_FATAL_FAILURE(ExpectMapAndLightsConsistent());
        for (int i = 0; i < MaxVehicles; ++i) {
            const TVehicle& v = Vehicles[i];
            const bool inUse = i < StartVehicleCount || (i >= FirstEntrySlot && i < VehicleCount);
            if (!inUse) {
                ASSERT_EQ(SlotOf(i), (Slot{0, 0, hdNone})) << "slot " << i;
                continue;
            }
            ASSERT_TRUE(v.X >= 0 && v.X < 100 && v.Y >= 0 && v.Y < 80) << "slot " << i;
            const LaneOfSlot now = LaneOf(v);
            ASSERT_EQ(now.Heading, lanes[i].Heading) << "slot " << i;
            ASSERT_EQ(now.CrossCoordinate, lanes[i].CrossCoordinate) << "slot " << i;
        }
    }
    // The run saw entries succeed and the clock flip.
    EXPECT_GT(VehicleCount, FirstEntrySlot + 50);
}

} // namespace
