/*
 * Steps a set of traffic worlds together as one Python environment and turns what they counted
 * into observations, rewards, ends and infos. The constructor checks the worlds against each other
 * and sizes flat member arrays, world by world except for the counts, which lie row by row. Step
 * points env::StepBatch at those arrays, runs it without the GIL, then copies the results out and
 * starts over the worlds whose episodes ended; Reset goes through the same StartEpisode and Infos.
 * Entered admits one call at a time, and Stuckness holds a message while a step or reset is
 * unfinished, so that one that failed halfway blocks further steps until a whole reset. State and
 * FromState save and restore the lot by position.
 */
#include "VectorSteps.h"

#include "Actions.h"
#include "Arrays.h"
#include "Calls.h"
#include "Signals.h"

#include "Script.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <utility>

namespace trafficsim::extension {

namespace {

// The info keys, each the row of counts it reports (or -1: queued), and
// whether it is reported at open edges alone.
struct InfoKey {
    const char* Name;
    const char* Mask;
    std::int64_t Row;
    bool OpenEdgesOnly;
};

// The order here is the order of the keys in an info and in InfoKeys. The length enters the size
// of Blocks.Flags as well: 13 entries give 2 * (13 + 2) = 30, so a key added here is counted there
// without further change.
constexpr InfoKey InfoKeyTable[] = {
    {"arrivals_placed", "_arrivals_placed", env::StepPlaced, false},
    {"arrivals_refused", "_arrivals_refused", env::StepRefused, false},
    {"episode_arrivals_placed", "_episode_arrivals_placed", env::EpisodePlaced, false},
    {"episode_arrivals_refused", "_episode_arrivals_refused", env::EpisodeRefused, false},
    {"steps", "_steps", env::EpisodeSteps, false},
    {"vehicle_count", "_vehicle_count", env::VehicleCount, false},
    {"queued_at", "_queued_at", -1, false},
    {"trips_finished", "_trips_finished", env::StepTrips, true},
    {"trip_passes", "_trip_passes", env::StepTripPasses, true},
    {"trip_delay", "_trip_delay", env::StepTripDelay, true},
    {"trip_waiting", "_trip_waiting", env::StepTripWaiting, true},
    {"trip_stops", "_trip_stops", env::StepTripStops, true},
    {"entry_waiting", "_entry_waiting", env::EntryWaiting, true},
};

// The one test that InfoKeys, Infos and SingleInfo share, so the names announced for a scenario
// are the names its infos carry.
bool Reported(const InfoKey& key, const traffic::TScenario& scenario) {
    return !key.OpenEdgesOnly || scenario.OpenEdges;
}

// A fresh array of `shape` from `blocks`, a copy of the elements at `from`.
template <class Element>
py::array_t<Element> CopyOf(ResultBlocks& blocks, const Element* from,
                            std::vector<py::ssize_t> shape) {
    py::array_t<Element> copy = blocks.Take<Element>(std::move(shape));
    // The length comes from the new array, not from the source: `from` must hold at least as many
    // elements as `shape` multiplies out to.
    std::memcpy(copy.mutable_data(), from, static_cast<std::size_t>(copy.nbytes()));
    return copy;
}

// A bool mask of n from Python: None (every world: null), or a bool array.
const std::uint8_t* MaskOf(const py::object& given, py::ssize_t n, py::array& kept) {
    if (given.is_none()) {
        return nullptr;
    }
    // `kept` belongs to the caller and owns the memory behind the pointer returned, so it must
    // outlive each use of the mask.
    kept = StepArray<bool>(given, "mask", false, {n});
    return static_cast<const std::uint8_t*>(kept.data());
}

// Holds the locks of the generators a step draws from, taken with the GIL
// and let go with it.
class HeldLocks {
public:
    HeldLocks() = default;
    HeldLocks(const HeldLocks&) = delete;
    HeldLocks& operator=(const HeldLocks&) = delete;
    // Needs the GIL, since it calls into Python. It also runs while an exception unwinds, where a
    // second one leaving it would end the process; hence the catch round each release, which lets
    // the remaining locks be released too.
    ~HeldLocks() {
        for (const py::object& lock : Held) {
            try {
                lock.attr("release")();
            } catch (py::error_already_set&) {
                // A lock this call took is released; nothing else can fail.
            }
        }
    }
    void Take(const py::object& lock) {
        // Acquired before it is recorded: when the acquire raises, this lock is not in Held, and
        // the destructor releases only those taken before it.
        lock.attr("acquire")();
        Held.push_back(lock);
    }

private:
    std::vector<py::object> Held;
};

// The bytes of a vector, and a vector of `count` elements from bytes.
template <class Element>
py::bytes BytesOf(const std::vector<Element>& values) {
    // Raw memory in the machine's own byte order, with no count in front: the reader has to know
    // how many elements to expect.
    return py::bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(Element));
}
template <class Element>
void FromBytes(const py::handle& given, std::vector<Element>& out, std::size_t count,
               const char* name) {
    const std::string bytes = py::reinterpret_borrow<py::bytes>(given);
    // Compared before `out` is touched, so a refusal leaves it as it was. For 2 worlds of 8
    // approaches the queues are 16 elements of 8 bytes, and anything but 128 bytes is refused.
    if (bytes.size() != count * sizeof(Element)) {
        throw py::value_error(std::string("a saved vector environment's ") + name +
                              " are of another size");
    }
    out.resize(count);
    if (count != 0) { // memcpy takes no null pointer, which an empty vector may hold
        std::memcpy(out.data(), bytes.data(), bytes.size());
    }
}

} // namespace

// Names are compared exactly, capitals included; an unknown one is an error here, in the
// constructor's initializers, before a world is looked at.
VectorSteps::Autoreset VectorSteps::ModeOf(const std::string& name) {
    for (const auto& [mode, named] : {std::pair{Autoreset::NextStep, "NextStep"},
                                      {Autoreset::SameStep, "SameStep"},
                                      {Autoreset::Disabled, "Disabled"},
                                      {Autoreset::Single, "Single"}}) {
        if (name == named) {
            return mode;
        }
    }
    throw py::value_error("unknown autoreset mode '" + name + "': NextStep, SameStep or Disabled");
}

