#include "WorldInvariants.h"

#include <sstream>

namespace traffic::invariants {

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

// Collects violations up to the limit and counts the rest.
class Report {
public:
    std::ostringstream& Add() {
        ++count_;
        line_.str({});
        return line_;
    }
    void Commit() {
        if (lines_.size() < InvariantChecker::MaxReported) {
            lines_.push_back(line_.str());
        }
    }
    std::vector<std::string> Finish() {
        if (count_ > lines_.size()) {
            lines_.push_back("... and " + std::to_string(count_ - lines_.size()) + " more");
        }
        return std::move(lines_);
    }

private:
    std::ostringstream line_;
    std::vector<std::string> lines_;
    std::size_t count_ = 0;
};

// Writes one violation: Note(report) << "text";
class Note {
public:
    explicit Note(Report& report) : report_(report), out_(report.Add()) {}
    ~Note() { report_.Commit(); }
    Note(const Note&) = delete;
    Note& operator=(const Note&) = delete;

    template <class T>
    Note& operator<<(const T& value) {
        out_ << value;
        return *this;
    }

private:
    Report& report_;
    std::ostringstream& out_;
};

bool IsEmptySlot(const TVehicle& v) {
    return v.X == 0 && v.Y == 0 && v.Heading == hdNone;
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
                Note(report) << "cell " << At{x, y} << " holds code " << code << ", not 0..3";
            } else if (!kinds.Road[x][y] && code != cellGrass) {
                Note(report) << "cell " << At{x, y} << " lies off the roads but holds code " << code
                             << ", not grass";
            } else if (code == cellSignal && !kinds.Signal[x][y]) {
                Note(report) << "cell " << At{x, y} << " holds a signal but is no signal cell";
            }
            const std::int32_t light = world.LightGrid[x][y].State;
            if (light != lightRed && light != lightGreen) {
                Note(report) << "light " << At{x, y} << " holds " << light << ", not 0 or 1";
            }
        }
    }
}

void CheckSignalPairs(const TWorld& world, Report& report) {
    for (std::int32_t c = 0; c < 9; ++c) {
        std::int32_t lights[SignalsPerCrossroads];
        for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
            const TCell cell = SignalCells[c * SignalsPerCrossroads + k];
            lights[k] = world.LightGrid[cell.X][cell.Y].State;
        }
        if (lights[0] != lights[1] || lights[2] != lights[3] || lights[0] == lights[2]) {
            Note(report) << "crossroads " << Crossroads[c].Name << " shows north/south "
                         << lights[0] << "/" << lights[1] << " and east/west " << lights[2] << "/"
                         << lights[3] << "; each pair must agree and differ from the other";
        }
    }
}

void CheckCounters(const TWorld& world, Report& report) {
    if (world.VehicleCount < FirstEntrySlot || world.VehicleCount > MaxVehicles) {
        Note(report) << "VehicleCount is " << world.VehicleCount << ", not " << FirstEntrySlot
                     << ".." << MaxVehicles;
    }
    if (world.SignalTicks < 0 || world.SignalTicks >= world.SignalInterval) {
        Note(report) << "signal clock at " << world.SignalTicks << " of an interval of "
                     << world.SignalInterval;
    }
}

// Every cell marked as a vehicle has one standing on it: whatever moves off a
// cell turns it back into road. Quick when the vehicles on marked cells
// account for all the marks the scan counted.
void CheckVehicleMarks(const TWorld& world, Report& report, std::int32_t marks,
                       CellStamps& stamps) {
    const std::uint32_t stamp = stamps.Next();
    std::int32_t distinct = 0;
    for (const TVehicle& v : world.Vehicles) {
        if (IsMovingHeading(v.Heading) && IsInGrid(v.X, v.Y) &&
            world.TrafficGrid[v.X][v.Y] == cellVehicle) {
            std::uint32_t& cell = stamps.Cells[v.X * GridHeight + v.Y];
            distinct += cell != stamp ? 1 : 0;
            cell = stamp;
        }
    }
    if (distinct == marks) {
        return;
    }
    bool occupied[GridWidth][GridHeight] = {};
    for (const TVehicle& v : world.Vehicles) {
        if (IsMovingHeading(v.Heading) && IsInGrid(v.X, v.Y)) {
            occupied[v.X][v.Y] = true;
        }
    }
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            if (world.TrafficGrid[x][y] == cellVehicle && !occupied[x][y]) {
                Note(report) << "cell " << At{x, y} << " is marked as a vehicle, but none is there";
            }
        }
    }
}

} // namespace

InvariantChecker::InvariantChecker(const TWorld& world) : world_(&world) {}

std::vector<std::string> InvariantChecker::Check(bool setupRan) {
    const TWorld& world = *world_;
    setupSeen_ = setupSeen_ || setupRan;
    Report report;

    const MapScan scan = ScanMap(world);
    if (!scan.Clean) {
        CheckMap(world, report);
    }
    if (setupSeen_) {
        CheckSignalPairs(world, report);
    }
    CheckCounters(world, report);

    for (std::int32_t i = 0; i < MaxVehicles; ++i) {
        const TVehicle& v = world.Vehicles[i];
        const bool reserved = i >= StartVehicleCount && i < FirstEntrySlot;
        if (reserved && !IsEmptySlot(v)) {
            Note(report) << "slot " << i << " is never handed out but holds " << v;
        } else if (i >= FirstEntrySlot && i >= world.VehicleCount && !IsEmptySlot(v)) {
            Note(report) << "slot " << i << " lies beyond VehicleCount " << world.VehicleCount
                         << " but holds " << v;
        }

        if (!IsMovingHeading(v.Heading)) {
            if (!IsEmptySlot(v)) {
                Note(report) << "slot " << i << " holds " << v << ", neither empty nor moving";
            }
        } else if (!IsInGrid(v.X, v.Y)) {
            Note(report) << "slot " << i << " stands outside the grid: " << v;
        } else if (!IsRoadCell(v.X, v.Y)) {
            Note(report) << "slot " << i << " stands off the roads: " << v;
        }

        const bool horizontal = v.Heading == hdEast || v.Heading == hdWest;
        const Lane now{v.Heading, horizontal ? v.Y : v.X};
        Lane& seen = lanes_[i];
        if (seen.Heading == hdNone || (setupRan && i < StartVehicleCount)) {
            seen = now;
        } else if (now != seen) {
            Note(report) << "slot " << i << " left its lane: heading " << seen.Heading << " on "
                         << (seen.Heading == hdEast || seen.Heading == hdWest ? "row " : "column ")
                         << seen.Cross << " before, now " << v;
        }
    }

    CheckVehicleMarks(world, report, scan.VehicleMarks, stamps_);
    return report.Finish();
}

std::string Describe(const std::vector<std::string>& violations) {
    std::string text;
    for (const std::string& line : violations) {
        text += line;
        text += '\n';
    }
    return text;
}

} // namespace traffic::invariants
