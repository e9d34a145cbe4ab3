// The traced history a plot draws from: exact while it is short, and once
// its buckets merge, each bucket still says exactly what a scan of its own
// passes says, in memory that stops growing.
#include "TraceHistory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace {

using traffic::script::TraceColumn;
using traffic::script::TraceHistory;
using traffic::script::TraceRow;

// The tests' own record of what they added, kept in tick order. The expected summaries are worked
// out afresh from it, so they owe nothing to the history's merging.
struct Pass {
    std::uint64_t Tick;
    float Value;
};

// Each bucket's passes scanned in tick order, as a chart column would be.
void ExpectBucketsSummariseTheirPasses(const TraceHistory& history,
                                       const std::vector<Pass>& passes) {
    const std::uint64_t width = history.TicksPerBucket();
    std::size_t next = 0;
    // Zero stands for no earlier pass, which works because the tests number their ticks from 1.
    std::uint64_t previousTick = 0;
    for (std::size_t i = 0; i < history.BucketCount(); ++i) {
        SCOPED_TRACE(i);
        const TraceHistory::Bucket& bucket = history.BucketAt(i);
        // The end is exclusive and counts from the first traced tick, not from zero. With a first
        // tick of 3 and a width of 1, bucket 6 ends at 10 and so holds tick 9 alone.
        const std::uint64_t end = history.FirstTick() + (i + 1) * width;
        std::vector<Pass> mine;
        // `next` carries over from bucket to bucket, so each pass is claimed at most once. This
        // relies on the passes being in ascending tick order.
        while (next < passes.size() && passes[next].Tick < end) {
            mine.push_back(passes[next++]);
        }
        // An empty bucket is legitimate where the trace had a gap; it must say so, and its other
        // fields are then not looked at.
        ASSERT_EQ(bucket.HasPasses(), !mine.empty());
        if (mine.empty()) {
            continue;
        }
        EXPECT_EQ(bucket.FirstTick, mine.front().Tick);
        EXPECT_EQ(bucket.LastTick, mine.back().Tick);
        // A bucket joins the one before only when no tick is missing between their passes. The
        // first bucket with passes has nothing to join.
        EXPECT_EQ(bucket.JoinsPrevious(),
                  previousTick != 0 && mine.front().Tick == previousTick + 1);
        previousTick = mine.back().Tick;
        std::size_t lowAt = 0;
        std::size_t highAt = 0;
        // Strict comparisons keep the earliest index on a tie. Values 3, 1, 4, 1 give a low at 1
        // and a high at 2, so the low comes first; a constant bucket leaves both at 0, and
        // LowFirst must be false.
        for (std::size_t k = 1; k < mine.size(); ++k) {
            lowAt = mine[k].Value < mine[lowAt].Value ? k : lowAt;
            highAt = mine[k].Value > mine[highAt].Value ? k : highAt;
        }
        const TraceHistory::Summary& summary = history.SummaryAt(i, 0);
        EXPECT_EQ(summary.First, mine.front().Value);
        EXPECT_EQ(summary.Last, mine.back().Value);
        EXPECT_EQ(summary.Low, mine[lowAt].Value);
        EXPECT_EQ(summary.High, mine[highAt].Value);
        EXPECT_EQ(bucket.LowFirst(0), lowAt < highAt);
    }
    // Without this check, passes after the last bucket's end would go unscanned and unnoticed.
    EXPECT_EQ(next, passes.size()) << "passes beyond the last bucket";
}

TEST(TraceHistory, EveryBucketSummarisesItsPassesAfterAnyNumberOfMerges) {
    struct Case {
        const char* Name;
        std::size_t Passes;
        std::function<float(std::uint64_t tick, std::mt19937& random)> Value;
        std::function<bool(std::uint64_t tick)> Traced;
    };
    const auto always = [](std::uint64_t) { return true; };
    const Case cases[] = {
        {"Constant", 5000, [](std::uint64_t, std::mt19937&) { return 7.0f; }, always},
        {"Rising", 5000, [](std::uint64_t t, std::mt19937&) { return float(t % 997); }, always},
        {"Falling", 5000, [](std::uint64_t t, std::mt19937&) { return float(1000 - t % 997); },
         always},
        {"OneSpike", 5000, [](std::uint64_t t, std::mt19937&) { return t == 2345 ? 200.0f : 3.0f; },
         always},
        {"Noise", 20000, [](std::uint64_t, std::mt19937& r) { return float(r() % 5); }, always},
        {"NoiseWithGaps", 20000, [](std::uint64_t, std::mt19937& r) { return float(r() % 200); },
         [](std::uint64_t t) { return t % 300 < 170 || t % 1000 == 999; }},
        {"LateStartAndLongGap", 3000, [](std::uint64_t, std::mt19937& r) { return float(r() % 9); },
         [](std::uint64_t t) { return t > 77 && (t < 900 || t > 2800); }},
    };
    for (const Case& c : cases) {
        // The largest limit exceeds the longest run of 20000 ticks, so nothing needs to merge
        // there. The smallest forces wide buckets: 5000 ticks in 16 buckets need at least 313
        // ticks each.
        for (const std::size_t maxBuckets : {16u, 64u, 1000u, 100000u}) {
            SCOPED_TRACE(testing::Message() << c.Name << " in " << maxBuckets << " buckets");
            // Seeded afresh for each limit, so a case feeds the same values to every bucket count
            // and a failure can be repeated.
            std::mt19937 random(42);
            TraceHistory history(1, maxBuckets);
            std::vector<Pass> passes;
            for (std::uint64_t tick = 1; tick <= c.Passes; ++tick) {
                if (!c.Traced(tick)) {
                    continue;
                }
                const float value = c.Value(tick, random);
                history.Add(tick, std::span<const float>(&value, 1));
                passes.push_back({tick, value});
                // Checked after every pass, so going over the limit even briefly between merges
                // fails at the tick that caused it.
                ASSERT_LE(history.BucketCount(), maxBuckets);
            }
            EXPECT_EQ(history.Passes(), passes.size());
            // Buckets start at the first traced tick, which is 78 in LateStartAndLongGap.
            EXPECT_EQ(history.FirstTick(), passes.front().Tick);
            EXPECT_EQ(history.LastTick(), passes.back().Tick);
            ExpectBucketsSummariseTheirPasses(history, passes);
        }
    }
}

