// A world's arrivals, drawn in C++ by numpy's own Poisson distribution from
// a numpy Generator's bit generator: value by value, with the means and in
// the order trafficsim/env.py hands Generator.poisson, so that the counts
// are those a single environment draws in Python, bit for bit, and the
// threads that step the worlds draw them without the GIL.
#pragma once

#include "Extension.h"

#include <array>
#include <cstdint>
#include <vector>

struct bitgen; // numpy/random/bitgen.h

namespace trafficsim::extension {

// A trafficsim.Demand's rates pass by pass: what Demand.rates gives, by the
// same operations on the same doubles. A rate for each edge (four), or for
// each entry lane of a scenario (Width()).
class DemandRates {
public:
    // Read from a trafficsim.Demand (its segments and repeat), with the GIL.
    explicit DemandRates(const py::handle& demand);

    std::size_t Width() const { return Held.size(); }
    // Every pass has the same rates, Means().
    bool Constant() const { return IsConstant; }
    const std::vector<double>& Means() const { return Held; }

    // The rates of passes first .. first + count - 1 of an episode into
    // out[count][Width()], as Demand.rates(first, count).
    void Fill(std::int64_t first, std::int64_t count, double* out) const;

private:
    struct Segment {
        std::int64_t Start, Passes;
        std::vector<double> First, Slope;
        bool Constant;
    };
    std::vector<Segment> Segments;
    std::vector<double> Held;
    std::int64_t Period = 0;
    bool Repeat = false;
    bool IsConstant = false;
};

// Where one world's arrivals come from: a numpy Generator, and the passes
// drawn from it since it was given. Its objects are made, handed and let go
// with the GIL; Draw runs without it, in the one thread that steps the world,
// while the generator's lock is held (Lock()).
class ArrivalStream {
public:
    // Draws from `generator` (a numpy.random.Generator; TypeError for
    // anything else) from now on, the passes counted from 0.
    void Start(const py::object& generator);
    bool Started() const { return Bits != nullptr; }

    // The next `count` passes' arrivals into rows[count][rates.Width()], at
    // the rates `rates` gives their passes (counted from Start):
    // Generator.poisson of those means, row by row.
    void Draw(const DemandRates& rates, std::int32_t* rows, std::int64_t count);

    // The passes drawn since Start, and the same set again (a saved stream).
    std::int64_t DrawnPasses() const { return Drawn; }
    void SetDrawnPasses(std::int64_t drawn) { Drawn = drawn; }

    const py::object& Generator() const { return Given; }
    // The bit generator's lock, which numpy holds while it draws.
    const py::object& Lock() const { return GeneratorLock; }
    // What identifies the bit generator: two streams never share one.
    const void* Identity() const { return Bits; }

private:
    py::object Given, GeneratorLock;
    bitgen* Bits = nullptr;
    std::int64_t Drawn = 0;
    // A changing demand's rates, made here as it draws (no allocation each
    // draw once made).
    std::vector<double> Means;
};

} // namespace trafficsim::extension
