// The step of a vehicle, written out here so that the pass that tells what
// each vehicle did (StepAllVehicles with a callback, VehicleMovement.h) is
// compiled into its caller: counting what a pass leaves waiting as the
// vehicles step costs a comparison a vehicle, where a second look at the
// table after the pass would cost a loop. Part of the world's movement;
// include VehicleMovement.h, not this.
//
// Written once for every form a world is kept in: a World is TWorld, or
// another with the same members whose TrafficGrid holds the same codes in
// narrower cells (TCompactWorld), reached through LightIsGreen for its
// lights.
#pragma once

#include "WorldState.h"

#include <cstdint>
#include <type_traits>

namespace traffic::movement {

// Each heading gets its own copy of the step, so the direction, the far edge
// and the entry cell are constants and the cells ahead sit at fixed offsets
// in the grid; only the choice of copy depends on the slot.
template <std::int32_t Heading>
struct Lane {
    static constexpr std::int32_t Dx = StepOf(Heading).X;
    static constexpr std::int32_t Dy = StepOf(Heading).Y;
    static constexpr bool Horizontal = Dx != 0;

    // A vehicle stands inside the grid, so a cell one or two steps ahead can
    // only leave it along the direction of travel.
    static constexpr bool InGrid(std::int32_t x, std::int32_t y) {
        return Horizontal ? static_cast<std::uint32_t>(x) < GridWidth
                          : static_cast<std::uint32_t>(y) < GridHeight;
    }
};

// Steps one vehicle of this heading; true when it stands where it stood.
template <std::int32_t Heading, class World>
inline bool StepAs(World& world, TVehicle& v) {
    using L = Lane<Heading>;
    auto& grid = world.TrafficGrid;
    using Cell = std::remove_reference_t<decltype(grid[0][0])>;
    const std::int32_t startX = v.X;
    const std::int32_t startY = v.Y;
    std::int32_t x = startX;
    std::int32_t y = startY;

    // At the far edge the vehicle jumps to its lane's entry cell
    // (WorldState.h). The cell it lands on is neither tested nor marked.
    if (const TCell start = CellAfterWrap(Heading, {x, y}); start != TCell{x, y}) [[unlikely]] {
        grid[x][y] = Cell{cellRoad};
        x = start.X;
        y = start.Y;
    }

    // Past the wrap the vehicle stands short of its far edge, so the cell
    // ahead lies inside the grid; only the hop can look beyond it. Whether
    // the road ahead is free is as likely as not, so the step is written as
    // selected values rather than as a branch the processor would guess.
    Cell& here = grid[x][y];
    Cell& ahead = grid[x + L::Dx][y + L::Dy];
    const Cell hereCode = here;
    const Cell aheadCode = ahead;
    const bool steps = aheadCode == cellRoad;
    here = steps ? Cell{cellRoad} : hereCode;
    ahead = steps ? Cell{cellVehicle} : aheadCode;
    x += steps ? L::Dx : 0;
    y += steps ? L::Dy : 0;

    // The hop over the stop cell of a green signal onto free road. Outside
    // the grid there is neither a signal nor a landing cell.
    const std::int32_t sx = x + L::Dx;
    const std::int32_t sy = y + L::Dy;
    const std::int32_t tx = sx + L::Dx;
    const std::int32_t ty = sy + L::Dy;
    if (L::InGrid(sx, sy) && grid[sx][sy] == cellSignal) [[unlikely]] {
        if (LightIsGreen(world, sx, sy) && L::InGrid(tx, ty) && grid[tx][ty] == cellRoad) {
            grid[x][y] = Cell{cellRoad};
            grid[tx][ty] = Cell{cellVehicle};
            x = tx;
            y = ty;
        }
    }
    v.X = x;
    v.Y = y;
    return x == startX && y == startY;
}

// Steps one slot and tells `stepped` about it, if it holds a vehicle.
template <class World, class Stepped>
inline void Step(World& world, TVehicle& vehicle, Stepped& stepped) {
    switch (vehicle.Heading) {
    case hdNorth:
        return stepped(vehicle, StepAs<hdNorth>(world, vehicle));
    case hdSouth:
        return stepped(vehicle, StepAs<hdSouth>(world, vehicle));
    case hdEast:
        return stepped(vehicle, StepAs<hdEast>(world, vehicle));
    case hdWest:
        return stepped(vehicle, StepAs<hdWest>(world, vehicle));
    default:
        return; // slots without a moving heading stay where they are
    }
}

} // namespace traffic::movement
