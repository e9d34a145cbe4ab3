/*
 * Keeps one terminal line showing how far a command has come, with its rate and time left. Begin
 * records the command and its start time, Passes redraws at a limited rate, and End erases the
 * line, as does the destructor if it is still shown. Draw sets LineOnScreen and End clears it, so
 * ClearProgressLineOnSignal can erase the line without touching the object.
 */
#include "Progress.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace traffic::script {

namespace {

// Whether a line is on the driver's standard error now, for the signal
// handler, which may read nothing else.
volatile std::sig_atomic_t LineOnScreen = 0;

constexpr std::string_view ClearLine = "\r\033[K";

// Longer times lose their smallest unit: 3725 gives "1 h 02 min", with the 5 seconds dropped.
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

} // namespace

ProgressLine::ProgressLine(Options options) : Settings(std::move(options)) {}

ProgressLine::~ProgressLine() {
    if (Shown) {
        End();
    }
}

// done must not exceed total, as the subtraction is unsigned. With 250 of 1000 after 5 s the rate
// is 50/s, and 750 / 50 leaves 15 s.
std::string ProgressLine::Text(std::size_t line, std::string_view command, std::uint64_t done,
                               std::uint64_t total, Clock::duration elapsed) {
    std::string text = "line " + std::to_string(line) + ": " + std::string(command) + " " +
                       std::to_string(done) + "/" + std::to_string(total) + " passes";
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // There is no rate yet, and both divisions below need a nonzero divisor.
    if (done == 0 || seconds <= 0) {
        return text;
    }
    const double perSecond = static_cast<double>(done) / seconds;
    const double left = static_cast<double>(total - done) / perSecond;
    text += ", " + std::to_string(static_cast<std::uint64_t>(perSecond + 0.5)) + "/s, " +
            Duration(static_cast<std::uint64_t>(left + 0.5)) + " left";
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
    // The first draw waits ShowAfter from Begin, so a quick command shows nothing unless Forced.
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
    // Cleared only after the erase, so a signal in between merely erases twice.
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
    // The trailing erase removes what a longer previous text left behind.
    Settings.Write("\r" + text + "\033[K");
    Shown = true;
    LineOnScreen = 1;
    LastDrawn = now;
}

void ClearProgressLineOnSignal() {
    if (LineOnScreen != 0) {
        // POSIX allows write in a signal handler, but not stdio.
        [[maybe_unused]] const ssize_t written =
            ::write(STDERR_FILENO, ClearLine.data(), ClearLine.size());
        LineOnScreen = 0;
    }
}

} // namespace traffic::script
