// Built with -ffp-contract=off: a rate is first + slope * pass, a product
// then a sum, as numpy computes it, never one fused step.
#include "Draws.h"

#include "EnvStep.h"

#include <numpy/random/distributions.h>

#include <algorithm>
#include <string>

namespace trafficsim::extension {

namespace {

std::vector<double> RatesOf(const py::handle& rates) {
    std::vector<double> out;
    for (const py::handle rate : rates) {
        out.push_back(rate.cast<double>());
    }
    return out;
}

// A count as a pass takes it. No rate a Demand takes (MAX_RATE) comes
// anywhere near MaxArrivals.
std::int32_t Arrivals(std::int64_t drawn) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(drawn, 0, traffic::env::MaxArrivals));
}

} // namespace

// Lays the segments end to end on a line of passes: lengths 100 and 50 get Start 0 and 100, and
// Period 150. Unless the demand is constant, Held ends up as the last segment's end rates, which
// Fill uses beyond Period.
DemandRates::DemandRates(const py::handle& demand) {
    Repeat = demand.attr("repeat").cast<bool>();
    IsConstant = demand.attr("constant").cast<bool>();
    std::int64_t start = 0;
    for (const py::handle segment : demand.attr("segments")) {
        Segment made;
        made.Start = start;
        made.Passes = segment.attr("passes").cast<std::int64_t>();
        // Passes divides the slope below, and Fill's search relies on each Start being larger than
        // the one before.
        if (made.Passes < 1) {
            throw py::value_error("a segment must be 1 pass or more");
        }
        made.First = RatesOf(segment.attr("start"));
        const std::vector<double> end = RatesOf(segment.attr("end"));
        // Held is still the previous segment's end rates here, so its size is the width to match.
        if (end.size() != made.First.size() || (!Segments.empty() && end.size() != Held.size())) {
            throw py::value_error("a demand's segments must all have one rate per edge or lane");
        }
        made.Constant = made.First == end;
        made.Slope.resize(end.size());
        for (std::size_t e = 0; e < end.size(); ++e) {
            // From 0.1 to 0.3 over 100 passes the slope is 0.002: the last pass, offset 99, has
            // 0.298, and the end rate itself would fall on the pass after.
            made.Slope[e] = (end[e] - made.First[e]) / static_cast<double>(made.Passes);
        }
        Held = end;
        start += made.Passes;
        Segments.push_back(made);
    }
    if (Segments.empty()) {
        throw py::value_error("a demand needs at least one segment");
    }
    Period = start;
    if (IsConstant) {
        Held = Segments.front().First;
    }
    // Empty rate lists match each other in the size check above, so they are caught here; Draw
    // divides by the width.
    if (Held.empty()) {
        throw py::value_error("a demand needs a rate for each edge or lane");
    }
}

void DemandRates::Fill(std::int64_t first, std::int64_t count, double* out) const {
    const auto width = static_cast<std::int64_t>(Width());
    std::int64_t row = 0;
    std::int64_t at = first;
    while (row < count) {
        // With a Period of 150, pass 160 is pass 10 again when repeating; otherwise it is past the
        // end and gets Held.
        const std::int64_t within = Repeat ? at % Period : at;
        if (within >= Period) { // after the last segment: held
            for (; row < count; ++row) {
                std::copy(Held.begin(), Held.end(), out + row * width);
            }
            break;
        }
        // Finds the first segment that starts after the pass, so the one before it contains the
        // pass: with starts 0 and 100, pass 99 falls in the first and 100 in the second. A
        // negative pass would have no segment before it.
        const auto next = std::upper_bound(
            Segments.begin(), Segments.end(), within,
            [](std::int64_t pass, const Segment& segment) { return pass < segment.Start; });
        const Segment& segment = *(next - 1);
        const std::int64_t offset = within - segment.Start;
        // Ends at the segment's end or the last row asked for: 50 rows from pass 90 of a 100-pass
        // segment take 10, then the loop goes on at pass 100.
        const std::int64_t take = std::min(count - row, segment.Passes - offset);
        for (std::int64_t j = 0; j < take; ++j) {
            double* rates = out + (row + j) * width;
            for (std::size_t e = 0; e < Width(); ++e) {
                rates[e] =
                    segment.Constant
                        ? segment.First[e]
                        : segment.First[e] + segment.Slope[e] * static_cast<double>(offset + j);
            }
        }
        row += take;
        at += take;
    }
}

void ArrivalStream::Start(const py::object& generator) {
    const py::object kind = py::module_::import("numpy.random").attr("Generator");
    if (!py::isinstance(generator, kind)) {
        throw py::type_error(std::string("arrivals are drawn from a numpy.random.Generator, got ") +
                             Py_TYPE(generator.ptr())->tp_name);
    }
    const py::object bits = generator.attr("bit_generator");
    const py::object capsule = bits.attr("capsule");
    auto* state = static_cast<bitgen_t*>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
    if (state == nullptr) {
        throw py::error_already_set();
    }
    // Bits points into memory the bit generator owns, so Given keeps the generator alive. The
    // members change after the checks that can fail, so a refused generator leaves the stream as
    // it was.
    GeneratorLock = bits.attr("lock");
    Given = generator;
    Bits = state;
    Drawn = 0;
}

// Makes one draw per rate, pass by pass and edge by edge in both branches. The order decides which
// random numbers each count uses, so changing it changes the arrivals a seed gives.
void ArrivalStream::Draw(const DemandRates& rates, std::int32_t* rows, std::int64_t count) {
    const auto width = static_cast<std::int64_t>(rates.Width());
    if (rates.Constant()) {
        const std::vector<double>& means = rates.Means();
        for (std::int64_t r = 0; r < count; ++r) {
            for (std::int64_t e = 0; e < width; ++e) {
                rows[r * width + e] =
                    Arrivals(random_poisson(Bits, means[static_cast<std::size_t>(e)]));
            }
        }
    } else {
        // The rates a few passes at a time, as Demand.rates gives them.
        const std::int64_t passes = std::max<std::int64_t>(1, 256 / width);
        // passes is 21 for a width of 12, and 1 for a row wider than 256. The buffer is a member,
        // so its memory is reused between calls.
        std::vector<double>& means = Means;
        means.resize(static_cast<std::size_t>(passes * width));
        for (std::int64_t done = 0; done < count;) {
            const std::int64_t take = std::min(passes, count - done);
            rates.Fill(Drawn + done, take, means.data());
            for (std::int64_t k = 0; k < take * width; ++k) {
                rows[done * width + k] =
                    Arrivals(random_poisson(Bits, means[static_cast<std::size_t>(k)]));
            }
            done += take;
        }
    }
    // Carries the position in the demand to the next call, so two calls of 10 passes draw the same
    // rows as one of 20.
    Drawn += count;
}

} // namespace trafficsim::extension
