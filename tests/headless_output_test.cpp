// The driver's files under failure, end to end: the real binary in a child
// process, with a file size limit, FIFOs, sockets, device nodes and odd
// names made under a temporary folder. A write that does not complete ends
// the run with one line naming the file and status 1, the old file keeps
// every byte, and nothing that is not a regular file is ever replaced.
#include "ScratchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Every '$D' in the text becomes the folder.
std::string InFolder(std::string text, const std::string& folder) {
    for (std::size_t at = text.find("$D"); at != std::string::npos; at = text.find("$D", at)) {
        text.replace(at, 2, folder);
        at += folder.size();
    }
    return text;
}

struct Outcome {
    int Status = -1; // exit status, or 128 + signal
    std::string Out;
    std::string Err;
    long PeakKiB = 0; // the driver's peak resident size
};

struct Limits {
    rlim_t FileSize = RLIM_INFINITY;
    std::string StdoutPath; // empty: a file of the test's own
};

// Runs the driver on `arguments` in a child process.
Outcome RunDriver(const std::string& folder, const std::vector<std::string>& arguments,
                  const Limits& limits = {}) {
    const std::string outPath = limits.StdoutPath.empty() ? folder + "/.stdout" : limits.StdoutPath;
    const std::string errPath = folder + "/.stderr";
    // Built before the fork: the child of a process with threads may only
    // make system calls until it runs the driver.
    std::vector<char*> argv = {const_cast<char*>(HEADLESS_DRIVER)};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(120);
        }
        const rlimit limit = {limits.FileSize, limits.FileSize};
        if (limits.FileSize != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(121);
        }
        execv(HEADLESS_DRIVER, argv.data());
        _exit(122);
    }
    Outcome outcome;
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) {
        ADD_FAILURE() << "cannot run the driver: " << std::strerror(errno);
        return outcome;
    }
    outcome.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.PeakKiB = usage.ru_maxrss;
    if (limits.StdoutPath.empty()) {
        outcome.Out = ReadFile(outPath);
        fs::remove(outPath);
    }
    outcome.Err = ReadFile(errPath);
    fs::remove(errPath);
    return outcome;
}

Outcome RunScript(const std::string& folder, const std::string& script, const Limits& limits = {}) {
    const std::string path = folder + "/.script";
    WriteFile(path, InFolder(script, folder));
    Outcome outcome = RunDriver(folder, {path}, limits);
    fs::remove(path);
    return outcome;
}

// What a killed or failed write could leave behind.
std::vector<std::string> TemporaryFilesIn(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".trafficsim-") != std::string::npos) {
            found.push_back(name);
        }
    }
    return found;
}

bool IsPng(const std::string& bytes) {
    return bytes.starts_with("\x89PNG\r\n\x1A\n") && bytes.find("IEND") != std::string::npos;
}

