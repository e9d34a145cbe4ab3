// The signal-control environments' step, in C++: the step of one world, and
// of many at once spread over threads (oneTBB), of any scenario
// (Scenario.h). A step flips the crossroads an action names, then runs its
// passes, each after the arrivals drawn for it, counting what the
// environment reports; the observation is read after the last pass. The
// Python package's VectorSteps draws the arrivals and keeps the episodes;
// everything per pass happens here.
#pragma once

#include "GridWorld.h"
#include "Measures.h"
#include "VehicleEntry.h"
#include "WorldBox.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace traffic::env {

using boxes::Interrupt;
using boxes::WorldBox;

// Arrivals are given per pass and edge, edges in the order of
// EntryDirections (east, west, north, south), or per pass and entry lane
// (Scenario.h orders them).
inline constexpr std::size_t EdgeCount = std::size(EntryDirections);
// The window's world's sizes.
inline constexpr std::size_t CrossroadsCount = measures::CrossroadsCount;
inline constexpr std::size_t ApproachCount = measures::ApproachCount;

// The observation: each approach's queue after the last pass, the lights of
// the same signals as they show (red in a clearance) and the signal clock;
// the window's world's, of 36 approaches, at these places.
inline constexpr std::size_t QueuesAt = 0;
inline constexpr std::size_t LightsAt = QueuesAt + ApproachCount;
inline constexpr std::size_t ClockAt = LightsAt + ApproachCount;
inline constexpr std::size_t ObservationSize = ClockAt + 1;

// What an observation holds, A being the approaches and C the crossroads:
//   Queues: each approach's queue after the last pass (A), the lights of the
//     same signals as they show (A), the signal clock (1): 2A + 1.
//   WaitingMoving: each approach's queue (A), its moving vehicles (A: those
//     on the approach's lane cells, from the square before or the edge to
//     the cell before the signal, that moved in the last pass), then the
//     lights and the clock: 3A + 1.
//   PhaseTime: as Queues, then for each crossroads the passes since its
//     own lights last changed, at most MaxPhaseTime: 2A + 1 + C.
enum class ObservationKind : std::uint8_t { Queues, WaitingMoving, PhaseTime };

// The most passes an observation's phase time counts.
inline constexpr std::int32_t MaxPhaseTime = 10'000;

// The sizes of a step of a world of one scenario.
struct StepShape {
    std::size_t Crossroads = CrossroadsCount; // an action's values
    std::size_t Approaches = ApproachCount;   // queues summed, and in the observation
    std::size_t Arrivals = EdgeCount;         // a pass's arrival counts: per edge or per lane
    // Arrivals per entry lane (open edges only) rather than per edge.
    bool PerLane = false;
    ObservationKind Observation = ObservationKind::Queues;
    // Whether the step counts the change in the total delay (StepCounts).
    bool CountsDelay = false;
    std::size_t Observed() const {
        switch (Observation) {
        case ObservationKind::WaitingMoving:
            return 3 * Approaches + 1;
        case ObservationKind::PhaseTime:
            return 2 * Approaches + 1 + Crossroads;
        default:
            return 2 * Approaches + 1;
        }
    }
    // Where the lights and the clock lie in an observation.
    std::size_t LightsAt() const {
        return Observation == ObservationKind::WaitingMoving ? 2 * Approaches : Approaches;
    }
    std::size_t ClockAt() const { return LightsAt() + Approaches; }

    // The shape of `scenario`'s step, its arrivals per edge or per lane.
    static StepShape Of(const TScenario& scenario, bool perLane = false);
    friend bool operator==(const StepShape&, const StepShape&) = default;
};

// Each crossroads' own lights (its southbound signal's, whatever a
// clearance shows) and the passes since they last changed, kept for a
// world across its steps for a PhaseTime observation: C of each.
struct PhaseClock {
    std::int32_t* Passes = nullptr;
    std::uint8_t* Lights = nullptr;
};

// Starts the phase clock of the box's world: every crossroads' lights as
// they stand, changed 0 passes ago. The caller holds the box.
void StartPhaseClock(WorldBox& box, const StepShape& shape, const PhaseClock& clock);

// Writes the box's observation to out[0 .. shape.Observed()), with the
// passes of `clock` for a PhaseTime observation (0 where it has none); the
// caller holds the box.
void Observe(WorldBox& box, const StepShape& shape, std::int32_t* out,
             const PhaseClock& clock = {});

// What bit c of an action (c in the order of Crossroads) asks of crossroads c.
enum class ActionMeaning : std::uint8_t {
    // 1 flips its four signals now, before the step's first pass.
    Flip,
    // 1 asks for green on its north/south pair, 0 on its east/west pair,
    // for the whole step: it flips where its lights show the other before
    // the first pass, and again after any pass whose clock flipped every
    // light, so that every pass of the step runs, and the step ends, with
    // the phase asked for.
    Phase,
};

