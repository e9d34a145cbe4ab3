// libFuzzer target: any bytes, read as a sequence of world commands (Setup,
// the Adds, the crossroads flips, passes), played on a fresh world
// with the invariants checked after every command. A broken invariant prints
// the report and the commands as a headless script, then aborts, which the
// fuzzer records as a crash with the input that caused it.
#include "WorldCommands.h"
#include "WorldInvariants.h"
#include "WorldState.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

using namespace traffic::invariants;

[[noreturn]] void Fail(const std::vector<std::string>& violations,
                       std::span<const WorldCommand> done) {
    std::fprintf(stderr, "world invariants broken after %zu commands:\n%s", done.size(),
                 Describe(violations).c_str());
    std::fprintf(stderr, "the commands, as a trafficsim-headless script:\n%s",
                 ScriptOf(done).c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<WorldCommand> commands = DecodeCommands({data, size});
    traffic::TWorld world;
    InvariantChecker checker(world);
    if (std::vector<std::string> violations = checker.Check(); !violations.empty()) {
        Fail(violations, {});
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        Apply(world, commands[i]);
        const std::vector<std::string> violations =
            checker.Check(commands[i].Kind == CommandKind::Setup);
        if (!violations.empty()) {
            Fail(violations, std::span(commands).first(i + 1));
        }
    }
    return 0;
}