// While the span fits, a bucket is a pass and the runs of traced passes are
// exact; the peak is the largest value of each series.
TEST(TraceHistory, ShortHistoryIsExact) {
    TraceHistory history;
    for (std::uint64_t tick : {3u, 4u, 5u, 9u, 20u, 21u}) {
        TraceRow row;
        row.Tick = tick;
        row[TraceColumn::Moving] = static_cast<std::int64_t>(tick);
        // This series falls as the other rises, so their peaks lie at opposite ends: 40 - 3 = 37
        // at the first tick, against 21 at the last.
        row[TraceColumn::Waiting] = 40 - static_cast<std::int64_t>(tick);
        history.Add(row);
    }
    EXPECT_EQ(history.TicksPerBucket(), 1u);
    // Both ends of a range are inclusive, so the lone pass at 9 is {9, 9}.
    EXPECT_EQ(history.Segments(), (std::vector<TraceHistory::TickRange>{{3, 5}, {9, 9}, {20, 21}}));
    EXPECT_EQ(history.Peak(0), 21.0f);
    EXPECT_EQ(history.Peak(1), 37.0f);
    EXPECT_EQ(history.SummaryAt(6, 1).First, 31.0f); // tick 9's waiting
}

// Ticks past 2^32 and up to 10^12, as the longest runs reach: the buckets
// widen to fit them and still summarise their passes exactly.
TEST(TraceHistory, TicksOfTheLongestRunsKeepTheirBuckets) {
    constexpr std::uint64_t P = 1'000'000'000'000;
    struct Case {
        const char* Name;
        std::vector<std::uint64_t> Ticks;
    };
    std::vector<std::uint64_t> lateRun;
    for (std::uint64_t tick = P - 3000; tick <= P; ++tick) {
        lateRun.push_back(tick);
    }
    const Case cases[] = {
        {"Scattered", {1, 2, 3, 1ull << 31, (1ull << 31) + 1, (1ull << 32) + 5, P - 1, P}},
        {"LateRun", lateRun},
        {"FirstAndLast", {1, P}},
    };
    for (const Case& c : cases) {
        for (const std::size_t maxBuckets : {16u, 1000u}) {
            SCOPED_TRACE(testing::Message() << c.Name << " in " << maxBuckets << " buckets");
            TraceHistory history(1, maxBuckets);
            std::vector<Pass> passes;
            for (const std::uint64_t tick : c.Ticks) {
                // The remainder stays below 1000, which a float holds exactly; ticks near 10^12
                // need not fit its 24-bit significand.
                const float value = static_cast<float>(tick % 1000);
                history.Add(tick, std::span<const float>(&value, 1));
                passes.push_back({tick, value});
            }
            EXPECT_LE(history.BucketCount(), maxBuckets);
            // A bucket wider than the whole span would be coarser than any limit calls for. For
            // LateRun the span is 3001 ticks.
            EXPECT_LE(history.TicksPerBucket(), c.Ticks.back() - c.Ticks.front() + 1);
            EXPECT_EQ(history.Passes(), c.Ticks.size());
            EXPECT_EQ(history.LastTick(), c.Ticks.back());
            ExpectBucketsSummariseTheirPasses(history, passes);
        }
    }
}

// A hundred million passes fit in the same buckets as a few thousand.
TEST(TraceHistory, MemoryStopsGrowing) {
    TraceHistory history;
    const float values[2] = {1, 2};
    for (std::uint64_t tick = 1; tick <= 2'000'000; ++tick) {
        history.Add(tick, values);
    }
    EXPECT_LE(history.BucketCount(), TraceHistory::DefaultMaxBuckets);
    // The lower bound catches a history that stays small by merging more than it has to and so
    // loses detail.
    EXPECT_GT(history.BucketCount(), TraceHistory::DefaultMaxBuckets / 2);
    EXPECT_EQ(history.Passes(), 2'000'000u);
    // A pass far beyond the rest still lands within the same bound.
    history.Add(100'000'000, values);
    EXPECT_LE(history.BucketCount(), TraceHistory::DefaultMaxBuckets);
    // The jump from tick 2,000,000 leaves a gap, so this pass must form a segment of its own
    // rather than extend the earlier run.
    EXPECT_EQ(history.Segments().back(), (TraceHistory::TickRange{100'000'000, 100'000'000}));
}

} // namespace