// What a step adds up over its passes, and what stands after them: the
// vehicles on the map and the arrivals waiting at open edges. At open edges
// an arrival is placed when it joins its lane's queue, refused when the queue
// is full; a trip ends when its vehicle leaves, its passes counted from its
// arrival.
struct StepCounts {
    std::uint64_t Placed = 0;
    std::uint64_t Refused = 0;
    std::uint64_t Waiting = 0;
    std::uint64_t Trips = 0;
    std::uint64_t TripPasses = 0;
    // The ended trips' delay, waiting and stops (TTrip).
    std::uint64_t TripDelay = 0;
    std::uint64_t TripWaiting = 0;
    std::uint64_t TripStops = 0;
    // With CountsDelay: the change in the total delay over the step, the
    // vehicles on the map that made no plain step in a pass and the
    // arrivals waiting in the entry queues after it, each pass.
    std::int64_t DelayChange = 0;
    std::int32_t Vehicles = 0;
    std::int64_t EntryWaiting = 0;
};

// The most vehicles that may arrive at one edge before one pass. Each one
// spends a draw of the lane generator even when the edge is full, so a
// count is work; far more than any arrival rate an environment takes gives
// (a Poisson count of mean 1000 never comes near it).
inline constexpr std::int32_t MaxArrivals = 1 << 12;

// True when every one of `passes` rows of arrivals from `rows` holds counts
// from 0 to MaxArrivals.
bool ArrivalsFit(const std::int32_t* rows, std::int64_t passes);

// An action to carry out before a share's passes: a byte per crossroads, in
// the scenario's order (Scenario.h), nonzero 1.
struct Action {
    const std::uint8_t* Flips = nullptr;
    ActionMeaning Meaning = ActionMeaning::Flip;
};

// A share of one world's step, the part that runs while the box is held
// (WorldBox.h): the step's action carried out first when `begins` (the share
// that begins the step), then one pass for each of `passes` rows of
// `arrivals` (shape.Arrivals each, from 0 to MaxArrivals), each approach's
// queue of every pass added to queued[0 .. shape.Approaches), the arrivals,
// the waiting vehicles and the trips that ended to `counts`; a Phase action
// is put back after every pass whose clock flipped the lights. Then the
// observation after the last pass into observation[0 .. shape.Observed()),
// and the vehicle count and the arrivals waiting into `counts`. The one step
// of a world that both the single environment's step and the vector step
// run.
void RunShare(WorldBox& box, const StepShape& shape, const Action& action, bool begins,
              const std::int32_t* arrivals, std::int64_t passes, std::int64_t* queued,
              StepCounts& counts, std::int32_t* observation, const PhaseClock& clock = {});

// One environment's step on one world: the action carried out, then one
// pass for each of the `passes` rows of `arrivals`, as RunShare says, in
// shares of at most PassesPerInterruptCheck passes, the box held during
// each. Between two shares it asks `interrupted`, and stops when it says
// so, returning false: the world is then after a whole pass, and
// `observation` and the sums are its own. std::invalid_argument, before
// anything runs, for arrivals ArrivalsFit refuses.
bool StepEnvironment(WorldBox& box, const StepShape& shape, Action action,
                     const std::int32_t* arrivals, std::uint64_t passes, std::int32_t* observation,
                     std::int64_t* queued, StepCounts& counts, const Interrupt& interrupted,
                     const PhaseClock& clock = {});

// Draws the next `count` rows of world `world`'s arrivals into rows[0 ..
// count * shape.Arrivals), each count from 0 to MaxArrivals: the rows of its
// stream that follow those it drew last. Called by the thread that steps
// the world, for one world at a time.
using Draw = std::function<void(std::int64_t world, std::int32_t* rows, std::int64_t count)>;

