/*
 * Copies an observer's figures into new dicts and arrays, so a dict keeps its numbers while the
 * world runs on. LastPass gives one pass's figures, and Totals mostly divides running sums by the
 * number of passes. Both read the observer through a reference and take no lock, so the caller
 * must hold the world's lock until they return.
 */
#include "MeasureDicts.h"

#include "WorldState.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace trafficsim::extension {

using namespace traffic;
using traffic::measures::Observer;
using traffic::measures::PassFigures;

namespace {

// Reshapes the flat approach list without reordering it: in C order, with four signals to a
// crossroads, approach 6 lands at [1, 2].
py::array_t<std::int32_t> Queues(const std::array<std::int32_t, measures::ApproachCount>& q) {
    py::array_t<std::int32_t> queues(
        {measures::CrossroadsCount, std::size_t{SignalsPerCrossroads}});
    std::copy(q.begin(), q.end(), queues.mutable_data());
    return queues;
}

// A wide sum as a Python int, exact.
py::int_ IntOf(measures::WideSum value) {
    // Split into 64-bit halves, since neither cast keeps more: 2^64 + 5 gives high 1 and low 5,
    // joined again as (1 << 64) | 5.
    const py::int_ high(static_cast<std::uint64_t>(value >> 64));
    const py::int_ low(static_cast<std::uint64_t>(value));
    return (high << py::int_(64)) | low;
}

} // namespace

py::dict LastPass(const Observer& measures) {
    const PassFigures& pass = measures.LastPass();
    py::array_t<std::int32_t> crossingsAt(measures::CrossroadsCount);
    std::copy(pass.CrossingsAt.begin(), pass.CrossingsAt.end(), crossingsAt.mutable_data());
    py::dict figures;
    figures["vehicles"] = pass.Vehicles;
    figures["moving"] = pass.Moving;
    figures["waiting"] = pass.Waiting;
    figures["crossings"] = pass.Crossings;
    figures["crossings_at"] = crossingsAt;
    figures["queues"] = Queues(pass.Queues);
    figures["queued"] = pass.Queued;
    figures["mean_wait"] = pass.MeanWait();
    figures["max_wait"] = pass.MaxWait;
    return figures;
}

// The sums of passes and vehicles stay below 2^53 (2 * 10^14 after 10^12
// passes) and convert exactly; the waiting times do not, and their mean is
// divided out in whole numbers first.
py::dict Totals(const Observer& measures) {
    const measures::RunTotals& totals = measures.Totals();
    const double passes = static_cast<double>(totals.Passes);
    // A mean per pass: a sum of 30 over 4 passes gives 7.5. Before the first pass it is 0.0, not
    // the NaN of 0/0.
    const auto mean = [passes](std::uint64_t sum) {
        return passes > 0 ? static_cast<double>(sum) / passes : 0.0;
    };
    py::array_t<std::uint64_t> crossingsAt(measures::CrossroadsCount);
    std::copy(totals.CrossingsAt.begin(), totals.CrossingsAt.end(), crossingsAt.mutable_data());
    py::array_t<double> meanQueues({measures::CrossroadsCount, std::size_t{SignalsPerCrossroads}});
    for (std::size_t a = 0; a < measures::ApproachCount; ++a) {
        // The flat index a follows the same C order as in Queues, so both arrays name an approach
        // by the same pair of indices.
        meanQueues.mutable_data()[a] = mean(totals.Queues[a]);
    }
    py::dict figures;
    figures["passes"] = totals.Passes;
    figures["mean_vehicles"] = mean(totals.Vehicles);
    figures["mean_moving"] = mean(totals.Moving);
    figures["crossings"] = totals.Crossings;
    figures["crossings_at"] = crossingsAt;
    figures["crossings_per_1000"] = mean(totals.Crossings) * 1000.0;
    // Divided by the vehicles summed over the passes, not by the passes: a vehicle present for ten
    // passes counts ten times.
    figures["mean_wait"] = measures::Mean(totals.WaitSum, totals.Vehicles);
    figures["wait_sum"] = IntOf(totals.WaitSum);
    figures["max_wait"] = totals.MaxWait;
    figures["mean_queues"] = meanQueues;
    return figures;
}

} // namespace trafficsim::extension