mode_t KindAt(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

// A test folder with what a case needs made in it, removed afterwards.
class Folder : public ScratchFolder {
public:
    Folder() : ScratchFolder("trafficsim-output-test") {}
};

// A reader on a FIFO, in a thread: takes `take` bytes (all, when negative)
// and closes it.
class FifoReader {
public:
    FifoReader(const std::string& path, long take)
        : Thread([this, path, take] {
              const int fd = open(path.c_str(), O_RDONLY);
              if (fd < 0) {
                  return;
              }
              char buffer[4096];
              while (take < 0 || static_cast<long>(Got.size()) < take) {
                  const ssize_t n = read(fd, buffer, sizeof buffer);
                  if (n <= 0) {
                      break;
                  }
                  Got.append(buffer, static_cast<std::size_t>(n));
              }
              close(fd);
          }) {}
    std::string Finish() {
        Thread.join();
        return Got;
    }

private:
    std::string Got;
    std::thread Thread;
};

void MakeSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

bool IsRoot() {
    return geteuid() == 0;
}

// --- Failures: status 1, one line, the old files untouched ------------------------

TEST(DriverOutputFailures, EndTheRunNamingTheFileAndKeepTheOldOne) {
    struct Case {
        const char* Name;
        std::string Script;
        std::function<void(const Folder&)> Prepare;
        rlim_t FileSizeLimit;
        std::string Message;           // after "trafficsim-headless: "
        std::vector<std::string> Kept; // files whose bytes must not change
        bool NeedsRoot = false;
    };
    const std::string oldImage(3000, 'o');
    const auto oldFile = [&](const std::string& name) {
        return [&oldImage, name](const Folder& d) {
            fs::create_directories(fs::path(d / name).parent_path());
            WriteFile(d / name, oldImage);
        };
    };
    const std::vector<Case> cases = {
        {"PngPastTheFileSizeLimit",
         "setup\ntick 3\npng $D/old.png\n",
         oldFile("old.png"),
         1024,
         "cannot write '$D/old.png': File too large",
         {"old.png"}},
        {"FramePastTheFileSizeLimit",
         "setup\nframes $D/film 3\n",
         oldFile("film/frame-000001.png"),
         1024,
         "cannot write '$D/film/frame-000001.png': File too large",
         {"film/frame-000001.png"}},
        {"PlotPastTheFileSizeLimit",
         "setup\ntrace $D/t.csv\ntick 20\nplot $D/p.png\n",
         oldFile("p.png"),
         1024,
         "cannot write '$D/p.png': File too large",
         {"p.png"}},
        {"PngOntoAFolder",
         "setup\npng $D/maps\n",
         [](const Folder& d) { fs::create_directory(d / "maps"); },
         RLIM_INFINITY,
         "cannot write '$D/maps': it is a folder, which is never replaced",
         {}},
        {"PlotOntoASocket",
         "plot $D/sock\n",
         [](const Folder& d) { MakeSocket(d / "sock"); },
         RLIM_INFINITY,
         "cannot write '$D/sock': it is a socket, which is never replaced",
         {}},
        {"PngThroughADanglingLink",
         "setup\npng $D/link.png\n",
         [](const Folder& d) { fs::create_symlink(d / "nowhere.png", d / "link.png"); },
         RLIM_INFINITY,
         "cannot write '$D/link.png': it is a symbolic link to a file that does not exist",
         {}},
        // The same file under another name: only the writer can tell.
        {"PngOntoTheTraceThroughALink",
         "setup\ntrace $D/t.csv\ntick 2\npng $D/t-link\ntick 3\n",
         [](const Folder& d) { fs::create_symlink(d / "t.csv", d / "t-link"); },
         RLIM_INFINITY,
         "cannot write '$D/t-link': it is the file being traced",
         {}},
        {"PngOntoTheTraceThroughAHardLink",
         "setup\ntrace $D/t.csv\ntick 2\npng $D/t-hard\ntick 3\n",
         [](const Folder& d) {
             WriteFile(d / "t.csv", "");
             fs::create_hard_link(d / "t.csv", d / "t-hard");
         },
         RLIM_INFINITY,
         "cannot write '$D/t-hard': it is the file being traced",
         {}},
        {"PngOntoAFullDevice",
         "setup\npng $D/full\n",
         [](const Folder& d) {
             ASSERT_EQ(mknod((d / "full").c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
         },
         RLIM_INFINITY,
         "cannot write '$D/full': No space left on device",
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.NeedsRoot && !IsRoot()) {
            continue;
        }
        Folder d;
        if (c.Prepare) {
            c.Prepare(d);
        }
        std::vector<std::string> before;
        for (const std::string& name : c.Kept) {
            before.push_back(ReadFile(d / name));
        }
        const Outcome outcome = RunScript(d.Path, c.Script, {c.FileSizeLimit, {}});
        EXPECT_EQ(outcome.Status, 1);
        EXPECT_EQ(outcome.Err, "trafficsim-headless: " + InFolder(c.Message, d.Path) + "\n");
        for (std::size_t i = 0; i < c.Kept.size(); ++i) {
            EXPECT_EQ(ReadFile(d / c.Kept[i]), before[i]) << c.Kept[i] << " changed";
        }
        EXPECT_EQ(TemporaryFilesIn(d.Path), std::vector<std::string>{});
    }
}

// The trace under the link keeps its rows: the two passes before the png.
TEST(DriverOutputFailures, TraceKeepsItsRowsWhenAnImageWouldReplaceIt) {
    Folder d;
    fs::create_symlink(d / "t.csv", d / "t-link");
    const Outcome outcome = RunScript(d.Path, "setup\ntrace $D/t.csv\ntick 2\npng $D/t-link\n");
    EXPECT_EQ(outcome.Status, 1);
    const std::string trace = ReadFile(d / "t.csv");
    EXPECT_TRUE(trace.starts_with("tick,")) << trace;
    EXPECT_NE(trace.find("\n2,45,"), std::string::npos) << trace;
    EXPECT_EQ(KindAt(d / "t-link"), static_cast<mode_t>(S_IFLNK));
}

// A plot onto the file the script traces is refused before anything runs.
TEST(DriverOutputFailures, PlotOntoTheTraceIsRefusedBeforeTheRun) {
    Folder d;
    WriteFile(d / "a.csv", "the last run's rows\n");
    const Outcome outcome =
        RunScript(d.Path, "setup\ntrace $D/a.csv\ntick 5\nplot $D/a.csv\ntick 1000\n");
    EXPECT_EQ(outcome.Status, 2);
    EXPECT_EQ(outcome.Err, InFolder("line 4: 'plot' would overwrite '$D/a.csv', which the trace "
                                    "started on line 2 is writing\n",
                                    d.Path));
    EXPECT_EQ(ReadFile(d / "a.csv"), "the last run's rows\n");
}

// A reader that goes away is an error like any other, not a silent death
// by SIGPIPE.
TEST(DriverOutputFailures, TraceIntoAFifoWhoseReaderQuits) {
    Folder d;
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    FifoReader reader(d / "fifo", 100);
    const Outcome outcome = RunScript(d.Path, "setup\ntrace $D/fifo\ntick 1000000\nstats\n");
    EXPECT_GE(reader.Finish().size(), 100u);
    EXPECT_EQ(outcome.Status, 1);
    EXPECT_EQ(outcome.Err,
              InFolder("trafficsim-headless: cannot write '$D/fifo': Broken pipe\n", d.Path));
    EXPECT_EQ(outcome.Out, "");
}

TEST(DriverOutputFailures, StandardOutputThatTakesNothing) {
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    Folder d;
    WriteFile(d / "s.txt", "setup\ndump\n");
    const Outcome outcome = RunDriver(d.Path, {d / "s.txt"}, {RLIM_INFINITY, "/dev/full"});
    EXPECT_EQ(outcome.Status, 1);
    EXPECT_EQ(outcome.Err,
              "trafficsim-headless: cannot write standard output: No space left on device\n");
}

// The texts printed instead of a run fail the same way when standard output
// takes nothing.
TEST(DriverOutputFailures, HelpAndVersionOntoAFullDevice) {
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    for (const char* option : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(option);
        Folder d;
        const Outcome outcome = RunDriver(d.Path, {option}, {RLIM_INFINITY, "/dev/full"});
        EXPECT_EQ(outcome.Status, 1);
        EXPECT_EQ(outcome.Err,
                  "trafficsim-headless: cannot write standard output: No space left on device\n");
    }
}

// A run that is stopped while it traces leaves whole rows, one pass after the
// other from the first: stopped by SIGTERM, with the rows of every pass it
// finished; killed outright, with those it had flushed, where the kernel may
// have cut the last one short (it stops a write between two pages for
// SIGKILL). Rows reach the files a few times a second inside one long
// command, a film's as a tick's, whose passes take milliseconds each.
struct LongCommand {
    const char* Name;
    const char* Line;
};

class StoppedRunTest : public testing::TestWithParam<LongCommand> {};

TEST_P(StoppedRunTest, LeavesWholeRows) {
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        Folder d;
        WriteFile(d / "s.txt",
                  InFolder(std::string("setup\ntrace $D/t.csv\napproaches $D/a.csv\n") +
                               GetParam().Line + "\n",
                           d.Path));
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            const std::string script = d / "s.txt";
            execl(HEADLESS_DRIVER, HEADLESS_DRIVER, script.c_str(), nullptr);
            _exit(122);
        }
        ASSERT_GT(child, 0);
        // Rows reach the file a few times a second while the command runs;
        // wait until some have (with a generous bound, so that a broken
        // flush fails, not hangs).
        const auto arrived = [&d] {
            struct stat trace = {}, approaches = {};
            return stat((d / "t.csv").c_str(), &trace) == 0 && trace.st_size > 2000 &&
                   stat((d / "a.csv").c_str(), &approaches) == 0 && approaches.st_size > 2000;
        };
        for (int polls = 0; polls < 600000 && !arrived(); ++polls) {
            usleep(50);
        }
        const bool rowsArrived = arrived();
        kill(child, signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(rowsArrived) << "no rows arrived while the command ran";
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal);

        for (const std::string name : {"t.csv", "a.csv"}) {
            SCOPED_TRACE(name);
            std::string text = ReadFile(d / name);
            if (signal == SIGKILL) {
                text.erase(text.rfind('\n') + 1);
            }
            ASSERT_TRUE(text.ends_with('\n'));
            std::istringstream lines(text);
            std::string line;
            std::getline(lines, line); // the header
            const std::size_t fields =
                static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
            std::uint64_t rows = 0;
            std::uint64_t tick = 0;
            for (; std::getline(lines, line); ++rows) {
                ASSERT_EQ(static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')),
                          fields)
                    << line;
                const std::uint64_t rowTick = std::stoull(line.substr(0, line.find(',')));
                ASSERT_TRUE(rowTick == tick || rowTick == tick + 1) << line;
                tick = rowTick;
            }
            EXPECT_GT(rows, 0u);
        }
        if (signal != SIGKILL) { // only a run killed outright may leave its temporary image
            EXPECT_EQ(TemporaryFilesIn(d.Path), std::vector<std::string>{});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DriverOutputFailures, StoppedRunTest,
                         testing::Values(LongCommand{"Tick", "tick 100000000"},
                                         LongCommand{"Frames", "frames $D/film 100000"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The script is read as it arrives: a bad line from a pipe is refused as
// soon as it is there, while its writer still holds the pipe open.
TEST(DriverInput, ABadLineFromAnOpenPipeIsRefusedAtOnce) {
    Folder d;
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const std::string errPath = d / "err";
    const pid_t child = fork();
    if (child == 0) {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(pipeEnds[0], 0);
        dup2(err, 2);
        close(pipeEnds[1]);
        execl(HEADLESS_DRIVER, HEADLESS_DRIVER, nullptr);
        _exit(122);
    }
    ASSERT_GT(child, 0);
    close(pipeEnds[0]);
    const std::string text = "setup\n\x01";
    ASSERT_EQ(write(pipeEnds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    int status = 0;
    pid_t ended = 0;
    for (int polls = 0; polls < 400 && ended == 0; ++polls) {
        ended = waitpid(child, &status, WNOHANG);
        usleep(50'000);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(pipeEnds[1]);
    ASSERT_EQ(ended, child) << "still reading after 20 s";
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(ReadFile(errPath), "line 2: unexpected control byte 0x01 at column 1\n");
}

// --- What is not a regular file is written into, never replaced ---------------------

TEST(DriverOutputStreams, FifoAndCharacterDeviceAreWrittenStraightInto) {
    Folder d;
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    FifoReader reader(d / "fifo", -1);
    const Outcome outcome = RunScript(d.Path, "setup\npng $D/fifo\n");
    EXPECT_EQ(outcome.Status, 0) << outcome.Err;
    EXPECT_TRUE(IsPng(reader.Finish()));
    EXPECT_EQ(KindAt(d / "fifo"), static_cast<mode_t>(S_IFIFO));

    if (IsRoot()) {
        ASSERT_EQ(mknod((d / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        const Outcome device =
            RunScript(d.Path, "setup\npng $D/null\ntrace $D/null\ntick 3\nplot $D/null\n");
        EXPECT_EQ(device.Status, 0) << device.Err;
        EXPECT_EQ(KindAt(d / "null"), static_cast<mode_t>(S_IFCHR));
    }
    EXPECT_EQ(TemporaryFilesIn(d.Path), std::vector<std::string>{});
}

// --- Names and permissions ---------------------------------------------------------------

// A name is the bytes the script gave; one that is not UTF-8 is not turned
// into another that is.
TEST(DriverOutputNames, BytesOfANameAreKeptExactly) {
    Folder d;
    const Outcome outcome = RunScript(
        d.Path, "setup\npng $D/bad\xFF.png\ntrace $D/bad\xFF.csv\ntick 2\nframes $D/fr\xFF 1\n");
    ASSERT_EQ(outcome.Status, 0) << outcome.Err;
    EXPECT_TRUE(IsPng(ReadFile(d / "bad\xFF.png")));
    EXPECT_TRUE(ReadFile(d / "bad\xFF.csv").starts_with("tick,"));
    EXPECT_TRUE(IsPng(ReadFile(d / "fr\xFF/frame-000001.png")));
    for (const auto& entry : fs::directory_iterator(d.Path)) {
        EXPECT_EQ(entry.path().filename().string().find("\xEF\xBF\xBD"), std::string::npos)
            << entry.path();
    }
}

// A replaced image keeps its permissions, and a link to it stays a link; a
// new one gets what the umask allows.
TEST(DriverOutputNames, ReplacingKeepsPermissionsAndLinks) {
    Folder d;
    WriteFile(d / "private.png", "old");
    ASSERT_EQ(chmod((d / "private.png").c_str(), 0640), 0);
    fs::create_symlink(d / "private.png", d / "link.png");
    const mode_t mask = umask(022);
    const Outcome outcome = RunScript(d.Path, "setup\npng $D/link.png\npng $D/new.png\n");
    umask(mask);
    ASSERT_EQ(outcome.Status, 0) << outcome.Err;
    EXPECT_EQ(KindAt(d / "link.png"), static_cast<mode_t>(S_IFLNK));
    EXPECT_TRUE(IsPng(ReadFile(d / "private.png")));
    struct stat info;
    ASSERT_EQ(stat((d / "private.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    ASSERT_EQ(stat((d / "new.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// --- Input that is no script ----------------------------------------------------------------

// Binary input is refused at its first byte, without reading the rest: an
// endless /dev/zero ends at once.
TEST(DriverInput, BinaryInputIsRefusedAtItsFirstByte) {
    Folder d;
    WriteFile(d / "nul.txt", std::string(1 << 20, '\0'));
    for (const std::string& input : {std::string("/dev/zero"), d / "nul.txt"}) {
        SCOPED_TRACE(input);
        if (access(input.c_str(), R_OK) != 0) {
            continue;
        }
        const Outcome outcome = RunDriver(d.Path, {input});
        EXPECT_EQ(outcome.Status, 2);
        EXPECT_EQ(outcome.Err, "line 1: unexpected control byte 0x00 at column 1\n");
    }
}

// A script is checked whole before it runs, so all of its commands are held
// at once: the driver's memory grows with a script by at most twice its
// text, and by next to nothing for one line repeated, however long.
TEST(DriverInput, HugeScriptsTakeAtMostTwiceTheirText) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps memory of its own";
#endif
    struct Case {
        const char* Name;
        std::string Lines;
        double MaxGrowthPerByte; // peak beyond an empty script's, per byte of text
    };
    const Case cases[] = {
        {"OneLineRepeated", "toggle C\n", 0.05},
        {"TwoLinesAlternating", "toggle C\ntick\n", 2.0},
    };
    constexpr std::size_t ScriptBytes = 20'000'000;
    Folder d;
    WriteFile(d / "empty.txt", "");
    const Outcome empty = RunDriver(d.Path, {d / "empty.txt"});
    ASSERT_EQ(empty.Status, 0) << empty.Err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Written a piece at a time: the peak of a child counts the test's
        // own memory it started with.
        std::size_t size = 0;
        {
            std::ofstream script(d / "script.txt", std::ios::binary);
            for (; size < ScriptBytes; size += c.Lines.size()) {
                script << c.Lines;
            }
        }
        const Outcome outcome = RunDriver(d.Path, {d / "script.txt"});
        ASSERT_EQ(outcome.Status, 0) << outcome.Err;
        const double growth = static_cast<double>(outcome.PeakKiB - empty.PeakKiB) * 1024;
        EXPECT_LE(growth, c.MaxGrowthPerByte * static_cast<double>(size))
            << "peak " << outcome.PeakKiB << " KiB, empty script " << empty.PeakKiB << " KiB";
    }
}

// --- Durability --------------------------------------------------------------------------

// The system calls of a run, as strace records them: one per line.
std::vector<std::string> TracedCalls(const std::string& folder, const std::string& script) {
    const std::string scriptPath = folder + "/.script";
    const std::string log = folder + "/.strace";
    WriteFile(scriptPath, InFolder(script, folder));
    // LeakSanitizer cannot look at a process that strace already traces; an
    // instrumented driver checks its leaks in the other tests.
    const std::string command =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -o '" + log +
        "' -e trace=openat,fsync,fdatasync,rename,renameat,renameat2 '" + HEADLESS_DRIVER + "' '" +
        scriptPath + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::string> calls;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) {
        calls.push_back(line);
    }
    fs::remove(scriptPath);
    fs::remove(log);
    return calls;
}

// What happened to the image at `name`: whether its temporary file was synced
// before the rename, and its folder after it.
struct SyncOrder {
    bool Renamed = false;
    bool FileSyncedBefore = false;
    bool FolderSyncedAfter = false;
};

SyncOrder SyncOrderOf(const std::vector<std::string>& calls, const std::string& folder,
                      const std::string& name) {
    const fs::path target = fs::path(folder) / name;
    const std::string parent = target.parent_path().string();
    const std::string base = target.filename().string();
    const std::regex openTemporary("openat\\(.*\"" + parent + "/\\." + base +
                                   "\\.trafficsim-[A-Za-z0-9]{6}\".*O_CREAT.* = ([0-9]+)$");
    const std::regex renamed("rename.*\\.trafficsim-.*\"" + target.string() + "\".* = 0$");
    const std::regex openFolder("openat\\(.*\"" + parent + "/?\".*O_DIRECTORY.* = ([0-9]+)$");
    SyncOrder order;
    std::string temporaryFd, folderFd;
    std::smatch match;
    for (const std::string& call : calls) {
        if (!order.Renamed && std::regex_search(call, match, openTemporary)) {
            temporaryFd = match[1];
            order.FileSyncedBefore = false;
        } else if (!order.Renamed && !temporaryFd.empty() &&
                   call.find("fsync(" + temporaryFd + ")") != std::string::npos) {
            order.FileSyncedBefore = true;
        } else if (std::regex_search(call, renamed)) {
            order.Renamed = true;
        } else if (order.Renamed && std::regex_search(call, match, openFolder)) {
            folderFd = match[1];
        } else if (order.Renamed && !folderFd.empty() &&
                   call.find("fsync(" + folderFd + ")") != std::string::npos) {
            order.FolderSyncedAfter = true;
            break;
        }
    }
    return order;
}

// An image is on the disk before it takes its name, and the new name after
// it, so a power cut leaves the old image or the new one; each frame of a
// film too.
TEST(DriverOutputDurability, ImagesAreSyncedAroundTheirRename) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    struct Case {
        const char* Script;
        const char* Name;
    };
    const Case cases[] = {
        {"setup\npng $D/map.png\n", "map.png"},
        {"setup\ntrace $D/t.csv\ntick 5\nplot $D/plot.png\n", "plot.png"},
        {"setup\ntick 5\nheatmap $D/heat.png\n", "heat.png"},
        {"setup\nframes $D/film 2\n", "film/frame-000001.png"},
        {"setup\nframes $D/film 2\n", "film/frame-000002.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Script);
        Folder d;
        const std::vector<std::string> calls = TracedCalls(d.Path, c.Script);
        const SyncOrder order = SyncOrderOf(calls, d.Path, c.Name);
        ASSERT_TRUE(order.Renamed)
            << "no rename onto " << c.Name << " among " << calls.size() << " calls";
        EXPECT_TRUE(order.FileSyncedBefore);
        EXPECT_TRUE(order.FolderSyncedAfter);
        EXPECT_TRUE(IsPng(ReadFile(d / c.Name)));
    }
}

} // namespace
