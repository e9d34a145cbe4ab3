/*
 * Turns a trace row into one CSV line, and packs the moving and waiting counts of successive
 * passes into segments of consecutive ticks. A sample stores no tick: its segment's first tick
 * plus its position gives it.
 */
#include "Trace.h"

#include <algorithm>
#include <charconv>

namespace traffic::script {

namespace {

template <typename Number>
void AppendNumber(std::string& text, Number value, char after) {
    // The longest value, a 64-bit tick, has 20 digits, so 24 are enough.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, result.ptr);
    text += after;
}

} // namespace

std::string FormatTraceRow(const TraceRow& row) {
    std::string text;
    text.reserve(64);
    AppendNumber(text, row.Tick, ',');
    AppendNumber(text, row.Vehicles, ',');
    AppendNumber(text, row.Moving, ',');
    AppendNumber(text, row.Waiting, ',');
    AppendNumber(text, row.SignalTicks, '\n');
    return text;
}

void TraceHistory::Add(const TraceRow& row) {
    // After ticks 5, 6 and 7 LastTick is 7: tick 8 joins that segment, tick 9 opens another.
    if (Segments_.empty() || Segments_.back().LastTick() + 1 != row.Tick) {
        Segments_.push_back(Segment{row.Tick, {}});
    }
    // Clamping comes before the cast because a bare cast would wrap, 300 becoming 44.
    const auto byte = [](std::int32_t count) {
        return static_cast<std::uint8_t>(std::clamp<std::int32_t>(count, 0, MaxVehicles));
    };
    Segments_.back().Samples.push_back({byte(row.Moving), byte(row.Waiting)});
    Peak_ = std::max({Peak_, static_cast<std::int32_t>(byte(row.Moving)),
                      static_cast<std::int32_t>(byte(row.Waiting))});
}

std::uint64_t TraceHistory::Passes() const {
    std::uint64_t passes = 0;
    for (const Segment& segment : Segments_) {
        passes += segment.Samples.size();
    }
    return passes;
}

} // namespace traffic::script
