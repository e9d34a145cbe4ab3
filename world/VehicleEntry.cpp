/*
 * Puts vehicles on the map in two ways. The four Adds hand an edge number to AddVehicleAt, which
 * tries once and drops the vehicle if it finds no room. For a TGridWorld, Arrive queues the
 * current pass number instead, and EnterQueued later turns the head of each queue into a vehicle,
 * a trip record and a marked cell.
 */
#include "VehicleEntry.h"

#include "WorldState.h"

#include <algorithm>

namespace traffic {

// The edge numbers 0 to 3 must keep the order of EntryDirections, as AddVehicleAt picks the lanes
// by them.
void AddEastbound(TWorld& world) {
    AddVehicleAt(world, 0);
}
void AddWestbound(TWorld& world) {
    AddVehicleAt(world, 1);
}
void AddNorthbound(TWorld& world) {
    AddVehicleAt(world, 2);
}
void AddSouthbound(TWorld& world) {
    AddVehicleAt(world, 3);
}

const TEntryDirection* EntryDirectionNamed(std::string_view name) {
    for (const TEntryDirection& direction : EntryDirections) {
        if (name == direction.Name) {
            return &direction;
        }
    }
    return nullptr;
}

bool Arrive(TGridWorld& world, std::int32_t lane) {
    std::deque<std::int64_t>& queue = world.Queues[static_cast<std::size_t>(lane)];
    // With a QueueLimit of 0 every arrival is refused.
    if (static_cast<std::int64_t>(queue.size()) >= world.Scenario.QueueLimit) {
        return false;
    }
    queue.push_back(world.Passes);
    return true;
}

std::int32_t EnterQueued(TGridWorld& world) {
    std::int32_t entered = 0;
    const auto table = static_cast<std::int32_t>(world.Vehicles.size());
    for (std::int32_t lane = 0; lane < static_cast<std::int32_t>(world.Queues.size()); ++lane) {
        std::deque<std::int64_t>& queue = world.Queues[static_cast<std::size_t>(lane)];
        if (queue.empty()) {
            continue;
        }
        const TEntryCell entry = world.Scenario.EntryOf(lane);
        std::uint8_t& target = CellOf(world, entry.Cell.X, entry.Cell.Y);
        if (target != cellRoad) {
            continue;
        }
        // Leave lowers LowestFree when it frees a lower slot, so the search can resume here rather
        // than at 0.
        while (world.LowestFree < table &&
               world.Free[static_cast<std::size_t>(world.LowestFree)] == 0) {
            ++world.LowestFree;
        }
        if (world.LowestFree >= table) {
            break; // the table is full: every queue waits
        }
        const std::int32_t slot = world.LowestFree;
        const auto at = static_cast<std::size_t>(slot);
        world.Free[at] = 0;
        // A high-water mark: refilling slot 2 while SlotsInUse is 5 leaves it at 5.
        world.SlotsInUse = std::max(world.SlotsInUse, slot + 1);
        world.Vehicles[at] = {entry.Cell.X, entry.Cell.Y, entry.Heading};
        world.Trips[at] = {.Arrived = queue.front(), .Entered = world.Passes, .Lane = lane};
        queue.pop_front();
        target = cellVehicle;
        ++world.VehicleCount;
        ++entered;
    }
    return entered;
}

std::int64_t Waiting(const TGridWorld& world) {
    std::int64_t waiting = 0;
    for (const std::deque<std::int64_t>& queue : world.Queues) {
        waiting += static_cast<std::int64_t>(queue.size());
    }
    return waiting;
}

} // namespace traffic