// Marks the steps busy for one scope. Busy is tested and set with the GIL held, and stays set
// while Step lets go of the GIL, which is when another thread or a signal handler could call in
// and find the arrays half stepped. It does not nest: a method holding one must not call another
// that makes one.
class VectorSteps::Entered {
public:
    explicit Entered(VectorSteps& steps) : Steps(steps) {
        // Thrown from the constructor, so the destructor does not run for the refused call and the
        // flag of the call still running stays set.
        if (steps.Busy) {
            PyErr_SetString(PyExc_RuntimeError,
                            "the environment's steps were called while another call of them is "
                            "running, in another thread or in the call a signal handler "
                            "interrupted: one call at a time");
            throw py::error_already_set();
        }
        steps.Busy = true;
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered() { Steps.Busy = false; }

private:
    VectorSteps& Steps;
};

namespace {

// The observation kinds and rewards by name.
env::ObservationKind ObservationKindOf(const std::string& name) {
    for (const auto& [kind, named] : {std::pair{env::ObservationKind::Queues, "queues"},
                                      {env::ObservationKind::WaitingMoving, "waiting_moving"},
                                      {env::ObservationKind::PhaseTime, "phase_time"}}) {
        if (name == named) {
            return kind;
        }
    }
    throw py::value_error("observation must be one of 'queues', 'waiting_moving', "
                          "'phase_time', got '" +
                          name + "'");
}

// Each approach's downstream queue for traffic heading `turn(k)` beyond
// its crossroads (k: southbound, northbound, westbound, eastbound), as
// trafficsim.layout.Layout makes next_approaches: round the edge where
// the roads wrap, -1 where it leaves the map.
template <class Turn>
std::vector<std::int32_t> Downstream(const traffic::TScenario& s, Turn turn) {
    // Row and column step of each heading, in the order southbound, northbound, westbound,
    // eastbound. On a map of 2 rows and 3 columns, crossroads 4 is row 1, column 1; going straight
    // on eastbound (k = 3) leads to row 1, column 2, so entry 4 * 4 + 3 = 19 becomes 4 * (3 * 1 +
    // 2) + 3 = 23.
    constexpr std::int32_t Rows[4] = {1, -1, 0, 0};
    constexpr std::int32_t Columns[4] = {0, 0, -1, 1};
    const std::int32_t k4 = traffic::SignalsPerCrossroads;
    std::vector<std::int32_t> made(static_cast<std::size_t>(s.ApproachCount()));
    for (std::int32_t c = 0; c < s.CrossroadsCount(); ++c) {
        const std::int32_t row = c / s.Columns;
        const std::int32_t column = c % s.Columns;
        for (std::int32_t k = 0; k < k4; ++k) {
            const std::int32_t after = turn(k);
            std::int32_t r = row + Rows[after];
            std::int32_t q = column + Columns[after];
            if (!s.OpenEdges) {
                // The size is added first because % keeps the sign in C++: northbound from row 0
                // of 2 gives r = -1, and (-1 + 2) % 2 = 1, the last row.
                r = (r + s.Rows) % s.Rows;
                q = (q + s.Columns) % s.Columns;
            }
            // Where the roads wrap this holds after the two lines above; only open edges can give
            // the -1 that RewardOf takes as nothing beyond.
            const bool inside = r >= 0 && r < s.Rows && q >= 0 && q < s.Columns;
            made[static_cast<std::size_t>(c * k4 + k)] =
                inside ? k4 * (s.Columns * r + q) + after : -1;
        }
    }
    return made;
}

} // namespace

VectorSteps::VectorSteps(const py::sequence& worlds, const py::sequence& demands,
                         py::ssize_t passesAhead, const std::string& autoreset,
                         py::object makeGenerator, py::object episodeGenerator,
                         const std::string& reward, const std::string& observation)
    : RewardName(reward), ObservationName(observation),
      N(static_cast<py::ssize_t>(py::len(worlds))), Block(passesAhead), Mode(ModeOf(autoreset)),
      ModeName(autoreset), MakeGenerator(std::move(makeGenerator)),
      EpisodeGenerator(std::move(episodeGenerator)), DemandObjects(py::tuple(demands)) {
    // These checks come before the loop over the worlds, which indexes both sequences up to N and
    // relies on them being equally long.
    if (passesAhead < 1) {
        throw py::value_error("passes_ahead must be 1 or more");
    }
    if (N < 1) {
        throw py::value_error("an environment needs a world or more");
    }
    if (Mode == Autoreset::Single && N != 1) {
        throw py::value_error("a single environment steps one world");
    }
    if (static_cast<py::ssize_t>(py::len(demands)) != N) {
        throw py::value_error("demands must be one for each world");
    }
    // One set of rates for each demand object, however many worlds share it.
    std::map<PyObject*, std::shared_ptr<const DemandRates>> rates;
    Slots.reserve(static_cast<std::size_t>(N));
    Boxes.reserve(static_cast<std::size_t>(N));
    for (py::ssize_t i = 0; i < N; ++i) {
        Slot slot;
        // The slot's reference keeps the Python world alive, and with it the object that the bare
        // pointers in Box and Boxes point to.
        slot.Held = worlds[i];
        slot.Box = &Made<WorldBox>(slot.Held);
        const py::object demand = demands[i];
        // Keyed by the object's identity, not its value: two equal but separate demand objects get
        // a set of rates each.
        std::shared_ptr<const DemandRates>& made = rates[demand.ptr()];
        if (!made) {
            made = std::make_shared<const DemandRates>(demand);
        }
        slot.Rates = made;
        Boxes.push_back(slot.Box);
        Slots.push_back(std::move(slot));
    }
    // The first world sets the scenario and the number of rates; the others are compared with it,
    // because one shape and one stride serve the whole batch.
    Scenario = Boxes.front()->Scenario();
    const std::size_t width = Slots.front().Rates->Width();
    for (const Slot& slot : Slots) {
        if (!(slot.Box->Scenario() == Scenario)) {
            throw py::value_error("the worlds of an environment must be of one scenario");
        }
        if (slot.Rates->Width() != width) {
            throw py::value_error("the demands of an environment must have as many rates each");
        }
    }
    const auto lanes = static_cast<std::size_t>(Scenario.EntryLaneCount());
    // As many rates as edges will do for any scenario; one for each entry lane only where the
    // edges are open, as the message says.
    if (width != env::EdgeCount && !(Scenario.OpenEdges && width == lanes)) {
        throw py::value_error("a demand has a rate for each of the 4 edges" +
                              (Scenario.OpenEdges ? " or each of the scenario's " +
                                                        std::to_string(lanes) + " entry lanes"
                                                  : std::string()) +
                              ", not " + std::to_string(width));
    }
    // The second argument is true only for rates by entry lane. A scenario with exactly as many
    // entry lanes as edges is therefore taken to have rates by edge.
    Sizes = env::StepShape::Of(Scenario, width != env::EdgeCount);
    Sizes.Observation = ObservationKindOf(observation);
    bool known = false;
    for (const auto& [kind, named] : {std::pair{RewardKind::Waiting, "waiting"},
                                      {RewardKind::Delay, "delay"},
                                      {RewardKind::Pressure, "pressure"},
                                      {RewardKind::Queue, "queue"}}) {
        if (reward == named) {
            Reward = kind;
            known = true;
        }
    }
    if (!known) {
        throw py::value_error(
            "reward must be one of 'waiting', 'delay', 'pressure', 'queue', got '" + reward + "'");
    }
    // The delay reward reads the StepDelayChange row in RewardOf; the shape, handed on with each
    // batch, says whether that reward was chosen.
    Sizes.CountsDelay = Reward == RewardKind::Delay;
    if (Reward == RewardKind::Pressure) {
        // Headings in the layout's order: southbound, northbound, westbound,
        // eastbound; the left and right turns of each.
        constexpr std::int32_t LeftTurn[4] = {3, 2, 0, 1};
        // Both tables give the heading after the turn: a southbound vehicle (0) turning left goes
        // on eastbound (3), turning right westbound (2).
        constexpr std::int32_t RightTurn[4] = {2, 3, 1, 0};
        Straight = Downstream(Scenario, [](std::int32_t k) { return k; });
        Left = Downstream(Scenario, [&](std::int32_t k) { return LeftTurn[k]; });
        Right = Downstream(Scenario, [&](std::int32_t k) { return RightTurn[k]; });
        // Index 0 is straight on, 1 left, 2 right. With 200000 and 100000 millionths the shares
        // are 0.7, 0.2 and 0.1; straight on is the remainder, so the three add up to 1 but for
        // rounding.
        Shares[1] = Scenario.LeftMillionths / 1e6;
        Shares[2] = Scenario.RightMillionths / 1e6;
        Shares[0] = 1.0 - Shares[1] - Shares[2];
    }
    // A world listed twice would take two steps; refused here, once.
    env::CheckWorlds(Boxes);
    // Stepped here, each keeps the compact form (WorldBox.h).
    for (WorldBox* box : Boxes) {
        WorldLock lock(*box);
        box->SetKeepCompact(true);
    }
    const auto n = static_cast<std::size_t>(N);
    // The arrivals' count, without a product that could overflow.
    if (static_cast<std::size_t>(passesAhead) >
        std::numeric_limits<std::size_t>::max() / 4 / n / Sizes.Arrivals) {
        // Dividing the largest size by 4 bytes, the worlds and the arrivals of a pass leaves the
        // most passes whose bytes can still be counted. With a 64-bit size, 100 worlds and 8
        // arrivals a pass that is about 5.8e15.
        throw py::value_error("passes_ahead of " + std::to_string(passesAhead) + " for " +
                              std::to_string(N) + " worlds is more arrivals than memory holds");
    }
    // World first, then pass, then arrival: with 100 passes ahead and 4 arrivals a pass, world 1's
    // pass 3 begins at element (1 * 100 + 3) * 4 = 412.
    Arrivals.assign(n * static_cast<std::size_t>(Block) * Sizes.Arrivals, 0);
    // A cursor runs from 0 to Block, and Block less the cursor is the number of passes still to be
    // used from what was drawn. Starting at Block makes a world's first step draw.
    Cursors.assign(n, Block); // nothing drawn ahead
    Observations.assign(n * Sizes.Observed(), 0);
    Queued.assign(n * Sizes.Approaches, 0);
    // The other way round from the other arrays: row first, then world, so a count of world i lies
    // at row * N + i and one row is N elements on end that Infos can show without gathering them.
    Counts.assign(n * env::CountRows, 0);
    // Left empty for the other observation kinds; that emptiness is what ClockOf and Step test to
    // tell whether there are phase clocks.
    if (Sizes.Observation == env::ObservationKind::PhaseTime) {
        PhasePasses.assign(n * Sizes.Crossroads, 0);
        PhaseLights.assign(n * Sizes.Crossroads, 0);
    }
    Active.assign(n, 1);
    // Each pool is sized by the bytes of one whole result, so the arrays above must have their
    // final sizes before the pools are made.
    Blocks.Observations =
        std::make_shared<ResultBlocks>(Observations.size() * sizeof(std::int32_t));
    Blocks.Counts = std::make_shared<ResultBlocks>(Counts.size() * sizeof(std::int64_t));
    Blocks.Queued = std::make_shared<ResultBlocks>(Queued.size() * sizeof(std::int64_t));
    Blocks.Rewards = std::make_shared<ResultBlocks>(n * sizeof(double));
    // Two flags and a mask for each info key, every step.
    Blocks.Flags =
        std::make_shared<ResultBlocks>(n * sizeof(bool), 2 * (std::size(InfoKeyTable) + 2));
}

// Gives world i a generator and its seed: the pair passed in, or for None one from MakeGenerator.
// It does not start an episode; Reset calls it before StartEpisode does that.
void VectorSteps::TakeGenerator(py::ssize_t i, const py::object& given) {
    const py::tuple made = given.is_none() ? py::tuple(MakeGenerator(py::none()))
                                           : py::reinterpret_borrow<py::tuple>(given);
    if (made.size() != 2) {
        throw py::type_error("a generator is given as (numpy Generator, seed)");
    }
    Slot& slot = Slots[static_cast<std::size_t>(i)];
    // Constant rates let one stream run on through episode after episode, so it is started here,
    // straight on the generator. Other rates get a stream for each episode, started in
    // StartEpisode, and only the generator is noted here.
    if (slot.Rates->Constant()) {
        // A new stream: what was drawn ahead is the last one's.
        slot.Stream.Start(made[0]);
        Cursors[static_cast<std::size_t>(i)] = Block;
    }
    // Stored last: if the stream refuses the generator, the slot keeps its former generator and
    // seed.
    slot.Generator = made[0];
    slot.Seed = made[1];
}

void VectorSteps::SetGenerator(py::ssize_t i, const py::object& generator) {
    const Entered entered(*this);
    if (i < 0 || i >= N) {
        throw py::index_error("no world " + std::to_string(i));
    }
    // Checked as a stream takes it, before anything changes.
    ArrivalStream check;
    check.Start(generator);
    // The seed of a generator handed in from outside is given as -1. Where the rates are not
    // constant the running episode keeps the stream it has, and the new generator comes into use
    // at the next StartEpisode.
    TakeGenerator(i, py::make_tuple(generator, py::int_(-1)));
}

// Starts world i over and writes its first observation and counts into the member arrays, not into
// results already copied out; Step therefore copies them again afterwards.
void VectorSteps::StartEpisode(py::ssize_t i) {
    const auto at = static_cast<std::size_t>(i);
    Slot& slot = Slots[at];
    // A world that has had no generator gets one from MakeGenerator now. With constant rates this
    // also starts the stream, which nothing further down would do.
    if (!slot.Generator) {
        TakeGenerator(i, py::none());
    }
    std::int32_t vehicles;
    {
        // Held for the world's own reset and its first look only. The calls into Python that make
        // generators come before and after this scope, so none of them runs with the world locked.
        WorldLock lock(*slot.Box);
        slot.Box->Reset();
        slot.Box->Setup();
        // The clock is started before the observation is taken, since Observe is handed the clock
        // and would otherwise be given the last episode's times.
        const env::PhaseClock clock = ClockOf(at);
        if (clock.Passes != nullptr) {
            env::StartPhaseClock(*slot.Box, Sizes, clock);
        }
        env::Observe(*slot.Box, Sizes, Observations.data() + at * Sizes.Observed(), clock);
        vehicles = std::as_const(*slot.Box).VehicleCount();
    }
    // Clears this world's column alone, stepping N elements from row to row; the other worlds'
    // counts lie in between and must stay.
    for (std::int64_t row = 0; row < env::CountRows; ++row) {
        Counts[static_cast<std::size_t>(row * N + i)] = 0;
    }
    // Set after the clearing: the vehicle count is the one row that describes the world as Setup
    // left it instead of what has happened since.
    Counts[static_cast<std::size_t>(env::VehicleCount * N + i)] = vehicles;
    std::fill_n(Queued.begin() + static_cast<std::ptrdiff_t>(at * Sizes.Approaches),
                Sizes.Approaches, 0);
    // Lets the world take part again: Step leaves out, or with autoreset disabled refuses, a world
    // still marked as ended.
    slot.Ended = false;
    if (!slot.Rates->Constant()) {
        // Its own generator: what was drawn ahead belongs to the last
        // episode's passes, however far ahead it was.
        slot.Stream.Start(EpisodeGenerator(slot.Generator));
        Cursors[at] = Block;
    }
}

// World i's part of the two phase arrays, or an empty clock when the observation has no phase
// times; callers test Passes for null.
env::PhaseClock VectorSteps::ClockOf(std::size_t i) {
    if (PhasePasses.empty()) {
        return {};
    }
    return {PhasePasses.data() + i * Sizes.Crossroads, PhaseLights.data() + i * Sizes.Crossroads};
}

// `counts` is the whole table and is read at row * N + i, while `observation` is already this
// world's own part. Each reward is a cost with its sign turned, so 0 is the best for waiting,
// queue and pressure.
double VectorSteps::RewardOf(const std::int64_t* counts, std::size_t i,
                             const std::int32_t* observation) const {
    const auto at = static_cast<py::ssize_t>(i);
    // Negated as integers: no -0.0 where the sum is 0 (g++ 12 folds 0.0 - x
    // into -x, which gives it).
    switch (Reward) {
    case RewardKind::Delay:
        return static_cast<double>(-counts[env::StepDelayChange * N + at]);
    case RewardKind::Queue: {
        std::int64_t queued = 0;
        // Reads only the first Approaches entries, whatever the observation kind, and so counts on
        // them being the queues. Queues of 2, 0 and 3 give -5.
        for (std::size_t a = 0; a < Sizes.Approaches; ++a) {
            queued += observation[a];
        }
        return static_cast<double>(-queued);
    }
    case RewardKind::Pressure: {
        // The queue an approach feeds into; off the map (-1) it counts as empty, so traffic
        // leaving there meets no resistance.
        const auto fed = [&](const std::vector<std::int32_t>& to, std::size_t a) {
            return to[a] < 0 ? 0.0 : static_cast<double>(observation[to[a]]);
        };
        // Without turns the straight share is 1 and the other two add nothing, so their lookups
        // are left out.
        const bool turns = Shares[1] != 0.0 || Shares[2] != 0.0;
        double sum = 0.0;
        const std::size_t k4 = traffic::SignalsPerCrossroads;
        for (std::size_t c = 0; c < Sizes.Crossroads; ++c) {
            double pressure = 0.0;
            for (std::size_t a = c * k4; a < (c + 1) * k4; ++a) {
                const double beyond = turns
                                          ? Shares[0] * fed(Straight, a) +
                                                Shares[1] * fed(Left, a) + Shares[2] * fed(Right, a)
                                          : fed(Straight, a);
                // Signed within a crossroads: queues of 5, 3, 0 and 2 with 1, 4, 0 and 0 beyond
                // them give 4 - 1 + 0 + 2 = 5.
                pressure += observation[a] - beyond;
            }
            // Made positive for each crossroads before adding, so that a surplus at one cannot
            // cancel a shortage at another: pressures of 5 and -3 give 8, and a reward of -8.
            sum += std::abs(pressure);
        }
        // Negating a sum of 0.0 would give -0.0, so zero is returned as it is.
        return sum == 0.0 ? 0.0 : -sum;
    }
    // The waiting reward; the constructor lets no name through but the four, so nothing else
    // arrives here.
    default:
        return static_cast<double>(-counts[env::StepWaiting * N + at]);
    }
}

// Collects the locks of the generators this step will draw from, without acquiring them; Step does
// that through HeldLocks. Being free of side effects, it can refuse while nothing has changed.
std::vector<py::object> VectorSteps::TakeLocks(std::int64_t passes) {
    std::vector<py::object> locks;
    std::vector<const void*> drawn;
    // With a block of 100 and the cursor at 70 there are 30 passes left: a step of 30 draws
    // nothing and needs no lock, a step of 31 does. A world sitting the step out needs none
    // either.
    for (py::ssize_t i = 0; i < N; ++i) {
        const auto at = static_cast<std::size_t>(i);
        // Drawn from in this step: an active world whose block runs out.
        if (Active[at] != 0 && passes > Block - Cursors[at]) {
            // Cursors begin at Block, so a world that was never given a generator is caught here
            // at its first step, before the draw would use a stream that is not there.
            if (!Slots[at].Stream.Started()) {
                throw std::logic_error("a world steps with no arrival generator");
            }
            locks.push_back(Slots[at].Stream.Lock());
            drawn.push_back(Slots[at].Stream.Identity());
        }
    }
    // Sorting brings equal generators side by side, where one pass finds them. It happens before a
    // lock is acquired, since a plain lock asked for twice by one thread is waited for without
    // end. Only worlds that draw in this step are compared.
    std::sort(drawn.begin(), drawn.end());
    if (std::adjacent_find(drawn.begin(), drawn.end()) != drawn.end()) {
        throw py::value_error("two worlds draw their arrivals from one generator");
    }
    return locks;
}

// Runs in a fixed order: refuse what can be refused, gather locks, mark the steps unfinished, run
// the passes without the GIL, build the results, start over what ended, and only then clear the
// mark.
py::tuple VectorSteps::Step(const py::object& actions, std::int64_t passes, std::int64_t horizon,
                            int threads, bool phases) {
    const Entered entered(*this);
    // An earlier step or reset stopped halfway, and the worlds and arrays may no longer agree.
    // Only a reset without a mask clears this.
    if (!Stuckness.empty()) {
        throw std::runtime_error(Stuckness);
    }
    if (passes < 1 || passes > traffic::script::MaxTickCount) {
        throw py::value_error("passes must be from 1 to " +
                              std::to_string(traffic::script::MaxTickCount));
    }
    if (threads < 1) {
        throw py::value_error("threads must be 1 or more, got " + std::to_string(threads));
    }
    // The actions are turned into plain bytes while the GIL is held; the batch reads ActionBytes
    // and no Python object.
    if (Mode == Autoreset::Single) {
        ReadAction(actions, Scenario, ActionBytes);
    } else {
        ReadActionRows(actions, N, Scenario, ActionBytes);
    }
    // Next-step autoreset: a world that ended last step sits this one out,
    // and starts over after it. Without autoreset, it must be reset first.
    std::vector<std::uint8_t> starting(static_cast<std::size_t>(N), 0);
    for (py::ssize_t i = 0; i < N; ++i) {
        const bool ended = Slots[static_cast<std::size_t>(i)].Ended;
        if (ended && Mode == Autoreset::Disabled) {
            throw std::runtime_error(
                "environment " + std::to_string(i) +
                "'s episode ended in the last step, and the autoreset mode is DISABLED: reset "
                "it first (reset(options={\"reset_mask\": mask}))");
        }
        // Active is the opposite of starting, so each world either steps or starts over after the
        // passes. In same-step mode starting is filled in later, once it is known which episodes
        // ended.
        starting[static_cast<std::size_t>(i)] = ended && Mode == Autoreset::NextStep ? 1 : 0;
        Active[static_cast<std::size_t>(i)] = starting[static_cast<std::size_t>(i)] != 0 ? 0 : 1;
    }
    // The batch holds pointers into the member arrays, so none of them may be resized until
    // StepBatch returns; Entered keeps out the calls that could meddle meanwhile.
    env::Batch batch;
    batch.Worlds = Boxes;
    batch.Shape = Sizes;
    batch.Active = Active.data();
    batch.Actions = ActionBytes.data();
    batch.Meaning = MeaningOf(phases);
    batch.Arrivals = Arrivals.data();
    batch.Block = Block;
    batch.Cursors = Cursors.data();
    batch.Passes = passes;
    batch.Observations = Observations.data();
    batch.Queued = Queued.data();
    batch.Counts = Counts.data();
    if (!PhasePasses.empty()) {
        batch.PhasePasses = PhasePasses.data();
        batch.PhaseLights = PhaseLights.data();
    }
    // Called from within StepBatch, hence without the GIL; the generators' locks, held by `held`
    // for the whole run, are what keeps other users of them away.
    batch.DrawMore = [this](std::int64_t i, std::int32_t* rows, std::int64_t count) {
        Slot& slot = Slots[static_cast<std::size_t>(i)];
        slot.Stream.Draw(*slot.Rates, rows, count);
    };
    // Refused (KeyboardInterrupt of a signal that came just before, a lock
    // not taken), nothing has changed yet.
    SignalCheck signals;
    // Declared outside the scope that lets go of the GIL, so its destructor, which calls Python,
    // runs with the GIL back. If a later lock cannot be had, those already taken are released as
    // it unwinds.
    HeldLocks held;
    for (const py::object& lock : TakeLocks(passes)) {
        held.Take(lock);
    }
    // Set after the last thing that can refuse without harm. From here on an exception leaves the
    // message standing, also one thrown while the results are being built.
    Stuckness = Unfinished("step");
    bool finished;
    {
        // The scope ends before PyErr_Occurred is asked: the error set by a signal handler may
        // only be looked at with the GIL held.
        py::gil_scoped_release release;
        // Passed by reference, so that StepBatch asks this very SignalCheck, with its own time of
        // last asking, and not a copy.
        finished = env::StepBatch(batch, threads, std::ref(signals));
    }
    if (!finished) {
        PyObject* error = PyErr_Occurred();
        // The text is replaced by one naming the error that stopped the passes, for instance
        // KeyboardInterrupt. The type is read first, because making error_already_set takes the
        // error out of Python's indicator.
        Stuckness = Unfinished(
            "step", error != nullptr ? reinterpret_cast<PyTypeObject*>(error)->tp_name : "");
        throw py::error_already_set();
    }

    const auto n = static_cast<std::size_t>(N);
    const auto observed = static_cast<py::ssize_t>(Sizes.Observed());
    if (Mode == Autoreset::Single) {
        // One world, its episode going on whatever its length.
        const bool truncated = horizon > 0 && Counts[env::EpisodeSteps] >= horizon;
        // Without a base object the array copies the numbers, so the next step cannot change an
        // observation the caller has kept.
        py::array_t<std::int32_t> observation(observed, Observations.data());
        const py::tuple result =
            py::make_tuple(observation, RewardOf(Counts.data(), 0, Observations.data()), false,
                           truncated, SingleInfo());
        Stuckness.clear();
        return result;
    }

    // The results, as the episodes stand after the passes.
    auto observations = CopyOf(*Blocks.Observations, Observations.data(), {N, observed});
    auto counts = CopyOf(*Blocks.Counts, Counts.data(), {py::ssize_t{env::CountRows}, N});
    auto queued =
        CopyOf(*Blocks.Queued, Queued.data(), {N, static_cast<py::ssize_t>(Sizes.Approaches)});
    auto rewards = Blocks.Rewards->Take<double>({N});
    auto terminated = Blocks.Flags->Take<bool>({N});
    auto truncated = Blocks.Flags->Take<bool>({N});
    // Rewards and ends are worked out from the copies, which still show the episodes as they
    // ended; the worlds starting over overwrite them further down.
    const std::int64_t* rows = counts.data();
    double* reward = rewards.mutable_data();
    bool* ends = truncated.mutable_data();
    std::vector<std::uint8_t> ending(n, 0);
    bool ended = false;
    for (std::size_t i = 0; i < n; ++i) {
        // A world that sits the step out (it starts over) gets nothing.
        reward[i] =
            Active[i] != 0 ? RewardOf(rows, i, observations.data() + i * Sizes.Observed()) : 0.0;
        // A world that sat the step out cannot end in it, even though its old count of steps may
        // still stand at the horizon.
        ends[i] = Active[i] != 0 && horizon > 0 &&
                  rows[env::EpisodeSteps * N + static_cast<py::ssize_t>(i)] >= horizon;
        ending[i] = ends[i] ? 1 : 0;
        ended = ended || ends[i];
    }
    // No episode ends by reaching a final state, only by its horizon, so this array is false
    // throughout.
    std::memset(terminated.mutable_data(), 0, n);
    py::dict infos;
    if (Mode == Autoreset::SameStep) {
        // The final_ and _final_ keys are present only in a step in which an episode ended.
        if (ended) {
            // The ended episodes' last observation and info, before they
            // start over in this step.
            py::array finalObservations =
                py::module_::import("numpy").attr("full")(N, py::none(), py::arg("dtype") = "O");
            py::array_t<bool> withFinalObservation(N), withFinalInfo(N);
            for (std::size_t i = 0; i < n; ++i) {
                withFinalObservation.mutable_data()[i] = ending[i] != 0;
                withFinalInfo.mutable_data()[i] = ending[i] != 0;
                if (ending[i] != 0) {
                    // A copy of its own.
                    finalObservations[py::int_(i)] = py::array_t<std::int32_t>(
                        observed, observations.data() + i * Sizes.Observed());
                }
            }
            infos["final_obs"] = finalObservations;
            infos["_final_obs"] = withFinalObservation;
            // Built now, before the loop below writes the new episodes into `counts` and `queued`.
            // Given a mask, Infos makes arrays of its own, so these values survive that; views
            // would not.
            infos["final_info"] = Infos(counts, queued, ending.data());
            infos["_final_info"] = withFinalInfo;
        }
        // In this mode the worlds that ended start over within the same call, so Ended is not set
        // for them.
        starting = ending;
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            // Read at the start of the next step, which then starts the world over or, with
            // autoreset disabled, refuses. A world that sat this step out gets false here.
            Slots[i].Ended = ending[i] != 0;
        }
    }
    // Those that start over: the step returns their first observation and
    // a reset's info.
    std::int32_t* observedOut = observations.mutable_data();
    // Pointers into the arrays about to be returned, which are patched for the worlds starting
    // over; rewards and truncated are left alone and still tell of the step that was made.
    std::int64_t* counted = counts.mutable_data();
    std::int64_t* queues = queued.mutable_data();
    for (std::size_t i = 0; i < n; ++i) {
        if (starting[i] == 0) {
            continue;
        }
        // Writes to the member arrays only, so the copies that follow have to come after it.
        StartEpisode(static_cast<py::ssize_t>(i));
        std::memcpy(observedOut + i * Sizes.Observed(), Observations.data() + i * Sizes.Observed(),
                    Sizes.Observed() * sizeof(std::int32_t));
        for (std::int64_t row = 0; row < env::CountRows; ++row) {
            counted[row * N + static_cast<py::ssize_t>(i)] =
                Counts[static_cast<std::size_t>(row * N) + i];
        }
        std::fill_n(queues + i * Sizes.Approaches, Sizes.Approaches, 0);
    }
    // Added to the dictionary that may already hold the final_ keys. The values are views of
    // `counts` and `queued`, and so show them as patched above.
    for (const auto& [key, value] : Infos(counts, queued, nullptr)) {
        infos[key] = value;
    }
    // Cleared only once all results exist: were building them to fail, the passes would have been
    // made with nobody told of them.
    Stuckness.clear();
    return py::make_tuple(observations, rewards, terminated, truncated, infos);
}

