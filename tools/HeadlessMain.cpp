// trafficsim-headless: runs one script against a fresh world, without a
// window, for reproducible experiments, regression tests and benchmarks.
#include "ExperimentFiles.h"
#include "MapImage.h"
#include "Script.h"
#include "ScriptRunner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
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
        << "Exit status: 0 on success; 2 for a usage error, an unreadable script or a\n"
        << "script with an error (reported as 'line N: ...'); 1 if the output or a\n"
        << "file could not be written.\n";
}

int UsageError(const std::string& problem) {
    std::cerr << ProgramName << ": " << problem << "\n"
              << "Usage: " << ProgramName << " [SCRIPT]   (see --help)\n";
    return ExitUsage;
}

// The whole stream, or nothing with errno describing why.
std::optional<std::string> ReadAll(std::FILE* file) {
    std::string text;
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    if (std::ferror(file)) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> ReadScript(const std::string& path) {
    if (path == "-") {
        return ReadAll(stdin);
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> text = ReadAll(file);
    const int readErrno = errno;
    std::fclose(file);
    errno = readErrno;
    return text;
}

} // namespace

int main(int argc, char** argv) {
    // Nothing writes to stdout through C stdio, so cout need not stay in step
    // with it; unsynchronised, cout buffers and a large dump goes out in few
    // writes. This must come before any output.
    std::ios::sync_with_stdio(false);
    // Past a file size limit (ulimit -f) a write should fail like any other,
    // with a message naming the file, rather than end the process.
    std::signal(SIGXFSZ, SIG_IGN);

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

    errno = 0;
    const std::optional<std::string> text = ReadScript(path);
    if (!text) {
        const std::string name = path == "-" ? "standard input" : "'" + path + "'";
        const char* reason = errno != 0 ? std::strerror(errno) : "read error";
        std::cerr << ProgramName << ": cannot read " << name << ": " << reason << '\n';
        return ExitUsage;
    }

    const traffic::script::ParsedScript script = traffic::script::ParseScript(*text);
    if (script.Error) {
        std::cerr << script.Error->Text() << '\n';
        return ExitUsage;
    }

    traffic::script::DiskExperimentFiles files;
    traffic::script::ScriptRunner runner(std::cout, traffic::script::WriteMapPng, files.Hooks());
    try {
        runner.Run(script.Commands);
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
