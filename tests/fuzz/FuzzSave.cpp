// libFuzzer target: any bytes as a world's save, with the last four made the
// checksum of the rest so that the fuzzer gets past it to the checks behind.
// Every input is refused with SaveError or loads a world that goes on within
// the rules: saved again it is the same bytes; it steps, measured when the
// save says so, with entries, flips and a Setup, keeping the world's
// invariants after every command; and its save after that loads too, unless
// it counts more passes than a save may. A broken rule prints what broke and
// aborts, which the fuzzer records as a crash with the input that caused it.
#include "VehicleEntry.h"
#include "WorldBox.h"
#include "WorldCommands.h"
#include "WorldInvariants.h"
#include "WorldSave.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace traffic;
using boxes::SaveError;
using boxes::WorldBox;

constexpr int Passes = 60;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s%s%.*s\n", what, detail.empty() ? "" : ": ",
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

std::string SaveOf(const WorldBox& box) {
    return boxes::SaveBytes(box.Full(), box.Measuring(), box.SavedMeasures(), box.LastQueues());
}

void CheckInvariants(invariants::InvariantChecker& checker, int pass, bool setupRan = false) {
    if (const auto violations = checker.Check(setupRan); !violations.empty()) {
        std::fprintf(stderr, "world invariants broken at pass %d of a loaded save:\n", pass);
        Fail("the world", invariants::Describe(violations));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string save(reinterpret_cast<const char*>(data), size);
    if (size >= sizeof(std::uint32_t)) {
        const auto crc = static_cast<std::uint32_t>(crc32_z(0, data, size - sizeof(std::uint32_t)));
        std::memcpy(save.data() + size - sizeof crc, &crc, sizeof crc);
    }
    auto box = std::make_unique<WorldBox>();
    try {
        const auto loaded = std::make_unique<boxes::SavedWorld>(boxes::LoadSave(save));
        box->Restore(loaded->World, loaded->Measuring, loaded->Measures, loaded->LastQueues);
    } catch (const SaveError& error) {
        if (std::string_view(error.what()).rfind("a saved World", 0) != 0) {
            Fail("a refusal that does not say what it refuses", error.what());
        }
        return 0;
    }
    if (SaveOf(*box) != save) {
        Fail("a loaded save saves again as other bytes");
    }

    invariants::InvariantChecker checker(box->Full());
    CheckInvariants(checker, 0);
    for (int pass = 1; pass <= Passes; ++pass) {
        if (pass == Passes / 2) {
            box->Setup();
            CheckInvariants(checker, pass, true);
        }
        if (pass % 3 == 0) {
            EntryDirections[pass % 4].Add(box->Full());
        }
        if (pass % 7 == 0) {
            invariants::Apply(box->Full(), {invariants::CommandKind::Toggle, pass % 9});
        }
        if (pass % 2 == 0) {
            box->QueuePass();
        } else {
            box->Pass();
        }
        CheckInvariants(checker, pass);
    }
    // Past the most passes a save counts, the save is refused by design.
    const bool pastTheLimit =
        box->Measuring() && box->Measures()->Totals().Passes > boxes::MaxSavedPasses;
    try {
        boxes::LoadSave(SaveOf(*box));
        if (pastTheLimit) {
            Fail("a save past the most passes a save counts loads");
        }
    } catch (const SaveError& error) {
        if (!pastTheLimit) {
            Fail("a loaded save, stepped, saves what does not load", error.what());
        }
    }
    return 0;
}