// Starts over the worlds the mask picks, or all of them without one. A generator of None keeps the
// world's present one, whose stream of numbers goes on instead of beginning again.
py::tuple VectorSteps::Reset(const py::sequence& generators, const py::object& givenMask) {
    const Entered entered(*this);
    if (static_cast<py::ssize_t>(py::len(generators)) != N) {
        throw py::value_error("generators must be one for each world");
    }
    py::array kept;
    const std::uint8_t* mask = MaskOf(givenMask, N, kept);
    const std::string before = Stuckness;
    // Set before the first world changes, so a generator that fails halfway through leaves the
    // steps refused. A mask, even one that is True throughout, puts the former message back at the
    // end and cannot clear it.
    Stuckness = Unfinished("reset");
    for (py::ssize_t i = 0; i < N; ++i) {
        if (mask != nullptr && mask[i] == 0) {
            continue;
        }
        const py::object given = generators[i];
        Slot& slot = Slots[static_cast<std::size_t>(i)];
        // Comes before StartEpisode, which for rates that are not constant makes the episode's
        // stream from the slot's generator and must find the new one there.
        if (!given.is_none() || !slot.Generator) {
            TakeGenerator(i, given);
        }
        StartEpisode(i);
    }
    // A reset of some worlds leaves the others as they were, stuck or not.
    Stuckness = mask == nullptr ? std::string() : before;
    const auto observed = static_cast<py::ssize_t>(Sizes.Observed());
    if (Mode == Autoreset::Single) {
        return py::make_tuple(py::array_t<std::int32_t>(observed, Observations.data()),
                              SingleInfo());
    }
    auto observations = CopyOf(*Blocks.Observations, Observations.data(), {N, observed});
    auto counts = CopyOf(*Blocks.Counts, Counts.data(), {py::ssize_t{env::CountRows}, N});
    auto queued =
        CopyOf(*Blocks.Queued, Queued.data(), {N, static_cast<py::ssize_t>(Sizes.Approaches)});
    // The observations cover all worlds, those left out showing their last one, while the info has
    // zeros and a False mask for them.
    return py::make_tuple(observations, Infos(counts, queued, mask));
}

