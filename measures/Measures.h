// Traffic measures: what each pass did, observed from outside the world.
//
// An Observer is told right before and right after each pass and compares
// every slot of the vehicle table across it; the table, not the map, is the
// record of where a vehicle is (the map's marks can be missing or shared).
// It reads the world and never writes it.
//
// Per pass, over the slots with a moving heading:
// - Vehicles, Moving (its cell changed), Waiting (the rest).
// - Crossings: vehicles that hopped over a signal cell. A vehicle moves by at
//   most a wrap, one step and one hop; counted from where it stands after its
//   wrap, it advanced 0 to 3 cells, and it hopped exactly when it advanced 2
//   or 3. The cell just behind it is then the signal cell it hopped over,
//   which names the crossroads.
// - Queues: for each of the 36 signals, the vehicles of its lane that did not
//   move and stand between the previous crossroads' square (or the map's
//   edge) and the signal cell, both excluded.
// - Waiting time of a vehicle: the consecutive passes, this one included, in
//   which its slot did not move; 0 in a pass where it moved. It starts again
//   from 0 when Setup or vehicle entry writes the slot. Reported as the mean
//   over the vehicles and the largest.
// Over the run: sums of these, and the congestion map, which counts for
// every cell the waiting vehicles that stood there at the end of each pass.
//
// How far the counts reach: a script may repeat tick lines without end, so
// every count is sized for a run of 10^12 passes (eleven days at a
// microsecond a pass) and says below what it reaches then. Every one of them
// is exact by design for such a run, and for far longer ones.
#pragma once

#include "GridWorld.h"
#include "WorldState.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace traffic::measures {

inline constexpr std::size_t CrossroadsCount = std::size(Crossroads);
// One approach per signal, in the order of SignalCells: crossroads by
// crossroads, each southbound, northbound, westbound, eastbound.
inline constexpr std::size_t ApproachCount = SignalCells.size();

// A sum no run can overflow: the waiting times over every vehicle and pass
// grow with the square of the passes.
__extension__ using WideSum = unsigned __int128;

// One pass. The counts of vehicles are at most MaxVehicles (200), so 32 bits
// hold them exactly. A waiting time is at most the passes run so far (10^12),
// so 64 bits hold it and the sum over 200 vehicles (2 * 10^14) exactly.
struct PassFigures {
    std::int32_t Vehicles = 0;
    std::int32_t Moving = 0;
    std::int32_t Waiting = 0;
    std::int32_t Crossings = 0;
    std::array<std::int32_t, CrossroadsCount> CrossingsAt{};
    std::array<std::int32_t, ApproachCount> Queues{};
    std::int32_t Queued = 0;   // the sum of Queues
    std::uint64_t WaitSum = 0; // waiting times summed over the vehicles
    std::uint64_t MaxWait = 0;

    // The mean waiting time in thousandths of a pass, rounded half up; 0
    // when there are no vehicles. Exact, so that printed figures never depend
    // on floating point: at most MaxWait * 1000 (10^15).
    std::uint64_t MeanWaitThousandths() const;
    double MeanWait() const;

    friend bool operator==(const PassFigures&, const PassFigures&) = default;
};

// Sums over every pass observed since the observer was made. Each pass adds
// at most 200 to the sums of vehicles (2 * 10^14 after 10^12 passes; 64 bits
// would last 9 * 10^16 passes), but to WaitSum up to 200 times the passes so
// far: 10^26 after 10^12 passes of gridlock, past 64 bits after 4 * 10^8.
// WideSum holds it exactly for 10^18 passes.
struct RunTotals {
    std::uint64_t Passes = 0;
    std::uint64_t Vehicles = 0; // vehicles summed over the passes
    std::uint64_t Moving = 0;
    std::uint64_t Crossings = 0;
    std::array<std::uint64_t, CrossroadsCount> CrossingsAt{};
    std::array<std::uint64_t, ApproachCount> Queues{};
    WideSum WaitSum = 0; // over vehicles and passes
    std::uint64_t MaxWait = 0;
};

// Adds one pass's figures to the totals: what the observer does after each
// pass, inline there.
inline void AddPass(RunTotals& totals, const PassFigures& pass) {
    ++totals.Passes;
    totals.Vehicles += static_cast<std::uint64_t>(pass.Vehicles);
    totals.Moving += static_cast<std::uint64_t>(pass.Moving);
    totals.Crossings += static_cast<std::uint64_t>(pass.Crossings);
    for (std::size_t c = 0; c < CrossroadsCount; ++c) {
        totals.CrossingsAt[c] += static_cast<std::uint64_t>(pass.CrossingsAt[c]);
    }
    for (std::size_t a = 0; a < ApproachCount; ++a) {
        totals.Queues[a] += static_cast<std::uint64_t>(pass.Queues[a]);
    }
    totals.WaitSum += pass.WaitSum;
    totals.MaxWait = std::max(totals.MaxWait, pass.MaxWait);
}

