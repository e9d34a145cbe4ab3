// The vector environment's step: the one place that says what the C++ step
// and trafficsim/vector.py hand each other.
//
// Made once with the environment, a VectorSteps holds its n worlds (a
// reference of its own to each, for as long as it lives, so no world can go
// while a step runs; none may be listed twice) and owns the arrays below,
// allocated here in the shapes and types the step needs and zeroed; their
// memory never moves. Python reads and writes them in place; a call checks
// what it is handed each time (actions and active), and the cursors and
// the arrivals they point at.
//
//   arrivals      int32 (n, passes_ahead, 4)  Python writes: the arrivals drawn ahead
//                                              for each world, a row per pass, its
//                                              four edges in the order of EntryDirections.
//   cursors       int64 (n,)                  Python writes, the step moves on: the row
//                                              of arrivals each world's next pass takes.
//                                              passes_ahead means none is left.
//   observations  int32 (n, 73)               the step writes: each active world's
//                                              observation after the call.
//   queued        int64 (n, 36)               the step writes: each approach's queue,
//                                              summed over the step's passes.
//   counts        int64 (CountRows, n)        the step keeps: a row per env::CountRow.
//
// Threads. One step at a time: a call while another runs (from another
// thread, or from a signal handler the running one let in between two
// rounds) raises RuntimeError and touches nothing, as the arrays are the
// step's alone while it runs. Python must not write them meanwhile (a
// write to the cursors cannot move a world outside its block, as the step
// reads them once, but it would be lost). Each world is held as WorldBox.h
// says: while a thread steps it in a round, and only then.
//
// A step of `passes` passes is one call, or several when it is longer than
// passes_ahead (Python draws more arrivals between them): the first has
// first=True, carries out the actions (uint8 0 or 1, (n, 9); a phase holds
// through every call of the step, so every call takes them) and starts each
// world's step rows of counts (placed, refused, waiting, vehicles) and its
// queued from zero, and counts the step among the episode's steps of every
// active world; later calls only go on. Every call moves each active world
// `passes` rows on from its cursor, and needs them there: ValueError, before
// anything runs, when a cursor is below 0 or fewer than `passes` rows are
// left after it, or when one of those rows holds a count below 0 or above
// MaxArrivals (env::MaxArrivals). The actions are an array of shape (n, 9)
// of booleans (any byte, nonzero true), integers or floats each equal to 0
// or 1 (ValueError otherwise, TypeError for another kind of array); the
// active mask is bool, read as bytes, nonzero true.
//
// After the step, results() makes what the vector environment's step()
// returns, in arrays of the caller's own: the observations, the rewards
// (minus the waiting vehicles), terminations, truncations (active worlds
// whose episodes reached `horizon` steps; 0: none) and the info dict of
// every world (INFO_KEYS, each with its mask `_key`), and beside them
// whether any episode ended, the counts and the queued they were made of
// (their rows are the info's arrays: Python changes them in place where
// episodes start over). Each result array is one copy of the step's, in
// memory of its own that results() uses again once the caller has let go of
// the array (ResultBlocks.h). The episode rows (placed,
// refused, steps) only grow: Python zeroes a world's column when its episode starts over. Worlds
// not active are left as they are, their arrays too, but for the step rows a first call starts from
// zero.
#pragma once

#include "Extension.h"

#include "EnvStep.h"
#include "ResultBlocks.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace trafficsim::extension {

class VectorSteps {
public:
    VectorSteps(const py::sequence& worlds, py::ssize_t passesAhead);

    // One call of a step (env::StepMany) over at most `threads` threads, as
    // above. KeyboardInterrupt between two rounds, every world after whole
    // passes.
    void Step(const py::object& givenActions, const py::object& givenActive, std::int64_t passes,
              int threads, bool phases, bool first);

    // What the step returns, as above: (observations, rewards, terminated,
    // truncated, infos, ended, counts, queued).
    py::tuple Results(const py::object& givenActive, std::int64_t horizon) const;

    // ValueError or TypeError for actions Step would refuse, and nothing else.
    void CheckActions(const py::object& givenActions) { ReadActions(givenActions); }

    py::array Arrivals, Cursors, Observations, Queued, Counts;
    // Whether the last call of Step got as far as its passes: false where it
    // refused what it was given, before anything ran.
    bool Ran = false;

private:
    // The actions as bytes 0 and 1, in ActionBytes where they need reading.
    const std::uint8_t* ReadActions(const py::object& given);

    py::ssize_t N;
    std::vector<std::uint8_t> ActionBytes;
    bool Stepping = false;
    std::vector<py::object> Held;
    std::vector<WorldBox*> Boxes;
    traffic::env::Batch Batch;
    // Where results() makes its arrays (ResultBlocks.h): one kind for each
    // size, the three flags' arrays (terminated, truncated and the info's
    // masks) sharing theirs.
    struct {
        std::shared_ptr<ResultBlocks> Observations, Counts, Queued, Rewards, Flags;
    } Blocks;
};

// The info dict's keys, in their order (every single environment's info
// has them too).
py::tuple InfoKeyNames();

// The info dict of `counts` (int64 (CountRows, n)) and `queued` (int64 (n,
// 36)), as Gymnasium's vector environments gather their environments'
// infos: each key's array over the environments, beside it its mask
// `_key`. With `mask` None, every environment reported, and the arrays are
// views of the two given (the caller's own); with a bool mask (n,), copies,
// zero where it is False.
py::dict InfoDict(const py::object& counts, const py::object& queued, const py::object& mask);

} // namespace trafficsim::extension