py::tuple VectorSteps::Generators() {
    const Entered entered(*this);
    py::list made;
    for (py::ssize_t i = 0; i < N; ++i) {
        if (!Slots[static_cast<std::size_t>(i)].Generator) {
            // Asking is enough to make a generator that is missing; the slot keeps it, so later
            // episodes draw from the one handed out here.
            TakeGenerator(i, py::none());
        }
        made.append(Slots[static_cast<std::size_t>(i)].Generator);
    }
    return py::tuple(made);
}

py::tuple VectorSteps::Seeds() {
    // Called before the guard below, since it makes one itself and a second would be refused. It
    // also sees to it that the slots have generators, and with them seeds to report.
    const py::tuple generators = Generators();
    const Entered entered(*this);
    py::list seeds;
    for (const Slot& slot : Slots) {
        // An unknown seed, None, is reported as -1, the same value SetGenerator stores.
        seeds.append(slot.Seed.is_none() ? py::int_(-1) : slot.Seed);
    }
    return py::tuple(seeds);
}

py::tuple VectorSteps::InfoKeys() const {
    py::list names;
    for (const InfoKey& key : InfoKeyTable) {
        if (Reported(key, Scenario)) {
            names.append(key.Name);
        }
    }
    return py::tuple(names);
}

py::array VectorSteps::View(const py::object& self, const std::string& name) {
    const Entered entered(*this);
    const auto view = [&](auto* data, std::vector<py::ssize_t> shape) {
        using Element = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
        // With `self` as its base the array copies nothing and keeps this object alive while it
        // lives. It shows the live memory, so its contents change with later steps, and it is made
        // read-only because the cursors and arrivals steer the next draw.
        py::array made(py::dtype::of<Element>(), std::move(shape), {}, data, self);
        made.attr("setflags")(py::arg("write") = false);
        return made;
    };
    if (name == "arrivals") {
        return view(Arrivals.data(), {N, Block, static_cast<py::ssize_t>(Sizes.Arrivals)});
    }
    if (name == "cursors") {
        return view(Cursors.data(), {N});
    }
    if (name == "counts") {
        return view(Counts.data(), {py::ssize_t{env::CountRows}, N});
    }
    throw py::value_error("no array " + name + ": arrivals, cursors or counts");
}

