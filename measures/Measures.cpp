#include "Measures.h"

#include "WorldPass.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace traffic::measures {

namespace {

using CellTable = std::array<std::array<std::int8_t, GridHeight>, GridWidth>;

// The nearest road centre before `centre` in a direction of travel (+1 down
// or right, -1 up or left), or none.
constexpr std::int32_t NoCentre = -1000;

constexpr std::int32_t PreviousCentre(const std::int32_t (&centres)[3], std::int32_t centre,
                                      std::int32_t direction) {
    std::int32_t found = NoCentre;
    for (const std::int32_t other : centres) {
        const bool before = direction > 0 ? other < centre : other > centre;
        const bool nearer = found == NoCentre || (direction > 0 ? other > found : other < found);
        if (before && nearer) {
            found = other;
        }
    }
    return found;
}

// The lane of signal k of a crossroads and the stretch of it that is the
// signal's approach: from just past the previous crossroads' square (or the
// map's edge) to just before the signal cell.
struct Approach {
    std::int32_t Heading;
    bool Horizontal;    // the lane is a row
    std::int32_t Lane;  // its row or column
    std::int32_t First; // the stretch, in columns or rows
    std::int32_t Last;
};

constexpr Approach ApproachOf(TCell centre, std::int32_t order) {
    switch (order) {
    case 0: { // southbound, coming down from the north
        const std::int32_t previous = PreviousCentre(RoadCentreRows, centre.Y, +1);
        return {hdSouth, false, SouthboundColumn(centre.X), previous == NoCentre ? 0 : previous + 2,
                centre.Y - 3};
    }
    case 1: { // northbound, coming up from the south
        const std::int32_t previous = PreviousCentre(RoadCentreRows, centre.Y, -1);
        return {hdNorth, false, NorthboundColumn(centre.X), centre.Y + 3,
                previous == NoCentre ? GridHeight - 1 : previous - 2};
    }
    case 2: { // westbound, coming from the east
        const std::int32_t previous = PreviousCentre(RoadCentreColumns, centre.X, -1);
        return {hdWest, true, WestboundRow(centre.Y), centre.X + 3,
                previous == NoCentre ? GridWidth - 1 : previous - 2};
    }
    default: { // eastbound, coming from the west
        const std::int32_t previous = PreviousCentre(RoadCentreColumns, centre.X, +1);
        return {hdEast, true, EastboundRow(centre.Y), previous == NoCentre ? 0 : previous + 2,
                centre.X - 3};
    }
    }
}

constexpr std::array<Approach, ApproachCount> Approaches = [] {
    std::array<Approach, ApproachCount> approaches{};
    for (std::size_t c = 0; c < CrossroadsCount; ++c) {
        for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
            approaches[c * SignalsPerCrossroads + k] = ApproachOf(Crossroads[c].Centre, k);
        }
    }
    return approaches;
}();

constexpr CellTable EmptyTable() {
    CellTable table{};
    for (auto& column : table) {
        column.fill(-1);
    }
    return table;
}

constexpr CellTable ApproachTable = [] {
    CellTable table = EmptyTable();
    for (std::size_t i = 0; i < ApproachCount; ++i) {
        const Approach& a = Approaches[i];
        for (std::int32_t along = a.First; along <= a.Last; ++along) {
            const std::int32_t x = a.Horizontal ? along : a.Lane;
            const std::int32_t y = a.Horizontal ? a.Lane : along;
            table[x][y] = static_cast<std::int8_t>(i);
        }
    }
    return table;
}();

constexpr CellTable SignalTable = [] {
    CellTable table = EmptyTable();
    for (std::size_t i = 0; i < ApproachCount; ++i) {
        table[SignalCells[i].X][SignalCells[i].Y] = static_cast<std::int8_t>(i);
    }
    return table;
}();

