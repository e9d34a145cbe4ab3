#include "GridWorld.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace traffic {

namespace {

// The fields both forms hold as they are, each as the pair of its members:
// the one list that Compact and Expand copy, each its own way round.
template <class Visit>
constexpr void ForEachSharedField(Visit&& visit) {
    visit(&TWorld::Vehicles, &TGridWorld::Vehicles);
    visit(&TWorld::VehicleCount, &TGridWorld::VehicleCount);
    visit(&TWorld::StopRequested, &TGridWorld::StopRequested);
    visit(&TWorld::SignalTicks, &TGridWorld::SignalTicks);
    visit(&TWorld::SignalInterval, &TGridWorld::SignalInterval);
    visit(&TWorld::LaneRandomState, &TGridWorld::LaneRandomState);
}

// The fields each form holds in a way of its own, converted cell by cell
// in Compact and Expand: the map (TrafficGrid, the grid form's Cells) and
// the lights (LightGrid, the grid form's Lights).
constexpr std::size_t ConvertedFields = 2;

template <class From, class To>
void CopyField(const From& from, To& to) {
    if constexpr (std::is_array_v<From> || std::is_array_v<To>) {
        std::copy(std::begin(from), std::end(from), std::begin(to));
    } else {
        to = from;
    }
}

constexpr std::size_t SharedFields = [] {
    std::size_t count = 0;
    ForEachSharedField([&count](auto, auto) { ++count; });
    return count;
}();

// The number of fields of an aggregate: the most braced initializers it
// takes, one a field (a brace each, so that an array takes one too).
struct AnyField {
    template <class T>
    operator T() const;
};

template <class T, std::size_t... I>
constexpr bool TakesFields(std::index_sequence<I...>) {
    return requires {
        T{{(void(I), AnyField{})}...};
    };
}

template <class T, std::size_t N = 0>
constexpr std::size_t FieldCount() {
    if constexpr (TakesFields<T>(std::make_index_sequence<N + 1>{})) {
        return FieldCount<T, N + 1>();
    } else {
        return N;
    }
}

static_assert(FieldCount<TWorld>() == ConvertedFields + SharedFields,
              "TWorld has a field that Compact and Expand do not carry across, or lost one: give "
              "TGridWorld the same field and add the pair to ForEachSharedField, or convert it "
              "in Compact and Expand and count it in ConvertedFields");

std::size_t CellCount(const TScenario& scenario) {
    return static_cast<std::size_t>(scenario.Width()) * static_cast<std::size_t>(scenario.Height());
}

// Every light of `cells` green; no bit past the last cell set.
std::vector<std::uint64_t> AllGreen(std::size_t cells) {
    std::vector<std::uint64_t> lights((cells + 63) / 64, ~std::uint64_t{0});
    if (cells % 64 != 0) {
        lights.back() = (std::uint64_t{1} << (cells % 64)) - 1;
    }
    return lights;
}

} // namespace

TGridWorld::TGridWorld(const TScenario& scenario)
    : Scenario(scenario), Width(scenario.Width()), Height(scenario.Height()),
      Cells(CellCount(scenario), static_cast<std::uint8_t>(cellGrass)),
      Lights(AllGreen(CellCount(scenario))), Vehicles(static_cast<std::size_t>(scenario.TableSize)),
      VehicleCount(scenario.OpenEdges ? 0 : scenario.FirstEntrySlotOf()),
      SignalInterval(scenario.SignalInterval),
      TurnsLeft(scenario.Turns() ? static_cast<std::size_t>(scenario.TableSize) : 0, 0),
      Clearing(static_cast<std::size_t>(scenario.CrossroadsCount()), 0),
      Trips(scenario.OpenEdges ? static_cast<std::size_t>(scenario.TableSize) : 0),
      Free(scenario.OpenEdges ? static_cast<std::size_t>(scenario.TableSize) : 0, 1),
      Queues(scenario.OpenEdges ? static_cast<std::size_t>(scenario.EntryLaneCount()) : 0) {}

void FlipAllLights(TGridWorld& world) {
    for (std::uint64_t& word : world.Lights) {
        word = ~word;
    }
    if (const std::size_t cells = world.Cells.size(); cells % 64 != 0) {
        world.Lights.back() &= (std::uint64_t{1} << (cells % 64)) - 1;
    }
}

bool FitsCompact(const TWorld& world) {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            if (static_cast<std::uint32_t>(world.TrafficGrid[x][y]) > 0xFF ||
                static_cast<std::uint32_t>(world.LightGrid[x][y].State) > 1) {
                return false;
            }
        }
    }
    return true;
}

void Compact(const TWorld& world, TGridWorld& out) {
    if (!(out.Scenario == ClassicScenario)) {
        out = TGridWorld(ClassicScenario);
    }
    std::fill(out.Lights.begin(), out.Lights.end(), 0);
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            CellOf(out, x, y) = static_cast<std::uint8_t>(world.TrafficGrid[x][y]);
            SetLight(out, x, y, world.LightGrid[x][y].State == lightGreen);
        }
    }
    ForEachSharedField([&](auto full, auto grid) { CopyField(world.*full, out.*grid); });
}

void Expand(const TGridWorld& world, TWorld& out) {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            out.TrafficGrid[x][y] = CellOf(world, x, y);
            out.LightGrid[x][y].State = LightIsGreen(world, x, y) ? lightGreen : lightRed;
        }
    }
    ForEachSharedField([&](auto full, auto grid) { CopyField(world.*grid, out.*full); });
}

TTripsUnderWay TripsUnderWay(const TGridWorld& world) {
    TTripsUnderWay under;
    if (!world.Scenario.OpenEdges) {
        return under;
    }
    for (std::size_t slot = 0; slot < static_cast<std::size_t>(world.SlotsInUse); ++slot) {
        if (world.Free[slot] != 0) {
            continue;
        }
        const TTrip& trip = world.Trips[slot];
        ++under.Vehicles;
        under.Delay += TripDelay(trip);
        under.Waiting += TripWaiting(trip);
        under.Stops += trip.Stops;
    }
    for (const std::deque<std::int64_t>& queue : world.Queues) {
        for (const std::int64_t arrived : queue) {
            ++under.Vehicles;
            under.Delay += world.Passes - arrived;
            under.Waiting += world.Passes - arrived;
        }
    }
    return under;
}

void ResetWorld(TGridWorld& world) {
    // In place: what points into the world's cells, lights and table stays
    // good, as their memory is the world's own again after the move.
    TGridWorld fresh(world.Scenario);
    std::copy(fresh.Cells.begin(), fresh.Cells.end(), world.Cells.begin());
    std::copy(fresh.Lights.begin(), fresh.Lights.end(), world.Lights.begin());
    std::copy(fresh.Vehicles.begin(), fresh.Vehicles.end(), world.Vehicles.begin());
    fresh.Cells.swap(world.Cells);
    fresh.Lights.swap(world.Lights);
    fresh.Vehicles.swap(world.Vehicles);
    world = std::move(fresh);
}

} // namespace traffic