// The step of many environments, each on a world of its own: everything
// one call is handed, in C order, n being the number of worlds. A call is a
// whole step: each world's action is carried out, its step's counts and
// queues start from zero, and, when it is active, its episode's steps go up
// by one.
struct Batch {
    std::span<WorldBox* const> Worlds;     // n, each at most once (CheckWorlds), of one scenario
    StepShape Shape;                       // of its scenario
    const std::uint8_t* Active = nullptr;  // [n]: nonzero is active; others are left as they are
    const std::uint8_t* Actions = nullptr; // [n][Shape.Crossroads], nonzero is 1
    ActionMeaning Meaning = ActionMeaning::Flip;
    // [n][Block][Shape.Arrivals]: the arrivals drawn ahead for each world, a row
    // per pass from row Cursors[i]. Without DrawMore, a step takes the rows
    // Cursors[i] .. Cursors[i] + Passes - 1, which must be there. With it, a
    // world whose block runs out draws the whole block again (its cursor back
    // at 0), as often as its passes need.
    std::int32_t* Arrivals = nullptr;
    std::int64_t Block = 0;
    std::int64_t* Cursors = nullptr;      // [n], moved past the rows taken
    std::int64_t Passes = 0;              // of every active world
    std::int32_t* Observations = nullptr; // [n][Shape.Observed()], written
    std::int64_t* Queued = nullptr;       // [n][Shape.Approaches], added to
    // [CountRows][n], a row per count (CountRow): over the step, arrivals
    // placed and refused, the waiting vehicles summed over its passes and
    // the trips that ended with their passes, and the vehicle count and the
    // arrivals waiting after them; over the episode, arrivals placed and
    // refused and the steps.
    std::int64_t* Counts = nullptr;
    Draw DrawMore;
    // [n][Shape.Crossroads] each, for a PhaseTime observation (else null).
    std::int32_t* PhasePasses = nullptr;
    std::uint8_t* PhaseLights = nullptr;
};

enum CountRow : std::int64_t {
    // The step's, from zero at its start:
    StepPlaced,
    StepRefused,
    StepWaiting,
    StepTrips,
    StepTripPasses,
    StepTripDelay,
    StepTripWaiting,
    StepTripStops,
    StepDelayChange,
    VehicleCount,
    EntryWaiting,
    // The episode's:
    EpisodePlaced,
    EpisodeRefused,
    EpisodeSteps,
    CountRows,
};

// std::invalid_argument unless every active world's cursor lies inside its
// block, counted from `cursors` (n, the batch's own or a copy of them), and
// the rows its step takes from there (without DrawMore, all its passes'
// rows, which must be inside the block; with it, those up to the block's
// end) hold counts ArrivalsFit takes.
void CheckBatch(const Batch& batch, const std::int64_t* cursors);

// std::invalid_argument if a world is listed twice: it would take two steps.
// Once for a set of worlds that steps many times (StepBatch does not look).
void CheckWorlds(std::span<WorldBox* const> worlds);

// About 30 to 50 milliseconds of one thread's work.
inline constexpr std::int64_t WorldPassesPerRound = 32768;

// How long a thread that helped with a step of many worlds (StepBatch)
// stays awake for the next, spinning, before it goes back to oneTBB and
// sleeps: the microseconds TRAFFICSIM_SPIN_US gives (a whole number from 0
// to MaxSpinMicroseconds; 0: it sleeps at once, as oneTBB's workers do),
// read once, when first asked; DefaultSpinMicroseconds when it is unset or
// anything else.
inline constexpr std::int64_t DefaultSpinMicroseconds = 20;
inline constexpr std::int64_t MaxSpinMicroseconds = 1'000'000;
std::int64_t SpinMicroseconds();

// Every active world's step, spread over at most `threads` threads (never
// more than the cores this process may use; 1: the calling thread alone).
// The work goes in rounds of at most `passesPerRound` world passes (the next
// few passes of every world, or with more worlds than that, the next pass
// of a share of them); between two rounds the calling thread asks
// `interrupted`, with no world held, and stops when it says so, returning
// false: every world is then after whole passes (worlds may differ by one
// round's passes), with its cursor, sums and observation its own.
// std::invalid_argument, before anything runs, for a batch CheckBatch
// refuses.
//
// Threads. One call at a time may use a batch: its arrays are written
// without a lock, so a caller that may be entered again while a call runs
// (from another thread, or from a signal handler that `interrupted` runs)
// must refuse the second call itself, as the Python package's VectorSteps
// does. Within a call, world i and its slices of every array (its cursor,
// rows of arrivals, observation, queued and column of counts) belong to
// the one thread that steps it in a round, which holds the world's box
// while its share runs (RunShare) and only then, and draws its arrivals
// (DrawMore) without holding it; the cursors are read once,
// when the call begins, so nothing written to them during the call can move
// a world outside its block. Where a round gives each thread fewer than 64
// worlds, world i's column of counts and its cursor are written by the
// calling thread once the round's threads are done (their sums handed over
// in a cache line of world i's own), so that no two threads write one cache
// line of counts. Two calls over different batches may list the
// same worlds: each world's box keeps their passes apart, never their order.
// The threads other than the calling one are oneTBB's workers of an arena
// kept for each thread count; after a round they spin for the next for
// SpinMicroseconds(), then go back to oneTBB, which lets them sleep; a call
// that finds another thread's call using the same arena runs beside it with
// the workers that are free.
bool StepBatch(const Batch& batch, int threads, const Interrupt& interrupted,
               std::int64_t passesPerRound = WorldPassesPerRound);

} // namespace traffic::env