// The slots a vehicle can stand in: the start vehicles' and those entry has
// handed out. Slots 45 to 49 and every slot from VehicleCount up stay empty.
template <class Visit>
void ForEachUsedSlot(const TWorld& world, Visit visit) {
    for (std::int32_t slot = 0; slot < StartVehicleCount; ++slot) {
        visit(slot);
    }
    const std::int32_t end = std::min(world.VehicleCount, MaxVehicles);
    for (std::int32_t slot = FirstEntrySlot; slot < end; ++slot) {
        visit(slot);
    }
}

} // namespace

std::int32_t ApproachAt(std::int32_t x, std::int32_t y, std::int32_t heading) {
    if (!IsInGrid(x, y)) {
        return -1;
    }
    const std::int32_t approach = ApproachTable[x][y];
    return approach >= 0 && Approaches[approach].Heading == heading ? approach : -1;
}

std::int32_t SignalAt(std::int32_t x, std::int32_t y) {
    return IsInGrid(x, y) ? SignalTable[x][y] : -1;
}

// Whole and remainder apart, so that no product outgrows the mean itself:
// the remainder's is below 2000 * 200.
std::uint64_t PassFigures::MeanWaitThousandths() const {
    if (Vehicles <= 0) {
        return 0;
    }
    const auto vehicles = static_cast<std::uint64_t>(Vehicles);
    const std::uint64_t whole = WaitSum / vehicles;
    const std::uint64_t rest = WaitSum % vehicles;
    return whole * 1000 + (rest * 2000 + vehicles) / (2 * vehicles);
}

// The sum is below 2^53, so it converts exactly and only the division rounds.
double PassFigures::MeanWait() const {
    return Vehicles > 0 ? static_cast<double>(WaitSum) / Vehicles : 0.0;
}

// Whole and remainder apart: the remainder is below count, so its product
// with 2 * scale stays below 2^97.
std::uint64_t ScaledMean(WideSum sum, std::uint64_t count, std::uint32_t scale) {
    if (count == 0 || scale == 0) {
        return 0;
    }
    constexpr std::uint64_t Largest = std::numeric_limits<std::uint64_t>::max();
    const WideSum whole = sum / count;
    const WideSum rest = sum % count;
    if (whole > Largest / scale) {
        return Largest;
    }
    const WideSum rounded = whole * scale + (rest * scale * 2 + count) / (WideSum{count} * 2);
    return rounded > Largest ? Largest : static_cast<std::uint64_t>(rounded);
}

double Mean(WideSum sum, std::uint64_t count) {
    if (count == 0) {
        return 0.0;
    }
    return static_cast<double>(sum / count) +
           static_cast<double>(static_cast<std::uint64_t>(sum % count)) /
               static_cast<double>(count);
}

Observer::Observer(const TWorld& world) : World(&world) {
    Seen.KnownVehicleCount = world.VehicleCount;
}

Observer::Observer(const TWorld& world, const ObserverRecord& record)
    : World(&world), Seen(record) {}

void Observer::SetupDone() {
    std::fill(Seen.Waits.begin(), Seen.Waits.begin() + StartVehicleCount, 0);
}

void Observer::BeforePass() {
    const TWorld& world = *World;
    // Entry fills the slots from VehicleCount up, one at a time; whatever it
    // filled since the last pass starts waiting from 0.
    for (std::int32_t slot = std::max(Seen.KnownVehicleCount, 0);
         slot < std::min(world.VehicleCount, MaxVehicles); ++slot) {
        Seen.Waits[slot] = 0;
    }
    Seen.KnownVehicleCount = world.VehicleCount;
    ForEachUsedSlot(world, [&](std::int32_t slot) {
        Seen.Before[slot] = {world.Vehicles[slot].X, world.Vehicles[slot].Y};
    });
}

