// The arrays one vector step of the environments is handed, over fresh
// worlds after Setup, and the batch over them: what the tests of the
// environments' step and of steps in threads build their calls from.
#pragma once

#include "EnvStep.h"

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

// An action's bytes, a crossroads each, from bits in the order of
// Crossroads.
inline std::array<std::uint8_t, traffic::env::CrossroadsCount> FlipsOf(std::uint32_t bits) {
    std::array<std::uint8_t, traffic::env::CrossroadsCount> flips{};
    for (std::size_t c = 0; c < flips.size(); ++c) {
        flips[c] = (bits >> c) & 1u;
    }
    return flips;
}

struct StepArrays {
    std::vector<std::unique_ptr<traffic::boxes::WorldBox>> Boxes;
    std::vector<traffic::boxes::WorldBox*> Worlds;
    std::vector<std::uint8_t> Active, Actions;
    std::vector<std::int32_t> Arrivals, Observations;
    std::vector<std::int64_t> Cursors, Queued, Counts;
    traffic::env::Batch Batch;

    // `n` worlds, every one active, `passes` passes each from cursor 0; world
    // i flips crossroads i % 9 and is measured when `measuredEvery` divides
    // i; at each edge a vehicle arrives before one pass in 16 or so.
    StepArrays(std::int64_t n, std::int64_t passes, std::uint32_t seed,
               std::int64_t measuredEvery = 0)
        : Active(n, 1), Actions(n * traffic::env::CrossroadsCount, 0),
          Arrivals(n * passes * traffic::env::EdgeCount),
          Observations(n * traffic::env::ObservationSize), Cursors(n, 0),
          Queued(n * traffic::env::ApproachCount), Counts(n * traffic::env::CountRows) {
        std::mt19937 rng(seed);
        for (std::int32_t& k : Arrivals) {
            k = rng() % 16 == 0 ? 1 : 0;
        }
        for (std::int64_t i = 0; i < n; ++i) {
            const bool measured = measuredEvery > 0 && i % measuredEvery == 0;
            Boxes.push_back(std::make_unique<traffic::boxes::WorldBox>(measured));
            Boxes.back()->Setup();
            Worlds.push_back(Boxes.back().get());
            Actions[i * traffic::env::CrossroadsCount + i % traffic::env::CrossroadsCount] = 1;
        }
        Batch.Worlds = Worlds;
        Batch.Active = Active.data();
        Batch.Actions = Actions.data();
        Batch.Arrivals = Arrivals.data();
        Batch.Block = passes;
        Batch.Cursors = Cursors.data();
        Batch.Passes = passes;
        Batch.Observations = Observations.data();
        Batch.Queued = Queued.data();
        Batch.Counts = Counts.data();
    }

    // Every world and output equal to another step's.
    bool operator==(const StepArrays& other) const {
        for (std::size_t i = 0; i < Boxes.size(); ++i) {
            if (!(std::as_const(*Boxes[i]).Full() == std::as_const(*other.Boxes[i]).Full())) {
                return false;
            }
        }
        return Observations == other.Observations && Queued == other.Queued &&
               Counts == other.Counts && Cursors == other.Cursors;
    }
};
