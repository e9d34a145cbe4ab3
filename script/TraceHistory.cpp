/*
 * Keeps a trace of any length in at most MaxBuckets buckets, each covering Width ticks counted
 * from the first tick added. Add puts a pass in its bucket, first merging neighbours and doubling
 * Width while the tick lies beyond the last allowed bucket. Buckets and Values run in parallel:
 * bucket i owns the Series summaries starting at Values[i * Series], so both must be resized and
 * moved together. Each summary keeps first, low, high and last values, and a flag per series tells
 * whether the low came before the high.
 */
#include "TraceHistory.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <stdexcept>
#include <utility>

namespace traffic::script {

TraceHistory::TraceHistory(std::vector<TraceColumn> columns, std::size_t maxBuckets)
    : TraceHistory(columns.size(), maxBuckets) {
    // Moved only here, after the delegated constructor has used the size.
    KeptColumns = std::move(columns);
}

TraceHistory::TraceHistory(std::size_t seriesCount, std::size_t maxBuckets)
    : Series(seriesCount), MaxBuckets(std::max<std::size_t>(maxBuckets, 2)),
      Peaks(seriesCount, 0.0f) {
    // Each series shifts its own low-first bit into a bucket's Flags, beside the two flags for the
    // whole bucket, so the count is bounded.
    if (seriesCount == 0 || seriesCount > 30) {
        throw std::invalid_argument("a trace history keeps 1 to 30 series");
    }
}

std::int32_t TraceHistory::SeriesOf(TraceColumn column) const {
    const auto found = std::find(KeptColumns.begin(), KeptColumns.end(), column);
    return found == KeptColumns.end() ? -1 : static_cast<std::int32_t>(found - KeptColumns.begin());
}

void TraceHistory::Add(const TraceRow& row) {
    // Sized for the whole table, so KeptColumns must hold no more than TraceColumnCount entries.
    std::array<float, TraceColumnCount> values{};
    for (std::size_t s = 0; s < KeptColumns.size(); ++s) {
        values[s] = static_cast<float>(ValueOf(row, KeptColumns[s]));
    }
    Add(row.Tick, std::span<const float>(values.data(), KeptColumns.size()));
}

void TraceHistory::Add(std::uint64_t tick, std::span<const float> values) {
    assert(values.size() == Series);
    // Ticks must rise strictly; gaps are allowed.
    assert(PassCount == 0 || tick > LastTraced);
    if (PassCount == 0) {
        Origin = tick;
    }
    std::uint64_t index = (tick - Origin) / Width;
    // With MaxBuckets 4, Width 1 and Origin 1, tick 5 gives index 4; one merge makes Width 2 and
    // the index 2. A long gap can take several merges.
    while (index >= MaxBuckets) {
        MergePairs();
        index = (tick - Origin) / Width;
    }
    if (index >= Buckets.size()) {
        Grow(static_cast<std::size_t>(index) + 1);
    }
    // Taken only after Grow, which may reallocate both vectors.
    Bucket& bucket = Buckets[index];
    Summary* summaries = &Values[index * Series];
    if (!bucket.HasPasses()) {
        // Only a bucket's first pass is checked for a gap; a later gap inside the same bucket
        // leaves no mark.
        const bool joins = PassCount > 0 && tick == LastTraced + 1;
        bucket = {tick, tick, HasPassesFlag | (joins ? JoinsPreviousFlag : 0)};
        for (std::size_t s = 0; s < Series; ++s) {
            summaries[s] = {values[s], values[s], values[s], values[s]};
        }
    } else {
        // A later pass: a new lowest comes after the highest, a new highest
        // after the lowest.
        bucket.LastTick = tick;
        for (std::size_t s = 0; s < Series; ++s) {
            Summary& summary = summaries[s];
            const float value = values[s];
            if (value < summary.Low) {
                summary.Low = value;
                bucket.Flags &= ~(LowFirstFlag << s);
            } else if (value > summary.High) {
                summary.High = value;
                bucket.Flags |= LowFirstFlag << s;
            }
            summary.Last = value;
        }
    }
    for (std::size_t s = 0; s < Series; ++s) {
        Peaks[s] = std::max(Peaks[s], values[s]);
    }
    LastTraced = tick;
    ++PassCount;
}

void TraceHistory::Merge(Bucket& bucket, std::span<Summary> summaries, const Bucket& next,
                         std::span<const Summary> nextSummaries) {
    // An empty bucket holds placeholder zeros, which must not enter the low or high.
    if (!next.HasPasses()) {
        return;
    }
    if (!bucket.HasPasses()) {
        bucket = next;
        std::copy(nextSummaries.begin(), nextSummaries.end(), summaries.begin());
        return;
    }
    bucket.LastTick = next.LastTick;
    for (std::size_t s = 0; s < summaries.size(); ++s) {
        Summary& summary = summaries[s];
        const Summary& later = nextSummaries[s];
        // Ties keep the earlier pass, as a scan in tick order would.
        const bool lowLater = later.Low < summary.Low;
        const bool highLater = later.High > summary.High;
        bool lowFirst = bucket.LowFirst(s);
        if (lowLater && highLater) {
            lowFirst = next.LowFirst(s);
        } else if (lowLater != highLater) {
            // Exactly one extreme moved to the later bucket, so it comes second: low 2 and high 9
            // merged with a later low 1 and high 5 gives low 1 after high 9.
            lowFirst = highLater;
        }
        summary.Low = lowLater ? later.Low : summary.Low;
        summary.High = highLater ? later.High : summary.High;
        summary.Last = later.Last;
        bucket.Flags =
            lowFirst ? bucket.Flags | (LowFirstFlag << s) : bucket.Flags & ~(LowFirstFlag << s);
    }
}

void TraceHistory::MergePairs() {
    // Rounds up, so 5 buckets become 3 and the last is kept alone. Working in place is possible
    // because slot j is never past its source 2 * j.
    const std::size_t pairs = (Buckets.size() + 1) / 2;
    for (std::size_t j = 0; j < pairs; ++j) {
        Bucket merged = Buckets[2 * j];
        std::span<Summary> summaries(&Values[2 * j * Series], Series);
        if (2 * j + 1 < Buckets.size()) {
            Merge(merged, summaries, Buckets[2 * j + 1],
                  std::span<const Summary>(&Values[(2 * j + 1) * Series], Series));
        }
        Buckets[j] = merged;
        std::copy(summaries.begin(), summaries.end(), Values.begin() + j * Series);
    }
    Buckets.resize(pairs);
    Values.resize(pairs * Series);
    Width *= 2;
}

// Never beyond MaxBuckets, so memory stays within MaxBuckets whatever the
// growth policy of vector would do.
void TraceHistory::Grow(std::size_t buckets) {
    if (buckets > Buckets.capacity()) {
        const std::size_t capacity =
            std::min(MaxBuckets, std::max(buckets, 2 * Buckets.capacity()));
        Buckets.reserve(capacity);
        Values.reserve(capacity * Series);
    }
    // Ticks skipped by a gap leave buckets with no flags set, which Merge and Segments pass over.
    Buckets.resize(buckets, Bucket{0, 0, 0});
    Values.resize(buckets * Series, Summary{0, 0, 0, 0});
}

std::vector<TraceHistory::TickRange> TraceHistory::Segments() const {
    std::vector<TickRange> segments;
    for (const Bucket& bucket : Buckets) {
        if (!bucket.HasPasses()) {
            continue;
        }
        // At Width 1, ticks 1 to 3 and then 7 to 8 give two ranges, 1 to 3 and 7 to 8.
        if (segments.empty() || !bucket.JoinsPrevious()) {
            segments.push_back({bucket.FirstTick, bucket.LastTick});
        } else {
            segments.back().Last = bucket.LastTick;
        }
    }
    return segments;
}

} // namespace traffic::script
