// Whole-file writes in this process: what a new file's permissions are when
// the umask changes between writes, and that replacing keeps the old ones.
#include "OutputFile.h"
#include "ScratchFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>

namespace {

using traffic::script::WriteWholeFile;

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

} // namespace