// Makes the info of a step or reset from a result's arrays. Without a mask the values are views
// into them; with one they are separate arrays with zeros for the worlds left out.
py::dict VectorSteps::Infos(const py::array& givenCounts, const py::array& givenQueued,
                            const std::uint8_t* mask) {
    const auto* rows = Data<std::int64_t>(givenCounts);
    const auto* queues = Data<std::int64_t>(givenQueued);
    const auto n = static_cast<std::size_t>(N);
    const py::ssize_t crossroads = Scenario.CrossroadsCount();
    const py::ssize_t signals = traffic::SignalsPerCrossroads;
    py::dict infos;
    for (const InfoKey& key : InfoKeyTable) {
        if (!Reported(key, Scenario)) {
            continue;
        }
        const bool isQueued = key.Row < 0;
        const std::size_t width = isQueued ? Sizes.Approaches : 1;
        // A count's row starts N elements after the one before it, so row 3 of 4 worlds begins at
        // element 12. The queues lie world by world instead, and so need no offset.
        const std::int64_t* from = isQueued ? queues : rows + key.Row * N;
        py::array value;
        // The array given as base keeps the result's memory alive for as long as the caller holds
        // a value of the info.
        if (mask == nullptr) {
            // Views of the results: the caller's own, fresh.
            value = isQueued
                        ? py::array_t<std::int64_t>({N, crossroads, signals}, from, givenQueued)
                        : py::array_t<std::int64_t>({N}, from, givenCounts);
        } else {
            // Zero where the mask is False, in arrays of their own.
            py::array_t<std::int64_t> masked =
                isQueued ? py::array_t<std::int64_t>({N, crossroads, signals})
                         : py::array_t<std::int64_t>({N});
            std::int64_t* out = masked.mutable_data();
            for (std::size_t i = 0; i < n; ++i) {
                // One index serves both layouts: width is 1 for a count, so the element is i
                // itself, while with 8 approaches world 2's queues are elements 16 to 23.
                for (std::size_t k = 0; k < width; ++k) {
                    out[i * width + k] = mask[i] != 0 ? from[i * width + k] : 0;
                }
            }
            value = masked;
        }
        // Each key its mask of its own, as Gymnasium's vector environments
        // make them.
        auto present = Blocks.Flags->Take<bool>({N});
        for (std::size_t i = 0; i < n; ++i) {
            present.mutable_data()[i] = mask == nullptr || mask[i] != 0;
        }
        infos[key.Name] = value;
        infos[key.Mask] = present;
    }
    return infos;
}