void Observer::AfterPass() {
    const TWorld& world = *World;
    PassFigures figures;
    ForEachUsedSlot(world, [&](std::int32_t slot) {
        const TVehicle& v = world.Vehicles[slot];
        if (!IsMovingHeading(v.Heading)) {
            return;
        }
        ++figures.Vehicles;
        const TCell before = Seen.Before[slot];
        std::uint64_t& wait = Seen.Waits[slot];
        if (before != TCell{v.X, v.Y}) {
            ++figures.Moving;
            wait = 0;
            const TCell start = CellAfterWrap(v.Heading, before);
            const TCell d = StepOf(v.Heading);
            const std::int32_t advance = (v.X - start.X) * d.X + (v.Y - start.Y) * d.Y;
            if (advance >= 2) {
                ++figures.Crossings;
                const std::int32_t signal = SignalAt(v.X - d.X, v.Y - d.Y);
                if (signal >= 0) {
                    ++figures.CrossingsAt[signal / SignalsPerCrossroads];
                }
            }
        } else {
            ++wait;
            if (IsInGrid(v.X, v.Y)) {
                ++Seen.Waited[v.X][v.Y];
            }
            const std::int32_t approach = ApproachAt(v.X, v.Y, v.Heading);
            if (approach >= 0) {
                ++figures.Queues[approach];
                ++figures.Queued;
            }
        }
        figures.WaitSum += wait;
        figures.MaxWait = std::max(figures.MaxWait, wait);
    });
    figures.Waiting = figures.Vehicles - figures.Moving;
    Seen.Last = figures;

    AddPass(Seen.Sums, figures);
}

void StepMeasured(TWorld& world, Observer* first, Observer* second) {
    for (Observer* observer : {first, second}) {
        if (observer != nullptr) {
            observer->BeforePass();
        }
    }
    StepWorld(world);
    for (Observer* observer : {second, first}) {
        if (observer != nullptr) {
            observer->AfterPass();
        }
    }
}

namespace {

template <class World>
PassQueues CountingQueues(World& world) {
    // Counted as each vehicle steps: it stands where the pass leaves it. The
    // count is inlined into each of the pass's copies (one for each
    // scenario's rules and each heading), where the compiler would
    // otherwise call it once a vehicle.
    PassQueues counts;
    StepWorld(
        world, [&counts](const TVehicle& v, bool stayed) __attribute__((always_inline)) {
            if (stayed) {
                ++counts.Waiting;
                const std::int32_t approach = ApproachAt(v.X, v.Y, v.Heading);
                if (approach >= 0) {
                    ++counts.Queues[approach];
                }
            }
        });
    return counts;
}

} // namespace

PassQueues StepCountingQueues(TWorld& world) {
    return CountingQueues(world);
}

PassQueues StepCountingQueues(TGridWorld& world) {
    return CountingQueues(world);
}

void StepCountingQueues(TGridWorld& world, QueueCounts& counts) {
    const TScenario& scenario = world.Scenario;
    counts.Waiting = 0;
    counts.Queues.assign(static_cast<std::size_t>(scenario.ApproachCount()), 0);
    std::int32_t* queues = counts.Queues.data();
    std::int32_t waiting = 0;
    const bool classic = world.Width == GridWidth && world.Height == GridHeight &&
                         scenario.Rows == 3 && scenario.Columns == 3;
    if (classic) {
        // The window's geometry: its table of approaches.
        StepWorld(
            world, [&](const TVehicle& v, bool stayed) __attribute__((always_inline)) {
                if (stayed) {
                    ++waiting;
                    const std::int32_t approach = ApproachAt(v.X, v.Y, v.Heading);
                    if (approach >= 0) {
                        ++queues[approach];
                    }
                }
            });
    } else {
        StepWorld(
            world, [&](const TVehicle& v, bool stayed) __attribute__((always_inline)) {
                if (stayed) {
                    ++waiting;
                    const std::int32_t approach = scenario.ApproachAt(v.X, v.Y, v.Heading);
                    if (approach >= 0) {
                        ++queues[approach];
                    }
                }
            });
    }
    counts.Waiting = waiting;
}

} // namespace traffic::measures
