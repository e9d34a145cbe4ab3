/*
 * Does the arithmetic behind a scenario: where vehicles enter, which signal a lane cell leads to,
 * what a crossroads is called, how much memory a world needs and whether the sizes hold together.
 * Nothing here keeps state; the results follow from the scenario's fields and the arguments.
 * ScenarioError comes first in any use, since the other functions divide by the spacings and by
 * Columns without checking them for zero. It calls WorldBytes itself, as its last test, once the
 * factors are known to be bounded.
 */
#include "Scenario.h"

namespace traffic {

namespace {

// The smallest k with k * spacing >= value, for value >= 0.
constexpr std::int32_t CeilDiv(std::int32_t value, std::int32_t spacing) {
    return (value + spacing - 1) / spacing;
}

} // namespace

// Peels the edges off in turn, subtracting an edge's lane count until the rest is a road index on
// one edge. On the window's world lane 7 becomes 4, then 1, so it enters northbound at the bottom
// of the second column road, centred on column 50. The lane is not checked: it must be from 0 to
// EntryLaneCount() - 1, as whatever is left over is taken as southbound.
TEntryCell TScenario::EntryOf(std::int32_t lane) const {
    if (lane < Rows) {
        return {{EastboundEntryColumn, EastboundRow((lane + 1) * RowSpacing)}, hdEast};
    }
    lane -= Rows;
    if (lane < Rows) {
        return {{Width() - 1, WestboundRow((lane + 1) * RowSpacing)}, hdWest};
    }
    lane -= Rows;
    if (lane < Columns) {
        return {{NorthboundColumn((lane + 1) * ColumnSpacing), Height() - 1}, hdNorth};
    }
    lane -= Columns;
    return {{SouthboundColumn((lane + 1) * ColumnSpacing), SouthboundEntryRow}, hdSouth};
}

std::int32_t TScenario::ApproachAt(std::int32_t x, std::int32_t y, std::int32_t heading) const {
    // With x and y known to be 0 or more, the values given to CeilDiv below keep its precondition.
    if (x < 0 || y < 0 || x >= Width() || y >= Height()) {
        return -1;
    }
    const auto at = [&](std::int32_t r, std::int32_t c, std::int32_t order) {
        return (r * Columns + c) * SignalsPerCrossroads + order;
    };
    switch (heading) {
    case hdEast: { // on a row just below a road's centre, heading for the next square
        if ((y - 1) % RowSpacing != 0) {
            return -1;
        }
        const std::int32_t r = (y - 1) / RowSpacing - 1;
        // The signal stands two cells before the centre, so the lane's last cell is three before
        // it, and rounding x + 3 up finds the next centre. With spacing 25, x = 22 gives
        // crossroads 0, while the signal cell 23 already gives 1 and then fails the lower bound of
        // 27.
        const std::int32_t c = CeilDiv(x + 3, ColumnSpacing) - 1;
        if (r < 0 || r >= Rows || c < 0 || c >= Columns ||
            x < (c == 0 ? 0 : c * ColumnSpacing + 2)) {
            return -1;
        }
        return at(r, c, 3);
    }
    case hdWest: {
        if ((y + 1) % RowSpacing != 0) {
            return -1;
        }
        const std::int32_t r = (y + 1) / RowSpacing - 1;
        // Mirrored, so the division rounds down: with spacing 25, x = 28 is the last cell before
        // the signal of crossroads 0. Its lane starts at 48, just before the next square, or at
        // the map's edge for the last column.
        const std::int32_t c = (x - 3) / ColumnSpacing - 1;
        if (x < 3 || r < 0 || r >= Rows || c < 0 || c >= Columns ||
            x > (c == Columns - 1 ? Width() - 1 : (c + 2) * ColumnSpacing - 2)) {
            return -1;
        }
        return at(r, c, 2);
    }
    case hdSouth: {
        if ((x + 1) % ColumnSpacing != 0) {
            return -1;
        }
        const std::int32_t c = (x + 1) / ColumnSpacing - 1;
        const std::int32_t r = CeilDiv(y + 3, RowSpacing) - 1;
        if (c < 0 || c >= Columns || r < 0 || r >= Rows || y < (r == 0 ? 0 : r * RowSpacing + 2)) {
            return -1;
        }
        return at(r, c, 0);
    }
    case hdNorth: {
        if ((x - 1) % ColumnSpacing != 0) {
            return -1;
        }
        const std::int32_t c = (x - 1) / ColumnSpacing - 1;
        const std::int32_t r = (y - 3) / RowSpacing - 1;
        if (y < 3 || c < 0 || c >= Columns || r < 0 || r >= Rows ||
            y > (r == Rows - 1 ? Height() - 1 : (r + 2) * RowSpacing - 2)) {
            return -1;
        }
        return at(r, c, 1);
    }
    default:
        return -1;
    }
}

std::string CrossroadsName(const TScenario& scenario, std::int32_t c) {
    if (scenario.Rows == 3 && scenario.Columns == 3) {
        return Crossroads[c].Name;
    }
    std::string name = "r";
    name += std::to_string(c / scenario.Columns);
    name += 'c';
    name += std::to_string(c % scenario.Columns);
    return name;
}

std::int64_t WorldBytes(const TScenario& scenario) {
    // Widened before multiplying: the largest grid allowed is 101,000 cells a side, whose product
    // overflows 32 bits.
    const std::int64_t cells = std::int64_t{scenario.Width()} * scenario.Height();
    // A byte a cell, a bit a light, a slot's vehicle and its trip, and a
    // waiting arrival's pass in every entry queue when full.
    const std::int64_t table = std::int64_t{scenario.TableSize} * (sizeof(TVehicle) + 32);
    const std::int64_t queues =
        scenario.OpenEdges ? std::int64_t{scenario.EntryLaneCount()} * scenario.QueueLimit * 8 : 0;
    return cells + cells / 8 + table + queues;
}

std::string ScenarioError(const TScenario& s) {
    const auto within = [](std::int64_t value, std::int64_t low, std::int64_t high) {
        return value >= low && value <= high;
    };
    const auto range = [](const char* field, std::int64_t low, std::int64_t high,
                          std::int64_t got) {
        return std::string(field) + " must be from " + std::to_string(low) + " to " +
               std::to_string(high) + ", got " + std::to_string(got);
    };
    if (!within(s.Rows, 1, MaxGridRoads)) {
        return range("rows", 1, MaxGridRoads, s.Rows);
    }
    if (!within(s.Columns, 1, MaxGridRoads)) {
        return range("columns", 1, MaxGridRoads, s.Columns);
    }
    if (!within(s.RowSpacing, MinRoadSpacing, MaxRoadSpacing)) {
        return range("row_spacing", MinRoadSpacing, MaxRoadSpacing, s.RowSpacing);
    }
    if (!within(s.ColumnSpacing, MinRoadSpacing, MaxRoadSpacing)) {
        return range("column_spacing", MinRoadSpacing, MaxRoadSpacing, s.ColumnSpacing);
    }
    if (!within(s.SignalInterval, 1, 1'000'000)) {
        return range("signal_interval", 1, 1'000'000, s.SignalInterval);
    }
    if (!within(s.Clearance, 0, s.SignalInterval - 1)) {
        return "clearance must be from 0 to signal_interval - 1 (" +
               std::to_string(s.SignalInterval - 1) + "), got " + std::to_string(s.Clearance);
    }
    // Both shares are bounded before they are added, so the 32-bit sum cannot overflow.
    if (!within(s.LeftMillionths, 0, 1'000'000) || !within(s.RightMillionths, 0, 1'000'000) ||
        s.LeftMillionths + s.RightMillionths > 1'000'000) {
        return "turns must be shares of 0 or more, left and right together at most 1";
    }
    if (!within(s.QueueLimit, 1, 1'000'000)) {
        return range("queue_limit", 1, 1'000'000, s.QueueLimit);
    }
    const TScenario classic = Classic();
    // The start vehicles have fixed coordinates and slots, so another geometry would put them off
    // the roads or the map.
    if (s.StartVehicles &&
        (s.Rows != classic.Rows || s.Columns != classic.Columns ||
         s.RowSpacing != classic.RowSpacing || s.ColumnSpacing != classic.ColumnSpacing ||
         s.TableSize < FirstEntrySlot)) {
        return "start_vehicles stand on the window's world alone: 3 by 3 crossroads, spacing 20 "
               "and 25, a table of 50 or more";
    }
    if (s.TableSize < 1) {
        return "table must be 1 slot or more, got " + std::to_string(s.TableSize);
    }
    if (WorldBytes(s) > MaxWorldBytes) {
        return "a world of this scenario would take " + std::to_string(WorldBytes(s) >> 20) +
               " MiB, more than the " + std::to_string(MaxWorldBytes >> 20) +
               " MiB one world may take: fewer or closer roads, or a smaller table";
    }
    return {};
}

} // namespace traffic
