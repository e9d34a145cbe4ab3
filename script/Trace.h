// Traces: one CSV row per pass while tracing is on, and the history plots
// are drawn from. Formatting and keeping rows is plain C++; putting them in a
// file is the job of a TraceSink, so the runner never touches the disk itself.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace traffic::script {

// Appends the decimal digits of a whole number: what every number the driver
// prints goes through.
template <typename Number>
void AppendNumber(std::string& text, Number value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, result.ptr);
}

// The columns of a trace after its tick, in file order; plot can chart any of
// them. Counts of vehicles share one scale, counts of passes another.
enum class TraceColumn : std::uint8_t {
    Vehicles,
    Moving,
    Waiting,
    SignalTicks,
    Crossings,
    Queued,
    MeanWait,
    MaxWait,
};

enum class ColumnScale : std::uint8_t { Vehicles, Passes };

struct TraceColumnSpec {
    TraceColumn Column;
    std::string_view Name;
    ColumnScale Scale;
};

inline constexpr TraceColumnSpec TraceColumns[] = {
    {TraceColumn::Vehicles, "vehicles", ColumnScale::Vehicles},
    {TraceColumn::Moving, "moving", ColumnScale::Vehicles},
    {TraceColumn::Waiting, "waiting", ColumnScale::Vehicles},
    {TraceColumn::SignalTicks, "signal_ticks", ColumnScale::Passes},
    {TraceColumn::Crossings, "crossings", ColumnScale::Vehicles},
    {TraceColumn::Queued, "queued", ColumnScale::Vehicles},
    {TraceColumn::MeanWait, "mean_wait", ColumnScale::Passes},
    {TraceColumn::MaxWait, "max_wait", ColumnScale::Passes},
};

constexpr const TraceColumnSpec& SpecOf(TraceColumn column) {
    return TraceColumns[static_cast<std::size_t>(column)];
}

// The first line of every trace file: "tick," and the column names.
inline constexpr auto TraceHeaderText = [] {
    std::array<char, 128> text{};
    std::size_t size = 0;
    const auto add = [&](std::string_view piece) {
        for (const char c : piece) {
            text[size++] = c;
        }
    };
    add("tick");
    for (const TraceColumnSpec& column : TraceColumns) {
        add(",");
        add(column.Name);
    }
    add("\n");
    return std::pair{text, size};
}();
inline constexpr std::string_view TraceHeader(TraceHeaderText.first.data(), TraceHeaderText.second);

// The world right after one pass. Tick counts the runner's passes, this one
// included; vehicles, moving and waiting are what stats prints, then the
// signal clock and the pass's measures. All exact: the counts of vehicles
// are at most 200, the signal clock at most its interval; the tick, the
// largest wait and the mean wait in thousandths at most 10^12, 10^12 and
// 10^15 in a run of 10^12 passes.
struct TraceRow {
    std::uint64_t Tick = 0;
    std::int32_t Vehicles = 0;
    std::int32_t Moving = 0;
    std::int32_t Waiting = 0;
    std::int32_t SignalTicks = 0;
    std::int32_t Crossings = 0;
    std::int32_t Queued = 0;
    std::uint64_t MeanWaitThousandths = 0;
    std::uint64_t MaxWait = 0;
};

// One row of a trace file, "1,45,43,2,1,0,3,0.044,1\n": the tick, then the
// columns, the mean waiting time with exactly three decimals.
std::string FormatTraceRow(const TraceRow& row);
// The same, appended to text: no allocation once text has grown.
void AppendTraceRow(std::string& text, const TraceRow& row);

// A thousandth-count as "12.345".
void AppendThousandths(std::string& text, std::uint64_t thousandths);

// A column's value in a row, as a chart draws it.
double ValueOf(const TraceRow& row, TraceColumn column);

// Where the lines of one trace file go.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    // Appends whole lines, each ending in '\n'. They may wait in a buffer
    // until Flush or Close; what reaches the file always ends with a whole
    // line. Throws OutputError naming the file when it cannot write them.
    virtual void Append(std::string_view lines) = 0;
    // Hands every line appended so far to the system.
    virtual void Flush() {}
    // Flushes and ends the file; throws OutputError when the system reports
    // a failure only now. Called once writing to it stops.
    virtual void Close() {}
};

// A row file on disk: a LineFile (OutputFile.h) created or emptied at path.
std::unique_ptr<TraceSink> OpenRowFile(const std::string& path);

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
    // columns[i]; by default moving and waiting, what plot draws when it
    // names no columns.
    explicit TraceHistory(std::vector<TraceColumn> columns = {TraceColumn::Moving,
                                                              TraceColumn::Waiting},
                          std::size_t maxBuckets = DefaultMaxBuckets);
    // A history of `seriesCount` unnamed series, filled with Add(tick, values).
    explicit TraceHistory(std::size_t seriesCount, std::size_t maxBuckets = DefaultMaxBuckets);

    // One pass's values, one per series. Ticks must grow from one call to
    // the next.
    void Add(std::uint64_t tick, std::span<const float> values);
    // A traced row's values of the history's columns.
    void Add(const TraceRow& row);

    std::size_t SeriesCount() const { return Series; }
    const std::vector<TraceColumn>& Columns() const { return Columns_; }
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

    std::vector<TraceColumn> Columns_;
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
