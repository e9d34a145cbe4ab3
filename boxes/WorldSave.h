// A world's save: whether it is measured, the world, its measures and the
// last pass's queues, as one run of bytes closed by a CRC-32 of everything
// before it. Every field is written in turn, in this machine's byte order,
// without the padding between fields (whose bytes are arbitrary and would
// make equal worlds save differently).
//
// Loading refuses, with SaveError, a save of the wrong size or whose
// checksum does not match before it reads anything: a save cut short, too
// long, or with any run of up to 32 bits changed. Then, as for the saves of
// earlier versions, which came as separate parts without a checksum, every
// value outside what a world and its measures reach (WorldCheck.h for the
// world; counts and sums that contradict each other for the measures). What
// loads steps as any world does, within the bounds of every array and
// number.
#pragma once

#include "GridWorld.h"
#include "Measures.h"
#include "WorldState.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace traffic::boxes {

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

// The most passes a save's measures count: 36,000 times the 10^12 the
// measures are sized for, a thousand years at a microsecond a pass. Every
// count grows by at most MaxVehicles a pass, so a world loaded with no more
// runs as many passes again before any of them could leave 64 bits. A save
// that counts more is refused; a world measured for longer saves, but its
// save does not load.
inline constexpr std::uint64_t MaxSavedPasses = std::uint64_t{1} << 55;

// The save: one byte for whether the world is measured, the world, its
// measures only when it is measured, the queues, and the CRC-32 (zlib's) of
// all of these, as a 32-bit number.
std::string SaveBytes(const TWorld& world, bool measuring, const measures::ObserverRecord& record,
                      const measures::PassQueues& queues);

// How long a save is, of a world measured or not.
std::size_t SaveSize(bool measuring);

// The world a save holds; SaveError when anything is wrong.
SavedWorld LoadSave(std::string_view save);

// The parts of the saves of earlier versions, one run of bytes each, as
// the parts of a save hold them.
std::string WorldBytes(const TWorld& world);
std::string MeasuresBytes(const measures::ObserverRecord& record);
std::string QueuesBytes(const measures::PassQueues& queues);

// A save of an earlier version from its parts, each read whole and checked
// on its own and against the others; SaveError when anything is wrong. The
// measures are read, and must be whole, even when they are not used.
SavedWorld LoadSavedWorld(std::string_view world, bool measuring, std::string_view measures,
                          std::string_view queues);

// --- A world of another scenario than the window's ----------------------------------
//
// Its save is one run of bytes closed by a CRC-32 as the window's world's:
// its scenario, then the grid form whole (map, lights, table, clocks and
// generators, and what the scenario adds: turns, clearance, trips, free
// slots, entry queues, the last pass's finished trips), then the last pass's
// queues. Variable parts (the queues, the finished trips) are counted
// before their values. Loading refuses, with SaveError, a save that is cut
// short, too long or damaged, whose scenario ScenarioError refuses, or that
// holds anything the rules cannot reach: a cell code past cellSignal, a
// light past the map, a vehicle off the map or with an unknown heading,
// counts that contradict the table, a queue past its limit, a trip from the
// future.
struct SavedGrid {
    TGridWorld World;
    measures::QueueCounts LastQueues;
};

std::string GridSaveBytes(const TGridWorld& world, const measures::QueueCounts& queues);
SavedGrid LoadGridSave(std::string_view save);

} // namespace traffic::boxes
