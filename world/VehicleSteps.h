// The step of a vehicle, written out here so that the pass that tells what
// each vehicle did (StepAllVehicles with a callback, VehicleMovement.h) is
// compiled into its caller: counting what a pass leaves waiting as the
// vehicles step costs a comparison a vehicle, where a second look at the
// table after the pass would cost a loop. Part of the world's movement;
// include VehicleMovement.h, not this.
//
// Written once for every form a world is kept in and every scenario
// (GridWorld.h): a World is TWorld, the window's world, or TGridWorld, a
// world of any scenario, reached through the accessors there. What a
// scenario adds to the window's rules is fixed for a whole pass (Rules), so
// that the window's world steps by the same instructions in both forms:
//
// - Open edges: a vehicle at the far edge leaves, where it would wrap: its
//   cell becomes road, its slot is free, and its trip is recorded.
// - Turns: a vehicle that hops into a crossroads' square draws whether it
//   turns there, from the world's turn generator; a right turn takes the
//   crossing lane at once, on the square's first cell, a left turn on its
//   third.
// - Clearance: a signal of a crossroads that flipped less than Clearance
//   passes ago shows red, whatever its light.
#pragma once

#include "GridWorld.h"
#include "WorldState.h"

#include <cstdint>
#include <type_traits>

namespace traffic::movement {

// What a pass of a world asks of its scenario, as constants.
template <bool OpenEdges, bool Turning, bool Clearing>
struct Rules {
    static constexpr bool Open = OpenEdges;
    static constexpr bool Turns = Turning;
    static constexpr bool Clearance = Clearing;
};
// The window's world's.
using ClassicRules = Rules<false, false, false>;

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
    template <class Grid>
    static bool InGrid(const Grid& grid, std::int32_t x, std::int32_t y) {
        return Horizontal
                   ? static_cast<std::uint32_t>(x) < static_cast<std::uint32_t>(grid.Width())
                   : static_cast<std::uint32_t>(y) < static_cast<std::uint32_t>(grid.Height());
    }

    // At the far edge of its lane, where it wraps or leaves.
    template <class Grid>
    static bool AtFarEdge(const Grid& grid, std::int32_t x, std::int32_t y) {
        switch (Heading) {
        case hdEast:
            return x >= grid.Width() - 1;
        case hdWest:
            return x <= 0;
        case hdNorth:
            return y <= 0;
        default:
            return y >= grid.Height() - 1;
        }
    }

    // Where it wraps to: its lane's entry cell (WorldState.h).
    template <class Grid>
    static TCell Reentry(const Grid& grid, std::int32_t x, std::int32_t y) {
        switch (Heading) {
        case hdEast:
            return {EastboundEntryColumn, y};
        case hdWest:
            return {grid.Width() - 1, y};
        case hdNorth:
            return {x, grid.Height() - 1};
        default:
            return {x, SouthboundEntryRow};
        }
    }
};

// The headings a vehicle takes when it turns right and left.
constexpr std::int32_t RightOf(std::int32_t heading) {
    return heading == hdEast    ? hdSouth
           : heading == hdSouth ? hdWest
           : heading == hdWest  ? hdNorth
                                : hdEast;
}
constexpr std::int32_t LeftOf(std::int32_t heading) {
    return heading == hdEast    ? hdNorth
           : heading == hdNorth ? hdWest
           : heading == hdWest  ? hdSouth
                                : hdEast;
}

// Whether the signal at (sx, sy), ahead of a vehicle of this heading, lets
// it go.
template <std::int32_t Heading, class R, class World, class Grid>
inline bool LetsGo(const World& world, const Grid& grid, std::int32_t sx, std::int32_t sy) {
    if constexpr (R::Clearance) {
        const std::int32_t c = ScenarioOf(world).CrossroadsOfSignal(Heading, {sx, sy});
        if (world.Clearing[static_cast<std::size_t>(c)] > 0) {
            return false;
        }
    }
    return grid.Green(sx, sy);
}

// One draw of the world's turn generator: 0 to 2^32 - 1.
inline std::uint32_t TurnDraw(TGridWorld& world) {
    world.TurnRandomState = world.TurnRandomState * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(world.TurnRandomState >> 32);
}

// A share in millionths as a bound on a draw of TurnDraw.
constexpr std::uint64_t DrawBound(std::int64_t millionths) {
    return static_cast<std::uint64_t>(millionths) * (std::uint64_t{1} << 32) / 1'000'000;
}

// Slot `slot` has hopped into a square, heading `heading`, onto its first
// cell: it turns right there, or will turn left on the third, or goes on.
inline void Entered(TGridWorld& world, std::int32_t slot, std::int32_t heading) {
    const std::uint64_t draw = TurnDraw(world);
    const TScenario& s = world.Scenario;
    if (draw < DrawBound(s.LeftMillionths)) {
        world.TurnsLeft[static_cast<std::size_t>(slot)] = 1;
    } else if (draw < DrawBound(std::int64_t{s.LeftMillionths} + s.RightMillionths)) {
        world.Vehicles[static_cast<std::size_t>(slot)].Heading = RightOf(heading);
    }
}

// Whether (x, y), on a lane of this heading inside a square, is the
// square's third cell along it, where a left turn is taken.
template <std::int32_t Heading>
inline bool OnThirdCell(const TScenario& s, std::int32_t x, std::int32_t y) {
    switch (Heading) {
    case hdEast:
        return (x - 1) % s.ColumnSpacing == 0;
    case hdWest:
        return (x + 1) % s.ColumnSpacing == 0;
    case hdNorth:
        return (y + 1) % s.RowSpacing == 0;
    default:
        return (y - 1) % s.RowSpacing == 0;
    }
}

