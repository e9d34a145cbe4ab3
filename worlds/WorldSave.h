// A world's save: the world, whether it is measured, its measures and the
// last pass's queues, as runs of bytes. Every field is written in turn, in
// this machine's byte order, without the padding between fields (whose
// bytes are arbitrary and would make equal worlds save differently).
//
// Loading refuses, with SaveError, anything the rules could not have left:
// a save cut short or too long, and every value outside what a world and
// its measures reach (WorldCheck.h for the world; counts and sums that
// contradict each other for the measures). What loads steps as any world
// does, within the bounds of every array and number.
#pragma once

#include "Measures.h"
#include "WorldState.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace traffic::worlds {

// A damaged or foreign save; the message says what is wrong.
class SaveError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct SavedWorld {
    TWorld World;
    bool Measuring = false;
    // Ignored, and loaded as fresh, when the world is not measured.
    measures::ObserverRecord Measures;
    measures::PassQueues LastQueues;
};

std::string WorldBytes(const TWorld& world);
std::string MeasuresBytes(const measures::ObserverRecord& record);
std::string QueuesBytes(const measures::PassQueues& queues);

// The parts of a save, each read whole and checked on its own and against
// the others; SaveError when anything is wrong.
SavedWorld LoadSavedWorld(std::string_view world, bool measuring, std::string_view measures,
                          std::string_view queues);

} // namespace traffic::worlds
