// The vector environment in C++: its worlds, their arrivals and their
// episodes, stepped and reset in one call each. trafficsim/vector.py keeps
// the Gymnasium interface around it (settings, spaces, seeds read as
// Gymnasium reads them) and nothing of the episodes.
//
// Made once with the environment, a VectorSteps holds its n worlds (a
// reference of its own to each, for as long as it lives, so no world can go
// while a step runs; none may be listed twice) and, for each world:
//
//   - its arrival generator (np_random: a numpy Generator), and the seed it
//     came from; where a demand changes over the episode, its episode's
//     generator too, made from np_random at each episode's start;
//   - the arrivals drawn ahead: passes_ahead passes' counts at the four edges
//     and a cursor, drawn by the thread that steps the world (Draws.h) from
//     np_random, or from the episode's generator, at the rates of the world's
//     demand; a constant demand's stream goes on across episodes, unless a
//     seed starts another;
//   - its episode: its steps and the arrivals placed and refused, and whether
//     it ended in the last step and has not started over since (the
//     next-step autoreset starts it over in the next step; without
//     autoreset, the next step waits for a reset of it);
//   - what its last step left: the observation, the queues summed over its
//     passes and the step's counts.
//
// Step and Reset return what the vector environment's step() and reset()
// return, in arrays of the caller's own (each result array one copy of the
// step's, in memory that later steps use again once the caller has let go of
// it: ResultBlocks.h).
//
// Calls. One call at a time on a VectorSteps: a call while another runs
// (from another thread, or from a signal handler that a running step let in
// between two of its rounds) raises RuntimeError and touches nothing. Every
// call checks what it is given before it changes anything (ValueError,
// TypeError); what it changes it changes whole, or the steps are stuck
// (Stuck()): a step interrupted after its passes began (Ctrl-C between two
// rounds, or an error from Python code it runs: the generator of a new
// episode) leaves the worlds after whole passes but not all after the same
// number, and every step raises RuntimeError until a Reset of every world.
//
// Threads. A step holds each world as WorldBox.h says: while a thread steps
// it in a round, and only then. World i's arrivals, cursor, counts and
// generator belong to the thread that steps it in a round; the generators
// drawn from in a step have their locks (numpy's own) taken for the step, so
// that no other thread draws from them meanwhile. The threads are oneTBB's
// workers and the calling thread, without the GIL (env::StepBatch); between
// steps the workers spin for the next for TRAFFICSIM_SPIN_US microseconds
// (env::SpinMicroseconds, 20 by default), touching nothing of the
// environment's. Everything else is read and written with the GIL held.
#pragma once

#include "Extension.h"

#include "Draws.h"
#include "EnvStep.h"
#include "ResultBlocks.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trafficsim::extension {

namespace env = traffic::env;

class VectorSteps {
public:
    // `worlds` and `demands` (a trafficsim.Demand for each) of n worlds of one
    // scenario; passes_ahead passes drawn ahead each; `autoreset` the mode, as
    // Gymnasium's AutoresetMode names it ("NextStep", "SameStep" or
    // "Disabled"), or "Single": a single environment's one world, which
    // never starts over by itself and takes and gives one world's values
    // (below). A demand has a rate for each edge, or for each entry lane of
    // a scenario with open edges, the same for every world.
    // `makeGenerator(seed)` gives (numpy Generator, seed) for a seed as
    // Gymnasium reads it (None: fresh entropy); `episodeGenerator(generator)`
    // the generator of a new episode's arrivals from np_random, for a demand
    // that changes over the episode.
    //
    // `reward` names what a step's reward is: "waiting" (minus the vehicles
    // standing still, summed over its passes), "delay" (minus the change in
    // the total delay over it: StepCounts), "pressure" (minus the sum over
    // crossroads of the absolute pressure after it: its approaches' queues
    // less the queues they feed, weighted by the turn shares) or "queue"
    // (minus the approaches' queues after it); `observation` what an
    // observation holds (env::ObservationKind: "queues", "waiting_moving",
    // "phase_time"). ValueError for any other.
    VectorSteps(const py::sequence& worlds, const py::sequence& demands, py::ssize_t passesAhead,
                const std::string& autoreset, py::object makeGenerator, py::object episodeGenerator,
                const std::string& reward = "waiting", const std::string& observation = "queues");

    // One step of every world: the actions ((n, crossroads), or one of shape
    // (crossroads,) in "Single", as Actions.h reads them) carried out as
    // `phases` says, then `passes` passes (1 to MAX_PASSES) on at most
    // `threads` threads, the worlds whose episodes reached `horizon` steps
    // (0: never) truncated and started over as the autoreset mode says
    // (RuntimeError, before anything changes, for a step without autoreset
    // that comes before a world whose episode ended is reset). Returns
    // (observations, rewards, terminated, truncated, infos), or in "Single"
    // one world's (observation, reward, False, truncated, info: Python
    // numbers and queued_at). KeyboardInterrupt between two rounds of
    // passes, as Stuck() says.
    py::tuple Step(const py::object& actions, std::int64_t passes, std::int64_t horizon,
                   int threads, bool phases);