// The same keys for one world: plain integers, and no masks beside them.
py::dict VectorSteps::SingleInfo() const {
    py::dict info;
    for (const InfoKey& key : InfoKeyTable) {
        if (!Reported(key, Scenario)) {
            continue;
        }
        if (key.Row < 0) {
            // Copied, as no base is given, so the info stays as it was when the next step rewrites
            // Queued.
            py::array_t<std::int64_t> queued({py::ssize_t{Scenario.CrossroadsCount()},
                                              py::ssize_t{traffic::SignalsPerCrossroads}},
                                             Queued.data());
            info[key.Name] = queued;
        } else {
            // With N at 1 the row's first element is the world's count.
            info[key.Name] = py::int_(Counts[static_cast<std::size_t>(key.Row * N)]);
        }
    }
    return info;
}

// FromState reads these 17 parts by position, so their order is part of the saved form. The last
// four are those that a 13-part state lacks; being at the end, they leave the earlier positions
// alone.
py::tuple VectorSteps::State() const {
    py::list slots;
    for (const Slot& slot : Slots) {
        // The stream's generator is saved beside the slot's because with rates that are not
        // constant it is a different object, made by EpisodeGenerator. None stands for a generator
        // or stream not there yet.
        slots.append(py::make_tuple(slot.Generator ? slot.Generator : py::none(),
                                    slot.Seed ? slot.Seed : py::none(),
                                    slot.Stream.Started() ? slot.Stream.Generator() : py::none(),
                                    slot.Stream.DrawnPasses(), slot.Ended));
    }
    py::list worlds;
    for (const Slot& slot : Slots) {
        worlds.append(slot.Held);
    }
    return py::make_tuple(py::tuple(worlds), DemandObjects, Block, ModeName, MakeGenerator,
                          EpisodeGenerator, py::tuple(slots), BytesOf(Arrivals), BytesOf(Cursors),
                          BytesOf(Observations), BytesOf(Queued), BytesOf(Counts), Stuckness,
                          RewardName, ObservationName, BytesOf(PhasePasses), BytesOf(PhaseLights));
}