// sum / count times scale, rounded half up; 0 for no count or no scale. Exact
// whenever the result fits in 64 bits, as every mean of a run does (the
// largest, a mean waiting time in thousandths, is at most 10^15); the largest
// std::uint64_t beyond.
std::uint64_t ScaledMean(WideSum sum, std::uint64_t count, std::uint32_t scale);

// sum / count as a double, 0 for no count: the whole quotient exactly, then
// the remainder's fraction, so a wide sum loses no more than the last bit.
double Mean(WideSum sum, std::uint64_t count);

// A cell gains one count a pass for each waiting vehicle on it, and only one
// stands there unless a repeated Setup left two: 10^12 after 10^12 passes,
// never more than 200 times the passes; exact in 64 bits.
using CongestionMap = std::array<std::array<std::uint64_t, GridHeight>, GridWidth>;

// Everything an observer has seen and summed up, as plain data: what a
// copy of the observer needs beside its world.
struct ObserverRecord {
    std::array<TCell, MaxVehicles> Before{};
    std::array<std::uint64_t, MaxVehicles> Waits{}; // at most the passes so far
    std::int32_t KnownVehicleCount = FirstEntrySlot;
    PassFigures Last;
    RunTotals Sums;
    CongestionMap Waited{};
};

// Observes one world, which must outlive it.
class Observer {
public:
    // Starts with every waiting time at 0, on the world as it stands.
    explicit Observer(const TWorld& world);
    // Carries on from a record this or another observer left, on a world
    // where that one stopped (a copy of it).
    Observer(const TWorld& world, const ObserverRecord& record);

    // Right before a pass: notes where every vehicle stands, and starts the
    // waiting times of the slots vehicle entry has filled since.
    void BeforePass();
    // Right after it: works out the pass's figures and adds them up.
    void AfterPass();
    // After SetupWorld: the start vehicles' waiting times start again.
    void SetupDone();

    const PassFigures& LastPass() const { return Seen.Last; }
    const RunTotals& Totals() const { return Seen.Sums; }
    const CongestionMap& Congestion() const { return Seen.Waited; }
    std::uint64_t WaitOf(std::int32_t slot) const { return Seen.Waits[slot]; }
    const ObserverRecord& Record() const { return Seen; }

private:
    const TWorld* World;
    ObserverRecord Seen;
};

// What a pass leaves waiting: the vehicles that did not move and, among
// them, each approach's queue; the same counts as PassFigures' Waiting and
// Queues.
struct PassQueues {
    std::int32_t Waiting = 0;
    std::array<std::int32_t, ApproachCount> Queues{};
};

// One pass of `world`, counting what it leaves waiting, with no observer:
// nothing is kept from one pass to the next, so a caller that needs only
// these counts (an environment's step) neither keeps nor touches the
// observer's record.
PassQueues StepCountingQueues(TWorld& world);
// The same, of a world of the window's scenario in the grid form.
PassQueues StepCountingQueues(TGridWorld& world);

// What a pass of a world of any scenario leaves waiting: the vehicles that
// did not move and each approach's queue (Scenario.h counts the approaches).
struct QueueCounts {
    std::int32_t Waiting = 0;
    std::vector<std::int32_t> Queues;
    friend bool operator==(const QueueCounts&, const QueueCounts&) = default;
};

// One pass of a world of any scenario, counting into `counts`, which it
// sizes to the scenario's approaches.
void StepCountingQueues(TGridWorld& world, QueueCounts& counts);

// One pass of `world`, with every observer given (a null one is skipped)
// told right before and right after it. Each must observe `world`. Every
// measured pass, in a script or from Python, is this one.
void StepMeasured(TWorld& world, Observer* first, Observer* second = nullptr);

// The approach (signal index) whose queue a waiting vehicle with this
// heading at (x, y) stands in, or -1.
std::int32_t ApproachAt(std::int32_t x, std::int32_t y, std::int32_t heading);

// The signal index of a signal cell, or -1 for any other cell.
std::int32_t SignalAt(std::int32_t x, std::int32_t y);

} // namespace traffic::measures
