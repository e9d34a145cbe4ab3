#include "VehicleMovement.h"

namespace traffic {

namespace {

struct Motion {
    std::int32_t Dx, Dy;
};

constexpr Motion MotionOf(std::int32_t heading) {
    switch (heading) {
    case hdNorth:
        return {0, -1};
    case hdSouth:
        return {0, 1};
    case hdEast:
        return {1, 0};
    default:
        return {-1, 0};
    }
}

// At the far edge the vehicle jumps to its lane's entry cell (WorldState.h).
// The cell it lands on is neither tested nor marked.
void Wrap(TVehicle& v) {
    bool atEdge = false;
    switch (v.Heading) {
    case hdEast:
        atEdge = v.X >= GridWidth - 1;
        break;
    case hdWest:
        atEdge = v.X <= 0;
        break;
    case hdNorth:
        atEdge = v.Y <= 0;
        break;
    case hdSouth:
        atEdge = v.Y >= GridHeight - 1;
        break;
    }
    if (!atEdge) {
        return;
    }
    TrafficGrid[v.X][v.Y] = cellRoad;
    switch (v.Heading) {
    case hdEast:
        v.X = EastboundEntryColumn;
        break;
    case hdWest:
        v.X = WestboundEntryColumn;
        break;
    case hdNorth:
        v.Y = NorthboundEntryRow;
        break;
    case hdSouth:
        v.Y = SouthboundEntryRow;
        break;
    }
}

void MoveTo(TVehicle& v, std::int32_t x, std::int32_t y) {
    TrafficGrid[v.X][v.Y] = cellRoad;
    TrafficGrid[x][y] = cellVehicle;
    v.X = x;
    v.Y = y;
}

// Outside the grid there is neither a signal nor a landing cell.
bool CellIs(std::int32_t x, std::int32_t y, std::int32_t code) {
    return IsInGrid(x, y) && TrafficGrid[x][y] == code;
}

} // namespace

void StepVehicle(TVehicle& vehicle) {
    if (!IsMovingHeading(vehicle.Heading)) {
        return;
    }
    const Motion d = MotionOf(vehicle.Heading);

    Wrap(vehicle);

    // Past the wrap the vehicle stands short of its far edge, so the cell
    // ahead lies inside the grid; only the hop can look beyond it.
    if (TrafficGrid[vehicle.X + d.Dx][vehicle.Y + d.Dy] == cellRoad) {
        MoveTo(vehicle, vehicle.X + d.Dx, vehicle.Y + d.Dy);
    }

    const std::int32_t sx = vehicle.X + d.Dx;
    const std::int32_t sy = vehicle.Y + d.Dy;
    const std::int32_t tx = sx + d.Dx;
    const std::int32_t ty = sy + d.Dy;
    if (CellIs(sx, sy, cellSignal) && LightGrid[sx][sy].State == lightGreen &&
        CellIs(tx, ty, cellRoad)) {
        MoveTo(vehicle, tx, ty);
    }
}

void StepAllVehicles() {
    for (TVehicle& vehicle : Vehicles) {
        StepVehicle(vehicle);
    }
}

} // namespace traffic
