// trafficsim-headless: runs one script against a fresh world, without a
// window, for reproducible experiments, regression tests and benchmarks.
#include "DescriptorOutput.h"
#include "DiskFiles.h"
#include "Progress.h"
#include "Script.h"
#include "ScriptRunner.h"
#include "SignalCleanup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int ExitOk = 0;
constexpr int ExitOutputFailed = 1;
constexpr int ExitUsage = 2;

constexpr std::string_view ProgramName = "trafficsim-headless";
constexpr std::string_view Version = TRAFFICSIM_VERSION;

enum class ProgressMode { Auto, On, Off };

void PrintUsage(std::ostream& out) {
    out << "Usage: " << ProgramName << " [OPTION]... [SCRIPT]\n"
        << "\n"
        << "Runs a traffic script against a fresh world, without a window, and prints\n"
        << "what the script asks for. Reads SCRIPT, or standard input when SCRIPT is\n"
        << "missing or '-'. The whole script is checked before its first command runs.\n"
        << "\n"
        << "One command per line; '#' starts a comment; words are separated by spaces\n"
        << "or tabs:\n";
    traffic::script::WriteCommandSummary(out);
    out << "\n"
        << "Options:\n"
        << "  --progress          show the progress of long tick and frames commands on\n"
        << "                      standard error from their first pass, terminal or not\n"
        << "  --no-progress       never show it; by default it shows on a terminal once a\n"
        << "                      command has run for a second\n"
        << "  --version           print the version and exit\n"
        << "  -h, --help          print this help and exit\n"
        << "\n"
        << "Exit status: 0 on success; 2 for a usage error, an unreadable script, a\n"
        << "script with an error (reported as 'line N: ...') or too little memory;\n"
        << "1 if the output or a file could not be written.\n";
}

int UsageError(const std::string& problem) {
    std::cerr << ProgramName << ": " << problem << "\n"
              << "Usage: " << ProgramName << " [OPTION]... [SCRIPT]   (see --help)\n";
    return ExitUsage;
}

// Reads the script into the reader as it arrives, a piece at a time, and
// stops at its first error: read(2) hands over what a pipe holds at once, so
// a bad line is refused as soon as it has arrived, whatever the writer does
// next. False, with errno describing why, when the input cannot be read.
bool ReadScript(int descriptor, traffic::script::ScriptReader& reader) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0 || !reader.Read(std::string_view(buffer, static_cast<std::size_t>(got)))) {
            return true;
        }
    }
}

// A run stopped by a signal leaves no temporary image file behind (only
// SIGKILL can still leave one, named as README says), and its row files end
// with the rows of the passes it finished.
void StopOnSignal(int signal) {
    traffic::script::ClearProgressLineOnSignal();
    traffic::files::RemovePendingTemporaryFile();
    traffic::files::FlushLineFilesOnSignal();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Standard error's columns, or 0 when it is no terminal or does not say.
std::size_t TerminalWidth() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

void WriteToStandardError(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return; // the line is a courtesy; the run goes on without it
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::unique_ptr<traffic::script::ProgressLine> MakeProgress(ProgressMode mode, std::ostream& out) {
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    if (mode == ProgressMode::Off || (mode == ProgressMode::Auto && !terminal)) {
        return nullptr;
    }
    traffic::script::ProgressLine::Options options;
    options.Forced = mode == ProgressMode::On;
    options.MaxWidth = terminal ? TerminalWidth() : 0;
    options.Write = WriteToStandardError;
    options.BeforeFirstDraw = [&out] { out.flush(); };
    return std::make_unique<traffic::script::ProgressLine>(std::move(options));
}

// Everything the driver prints goes here; a failed write is reported with the
// system's reason.
traffic::files::DescriptorOutput StandardOutput(STDOUT_FILENO);

// Flushes standard output: false, after one line saying why, when anything
// printed could not be written.
bool FlushedOutput(std::ostream& out) {
    out.flush();
    if (StandardOutput.Error() != 0) {
        std::cerr << ProgramName
                  << ": cannot write standard output: " << std::strerror(StandardOutput.Error())
                  << '\n';
        return false;
    }
    return true;
}

int Run(const std::string& path, ProgressMode progressMode, std::ostream& out) {
    traffic::script::ScriptReader reader;
    errno = 0;
    const int file = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool readable = file >= 0 && ReadScript(file, reader);
    const int readErrno = errno;
    if (file >= 0 && file != STDIN_FILENO) {
        ::close(file);
    }
    if (!readable) {
        const std::string name = path == "-" ? "standard input" : "'" + path + "'";
        const char* reason = readErrno != 0 ? std::strerror(readErrno) : "read error";
        std::cerr << ProgramName << ": cannot read " << name << ": " << reason << '\n';
        return ExitUsage;
    }

    const traffic::script::ParsedScript script = reader.Finish();
    if (script.Error) {
        std::cerr << script.Error->Text() << '\n';
        return ExitUsage;
    }

    traffic::script::DiskFiles files;
    // The driver's one world, fresh as the application's is at start.
    static constinit traffic::TWorld world;
    traffic::script::ScriptRunner runner(world, out, files.Hooks());
    runner.Prepare(script);
    const std::unique_ptr<traffic::script::ProgressLine> progress = MakeProgress(progressMode, out);
    runner.ReportProgress(progress.get());
    try {
        runner.Run(script.Commands);
        runner.Finish();
    } catch (const traffic::files::OutputError& error) {
        FlushedOutput(out);
        std::cerr << ProgramName << ": " << error.what() << '\n';
        return ExitOutputFailed;
    }
    return FlushedOutput(out) ? ExitOk : ExitOutputFailed;
}

} // namespace

int main(int argc, char** argv) {
    std::ostream out(&StandardOutput);
    // Past a file size limit (ulimit -f), or into a pipe whose reader has
    // gone, a write should fail like any other, with a message naming the
    // file, rather than end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        std::signal(signal, StopOnSignal);
    }

    std::string path = "-";
    int scriptArgs = 0;
    ProgressMode progressMode = ProgressMode::Auto;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            PrintUsage(out);
            return FlushedOutput(out) ? ExitOk : ExitOutputFailed;
        }
        if (arg == "--version") {
            out << ProgramName << ' ' << Version << '\n';
            return FlushedOutput(out) ? ExitOk : ExitOutputFailed;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The last of --progress and --no-progress wins, so an alias can be
        // overridden on the command line.
        if (arg == "--progress" || arg == "--no-progress") {
            progressMode = arg == "--progress" ? ProgressMode::On : ProgressMode::Off;
            continue;
        }
        if (arg.size() > 1 && arg.front() == '-') {
            return UsageError("unknown option '" + std::string(arg) + "'");
        }
        if (++scriptArgs > 1) {
            return UsageError("expected at most one script, got more");
        }
        path = arg;
    }

    try {
        return Run(path, progressMode, out);
    } catch (const std::bad_alloc&) {
        std::cerr << ProgramName << ": out of memory\n";
        return ExitUsage;
    } catch (const std::exception& error) {
        std::cerr << ProgramName << ": " << error.what() << '\n';
        return ExitOutputFailed;
    }
}