std::unique_ptr<VectorSteps> VectorSteps::FromState(const py::tuple& state) {
    // 13 parts: saved before the steps had a reward and an observation to
    // choose and counted the trips' delay, waiting and stops; it goes on
    // with today's, those counts of its last step at 0.
    const bool earlier = state.size() == 13;
    if (state.size() != 17 && !earlier) {
        throw py::value_error("not a saved vector environment's steps");
    }
    // Goes through the constructor, so a saved state meets the same checks as a new environment,
    // and the arrays get the sizes that the saved bytes are then measured against.
    auto made = std::make_unique<VectorSteps>(
        py::reinterpret_borrow<py::sequence>(state[0]),
        py::reinterpret_borrow<py::sequence>(state[1]), state[2].cast<py::ssize_t>(),
        state[3].cast<std::string>(), state[4], state[5],
        earlier ? std::string("waiting") : state[13].cast<std::string>(),
        earlier ? std::string("queues") : state[14].cast<std::string>());
    const py::tuple slots = py::reinterpret_borrow<py::tuple>(state[6]);
    if (static_cast<py::ssize_t>(slots.size()) != made->N) {
        throw py::value_error("a saved vector environment's worlds and streams differ in number");
    }
    for (std::size_t i = 0; i < made->Slots.size(); ++i) {
        const py::tuple kept = py::reinterpret_borrow<py::tuple>(slots[i]);
        Slot& slot = made->Slots[i];
        // Put in place directly and not through TakeGenerator, which would move the cursor to the
        // end of the block and so give up the arrivals drawn ahead.
        if (!kept[0].is_none()) {
            slot.Generator = kept[0];
            slot.Seed = kept[1];
        }
        if (!kept[2].is_none()) {
            // The stream is started first and then told how many passes it had drawn, so that it
            // goes on from there.
            slot.Stream.Start(kept[2]);
            slot.Stream.SetDrawnPasses(kept[3].cast<std::int64_t>());
        }
        slot.Ended = kept[4].cast<bool>();
    }
    const auto n = static_cast<std::size_t>(made->N);
    const env::StepShape& shape = made->Sizes;
    FromBytes(state[7], made->Arrivals, n * static_cast<std::size_t>(made->Block) * shape.Arrivals,
              "arrivals");
    FromBytes(state[8], made->Cursors, n, "cursors");
    FromBytes(state[9], made->Observations, n * shape.Observed(), "observations");
    FromBytes(state[10], made->Queued, n * shape.Approaches, "queues");
    if (earlier) {
        // Its rows: those up to the trips' passes, then from the vehicle
        // count on.
        constexpr std::int64_t added = env::VehicleCount - env::StepTripDelay;
        std::vector<std::int64_t> rows;
        // The older table is shorter by `added` rows for each world, and its size is checked as
        // such before anything is moved.
        FromBytes(state[11], rows, n * (env::CountRows - added), "counts");
        made->Counts.assign(n * env::CountRows, 0);
        for (std::int64_t row = 0; row < env::CountRows - added; ++row) {
            // Rows before StepTripDelay keep their number and the rest move up by `added`: old row
            // StepTripDelay lands on StepTripDelay + added, which is VehicleCount. The rows in
            // between stay 0.
            const std::int64_t to = row < env::StepTripDelay ? row : row + added;
            std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(row * made->N), n,
                        made->Counts.begin() + static_cast<std::ptrdiff_t>(to * made->N));
        }
    } else {
        FromBytes(state[11], made->Counts, n * env::CountRows, "counts");
        // The constructor sized these for the saved observation kind: 0 unless it is phase_time,
        // in which case the saved bytes must be empty too.
        const std::size_t clocks = made->PhasePasses.size();
        FromBytes(state[15], made->PhasePasses, clocks, "phase times");
        FromBytes(state[16], made->PhaseLights, clocks, "phase lights");
    }
    const std::size_t clocks = made->PhasePasses.size();
    // The sizes were right, but the values come from outside; they are checked here because the
    // passes work on them through plain pointers.
    for (std::size_t k = 0; k < clocks; ++k) {
        if (made->PhasePasses[k] < 0 || made->PhasePasses[k] > env::MaxPhaseTime ||
            made->PhaseLights[k] > 1) {
            throw py::value_error("a saved vector environment's phase times are out of range");
        }
    }
    // Block itself is allowed and means that nothing drawn ahead is left. Beyond it, or below 0, a
    // step would read outside the world's part of Arrivals.
    for (const std::int64_t cursor : made->Cursors) {
        if (cursor < 0 || cursor > made->Block) {
            throw py::value_error("a saved vector environment's cursors lie outside its block");
        }
    }
    for (const std::int32_t count : made->Arrivals) {
        if (count < 0 || count > env::MaxArrivals) {
            throw py::value_error("a saved vector environment's arrivals are out of range");
        }
    }
    // Steps saved after a failure halfway come back just as stuck, and need a whole reset before
    // they step again.
    made->Stuckness = state[12].cast<std::string>();
    return made;
}

// Writes one world's observation into the caller's array, with the default shape for its scenario
// and no phase clock. The array is checked before the world is locked, so a refusal leaves both
// alone.
void ObserveInto(WorldBox& box, const py::object& givenObservation) {
    const env::StepShape shape = env::StepShape::Of(box.Scenario());
    py::array observation = StepArray<std::int32_t>(givenObservation, "observation", true,
                                                    {static_cast<py::ssize_t>(shape.Observed())});
    WorldLock lock(box);
    env::Observe(box, shape, Data<std::int32_t>(observation));
}

// The keys found in the infos of any scenario; InfoKeys adds those of open edges where the
// environment's scenario has them.
py::tuple InfoKeyNames() {
    py::list names;
    for (const InfoKey& key : InfoKeyTable) {
        if (!key.OpenEdgesOnly) {
            names.append(key.Name);
        }
    }
    return py::tuple(names);
}

} // namespace trafficsim::extension
