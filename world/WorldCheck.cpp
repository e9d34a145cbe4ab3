#include "WorldCheck.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

namespace traffic {

namespace {

// Road and signal cells, worked out once from the world's own geometry; the
// quick scan reads them as 32-bit flags, like the grid itself.
struct CellKinds {
    bool Road[GridWidth][GridHeight] = {};
    bool Signal[GridWidth][GridHeight] = {};
    std::uint32_t OffRoad[GridWidth][GridHeight] = {};
    std::uint32_t NoSignal[GridWidth][GridHeight] = {};

    CellKinds() {
        for (const TCell cell : SignalCells) {
            Signal[cell.X][cell.Y] = true;
        }
        for (std::int32_t x = 0; x < GridWidth; ++x) {
            for (std::int32_t y = 0; y < GridHeight; ++y) {
                Road[x][y] = IsRoadCell(x, y);
                OffRoad[x][y] = Road[x][y] ? 0 : 1;
                NoSignal[x][y] = Signal[x][y] ? 0 : 1;
            }
        }
    }
};

const CellKinds& Kinds() {
    static const CellKinds kinds;
    return kinds;
}

struct At {
    std::int32_t X, Y;
};

std::ostream& operator<<(std::ostream& out, At at) {
    return out << "(" << at.X << "," << at.Y << ")";
}

std::ostream& operator<<(std::ostream& out, const TVehicle& v) {
    return out << "(" << v.X << "," << v.Y << ", heading " << v.Heading << ")";
}

// Hands each broken rule on as one line and counts them.
class Report {
public:
    explicit Report(const std::function<void(const std::string&)>& broken) : Broken(broken) {}

    template <class... Parts>
    void operator()(const Parts&... parts) {
        std::ostringstream line;
        (line << ... << parts);
        Broken(line.str());
        ++Count;
    }

    std::size_t Count = 0;

private:
    const std::function<void(const std::string&)>& Broken;
};

bool IsEmptySlot(const TVehicle& v) {
    return v.X == 0 && v.Y == 0 && v.Heading == hdNone;
}

// Whether a vehicle of this heading drives on the row (east, west) or
// column (north, south) `cross`: the lane of its heading on one of the roads.
bool IsLaneOf(std::int32_t heading, std::int32_t cross) {
    for (int road = 0; road < 3; ++road) {
        const std::int32_t row = RoadCentreRows[road];
        const std::int32_t column = RoadCentreColumns[road];
        if ((heading == hdEast && cross == EastboundRow(row)) ||
            (heading == hdWest && cross == WestboundRow(row)) ||
            (heading == hdSouth && cross == SouthboundColumn(column)) ||
            (heading == hdNorth && cross == NorthboundColumn(column))) {
            return true;
        }
    }
    return false;
}

// One quick pass over map and lights: whether every cell holds a code it may
// hold and every light is red or green, and how many cells are marked as a
// vehicle. The checks that name the faulty cells run only when it fails.
struct MapScan {
    bool Clean;
    std::int32_t VehicleMarks;
};

MapScan ScanMap(const TWorld& world) {
    const CellKinds& kinds = Kinds();
    std::uint32_t bad = 0;
    std::int32_t marks = 0;
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            const auto code = static_cast<std::uint32_t>(world.TrafficGrid[x][y]);
            const auto light = static_cast<std::uint32_t>(world.LightGrid[x][y].State);
            // Grass may lie anywhere (the roads start as grass), road and
            // vehicle only on the roads, a signal only on a signal cell.
            // Branch-free, so that the compiler can vectorise the column.
            bad |= static_cast<std::uint32_t>(code > cellSignal) |
                   (static_cast<std::uint32_t>(code - cellRoad <= cellVehicle - cellRoad) &
                    kinds.OffRoad[x][y]) |
                   (static_cast<std::uint32_t>(code == cellSignal) & kinds.NoSignal[x][y]) |
                   static_cast<std::uint32_t>(light > lightGreen);
            marks += static_cast<std::int32_t>(code == cellVehicle);
        }
    }
    return {bad == 0, marks};
}

void CheckMap(const TWorld& world, Report& report) {
    const CellKinds& kinds = Kinds();
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            const std::int32_t code = world.TrafficGrid[x][y];
            if (code < cellGrass || code > cellSignal) {
                report("cell ", At{x, y}, " holds code ", code, ", not 0..3");
            } else if (!kinds.Road[x][y] && code != cellGrass) {
                report("cell ", At{x, y}, " lies off the roads but holds code ", code,
                       ", not grass");
            } else if (code == cellSignal && !kinds.Signal[x][y]) {
                report("cell ", At{x, y}, " holds a signal but is no signal cell");
            }
            const std::int32_t light = world.LightGrid[x][y].State;
            if (light != lightRed && light != lightGreen) {
                report("light ", At{x, y}, " holds ", light, ", not 0 or 1");
            }
        }
    }
}

