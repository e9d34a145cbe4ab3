// Whole-file writes in this process: what a new file's permissions are when
// the umask changes between writes, and that replacing keeps the old ones.
// Line files whose buffers a signal handler flushes while the process goes
// on.
#include "LineFile.h"
#include "ScratchFolder.h"
#include "SignalCleanup.h"
#include "WholeFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using traffic::files::FlushLineFilesOnSignal;
using traffic::files::LineFile;
using traffic::files::OutputError;
using traffic::files::WriteWholeFile;

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The umask in force at each write decides, as for any program that
// creates a file; nothing is remembered from the first write.
TEST(WholeFileWrite, NewFileTakesTheUmaskOfItsMoment) {
    struct Case {
        mode_t Mask;
        mode_t Expected;
    };
    const Case cases[] = {{022, 0644}, {077, 0600}, {027, 0640}, {002, 0664}, {0, 0666}};
    ScratchFolder folder("trafficsim-whole-file");
    const mode_t before = umask(022);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.Mask);
        umask(c.Mask);
        const std::string path = folder / ("new" + std::to_string(++n));
        WriteWholeFile(path, "bytes");
        EXPECT_EQ(ModeOf(path), c.Expected);
        // The write leaves the umask as it found it.
        EXPECT_EQ(umask(c.Mask), c.Mask);
    }
    umask(before);
}

// A replaced file keeps its own permissions whatever the umask says.
TEST(WholeFileWrite, ReplacedFileKeepsItsPermissions) {
    ScratchFolder folder("trafficsim-whole-file");
    const std::string path = folder / "kept";
    std::ofstream(path) << "old";
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    const mode_t before = umask(077);
    WriteWholeFile(path, "new");
    umask(before);
    EXPECT_EQ(ModeOf(path), 0604u);
    std::ifstream in(path);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rows first to last - 1, eleven bytes each.
std::string Rows(int first, int last) {
    std::string rows;
    char row[16];
    for (int i = first; i < last; ++i) {
        std::snprintf(row, sizeof row, "row %06d\n", i);
        rows += row;
    }
    return rows;
}

// A file size limit for as long as it lives; past it a write takes what fits
// and then fails (EFBIG) rather than ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        EXPECT_EQ(sigaction(SIGXFSZ, &ignore, &PreviousAction), 0);
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &Previous), 0);
        rlimit limit = Previous;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &Previous);
        sigaction(SIGXFSZ, &PreviousAction, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit Previous = {};
    struct sigaction PreviousAction = {};
};

// A signal's flush between appends, and the run goes on: every row reaches
// the file once, and a write the disk takes only part of, by the owner or by
// the handler itself, still leaves the file ending in the last whole row
// that fits, and the owner's next write reports it. The handler's rows count
// among those in the file when a row cut short is taken out again.
TEST(LineFileAfterASignal, RowsReachTheFileOnceAndWhole) {
    struct Case {
        const char* Name;
        int BeforeSignal; // rows appended before the handler's flush
        std::optional<rlim_t> Limit;
        int Expected; // rows in the file at the end
    };
    const Case cases[] = {
        {"NoLimit", 30, std::nullopt, 100},
        // The owner's write of rows 30 to 99 runs into the limit.
        {"OwnerWriteCutShort", 30, 1000, 90},
        // The handler's write of all 100 rows runs into the limit.
        {"HandlerWriteCutShort", 100, 1000, 90},
    };
    ScratchFolder folder("trafficsim-line-file");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = folder / (std::string(c.Name) + ".csv");
        std::optional<FileSizeLimit> limit;
        if (c.Limit) {
            limit.emplace(*c.Limit);
        }
        LineFile file(path);
        file.Append(Rows(0, c.BeforeSignal));
        FlushLineFilesOnSignal();
        EXPECT_EQ(ReadAll(path).size() % 11, 0u) << "a row cut short by the handler stays";
        file.Append(Rows(c.BeforeSignal, 100));
        if (c.Limit) {
            EXPECT_THROW(file.Close(), OutputError);
        } else {
            file.Close();
        }
        EXPECT_EQ(ReadAll(path), Rows(0, c.Expected));
    }
}

} // namespace
