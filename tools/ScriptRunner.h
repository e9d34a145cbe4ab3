// Plays checked script commands against the process-wide traffic world and
// writes what they print to a stream. The runner owns no world state: it
// counts its own passes and remembers who moved in the last one, nothing
// more, so a fresh runner on a reset world is a fresh experiment.
#pragma once

#include "Script.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <stdexcept>
#include <string>

namespace traffic::script {

// Raised when a command cannot write its file; the run ends there.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the map as an image file; throws OutputError when it cannot.
using MapImageWriter = std::function<void(const std::string& path)>;

class ScriptRunner {
public:
    explicit ScriptRunner(std::ostream& out, MapImageWriter writeMap = nullptr)
        : Out(out), WriteMap(std::move(writeMap)) {}

    void Run(std::span<const Command> commands);
    void Run(const Action& action);

    // Passes run by this runner so far; the T of dump and stats.
    std::uint64_t Passes() const { return PassCount; }
    // Vehicles whose cell changed during the last pass; 0 before any pass.
    std::int32_t MovedInLastPass() const { return Moved; }

private:
    void Do(const SetupCommand& command);
    void Do(const AddCommand& command);
    void Do(const ToggleCommand& command);
    void Do(const TickCommand& command);
    void Do(const DumpCommand& command);
    void Do(const StatsCommand& command);
    void Do(const PngCommand& command);

    void Pass();

    std::ostream& Out;
    MapImageWriter WriteMap;
    std::uint64_t PassCount = 0;
    std::int32_t Moved = 0;
};

} // namespace traffic::script