// Nothing ever changes the interval, and the clock restarts when it reaches it.
void CheckCounters(const TWorld& world, Report& report) {
    if (world.VehicleCount < FirstEntrySlot || world.VehicleCount > MaxVehicles) {
        report("VehicleCount is ", world.VehicleCount, ", not ", FirstEntrySlot, "..", MaxVehicles);
    }
    if (world.SignalInterval != DefaultSignalInterval) {
        report("signal interval is ", world.SignalInterval, ", not ", DefaultSignalInterval);
    }
    if (world.SignalTicks < 0 || world.SignalTicks >= DefaultSignalInterval) {
        report("signal clock at ", world.SignalTicks, ", not 0..", DefaultSignalInterval - 1);
    }
}

// Setup writes all the start vehicles' slots, entry the slots below
// VehicleCount one by one, and nothing empties a slot: a slot holds a
// vehicle exactly when one of them wrote it.
void CheckSlots(const TWorld& world, Report& report) {
    const bool started = !IsEmptySlot(world.Vehicles[0]);
    for (std::int32_t i = 0; i < MaxVehicles; ++i) {
        const TVehicle& v = world.Vehicles[i];
        const bool reserved = i >= StartVehicleCount && i < FirstEntrySlot;
        if (reserved && !IsEmptySlot(v)) {
            report("slot ", i, " is never handed out but holds ", v);
        } else if (i >= FirstEntrySlot && i >= world.VehicleCount && !IsEmptySlot(v)) {
            report("slot ", i, " lies beyond VehicleCount ", world.VehicleCount, " but holds ", v);
        } else if (i >= FirstEntrySlot && i < world.VehicleCount && IsEmptySlot(v)) {
            report("slot ", i, " lies below VehicleCount ", world.VehicleCount, " but is empty");
        } else if (i < StartVehicleCount && IsEmptySlot(v) == started) {
            report("slot ", i, " is ", started ? "empty" : "filled", " but slot 0 is ",
                   started ? "filled" : "empty", ": Setup writes all start slots at once");
        }

        if (!IsMovingHeading(v.Heading)) {
            if (!IsEmptySlot(v)) {
                report("slot ", i, " holds ", v, ", neither empty nor moving");
            }
        } else if (!IsInGrid(v.X, v.Y)) {
            report("slot ", i, " stands outside the grid: ", v);
        } else if (!IsRoadCell(v.X, v.Y)) {
            report("slot ", i, " stands off the roads: ", v);
        } else if (!IsLaneOf(v.Heading, v.Heading == hdEast || v.Heading == hdWest ? v.Y : v.X)) {
            report("slot ", i, " stands off every lane of its heading: ", v);
        }
    }
}

// Every cell marked as a vehicle has one standing on it: whatever moves off
// a cell turns it back into road. Quick when the vehicles on marked cells
// account for all the marks the scan counted.
void CheckVehicleMarks(const TWorld& world, Report& report, std::int32_t marks) {
    bool occupied[GridWidth][GridHeight] = {};
    std::int32_t onMarks = 0;
    for (const TVehicle& v : world.Vehicles) {
        if (IsMovingHeading(v.Heading) && IsInGrid(v.X, v.Y)) {
            onMarks += !occupied[v.X][v.Y] && world.TrafficGrid[v.X][v.Y] == cellVehicle ? 1 : 0;
            occupied[v.X][v.Y] = true;
        }
    }
    if (onMarks == marks) {
        return;
    }
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            if (world.TrafficGrid[x][y] == cellVehicle && !occupied[x][y]) {
                report("cell ", At{x, y}, " is marked as a vehicle, but none is there");
            }
        }
    }
}

} // namespace

std::size_t CheckWorld(const TWorld& world, const std::function<void(const std::string&)>& broken) {
    Report report(broken);
    const MapScan scan = ScanMap(world);
    if (!scan.Clean) {
        CheckMap(world, report);
    }
    CheckCounters(world, report);
    CheckSlots(world, report);
    CheckVehicleMarks(world, report, scan.VehicleMarks);
    return report.Count;
}

std::string FirstBrokenRule(const TWorld& world) {
    std::string first;
    CheckWorld(world, [&first](const std::string& line) {
        if (first.empty()) {
            first = line;
        }
    });
    return first;
}

} // namespace traffic