    // Starts the episodes of `mask`'s worlds (bool (n,); None: every world):
    // each world fresh and Setup, its generator the one `generators[i]`
    // gives ((Generator, seed) from makeGenerator, or None to keep its own,
    // or make one from fresh entropy where it has none), which drops what it
    // drew ahead. Returns (observations, infos) of a reset, in "Single" one
    // world's. A reset of every world lets steps run again.
    py::tuple Reset(const py::sequence& generators, const py::object& mask);

    // Each world's np_random, made from fresh entropy where it has none, and
    // its seed (-1 where it came from a Generator given without one).
    py::tuple Generators();
    py::tuple Seeds();
    // World i draws from `generator` from now on (a numpy Generator given as
    // np_random is set): what it drew ahead is dropped.
    void SetGenerator(py::ssize_t i, const py::object& generator);

    // Why no step can run now, or empty.
    const std::string& Stuck() const { return Stuckness; }

    // The info dict's keys: the window's (InfoKeyNames), and at open edges
    // the trips, their passes and the arrivals waiting besides.
    py::tuple InfoKeys() const;
    const env::StepShape& Shape() const { return Sizes; }

    // A read-only view of one of the arrays, for tests: "arrivals" (n,
    // passes_ahead, arrivals a pass), "cursors" (n,) or "counts" (CountRows,
    // n); `self` is the Python object, which the view keeps alive.
    py::array View(const py::object& self, const std::string& name);

    // Everything it holds, for pickling, and a VectorSteps made again from
    // it: the worlds, demands and generators as Python objects (pickled with
    // it), the arrays' bytes, each world's place in its stream.
    py::tuple State() const;
    static std::unique_ptr<VectorSteps> FromState(const py::tuple& state);

private:
    struct Slot {
        WorldBox* Box;
        py::object Held;
        std::shared_ptr<const DemandRates> Rates;
        py::object Generator, Seed;
        // Drawn from: np_random's stream for a constant demand, else the
        // episode's.
        ArrivalStream Stream;
        bool Ended = false;
    };

    // Raises RuntimeError while another call runs; held for a call.
    class Entered;

    // np_random of world i, made where it has none; `given` a (Generator,
    // seed) to take instead, or None.
    void TakeGenerator(py::ssize_t i, const py::object& given);
    // World i's new episode: fresh, Setup, observed; its episode's counts
    // from zero, and for a changing demand a generator of its own.
    void StartEpisode(py::ssize_t i);
    // The locks of the generators a step of `passes` draws from.
    std::vector<py::object> TakeLocks(std::int64_t passes);
    // The info dict of `counts` and `queued` (the step's results), of the
    // worlds of `mask` (None: all, as views of the two).
    py::dict Infos(const py::array& counts, const py::array& queued, const std::uint8_t* mask);
    // World 0's info, as a single environment gives it: Python numbers and
    // queued_at.
    py::dict SingleInfo() const;

    // The reward of world i's step from its counts (column i of [CountRows][N])
    // and its observation.
    double RewardOf(const std::int64_t* counts, std::size_t i,
                    const std::int32_t* observation) const;
    // The clock of world i's phase times, or none.
    env::PhaseClock ClockOf(std::size_t i);

    enum class RewardKind { Waiting, Delay, Pressure, Queue };
    RewardKind Reward = RewardKind::Waiting;
    std::string RewardName, ObservationName;
    // For the pressure: each approach's queue its traffic joins going
    // straight on, turning left and right (-1 where it leaves the map), and
    // the scenario's shares of the three.
    std::vector<std::int32_t> Straight, Left, Right;
    double Shares[3] = {1.0, 0.0, 0.0};
    // Each world's phase clock, for a phase_time observation.
    std::vector<std::int32_t> PhasePasses;
    std::vector<std::uint8_t> PhaseLights;

    py::ssize_t N;
    py::ssize_t Block;
    enum class Autoreset { NextStep, SameStep, Disabled, Single };
    static Autoreset ModeOf(const std::string& name);
    Autoreset Mode;
    std::string ModeName;
    py::object MakeGenerator, EpisodeGenerator;
    py::object DemandObjects;
    traffic::TScenario Scenario;
    env::StepShape Sizes;
    std::vector<Slot> Slots;
    std::vector<WorldBox*> Boxes;
    std::vector<std::int32_t> Arrivals, Observations;
    std::vector<std::int64_t> Cursors, Queued, Counts;
    std::vector<std::uint8_t> ActionBytes, Active;
    std::string Stuckness = "call reset() before step()";
    bool Busy = false;
    // Where the results are made (ResultBlocks.h): one kind for each size.
    struct {
        std::shared_ptr<ResultBlocks> Observations, Counts, Queued, Rewards, Flags;
    } Blocks;
};

// The info dict's keys of the window's world, in their order (every single
// environment's info has them too).
py::tuple InfoKeyNames();

// The observation of the box's world as it stands into `observation`
// (int32, the size its scenario's step observes: 73 for the window's).
void ObserveInto(WorldBox& box, const py::object& observation);

} // namespace trafficsim::extension
