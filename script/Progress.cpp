#include "Progress.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <limits>
#include <unistd.h>

namespace traffic::script {

namespace {

// Whether a line is on the driver's standard error now, for the signal
// handler, which may read nothing else.
volatile std::sig_atomic_t LineOnScreen = 0;

constexpr std::string_view ClearLine = "\r\033[K";

std::string Duration(std::uint64_t seconds) {
    char text[48];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%llu s", static_cast<unsigned long long>(seconds));
    } else if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%llu min %02llu s",
                      static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu h %02llu min",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60));
    }
    return text;
}

// A rate or a time left, rounded, as a whole number: a tick's own are far
// below 2^64 (at most 10^8 passes, timed in nanoseconds, give at most 10^17
// passes a second or 10^18 seconds), anything larger saturates.
std::uint64_t Rounded(double value) {
    constexpr double TwoTo64 = 18446744073709551616.0;
    // Below 2^64, value + 0.5 rounds to a double below 2^64 too.
    return value >= TwoTo64 ? std::numeric_limits<std::uint64_t>::max()
                            : static_cast<std::uint64_t>(value + 0.5);
}

} // namespace

ProgressLine::ProgressLine(Options options) : Settings(std::move(options)) {}

ProgressLine::~ProgressLine() {
    if (Shown) {
        End();
    }
}

std::string ProgressLine::Text(std::size_t line, std::string_view command, std::uint64_t done,
                               std::uint64_t total, Clock::duration elapsed) {
    std::string text = "line " + std::to_string(line) + ": " + std::string(command) + " " +
                       std::to_string(done) + "/" + std::to_string(total) + " passes";
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (done == 0 || seconds <= 0) {
        return text;
    }
    const double perSecond = static_cast<double>(done) / seconds;
    const double left = static_cast<double>(total - std::min(done, total)) / perSecond;
    text += ", " + std::to_string(Rounded(perSecond)) + "/s, " + Duration(Rounded(left)) + " left";
    return text;
}

void ProgressLine::Begin(std::size_t line, std::string_view command, std::uint64_t total) {
    Line = line;
    Command = command;
    Total = total;
    Started = Settings.Now();
    Shown = false;
    if (Settings.Forced) {
        Draw(0, Started);
    }
}

void ProgressLine::Passes(std::uint64_t done) {
    const Clock::time_point now = Settings.Now();
    if (Shown ? now - LastDrawn >= RedrawEvery : now - Started >= ShowAfter) {
        Draw(done, now);
    }
}

void ProgressLine::End() {
    if (!Shown) {
        return;
    }
    Shown = false;
    Settings.Write(ClearLine);
    LineOnScreen = 0;
}

void ProgressLine::Draw(std::uint64_t done, Clock::time_point now) {
    // What the script printed before this command belongs above the line.
    if (!Shown && Settings.BeforeFirstDraw) {
        Settings.BeforeFirstDraw();
    }
    std::string text = Text(Line, Command, done, Total, now - Started);
    // A line as wide as the terminal would wrap, and "\r" would then return
    // only to the start of its last row.
    if (Settings.MaxWidth > 0 && text.size() >= Settings.MaxWidth) {
        text.resize(Settings.MaxWidth - 1);
    }
    Settings.Write("\r" + text + "\033[K");
    Shown = true;
    LineOnScreen = 1;
    LastDrawn = now;
}

void ClearProgressLineOnSignal() {
    if (LineOnScreen != 0) {
        [[maybe_unused]] const ssize_t written =
            ::write(STDERR_FILENO, ClearLine.data(), ClearLine.size());
        LineOnScreen = 0;
    }
}

} // namespace traffic::script
