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
// MaxArrivals (env::MaxArrivals). The actions and active masks are read as
// bytes, nonzero true. The episode rows (placed, refused, steps) only grow:
// Python zeroes a world's column when its episode starts over. Worlds not
// active are left as they are, their arrays too, but for the step rows a
// first call starts from zero.
#pragma once

#include "Extension.h"

#include "EnvStep.h"

#include <cstdint>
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

    py::array Arrivals, Cursors, Observations, Queued, Counts;

private:
    py::ssize_t N;
    bool Stepping = false;
    std::vector<py::object> Held;
    std::vector<WorldBox*> Boxes;
    traffic::env::Batch Batch;
};

} // namespace trafficsim::extension
