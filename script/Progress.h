// A sign of life for long commands: one self-updating line on a terminal
// while a tick or frames runs, cleared when the command ends. The runner
// knows nothing about terminals or clocks; it only reports passes, in steps
// coarse enough that a run without a display pays nothing for one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace traffic::script {

// What the runner tells about a command that runs passes. Begin and End
// come in pairs, End also when the command fails; Passes in between, at most
// once per TickProgressStride passes of a tick and once per frame.
class PassProgress {
public:
    virtual ~PassProgress() = default;
    virtual void Begin(std::size_t line, std::string_view command, std::uint64_t total) = 0;
    virtual void Passes(std::uint64_t done) = 0;
    virtual void End() = 0;
};

// A tick reports every this many passes: a pass takes microseconds, so the
// clock is read far less often than the world moves.
inline constexpr std::uint32_t TickProgressStride = 1000;

// The line itself, drawn through `write` (standard error in the driver).
// Shown once a command has run for ShowAfter (from the start when forced),
// redrawn at most every RedrawEvery; "\r\033[K" removes it again.
class ProgressLine final : public PassProgress {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration ShowAfter = std::chrono::seconds(1);
    static constexpr Clock::duration RedrawEvery = std::chrono::milliseconds(250);

    struct Options {
        bool Forced = false;      // show from the first pass on, not after ShowAfter
        std::size_t MaxWidth = 0; // the terminal's columns; 0 when unknown
        std::function<void(std::string_view)> Write;
        std::function<Clock::time_point()> Now = [] { return Clock::now(); };
        std::function<void()> BeforeFirstDraw = nullptr; // per command; flushes standard output
    };

    explicit ProgressLine(Options options);
    ~ProgressLine() override;

    void Begin(std::size_t line, std::string_view command, std::uint64_t total) override;
    void Passes(std::uint64_t done) override;
    void End() override;

    // The text of the line, without the control codes; exposed for the tests.
    static std::string Text(std::size_t line, std::string_view command, std::uint64_t done,
                            std::uint64_t total, Clock::duration elapsed);

private:
    void Draw(std::uint64_t done, Clock::time_point now);

    Options Settings;
    std::size_t Line = 0;
    std::string Command;
    std::uint64_t Total = 0;
    Clock::time_point Started;
    Clock::time_point LastDrawn;
    bool Shown = false;
};

// From a signal handler: removes a progress line that is on standard error,
// so the shell's prompt starts on a clean line. Async-signal-safe.
void ClearProgressLineOnSignal();

} // namespace traffic::script