// The vehicle of slot `slot` drove off an open edge heading `heading`.
void Leave(TGridWorld& world, std::int32_t slot, std::int32_t heading);

// What a step did: the vehicle moved, stood where it stood, or left.
enum class Stepped { Moved, Stood, Left };

// Steps the vehicle `v` of slot `slot`, of this heading, on `grid`, the
// world's map (GridOf).
template <std::int32_t Heading, class R, class World, class Grid>
inline Stepped StepAs(World& world, const Grid& grid, TVehicle& v, std::int32_t slot) {
    using L = Lane<Heading>;
    using Cell = std::remove_reference_t<decltype(grid(0, 0))>;
    const std::ptrdiff_t ahead = L::Dx * grid.Stride() + L::Dy;
    const std::int32_t startX = v.X;
    const std::int32_t startY = v.Y;
    std::int32_t x = startX;
    std::int32_t y = startY;

    // At the far edge the vehicle jumps to its lane's entry cell
    // (WorldState.h), or at an open edge leaves. The cell it lands on is
    // neither tested nor marked.
    if (L::AtFarEdge(grid, x, y)) [[unlikely]] {
        grid(x, y) = Cell{cellRoad};
        if constexpr (R::Open) {
            Leave(world, slot, Heading);
            return Stepped::Left;
        }
        const TCell start = L::Reentry(grid, x, y);
        x = start.X;
        y = start.Y;
    }

    // Past the wrap the vehicle stands short of its far edge, so the cell
    // ahead lies inside the grid; only the hop can look beyond it. Whether
    // the road ahead is free is as likely as not, so the step is written as
    // selected values rather than as a branch the processor would guess.
    Cell* here = &grid(x, y);
    const Cell hereCode = here[0];
    const Cell aheadCode = here[ahead];
    const bool steps = aheadCode == cellRoad;
    here[0] = steps ? Cell{cellRoad} : hereCode;
    here[ahead] = steps ? Cell{cellVehicle} : aheadCode;
    here += steps ? ahead : 0;
    x += steps ? L::Dx : 0;
    y += steps ? L::Dy : 0;

    // The hop over the stop cell of a green signal onto free road. Outside
    // the grid there is neither a signal nor a landing cell.
    const std::int32_t sx = x + L::Dx;
    const std::int32_t sy = y + L::Dy;
    bool hopped = false;
    if (L::InGrid(grid, sx, sy) && here[ahead] == cellSignal) [[unlikely]] {
        if (LetsGo<Heading, R>(world, grid, sx, sy) && L::InGrid(grid, sx + L::Dx, sy + L::Dy) &&
            here[2 * ahead] == cellRoad) {
            here[0] = Cell{cellRoad};
            here[2 * ahead] = Cell{cellVehicle};
            x = sx + L::Dx;
            y = sy + L::Dy;
            hopped = true;
        }
    }
    v.X = x;
    v.Y = y;
    if constexpr (R::Open) {
        // The trip's measures, without a branch: a pass without a plain
        // step is delay, one it stood is waiting, and a stand after moving
        // (or entering) is a stop.
        TTrip& trip = world.Trips[static_cast<std::size_t>(slot)];
        trip.Cells += L::Horizontal ? (x - startX) * L::Dx : (y - startY) * L::Dy;
        const bool stood = x == startX && y == startY;
        trip.Delayed += steps ? 0 : 1;
        trip.Stood += stood ? 1 : 0;
        trip.Stops += stood && !trip.Standing ? 1 : 0;
        trip.Standing = stood;
    }
    if constexpr (R::Turns) {
        if (hopped) {
            Entered(world, slot, Heading);
        } else if (world.TurnsLeft[static_cast<std::size_t>(slot)] != 0 &&
                   (x != startX || y != startY) && OnThirdCell<Heading>(world.Scenario, x, y)) {
            world.TurnsLeft[static_cast<std::size_t>(slot)] = 0;
            v.Heading = LeftOf(Heading);
        }
    }
    return x == startX && y == startY ? Stepped::Stood : Stepped::Moved;
}

// Steps the vehicle of slot `slot`, of this heading, and tells `told` about
// it unless it left: a copy of the telling for each heading, so that what
// `told` makes of the heading is made for a constant.
template <std::int32_t Heading, class R, class World, class Grid, class Told>
inline void StepAndTell(World& world, const Grid& grid, TVehicle& vehicle, std::int32_t slot,
                        Told& told) {
    const Stepped done = StepAs<Heading, R>(world, grid, vehicle, slot);
    if constexpr (R::Open) {
        if (done == Stepped::Left) {
            return;
        }
    }
    told(vehicle, done == Stepped::Stood);
}

// Steps one slot and tells `told` about it, if it holds a vehicle that
// stays on the map.
template <class R, class World, class Grid, class Told>
inline void Step(World& world, const Grid& grid, TVehicle& vehicle, std::int32_t slot, Told& told) {
    switch (vehicle.Heading) {
    case hdNorth:
        return StepAndTell<hdNorth, R>(world, grid, vehicle, slot, told);
    case hdSouth:
        return StepAndTell<hdSouth, R>(world, grid, vehicle, slot, told);
    case hdEast:
        return StepAndTell<hdEast, R>(world, grid, vehicle, slot, told);
    case hdWest:
        return StepAndTell<hdWest, R>(world, grid, vehicle, slot, told);
    default:
        return; // slots without a moving heading stay where they are
    }
}

} // namespace traffic::movement
