// libFuzzer target: any bytes as a headless script. The parser must answer
// with commands or with one clear error; a script that parses is run against
// a fresh world, output thrown away and files kept in memory, with
// the world's invariants checked after every command. Passes are rationed so
// that no input runs long: tick and frames counts are cut to what is left of
// the budget.
#include "Script.h"
#include "ScriptRunner.h"
#include "Trace.h"
#include "TraceHistory.h"
#include "WorldInvariants.h"
#include "WorldState.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <type_traits>
#include <variant>

namespace {

using namespace traffic::script;
using traffic::files::OutputError;

constexpr std::uint64_t PassBudget = 3000;
// "line N: " plus the longest message: a quoted word is cut at about 40
// characters, and the longest list of choices is the crossroads'.
constexpr std::size_t MaxErrorText = 200;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s%s%.*s\n", what, detail.empty() ? "" : ": ",
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Takes every character and keeps none.
class NullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class NullSink : public TraceSink {
public:
    void Append(std::string_view line) override {
        if (line.empty() || line.back() != '\n') {
            Fail("a trace line without its newline", line);
        }
    }
};

ScriptFiles MemoryFiles() {
    ScriptFiles files;
    files.WriteMap = [](const std::string&, const traffic::TWorld&) {};
    files.OpenRows = [](const std::string&) { return std::make_unique<NullSink>(); };
    files.PrepareFolder = [](const std::string& folder) { return folder; };
    files.WritePlot = [](const std::string&, const TraceHistory&, std::span<const TraceColumn>) {};
    files.WriteHeatmap = [](const std::string&, const traffic::TWorld&,
                            const traffic::measures::CongestionMap&) {};
    return files;
}

void CheckError(std::string_view text, const ParsedScript& script) {
    const ScriptError& error = *script.Error;
    if (!script.Commands.empty()) {
        Fail("an error came with commands");
    }
    const std::size_t lines =
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (error.Line < 1 || error.Line > lines) {
        Fail("error on a line the script does not have", error.Text());
    }
    const std::string shown = error.Text();
    if (error.Message.empty() || shown.size() > MaxErrorText) {
        Fail("error message empty or too long", shown);
    }
    for (const char c : shown) {
        if (c < 0x20 || c > 0x7E) {
            Fail("error message with a byte a terminal would not show as text", shown);
        }
    }
}

// Cuts a command's pass count to what is left of the budget; 0 when nothing
// is left, and the command is then skipped.
template <class C>
std::uint64_t Ration(C& command, std::uint64_t& left) {
    if constexpr (requires { command.Count; }) {
        const auto count = std::min<std::uint64_t>(command.Count, left);
        command.Count = static_cast<decltype(command.Count)>(count);
        left -= count;
        return count;
    } else {
        return 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ParsedScript script = ParseScript(text);
    if (script.Error) {
        CheckError(text, script);
        return 0;
    }
    std::size_t previousLine = 0;
    for (const Command& command : script.Commands) {
        if (command.Line <= previousLine) {
            Fail("command lines out of order");
        }
        previousLine = command.Line;
    }

    traffic::TWorld world;
    NullBuffer nothing;
    std::ostream out(&nothing);
    ScriptRunner runner(world, out, MemoryFiles());
    traffic::invariants::InvariantChecker checker(world);
    std::uint64_t left = PassBudget;
    for (const Command& command : script.Commands) {
        Action action = command.What;
        const std::uint64_t rationed =
            std::visit([&left](auto& c) { return Ration(c, left); }, action);
        if (rationed == 0) {
            continue;
        }
        try {
            runner.Run(action);
        } catch (const OutputError& error) {
            if (std::string_view(error.what()).empty()) {
                Fail("an output error without a message");
            }
            break;
        }
        const std::vector<std::string> violations =
            checker.Check(std::holds_alternative<SetupCommand>(action));
        if (!violations.empty()) {
            Fail("world invariants broken", traffic::invariants::Describe(violations) + "at line " +
                                                std::to_string(command.Line));
        }
    }
    if (runner.Passes() > PassBudget) {
        Fail("the runner ran more passes than it was given");
    }
    return 0;
}
