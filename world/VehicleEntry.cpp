#include "VehicleEntry.h"

#include "WorldState.h"

namespace traffic {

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

} // namespace traffic
