// Built with -ffp-contract=off: a rate is first + slope * pass, a product
// then a sum, as numpy computes it, never one fused step.
#include "Draws.h"

#include "EnvStep.h"

#include <numpy/random/distributions.h>

#include <algorithm>
#include <string>

namespace trafficsim::extension {

namespace {

std::array<double, 4> RatesOf(const py::handle& rates) {
    std::array<double, 4> out{};
    const py::sequence values = py::reinterpret_borrow<py::sequence>(rates);
    if (py::len(values) != out.size()) {
        throw py::value_error("a segment's rates must be four, one per edge");
    }
    for (std::size_t e = 0; e < out.size(); ++e) {
        out[e] = values[e].cast<double>();
    }
    return out;
}

// A count as a pass takes it. No rate a Demand takes (MAX_RATE) comes
// anywhere near MaxArrivals.
std::int32_t Arrivals(std::int64_t drawn) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(drawn, 0, traffic::env::MaxArrivals));
}

} // namespace

DemandRates::DemandRates(const py::handle& demand) {
    Repeat = demand.attr("repeat").cast<bool>();
    IsConstant = demand.attr("constant").cast<bool>();
    std::int64_t start = 0;
    for (const py::handle segment : demand.attr("segments")) {
        Segment made;
        made.Start = start;
        made.Passes = segment.attr("passes").cast<std::int64_t>();
        if (made.Passes < 1) {
            throw py::value_error("a segment must be 1 pass or more");
        }
        made.First = RatesOf(segment.attr("start"));
        const std::array<double, 4> end = RatesOf(segment.attr("end"));
        made.Constant = made.First == end;
        for (std::size_t e = 0; e < end.size(); ++e) {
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
}

void DemandRates::Fill(std::int64_t first, std::int64_t count, double* out) const {
    std::int64_t row = 0;
    std::int64_t at = first;
    while (row < count) {
        const std::int64_t within = Repeat ? at % Period : at;
        if (within >= Period) { // after the last segment: held
            for (; row < count; ++row) {
                std::copy(Held.begin(), Held.end(), out + row * 4);
            }
            break;
        }
        const auto next = std::upper_bound(
            Segments.begin(), Segments.end(), within,
            [](std::int64_t pass, const Segment& segment) { return pass < segment.Start; });
        const Segment& segment = *(next - 1);
        const std::int64_t offset = within - segment.Start;
        const std::int64_t take = std::min(count - row, segment.Passes - offset);
        for (std::int64_t j = 0; j < take; ++j) {
            double* rates = out + (row + j) * 4;
            for (std::size_t e = 0; e < 4; ++e) {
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
    GeneratorLock = bits.attr("lock");
    Given = generator;
    Bits = state;
    Drawn = 0;
}

void ArrivalStream::Draw(const DemandRates& rates, std::int32_t* rows, std::int64_t count) {
    if (rates.Constant()) {
        const std::array<double, 4>& means = rates.Means();
        for (std::int64_t k = 0; k < count * 4; ++k) {
            rows[k] = Arrivals(random_poisson(Bits, means[static_cast<std::size_t>(k % 4)]));
        }
    } else {
        // The rates a few passes at a time, as Demand.rates gives them.
        constexpr std::int64_t Passes = 64;
        std::array<double, Passes * 4> means;
        for (std::int64_t done = 0; done < count;) {
            const std::int64_t take = std::min(Passes, count - done);
            rates.Fill(Drawn + done, take, means.data());
            for (std::int64_t k = 0; k < take * 4; ++k) {
                rows[done * 4 + k] = Arrivals(random_poisson(Bits, means[k]));
            }
            done += take;
        }
    }
    Drawn += count;
}

} // namespace trafficsim::extension
