/*
 * Times StepWorld on a private world with a full table, so measuring leaves the page's own world
 * untouched.
 */
#include "PassCost.h"

#include "FullTable.h"
#include "WorldPass.h"
#include "WorldState.h"

#include <chrono>

namespace traffic::web {

using namespace traffic;

namespace {

// In static storage, as the application's world is.
constinit TWorld World;

} // namespace

// Each call refills the table before the clock starts. passes must be positive, as it divides the
// total.
double FullTablePassNanoseconds(std::int32_t passes) {
    bench::FillTable(World);
    const auto start = std::chrono::steady_clock::now();
    for (std::int32_t i = 0; i < passes; ++i) {
        StepWorld(World);
    }
    const std::chrono::duration<double, std::nano> taken = std::chrono::steady_clock::now() - start;
    return taken.count() / passes;
}

} // namespace traffic::web
