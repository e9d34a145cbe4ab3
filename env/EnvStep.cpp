#include "EnvStep.h"

#include "SignalControl.h"

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace traffic::env {

namespace {

// The pass itself, what it leaves waiting counted into the box's last
// queues: measured where the box is (then World is what steps), or counted
// as the vehicles step.
void QueuePassOf(WorldBox& box, TWorld&) {
    box.QueuePass();
}
void QueuePassOf(WorldBox& box, TGridWorld&) {
    box.CompactQueuePass();
}

// The arrivals of a pass at a world whose edges wrap: at each edge (0 to
// MaxArrivals), an Add each, the lane drawn by the lane generator.
template <class World>
void AddArrivals(World& world, const std::int32_t* row, StepCounts& counts) {
    for (std::size_t edge = 0; edge < EdgeCount; ++edge) {
        std::int32_t k = row[edge];
        // A full table takes no one and draws no lane: refuse the rest at once.
        for (; k > 0 && world.VehicleCount < TableSizeOf(world); --k) {
            const std::int32_t before = world.VehicleCount;
            AddVehicleAt(world, edge);
            (world.VehicleCount > before ? counts.Placed : counts.Refused) += 1;
        }
        counts.Refused += static_cast<std::uint64_t>(std::max(k, 0));
    }
}

// The arrivals of a pass at open edges: each joins its lane's queue (a lane
// of its edge drawn, or the lane given), or is refused by a full one.
void QueueArrivals(TGridWorld& world, const StepShape& shape, const std::int32_t* row,
                   StepCounts& counts) {
    for (std::size_t j = 0; j < shape.Arrivals; ++j) {
        for (std::int32_t k = row[j]; k > 0; --k) {
            const bool joined =
                shape.PerLane ? Arrive(world, static_cast<std::int32_t>(j)) : ArriveAt(world, j);
            (joined ? counts.Placed : counts.Refused) += 1;
        }
    }
}

// Whether the world's edges are open.
bool OpenEdgesOf(const TWorld&) {
    return false;
}
bool OpenEdgesOf(const TGridWorld& world) {
    return world.Scenario.OpenEdges;
}

// The vehicles of a world whose edges wrap that made no plain step in the
// pass that took them from `before` (the table before it, arrivals placed)
// to where they stand: those that stood, or moved only by a hop (two cells
// from where they stood, or from their lane's entry cell where they
// wrapped; a plain step takes one cell and a step and a hop three).
template <class World>
std::int64_t WithoutPlainStep(World& world, const std::vector<TVehicle>& before) {
    const TVehicle* after = VehiclesOf(world);
    const std::int32_t width = WidthOf(world);
    const std::int32_t height = HeightOf(world);
    std::int64_t count = 0;
    for (std::size_t slot = 0; slot < before.size(); ++slot) {
        const TVehicle& was = before[slot];
        if (!IsMovingHeading(was.Heading)) {
            continue;
        }
        TCell from{was.X, was.Y};
        switch (was.Heading) {
        case hdEast:
            from = was.X >= width - 1 ? TCell{EastboundEntryColumn, was.Y} : from;
            break;
        case hdWest:
            from = was.X <= 0 ? TCell{width - 1, was.Y} : from;
            break;
        case hdNorth:
            from = was.Y <= 0 ? TCell{was.X, height - 1} : from;
            break;
        default:
            from = was.Y >= height - 1 ? TCell{was.X, SouthboundEntryRow} : from;
            break;
        }
        const std::int32_t cells =
            std::abs(after[slot].X - from.X) + std::abs(after[slot].Y - from.Y);
        count += cells == 0 || cells == 2 ? 1 : 0;
    }
    return count;
}

// One pass of an environment's step on `world`, the box's in one of its
// forms: `row` holds the pass's arrivals, added before it; each approach's
// queue of the pass is added to `queued`, and the trips that ended in it to
// the counts.
template <class World>
void EnvPass(WorldBox& box, World& world, const StepShape& shape, const std::int32_t* row,
             std::int64_t* queued, StepCounts& counts) {
    if constexpr (std::is_same_v<World, TGridWorld>) {
        if (world.Scenario.OpenEdges) {
            QueueArrivals(world, shape, row, counts);
        } else {
            AddArrivals(world, row, counts);
        }
    } else {
        AddArrivals(world, row, counts);
    }
    if (shape.CountsDelay && !OpenEdgesOf(world)) {
        thread_local std::vector<TVehicle> before;
        const TVehicle* table = VehiclesOf(world);
        before.assign(table, table + SlotsToStepOf(world));
        QueuePassOf(box, world);
        counts.DelayChange += WithoutPlainStep(world, before);
    } else {
        QueuePassOf(box, world);
    }
    counts.Waiting += static_cast<std::uint64_t>(box.LastWaiting());
    const std::span<const std::int32_t> queues = box.LastApproachQueues();
    for (std::size_t a = 0; a < shape.Approaches; ++a) {
        queued[a] += queues[a];
    }
    if constexpr (std::is_same_v<World, TGridWorld>) {
        for (const TFinishedTrip& trip : world.Finished) {
            ++counts.Trips;
            counts.TripPasses += static_cast<std::uint64_t>(trip.Left - trip.Trip.Arrived);
            counts.TripDelay += static_cast<std::uint64_t>(TripDelay(trip.Trip));
            counts.TripWaiting += static_cast<std::uint64_t>(TripWaiting(trip.Trip));
            counts.TripStops += static_cast<std::uint64_t>(trip.Trip.Stops);
            counts.DelayChange += shape.CountsDelay ? TripDelay(trip.Trip) : 0;
        }
    }
}

template <class World>
void ApplyActionTo(World& world, const std::uint8_t* flips, ActionMeaning meaning) {
    ScenarioOf(world).ForEachCentre([&](std::int32_t c, TCell centre) {
        bool flip = flips[c] != 0;
        if (meaning == ActionMeaning::Phase) {
            // Its own light, whatever a clearance shows.
            const TCell southbound = SignalCell(centre, 0);
            flip = flip != LightIsGreen(world, southbound.X, southbound.Y);
        }
        if (flip) {
            ToggleCrossroadsAt(world, c, centre);
        }
    });
}

// The own light of crossroads c (its southbound signal's).
template <class World>
std::uint8_t OwnLight(const World& world, TCell centre) {
    const TCell southbound = SignalCell(centre, 0);
    return LightIsGreen(world, southbound.X, southbound.Y) ? 1 : 0;
}

// The phase clock after the action (`pass` false) or after a pass: each
// crossroads whose own lights changed since the clock last looked is at 0,
// the others a pass on (after a pass).
template <class World>
void TickPhaseClock(const World& world, const PhaseClock& clock, bool pass) {
    ScenarioOf(world).ForEachCentre([&](std::int32_t c, TCell centre) {
        const std::uint8_t light = OwnLight(world, centre);
        if (light != clock.Lights[c]) {
            clock.Lights[c] = light;
            clock.Passes[c] = 0;
        } else if (pass) {
            clock.Passes[c] = std::min(clock.Passes[c] + 1, MaxPhaseTime);
        }
    });
}

template <class World>
void ObserveWorld(const World& world, const StepShape& shape, std::span<const std::int32_t> queues,
                  std::int32_t* out, const PhaseClock& clock) {
    const std::size_t lightsAt = shape.LightsAt();
    for (std::size_t a = 0; a < shape.Approaches; ++a) {
        out[a] = queues.empty() ? 0 : queues[a];
    }
    if (shape.Observation == ObservationKind::WaitingMoving) {
        // The vehicles on each approach's cells less those the last pass
        // left standing there.
        std::int32_t* moving = out + shape.Approaches;
        for (std::size_t a = 0; a < shape.Approaches; ++a) {
            moving[a] = -out[a];
        }
        const TScenario& scenario = ScenarioOf(world);
        const TVehicle* vehicles = VehiclesOf(world);
        for (std::int32_t slot = 0; slot < SlotsToStepOf(world); ++slot) {
            const TVehicle& v = vehicles[slot];
            if (IsMovingHeading(v.Heading)) {
                if (const std::int32_t a = scenario.ApproachAt(v.X, v.Y, v.Heading); a >= 0) {
                    ++moving[a];
                }
            }
        }
    }
    if (shape.Observation == ObservationKind::PhaseTime) {
        std::int32_t* passes = out + shape.ClockAt() + 1;
        for (std::size_t c = 0; c < shape.Crossroads; ++c) {
            passes[c] = clock.Passes != nullptr ? clock.Passes[c] : 0;
        }
    }
    ScenarioOf(world).ForEachCentre([&](std::int32_t c, TCell centre) {
        for (std::int32_t order = 0; order < SignalsPerCrossroads; ++order) {
            out[lightsAt + static_cast<std::size_t>(c * SignalsPerCrossroads + order)] =
                SignalShowsGreenAt(world, c, centre, order) ? lightGreen : lightRed;
        }
    });
    out[shape.ClockAt()] = world.SignalTicks;
}

// A cache line each, so that threads taking from their own stretches never
// share one.
struct alignas(64) Stretch {
    std::atomic<std::int64_t> Next;
    std::int64_t End;
};

// The indices of a call of ForEachIndex, cut into a stretch for each slot,
// and what to do with each.
struct Job {
    Stretch* Stretches = nullptr;
    int Slots = 0;
    void (*Call)(const void* body, std::int64_t i) = nullptr;
    const void* Body = nullptr;

    // Takes the indices of the stretch of slot `home` first, then whatever
    // the others have left, one at a time.
    void Drain(int home) const {
        for (int k = 0; k < Slots; ++k) {
            Stretch& stretch = Stretches[(home + k) % Slots];
            if (stretch.Next.load(std::memory_order_relaxed) >= stretch.End) {
                continue;
            }
            for (std::int64_t i;
                 (i = stretch.Next.fetch_add(1, std::memory_order_relaxed)) < stretch.End;) {
                Call(Body, i);
            }
        }
    }
};

using SpinClock = std::chrono::steady_clock;

// The threads of one arena, and the bounded wait that keeps them there
// between calls that come back to back.
//
// A call posts its job and bumps Generation; each worker that helps runs a
// task enqueued in the arena (Serve) that takes part in the job posted,
// then spins on Generation for the next one, and returns (the worker goes
// back to oneTBB, which lets it sleep) once SpinMicroseconds() pass with
// none. A call enqueues a task for each worker missing, so the first call
// after a pause pays the wake-ups, and the next ones, while the crew
// spins, none. A worker that spins on a core another program wants only
// takes its share of that core: it joins the next job when it runs again,
// and the calling thread and the others do its stretch meanwhile.
//
// Threads. One call at a time owns the crew (Owner); a call that finds it
// owned (another thread's call on the same arena) runs in the arena the
// plain way, with whatever workers are free. The job lives in the calling
// thread's frame: a helper counts itself in Inside before it looks at
// Posted, and the call takes Posted back and waits for Inside to fall to 0
// before it returns, so no helper reads a job that has gone. A helper's
// steps are seen by the caller through that count (release, acquire); the
// caller's writes before a call by the helpers through Generation.
class Crew {
public:
    explicit Crew(int slots) : Arena(slots), Slots(slots) { Arena.initialize(); }

    void Run(const Job& job) {
        const std::int64_t spin = SpinMicroseconds();
        std::unique_lock owner(Owner, std::try_to_lock);
        if (spin == 0 || !owner.owns_lock()) {
            RunInArena(job);
            return;
        }
        Posted.store(&job);
        const std::uint64_t generation = Generation.fetch_add(1) + 1;
        // Only the owner adds to Live; helpers that return take from it.
        while (Live.load() < Slots - 1) {
            Live.fetch_add(1);
            Arena.enqueue([this, generation] { Serve(generation - 1); });
        }
        job.Drain(0);
        Posted.store(nullptr);
        // Sequentially consistent, as the helper's count and its read of
        // Posted are: either it saw the job taken back, or this sees it in.
        while (Inside.load() != 0) {
            Pause();
        }
    }

private:
    static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // The plain way: a task for each slot, oneTBB's static partitioner
    // giving each worker its last slot again where it can.
    void RunInArena(const Job& job) {
        Arena.execute([&] {
            tbb::parallel_for(
                0, Slots,
                [&](int) {
                    // A slot past those in use (a busier call of the same
                    // arena woke it) starts on the stretches of the others.
                    job.Drain(tbb::this_task_arena::current_thread_index() % Slots);
                },
                tbb::static_partitioner());
        });
    }

    // Takes part in the job posted, if any is still.
    void Join(int home) {
        Inside.fetch_add(1);
        if (const Job* job = Posted.load()) {
            job->Drain(home);
        }
        Inside.fetch_sub(1, std::memory_order_release);
    }

    // A helper: joins each job posted after generation `seen`, and returns
    // after SpinMicroseconds() with none.
    void Serve(std::uint64_t seen) {
        // The master's slot is 0; the workers' 1 to Slots - 1, each kept
        // while it serves.
        const int home = tbb::this_task_arena::current_thread_index() % Slots;
        const auto spin = std::chrono::microseconds(SpinMicroseconds());
        auto deadline = SpinClock::now() + spin;
        for (;;) {
            if (const std::uint64_t now = Generation.load(std::memory_order_acquire); now != seen) {
                seen = now;
                Join(home);
                deadline = SpinClock::now() + spin;
                continue;
            }
            // The clock read every 16 pauses (under a microsecond).
            for (int k = 0; k < 16 && Generation.load(std::memory_order_relaxed) == seen; ++k) {
                Pause();
            }
            if (Generation.load(std::memory_order_relaxed) == seen &&
                SpinClock::now() >= deadline) {
                Live.fetch_sub(1);
                // A job posted as it gave up, the caller counting on it.
                if (Generation.load() != seen) {
                    Join(home);
                }
                return;
            }
        }
    }

    tbb::task_arena Arena;
    const int Slots;
    std::mutex Owner;
    // Read by every spinning helper, written once a call: a line of its own.
    alignas(64) std::atomic<std::uint64_t> Generation{0};
    std::atomic<const Job*> Posted{nullptr};
    alignas(64) std::atomic<int> Inside{0};
    // Helpers enqueued and not yet returned.
    std::atomic<int> Live{0};
};

// The crew of an arena of `threads` threads, made and started the first
// time it is asked for, under a lock, and kept for the process's life: a
// fresh arena for each step would start its threads each time, and the
// calling thread would have done most of a step's worlds before they join.
// Steps in several threads share it, as oneTBB allows. Never destroyed, as
// its threads must not be torn down after oneTBB's own teardown at exit.
Crew& CrewOf(int threads) {
    static std::mutex mutex;
    static auto* crews = new std::map<int, std::unique_ptr<Crew>>;
    const std::lock_guard lock(mutex);
    std::unique_ptr<Crew>& crew = (*crews)[threads];
    if (!crew) {
        crew = std::make_unique<Crew>(threads);
    }
    return *crew;
}

// The threads ForEachIndex spreads `count` indices over: at most `threads`,
// and none that would get fewer than `perThread` indices (a thread's share
// must outweigh the microseconds it takes to wake).
int SlotsFor(std::int64_t count, int threads, std::int64_t perThread) {
    return static_cast<int>(std::clamp<std::int64_t>(count / std::max<std::int64_t>(perThread, 1),
                                                     1, std::max(threads, 1)));
}

// Calls body(i) for every i from first to last - 1, on `slots` threads
// (oneTBB) of which the calling thread is one; with 1, in the calling
// thread alone.
//
// Each index keeps its thread: the range is cut into a stretch for each of
// the arena's slots, and a thread takes the indices of its own slot's
// stretch first, then whatever the others have left, one at a time. A slot
// is the same thread call after call (a worker keeps its slot while it
// spins between calls, and oneTBB gives it its last slot again where it
// can), so each world is stepped where its memory already is, as long as
// that thread keeps up. A thread that does not get a core in time (another
// program has it) takes no part, and the others do its stretch: nothing
// waits for it.
//
// `slots` threads take part (SlotsFor).
template <class Body>
void ForEachIndex(std::int64_t first, std::int64_t last, int slots, const Body& body) {
    const std::int64_t count = last - first;
    if (slots <= 1) {
        for (std::int64_t i = first; i < last; ++i) {
            body(i);
        }
        return;
    }
    Crew& crew = CrewOf(slots);
    const std::unique_ptr<Stretch[]> stretches(new Stretch[static_cast<std::size_t>(slots)]);
    for (int k = 0; k < slots; ++k) {
        stretches[k].Next.store(first + count * k / slots, std::memory_order_relaxed);
        stretches[k].End = first + count * (k + 1) / slots;
    }
    Job job;
    job.Stretches = stretches.get();
    job.Slots = slots;
    job.Body = &body;
    job.Call = [](const void* called, std::int64_t i) { (*static_cast<const Body*>(called))(i); };
    crew.Run(job);
}

// The observation reads the lights of the 36 signals, each on a cache line
// of its own; a world one of many steps in turn has none of them in the
// cache. Asked for before its pass, they arrive while it runs. (The compact
// form's lights are a few lines, read with the grid.)
void PrefetchSignalLights(const TWorld& world) {
    for (const TCell signal : SignalCells) {
        __builtin_prefetch(&world.LightGrid[signal.X][signal.Y]);
    }
}
void PrefetchSignalLights(const TGridWorld&) {}

// The total delay of the trips under way, at open edges (else 0).
std::int64_t DelayUnderWay(const TWorld&) {
    return 0;
}
std::int64_t DelayUnderWay(const TGridWorld& world) {
    return TripsUnderWay(world).Delay;
}

template <class World>
void RunShareOn(WorldBox& box, World& world, const StepShape& shape, const Action& action,
                bool begins, const std::int32_t* arrivals, std::int64_t passes,
                std::int64_t* queued, StepCounts& counts, std::int32_t* observation,
                const PhaseClock& clock) {
    PrefetchSignalLights(world);
    // At open edges the change in total delay is that of the trips under
    // way over the share, and the delay of those that ended in it.
    const bool tripDelay = shape.CountsDelay && OpenEdgesOf(world);
    if (tripDelay) {
        counts.DelayChange -= DelayUnderWay(world);
    }
    const bool ticks = clock.Passes != nullptr;
    if (begins) {
        ApplyActionTo(world, action.Flips, action.Meaning);
        if (ticks) {
            TickPhaseClock(world, clock, false);
        }
    }
    const std::int32_t* row = arrivals;
    const auto width = static_cast<std::ptrdiff_t>(shape.Arrivals);
    if (action.Meaning == ActionMeaning::Phase) {
        for (std::int64_t p = 0; p < passes; ++p, row += width) {
            EnvPass(box, world, shape, row, queued, counts);
            // The clock flipped every light: the phase asked for holds.
            if (world.SignalTicks == 0) {
                ApplyActionTo(world, action.Flips, ActionMeaning::Phase);
            }
            if (ticks) {
                TickPhaseClock(world, clock, true);
            }
        }
    } else if (ticks) {
        for (std::int64_t p = 0; p < passes; ++p, row += width) {
            EnvPass(box, world, shape, row, queued, counts);
            TickPhaseClock(world, clock, true);
        }
    } else {
        for (std::int64_t p = 0; p < passes; ++p, row += width) {
            EnvPass(box, world, shape, row, queued, counts);
        }
    }
    if (tripDelay) {
        counts.DelayChange += DelayUnderWay(world);
    }
    ObserveWorld(world, shape, box.LastApproachQueues(), observation, clock);
    counts.Vehicles = world.VehicleCount;
    if constexpr (std::is_same_v<World, TGridWorld>) {
        counts.EntryWaiting = Waiting(world);
    }
}

} // namespace

std::int64_t SpinMicroseconds() {
    static const std::int64_t spin = [] {
        const char* given = std::getenv("TRAFFICSIM_SPIN_US");
        if (given == nullptr || *given == '\0') {
            return DefaultSpinMicroseconds;
        }
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(given, &end, 10);
        if (errno != 0 || *end != '\0' || value < 0 || value > MaxSpinMicroseconds) {
            return DefaultSpinMicroseconds;
        }
        return static_cast<std::int64_t>(value);
    }();
    return spin;
}

StepShape StepShape::Of(const TScenario& scenario, bool perLane) {
    StepShape shape;
    shape.Crossroads = static_cast<std::size_t>(scenario.CrossroadsCount());
    shape.Approaches = static_cast<std::size_t>(scenario.ApproachCount());
    shape.PerLane = perLane;
    shape.Arrivals = perLane ? static_cast<std::size_t>(scenario.EntryLaneCount()) : EdgeCount;
    return shape;
}

void Observe(WorldBox& box, const StepShape& shape, std::int32_t* out, const PhaseClock& clock) {
    if (box.IsClassic()) {
        ObserveWorld(std::as_const(box).Full(), shape, box.LastApproachQueues(), out, clock);
    } else {
        ObserveWorld(std::as_const(box).Grid(), shape, box.LastApproachQueues(), out, clock);
    }
}

void StartPhaseClock(WorldBox& box, const StepShape& shape, const PhaseClock& clock) {
    const auto start = [&](const auto& world) {
        ScenarioOf(world).ForEachCentre([&](std::int32_t c, TCell centre) {
            clock.Lights[c] = OwnLight(world, centre);
            clock.Passes[c] = 0;
        });
    };
    std::fill_n(clock.Passes, shape.Crossroads, 0);
    if (box.IsClassic()) {
        start(std::as_const(box).Full());
    } else {
        start(std::as_const(box).Grid());
    }
}

bool ArrivalsFit(const std::int32_t* rows, std::int64_t count) {
    return std::all_of(rows, rows + count,
                       [](std::int32_t k) { return k >= 0 && k <= MaxArrivals; });
}

void RunShare(WorldBox& box, const StepShape& shape, const Action& action, bool begins,
              const std::int32_t* arrivals, std::int64_t passes, std::int64_t* queued,
              StepCounts& counts, std::int32_t* observation, const PhaseClock& clock) {
    if (TGridWorld* compact = box.CompactToStep()) {
        RunShareOn(box, *compact, shape, action, begins, arrivals, passes, queued, counts,
                   observation, clock);
    } else {
        RunShareOn(box, box.Full(), shape, action, begins, arrivals, passes, queued, counts,
                   observation, clock);
    }
}

bool StepEnvironment(WorldBox& box, const StepShape& shape, Action action,
                     const std::int32_t* arrivals, std::uint64_t passes, std::int32_t* observation,
                     std::int64_t* queued, StepCounts& counts, const Interrupt& interrupted,
                     const PhaseClock& clock) {
    if (!ArrivalsFit(arrivals, static_cast<std::int64_t>(passes * shape.Arrivals))) {
        throw std::invalid_argument("arrivals must be from 0 to " + std::to_string(MaxArrivals) +
                                    " at each edge before each pass");
    }
    std::uint64_t done = 0;
    do {
        const std::uint64_t share =
            std::min<std::uint64_t>(boxes::PassesPerInterruptCheck, passes - done);
        {
            const std::lock_guard lock(box.Mutex());
            RunShare(box, shape, action, done == 0, arrivals + done * shape.Arrivals,
                     static_cast<std::int64_t>(share), queued, counts, observation, clock);
        }
        done += share;
        if (done < passes && interrupted && interrupted()) {
            return false;
        }
    } while (done < passes);
    return true;
}

void CheckBatch(const Batch& batch, const std::int64_t* cursors) {
    if (batch.Block < 0 || batch.Passes < 0) {
        throw std::invalid_argument("a step's block and passes cannot be negative");
    }
    if (batch.DrawMore && batch.Block < 1 && batch.Passes > 0) {
        throw std::invalid_argument("arrivals drawn as the step goes need a block of 1 or more");
    }
    const auto n = static_cast<std::int64_t>(batch.Worlds.size());
    for (std::int64_t i = 0; i < n; ++i) {
        if (!batch.Active[i]) {
            continue;
        }
        // Compared without a sum that could overflow.
        const std::int64_t cursor = cursors[i];
        if (cursor < 0 || cursor > batch.Block ||
            (!batch.DrawMore && batch.Passes > batch.Block - cursor)) {
            throw std::invalid_argument(
                "arrivals must hold the step's passes from each active cursor");
        }
        const std::int64_t there = std::min(batch.Passes, batch.Block - cursor);
        const auto width = static_cast<std::int64_t>(batch.Shape.Arrivals);
        if (!ArrivalsFit(batch.Arrivals + (i * batch.Block + cursor) * width, there * width)) {
            throw std::invalid_argument("arrivals must be from 0 to " +
                                        std::to_string(MaxArrivals) +
                                        " at each edge before each pass");
        }
    }
}

void CheckWorlds(std::span<WorldBox* const> worlds) {
    std::vector<WorldBox*> order(worlds.begin(), worlds.end());
    std::sort(order.begin(), order.end());
    if (std::adjacent_find(order.begin(), order.end()) != order.end()) {
        throw std::invalid_argument("a world appears twice among the worlds");
    }
}

namespace {

// What world i's share of a round leaves to write into the batch's counts
// and cursors (Settle); a cache line or two of its own.
struct alignas(64) Settled {
    StepCounts Sums;
    std::int64_t Cursor = 0;
};

// World i's share of a round of StepBatch: `take` passes from row cursors[i]
// on, drawing the block again (DrawMore) each time it runs out; the first
// share of its step when `begins`. Run by the one thread that steps world i
// in this round. Its sums and where its cursor stands go to `settled`, for
// Settle.
void StepWorldInRound(const Batch& batch, std::int64_t i, const std::int64_t* cursors,
                      std::int64_t take, bool begins, Settled& settled) {
    const StepShape& shape = batch.Shape;
    const auto approaches = static_cast<std::int64_t>(shape.Approaches);
    const auto width = static_cast<std::int64_t>(shape.Arrivals);
    std::int64_t* queued = batch.Queued + i * approaches;
    if (begins) {
        std::fill_n(queued, approaches, 0);
    }
    std::int64_t cursor = cursors[i];
    settled = Settled{};
    settled.Cursor = cursor;
    if (!batch.Active[i]) {
        return;
    }
    const Action action{batch.Actions + i * static_cast<std::int64_t>(shape.Crossroads),
                        batch.Meaning};
    std::int32_t* block = batch.Arrivals + i * batch.Block * width;
    WorldBox& box = *batch.Worlds[i];
    const auto crossroads = static_cast<std::int64_t>(shape.Crossroads);
    const PhaseClock clock =
        batch.PhasePasses != nullptr
            ? PhaseClock{batch.PhasePasses + i * crossroads, batch.PhaseLights + i * crossroads}
            : PhaseClock{};
    StepCounts& sums = settled.Sums;
    bool starts = begins;
    for (std::int64_t left = take; left > 0;) {
        // Only with DrawMore: without it the rows are there (CheckBatch).
        if (cursor == batch.Block) {
            batch.DrawMore(i, block, batch.Block);
            cursor = 0;
        }
        const std::int64_t passes = std::min(left, batch.Block - cursor);
        {
            // Held while its share runs, and only then: a thread never holds
            // two, so steps of overlapping worlds in two calls never wait for
            // each other.
            const std::lock_guard lock(box.Mutex());
            RunShare(box, shape, action, starts, block + cursor * width, passes, queued, sums,
                     batch.Observations + i * static_cast<std::int64_t>(shape.Observed()), clock);
        }
        starts = false;
        cursor += passes;
        left -= passes;
    }
    settled.Cursor = cursor;
}

// Writes what world i's share left (`settled`) into the batch's counts
// (column i: row r at counts[r * n]) and both its cursors.
void Settle(const Batch& batch, std::int64_t i, std::int64_t* cursors, bool begins,
            const Settled& settled) {
    const auto n = static_cast<std::int64_t>(batch.Worlds.size());
    std::int64_t* counts = batch.Counts + i;
    if (begins) {
        for (std::int64_t row = StepPlaced; row <= EntryWaiting; ++row) {
            counts[row * n] = 0;
        }
    }
    if (!batch.Active[i]) {
        return;
    }
    cursors[i] = settled.Cursor;
    batch.Cursors[i] = settled.Cursor;
    const StepCounts& sums = settled.Sums;
    const auto placed = static_cast<std::int64_t>(sums.Placed);
    const auto refused = static_cast<std::int64_t>(sums.Refused);
    counts[StepPlaced * n] += placed;
    counts[StepRefused * n] += refused;
    counts[StepWaiting * n] += static_cast<std::int64_t>(sums.Waiting);
    counts[StepTrips * n] += static_cast<std::int64_t>(sums.Trips);
    counts[StepTripPasses * n] += static_cast<std::int64_t>(sums.TripPasses);
    counts[StepTripDelay * n] += static_cast<std::int64_t>(sums.TripDelay);
    counts[StepTripWaiting * n] += static_cast<std::int64_t>(sums.TripWaiting);
    counts[StepTripStops * n] += static_cast<std::int64_t>(sums.TripStops);
    counts[StepDelayChange * n] += sums.DelayChange;
    counts[VehicleCount * n] = sums.Vehicles;
    counts[EntryWaiting * n] = sums.EntryWaiting;
    counts[EpisodePlaced * n] += placed;
    counts[EpisodeRefused * n] += refused;
    if (begins) {
        counts[EpisodeSteps * n] += 1;
    }
}

// The worlds a thread takes in one go below which their counts are
// settled by the calling thread after the round: the counts of 8 worlds
// share a cache line, and threads with a few worlds each would pass their
// lines back and forth.
constexpr std::int64_t SettledInThread = 64;

} // namespace

bool StepBatch(const Batch& batch, int threads, const Interrupt& interrupted,
               std::int64_t passesPerRound) {
    const auto n = static_cast<std::int64_t>(batch.Worlds.size());
    // Read once: what is written to the batch's cursors during the call
    // cannot move a world outside its block.
    std::vector<std::int64_t> cursors(batch.Cursors, batch.Cursors + n);
    CheckBatch(batch, cursors.data());
    // oneTBB counts the cores once, when first used, so a single thread never
    // asks it: a caller that narrows the process to one core for a while and
    // runs one thread there keeps every core for later.
    if (threads > 1) {
        threads = std::min(threads, tbb::info::default_concurrency());
    }
    const std::int64_t active =
        std::count_if(batch.Active, batch.Active + n, [](std::uint8_t a) { return a != 0; });
    // Rounds of every world's next few passes; with more worlds than a
    // round holds, one pass of a share of them.
    passesPerRound = std::max<std::int64_t>(passesPerRound, 1);
    const std::int64_t passesOfEach =
        std::clamp<std::int64_t>(passesPerRound / std::max<std::int64_t>(active, 1), 1,
                                 std::max<std::int64_t>(batch.Passes, 1));
    const std::int64_t worldsPerRound = active > passesPerRound ? passesPerRound : n;
    // A thread wakes for 4 worlds of the window's size, or fewer larger
    // ones: for one world of 32,000 cells or more.
    std::int64_t worldsPerThread = 4;
    if (n > 0) {
        const TScenario& scenario = batch.Worlds[0]->Scenario();
        const std::int64_t cells = std::int64_t{scenario.Width()} * scenario.Height();
        worldsPerThread = std::max<std::int64_t>(1, 4 * GridWidth * GridHeight / cells);
    }
    // Each world's sums, with few worlds a thread.
    std::vector<Settled> settled;
    std::int64_t done = 0;
    do {
        const std::int64_t take = std::min(passesOfEach, batch.Passes - done);
        const bool begins = done == 0;
        for (std::int64_t first = 0; first < n; first += worldsPerRound) {
            const std::int64_t last = std::min(n, first + worldsPerRound);
            const int slots = SlotsFor(last - first, threads, worldsPerThread);
            if (slots > 1 && (last - first) / slots < SettledInThread) {
                settled.resize(static_cast<std::size_t>(last - first));
                ForEachIndex(first, last, slots, [&](std::int64_t i) {
                    StepWorldInRound(batch, i, cursors.data(), take, begins,
                                     settled[static_cast<std::size_t>(i - first)]);
                });
                for (std::int64_t i = first; i < last; ++i) {
                    Settle(batch, i, cursors.data(), begins,
                           settled[static_cast<std::size_t>(i - first)]);
                }
            } else {
                ForEachIndex(first, last, slots, [&](std::int64_t i) {
                    Settled own;
                    StepWorldInRound(batch, i, cursors.data(), take, begins, own);
                    Settle(batch, i, cursors.data(), begins, own);
                });
            }
            const bool finished = done + take == batch.Passes && last == n;
            if (!finished && interrupted && interrupted()) {
                return false;
            }
        }
        done += take;
    } while (done < batch.Passes);
    return true;
}

} // namespace traffic::env
