// Traces: one CSV row per pass while tracing is on, and the history plots
// are drawn from. Formatting and keeping rows is plain C++; putting them in a
// file is the job of a TraceSink, so the runner never touches the disk itself.
#pragma once

#include "WorldState.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace traffic::script {

// The first line of every trace file.
inline constexpr std::string_view TraceHeader = "tick,vehicles,moving,waiting,signal_ticks\n";

// The world right after one pass. Tick counts the runner's passes, this one
// included; the rest are what stats prints and the signal clock.
struct TraceRow {
    std::uint64_t Tick = 0;
    std::int32_t Vehicles = 0;
    std::int32_t Moving = 0;
    std::int32_t Waiting = 0;
    std::int32_t SignalTicks = 0;
};

// "tick,vehicles,moving,waiting,signal_ticks\n" with this row's numbers.
std::string FormatTraceRow(const TraceRow& row);

// Where the lines of one trace file go.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    // Appends one whole line, ending in '\n', and hands it to the system at
    // once. Throws OutputError naming the file when it cannot; the file then
    // ends with the previous line.
    virtual void Append(std::string_view line) = 0;
};

// Moving and waiting vehicles of every traced pass of a run, in pass order,
// at two bytes a pass: a run of a hundred million traced passes keeps 200 MB,
// not the gigabytes whole rows would take.
class TraceHistory {
public:
    static_assert(MaxVehicles <= 255, "a sample keeps vehicle counts in one byte");

    struct Sample {
        std::uint8_t Moving;
        std::uint8_t Waiting;
    };
    // Passes traced one right after the other; tracing off and on again
    // starts a new segment.
    struct Segment {
        std::uint64_t FirstTick;
        std::vector<Sample> Samples; // never empty

        std::uint64_t LastTick() const { return FirstTick + Samples.size() - 1; }
    };

    // Ticks must grow from one call to the next.
    void Add(const TraceRow& row);

    const std::vector<Segment>& Segments() const { return Segments_; }
    bool Empty() const { return Segments_.empty(); }
    std::uint64_t Passes() const;
    // The largest of moving and waiting over all samples; 0 when empty.
    std::int32_t Peak() const { return Peak_; }

private:
    std::vector<Segment> Segments_;
    std::int32_t Peak_ = 0;
};

} // namespace traffic::script
