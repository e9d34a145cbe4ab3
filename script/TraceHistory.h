// The history a plot draws from: the values of a few trace columns over the
// traced passes of a run, summarised per bucket of consecutive ticks.
#pragma once

#include "TraceColumns.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace traffic::script {

// The values of a few series over the traced passes of a run, for a chart of
// a few hundred pixel columns, in memory that does not grow with the number
// of passes.
//
// Passes fall into buckets of TicksPerBucket() consecutive ticks, counted
// from the first traced tick. A bucket keeps, for each series, what a chart
// column draws of its passes: the first and last value, the lowest and
// highest, and which of those two came first. Once MaxBuckets are not enough
// for the span of ticks, neighbouring buckets merge in pairs and the width
// doubles; merging loses nothing a column shows, except where a column's
// border falls inside a bucket. Until the span exceeds MaxBuckets ticks,
// every bucket is one pass and the history is exact. The width stays below
// the span of ticks, so it neither wraps nor doubles without end (2^26 for
// 10^12 passes, at most 2^63 for any ticks); the count of passes is exact.
// Values are kept as floats, exact to 2^24 and within a 2^-24 part beyond.
class TraceHistory {
public:
    static constexpr std::size_t DefaultMaxBuckets = 16384;

    struct Summary {
        float First, Last, Low, High;
    };
    struct Bucket {
        std::uint64_t FirstTick; // of the first and last traced pass in it
        std::uint64_t LastTick;
        std::uint32_t Flags; // below

        bool HasPasses() const { return (Flags & HasPassesFlag) != 0; }
        // Its first pass directly follows a traced pass (none untraced
        // between them).
        bool JoinsPrevious() const { return (Flags & JoinsPreviousFlag) != 0; }
        // In series s, the first lowest value came before the first highest.
        bool LowFirst(std::size_t s) const { return (Flags & (LowFirstFlag << s)) != 0; }
    };
    struct TickRange {
        std::uint64_t First, Last;
        friend bool operator==(const TickRange&, const TickRange&) = default;
    };

    // A history of the given columns of traced rows, series i being
    // columns[i]; by default what plot draws when it names no columns.
    explicit TraceHistory(std::vector<TraceColumn> columns = DefaultPlotColumns,
                          std::size_t maxBuckets = DefaultMaxBuckets);
    // A history of `seriesCount` unnamed series, filled with Add(tick, values).
    explicit TraceHistory(std::size_t seriesCount, std::size_t maxBuckets = DefaultMaxBuckets);

    // One pass's values, one per series. Ticks must grow from one call to
    // the next.
    void Add(std::uint64_t tick, std::span<const float> values);
    // A traced row's values of the history's columns.
    void Add(const TraceRow& row);

    std::size_t SeriesCount() const { return Series; }
    const std::vector<TraceColumn>& Columns() const { return KeptColumns; }
    // The series of a column, or -1 when the history does not keep it.
    std::int32_t SeriesOf(TraceColumn column) const;
    bool Empty() const { return PassCount == 0; }
    std::uint64_t Passes() const { return PassCount; }
    std::uint64_t FirstTick() const { return Origin; }
    std::uint64_t LastTick() const { return LastTraced; }
    std::uint64_t TicksPerBucket() const { return Width; }
    // The largest value of the series so far; 0 when empty.
    float Peak(std::size_t series) const { return Peaks[series]; }

    std::size_t BucketCount() const { return Buckets.size(); }
    // Bytes held for the buckets, for the benchmarks.
    std::size_t MemoryBytes() const {
        return Buckets.capacity() * sizeof(Bucket) + Values.capacity() * sizeof(Summary);
    }
    const Bucket& BucketAt(std::size_t i) const { return Buckets[i]; }
    const Summary& SummaryAt(std::size_t i, std::size_t series) const {
        return Values[i * Series + series];
    }

    // Runs of passes traced one right after the other; tracing off and on
    // again starts a new one. Exact while every bucket is one pass; merged
    // buckets join runs whose gap lies inside one bucket.
    std::vector<TickRange> Segments() const;

    // Bucket b's summary followed by bucket `next`'s, as if their passes had
    // been summarised together; `next` may be empty of passes.
    static void Merge(Bucket& bucket, std::span<Summary> summaries, const Bucket& next,
                      std::span<const Summary> nextSummaries);

private:
    static constexpr std::uint32_t HasPassesFlag = 1;
    static constexpr std::uint32_t JoinsPreviousFlag = 2;
    static constexpr std::uint32_t LowFirstFlag = 4;

    void MergePairs();
    void Grow(std::size_t buckets);

    std::vector<TraceColumn> KeptColumns;
    std::size_t Series;
    std::size_t MaxBuckets;
    std::uint64_t Width = 1;
    std::uint64_t Origin = 0;
    std::uint64_t LastTraced = 0;
    std::uint64_t PassCount = 0;
    std::vector<float> Peaks;
    std::vector<Bucket> Buckets;
    std::vector<Summary> Values; // Series per bucket
};

} // namespace traffic::script
