// What holds of the traffic world after any command, in any order and any
// number: everything one state shows (CheckWorld, WorldCheck.h), and what
// spans commands: the pairs the lights form from the first Setup on, and the
// lane every vehicle keeps. The tests, the fuzzers and the soak run it; the
// application never does.
#pragma once

#include "WorldState.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace traffic::invariants {

// Watches one world from its fresh state on. Some rules span commands (a
// vehicle keeps its lane; the signal pairs hold from the first Setup on), so
// the checker remembers what it saw: call Check after every command, or at
// least after every few, and say whether a Setup was among them.
class InvariantChecker {
public:
    // Watches `world`, which must outlive the checker.
    explicit InvariantChecker(const TWorld& world);

    // Checks the world as it stands and remembers it for the next check. An
    // empty answer means every rule holds; otherwise one readable line per
    // broken rule and place, at most MaxReported of them and then one line
    // saying how many more there were.
    //
    // setupRan: a Setup ran since the last check. Only Setup may rewrite the
    // start vehicles' slots, and the first Setup is what pairs the lights.
    std::vector<std::string> Check(bool setupRan = false);

    static constexpr std::size_t MaxReported = 40;

private:
    struct Lane {
        std::int32_t Heading = hdNone;
        std::int32_t Cross = 0; // Y for east/west, X for north/south
        friend bool operator==(const Lane&, const Lane&) = default;
    };

    const TWorld* world_;
    bool setupSeen_ = false;
    std::array<Lane, MaxVehicles> lanes_{};
};

// The lines of a Check answer, one per line, for a failure message.
std::string Describe(const std::vector<std::string>& violations);

} // namespace traffic::invariants
