// trafficsim-headless: runs one script against a fresh world, without a
// window, for reproducible experiments, regression tests and benchmarks.
#include "DiskFiles.h"
#include "Script.h"
#include "ScriptRunner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr int ExitOk = 0;
constexpr int ExitOutputFailed = 1;
constexpr int ExitUsage = 2;

constexpr std::string_view ProgramName = "trafficsim-headless";

void PrintUsage(std::ostream& out) {
    out << "Usage: " << ProgramName << " [SCRIPT]\n"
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
        << "  -h, --help          print this help and exit\n"
        << "\n"
        << "Exit status: 0 on success; 2 for a usage error, an unreadable script, a\n"
        << "script with an error (reported as 'line N: ...') or too little memory;\n"
        << "1 if the output or a file could not be written.\n";
}

int UsageError(const std::string& problem) {
    std::cerr << ProgramName << ": " << problem << "\n"
              << "Usage: " << ProgramName << " [SCRIPT]   (see --help)\n";
    return ExitUsage;
}

// Reads the script piece by piece into the reader, stopping at its first
// error. False, with errno describing why, when the input cannot be read.
bool ReadScript(std::FILE* file, traffic::script::ScriptReader& reader) {
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        if (!reader.Read(std::string_view(buffer, got))) {
            return true;
        }
    }
    return !std::ferror(file);
}

// A run stopped by a signal leaves no temporary image file behind (only
// SIGKILL can still leave one, named as README says), and its row files end
// with the rows of the passes it finished.
void StopOnSignal(int signal) {
    traffic::script::RemovePendingTemporaryFile();
    traffic::script::FlushLineFilesOnSignal();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

int Run(const std::string& path) {
    traffic::script::ScriptReader reader;
    errno = 0;
    std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    const bool readable = file != nullptr && ReadScript(file, reader);
    const int readErrno = errno;
    if (file != nullptr && file != stdin) {
        std::fclose(file);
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
    traffic::script::ScriptRunner runner(std::cout, files.Hooks());
    runner.Prepare(script);
    try {
        runner.Run(script.Commands);
        runner.Finish();
    } catch (const traffic::script::OutputError& error) {
        std::cout.flush();
        std::cerr << ProgramName << ": " << error.what() << '\n';
        return ExitOutputFailed;
    }
    std::cout.flush();
    if (!std::cout) {
        std::cerr << ProgramName << ": could not write the output\n";
        return ExitOutputFailed;
    }
    return ExitOk;
}

} // namespace

int main(int argc, char** argv) {
    // Nothing writes to stdout through C stdio, so cout need not stay in step
    // with it; unsynchronised, cout buffers and a large dump goes out in few
    // writes. This must come before any output.
    std::ios::sync_with_stdio(false);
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
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            PrintUsage(std::cout);
            return ExitOk;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.size() > 1 && arg.front() == '-') {
            return UsageError("unknown option '" + std::string(arg) + "'");
        }
        if (++scriptArgs > 1) {
            return UsageError("expected at most one script, got more");
        }
        path = arg;
    }

    try {
        return Run(path);
    } catch (const std::bad_alloc&) {
        std::cerr << ProgramName << ": out of memory\n";
        return ExitUsage;
    } catch (const std::exception& error) {
        std::cerr << ProgramName << ": " << error.what() << '\n';
        return ExitOutputFailed;
    }
}
