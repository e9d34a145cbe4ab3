/*
 * Checks one state of the world and, across calls, that vehicles keep their lanes. Check feeds a
 * fresh Report from CheckWorld, the signal pairs and the lane comparison, in that order, so the
 * earlier rules fill the limited lines first. Between calls only the setup flag and the lane
 * remembered for each slot persist.
 */
#include "WorldInvariants.h"

#include "WorldCheck.h"

#include <sstream>

namespace traffic::invariants {

namespace {

// Collects violations up to the limit and counts the rest.
class Report {
public:
    void Add(const std::string& line) {
        if (lines_.size() < InvariantChecker::MaxReported) {
            lines_.push_back(line);
        }
        ++count_;
    }
    // Call it once and last, since it moves the lines out. With 45 violations it returns 40 lines
    // and "... and 5 more".
    std::vector<std::string> Finish() {
        if (count_ > lines_.size()) {
            lines_.push_back("... and " + std::to_string(count_ - lines_.size()) + " more");
        }
        return std::move(lines_);
    }

private:
    std::vector<std::string> lines_;
    std::size_t count_ = 0;
};

void CheckSignalPairs(const TWorld& world, Report& report) {
    for (std::int32_t c = 0; c < 9; ++c) {
        std::int32_t lights[SignalsPerCrossroads];
        for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
            const TCell cell = SignalCells[c * SignalsPerCrossroads + k];
            lights[k] = world.LightGrid[cell.X][cell.Y].State;
        }
        // Once each pair agrees, comparing one light from each is enough to tell the pairs apart.
        if (lights[0] != lights[1] || lights[2] != lights[3] || lights[0] == lights[2]) {
            std::ostringstream line;
            line << "crossroads " << Crossroads[c].Name << " shows north/south " << lights[0] << "/"
                 << lights[1] << " and east/west " << lights[2] << "/" << lights[3]
                 << "; each pair must agree and differ from the other";
            report.Add(line.str());
        }
    }
}

} // namespace

InvariantChecker::InvariantChecker(const TWorld& world) : world_(&world) {}

std::vector<std::string> InvariantChecker::Check(bool setupRan) {
    const TWorld& world = *world_;
    // Stays set for good, so later calls without a Setup still check the pairs.
    setupSeen_ = setupSeen_ || setupRan;
    Report report;

    // What one state shows, as the world's own check reads it.
    CheckWorld(world, [&report](const std::string& line) { report.Add(line); });
    if (setupSeen_) {
        CheckSignalPairs(world, report);
    }
    // Every vehicle keeps its heading and its lane; only Setup rewrites the
    // start vehicles' slots.
    for (std::int32_t i = 0; i < MaxVehicles; ++i) {
        const TVehicle& v = world.Vehicles[i];
        const bool horizontal = v.Heading == hdEast || v.Heading == hdWest;
        // The coordinate that driving leaves alone: an eastbound vehicle going from (30,41) to
        // (31,41) keeps Cross 41.
        const Lane now{v.Heading, horizontal ? v.Y : v.X};
        Lane& seen = lanes_[i];
        // A slot without a remembered heading takes its present lane as the baseline. A mismatch
        // leaves the baseline as it was, so a strayed vehicle is reported again at each check
        // until it returns or a Setup resets its start slot.
        if (seen.Heading == hdNone || (setupRan && i < StartVehicleCount)) {
            seen = now;
        } else if (now != seen) {
            std::ostringstream line;
            line << "slot " << i << " left its lane: heading " << seen.Heading << " on "
                 << (seen.Heading == hdEast || seen.Heading == hdWest ? "row " : "column ")
                 << seen.Cross << " before, now (" << v.X << "," << v.Y << ", heading " << v.Heading
                 << ")";
            report.Add(line.str());
        }
    }
    return report.Finish();
}

// Every line ends in a newline, the last included; no violations give an empty text.
std::string Describe(const std::vector<std::string>& violations) {
    std::string text;
    for (const std::string& line : violations) {
        text += line;
        text += '\n';
    }
    return text;
}

} // namespace traffic::invariants
