// A scenario: the shape of a world and the rules a scenario adds to the
// world's own. Crossroads stand in rows and columns, their roads a fixed
// spacing apart and as far from the map's edges, each road three cells wide
// with the lanes, squares and signal cells of the window's world
// (WorldState.h) repeated at every crossroads. Its edges wrap, as the
// window's world's do, or are open: a vehicle that drives off leaves, and an
// arrival whose entry cell is taken waits in its lane's queue. With turn
// shares a vehicle turns at a crossroads; with a clearance every signal of a
// crossroads shows red for that many passes after it flips.
//
// Classic() is the window's world: three by three crossroads 25 columns and
// 20 rows apart (a grid of 100 by 80 cells), wrapping edges, a table of 200
// slots and the 45 start vehicles, the clock's interval of 40, and no turns
// or clearance. Every rule is written once for every scenario
// (VehicleSteps.h); on Classic() every world is the TWorld's, bit for bit.
#pragma once

#include "WorldState.h"

#include <cstdint>
#include <string>

namespace traffic {

// Where a vehicle of one entry lane enters, heading where.
struct TEntryCell {
    TCell Cell;
    std::int32_t Heading;
};

struct TScenario {
    std::int32_t Rows = 3;
    std::int32_t Columns = 3;
    // Between the centres of two roads, and from an edge to the first.
    std::int32_t RowSpacing = 20;
    std::int32_t ColumnSpacing = 25;
    bool OpenEdges = false;
    std::int32_t TableSize = MaxVehicles;
    std::int32_t SignalInterval = DefaultSignalInterval;
    // The window's 45 start vehicles, in slots 0 to 44, entry then handing
    // out slots from 50: only on the window's geometry.
    bool StartVehicles = true;
    // Of the vehicles that cross a crossroads, the shares that turn left and
    // right, in millionths (the rest go straight on).
    std::int32_t LeftMillionths = 0;
    std::int32_t RightMillionths = 0;
    // Passes every signal of a crossroads shows red after it flips.
    std::int32_t Clearance = 0;
    // At open edges, the most arrivals one entry lane holds waiting; more
    // are refused.
    std::int32_t QueueLimit = 4096;

    friend constexpr bool operator==(const TScenario&, const TScenario&) = default;

    constexpr std::int32_t Width() const { return (Columns + 1) * ColumnSpacing; }
    constexpr std::int32_t Height() const { return (Rows + 1) * RowSpacing; }
    constexpr std::int32_t CrossroadsCount() const { return Rows * Columns; }
    constexpr std::int32_t ApproachCount() const {
        return CrossroadsCount() * SignalsPerCrossroads;
    }
    // Crossroads c counts row by row from the top, each row from the left.
    constexpr TCell Centre(std::int32_t c) const {
        return {(c % Columns + 1) * ColumnSpacing, (c / Columns + 1) * RowSpacing};
    }
    // Calls f(c, Centre(c)) for every crossroads c in order, the centres
    // counted off rather than divided out.
    template <class F>
    constexpr void ForEachCentre(F&& f) const {
        std::int32_t c = 0;
        for (std::int32_t y = RowSpacing; y <= Rows * RowSpacing; y += RowSpacing) {
            for (std::int32_t x = ColumnSpacing; x <= Columns * ColumnSpacing; x += ColumnSpacing) {
                f(c++, TCell{x, y});
            }
        }
    }
    // The crossroads whose square holds the signal cell `signal` of the
    // approach with this heading, as SignalCell places it.
    constexpr std::int32_t CrossroadsOfSignal(std::int32_t heading, TCell signal) const {
        TCell centre = signal;
        switch (heading) {
        case hdSouth:
            centre = {signal.X + 1, signal.Y + 2};
            break;
        case hdNorth:
            centre = {signal.X - 1, signal.Y - 2};
            break;
        case hdWest:
            centre = {signal.X - 2, signal.Y + 1};
            break;
        default:
            centre = {signal.X + 2, signal.Y - 1};
            break;
        }
        return (centre.Y / RowSpacing - 1) * Columns + centre.X / ColumnSpacing - 1;
    }
    // Entry lanes, edge by edge in the order of EntryDirections (east, west,
    // north, south), each edge's lanes road by road from the top or the
    // left: Rows lanes enter heading east and as many west, Columns north
    // and as many south.
    constexpr std::int32_t EntryLaneCount() const { return 2 * (Rows + Columns); }
    constexpr std::int32_t LanesAtEdge(std::size_t edge) const { return edge < 2 ? Rows : Columns; }
    constexpr std::int32_t FirstLaneAtEdge(std::size_t edge) const {
        return edge == 0 ? 0 : edge == 1 ? Rows : edge == 2 ? 2 * Rows : 2 * Rows + Columns;
    }
    // Where a vehicle of entry lane `lane` enters, and its heading: the
    // cells of the window's world (column 1, not 0, for east; row 1 for
    // south), and where one wraps back to.
    TEntryCell EntryOf(std::int32_t lane) const;
    // Slots entry hands out from in a fresh world.
    constexpr std::int32_t FirstEntrySlotOf() const { return StartVehicles ? FirstEntrySlot : 0; }
    // Whether turns change the rules.
    constexpr bool Turns() const { return LeftMillionths > 0 || RightMillionths > 0; }
    // The approach (the crossroads' index times four, plus the signal's
    // order: southbound, northbound, westbound, eastbound) whose lane holds
    // a vehicle with this heading at (x, y): the lane's cells from the square
    // before (or the edge) up to the cell before the signal. -1 elsewhere.
    std::int32_t ApproachAt(std::int32_t x, std::int32_t y, std::int32_t heading) const;
};

// The window's world.
constexpr TScenario Classic() {
    return TScenario{};
}

// The name of crossroads c: on a grid of 3 by 3 crossroads the window's
// names (NW to SE), else "r<row>c<column>", counted from the top left from 0.
std::string CrossroadsName(const TScenario& scenario, std::int32_t c);

// What is wrong with a scenario, naming its field, or empty where it holds:
// sizes of 1 to MaxGridRoads crossroads a row or column, a spacing of
// MinRoadSpacing to MaxRoadSpacing (a lane of approach and a signal cell
// between two squares), a table of 1 slot or more whose world fits in
// MaxWorldBytes, turn shares of 0 or more that sum to a million at most, a
// clearance below the clock's interval, and the start vehicles only on the
// window's geometry.
std::string ScenarioError(const TScenario& scenario);

inline constexpr std::int32_t MaxGridRoads = 100;
inline constexpr std::int32_t MinRoadSpacing = 5;
inline constexpr std::int32_t MaxRoadSpacing = 1000;
// What one world of a scenario may take: its cells, lights, table and the
// queues at its edges when full.
inline constexpr std::int64_t MaxWorldBytes = std::int64_t{256} << 20;

// The bytes a world of `scenario` takes, its entry queues full.
std::int64_t WorldBytes(const TScenario& scenario);

} // namespace traffic
