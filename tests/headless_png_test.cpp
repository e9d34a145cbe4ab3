// The driver's png command: the file holds exactly what the window's
// renderer draws for the world at that point of the script, written by Qt's
// encoder or by the one builds without Qt use, and states 100 dpi.
#include "Canvas.h"
#include "CoreFiles.h"
#include "MapImage.h"
#include "MapRenderer.h"
#include "Script.h"
#include "ScriptRunner.h"
#include "WorldState.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace traffic;
using namespace traffic::script;
using traffic::files::OutputError;
using traffic::output::WriteMapPng;

// One way of writing a map file. Name ends up in the test names, where gtest takes only letters,
// digits and underscores and no duplicates.
struct MapWriter {
    const char* Name;
    void (*Write)(const std::string& path, const TWorld& world);
};

const MapWriter Writers[] = {
    {"Qt", WriteMapPng},
    {"WithoutQt", WriteMapPngWithoutQt},
};

class PngCommandTest : public testing::TestWithParam<MapWriter> {
protected:
    // A fatal failure here keeps gtest from running the test body, so no test writes into a folder
    // that was not created.
    void SetUp() override { ASSERT_TRUE(Dir.isValid()); }

    // ASSERT_FALSE leaves only this helper on a parse error, not the calling test. An OutputError
    // from the runner passes through to the caller.
    void Run(const std::string& text) {
        const ParsedScript script = ParseScript(text);
        ASSERT_FALSE(script.Error) << script.Error->Text();
        Runner.Run(script.Commands);
    }

    std::string PathOf(const char* name) const { return Dir.filePath(name).toStdString(); }

    QTemporaryDir Dir;
    TWorld World;
    std::ostringstream Output;
    // Members are built in order, so World and Output must stay declared above the runner that is
    // given them.
    ScriptRunner Runner{World, Output, ScriptFiles{.WriteMap = GetParam().Write}};
};

// Expected colour of every map pixel, straight from the cell codes.
QRgb CellColour(std::int32_t code) {
    switch (code) {
    case cellGrass:
        return qRgb(0, 128, 0);
    case cellVehicle:
        return qRgb(166, 202, 240);
    default:
        return qRgb(128, 128, 128);
    }
}

TEST_P(PngCommandTest, FileMatchesTheRendererAndTheWorldPixelByPixel) {
    const std::string path = PathOf("map.png");
    Run("setup\nadd north\nadd east\ntick 7\npng " + path + "\n");

    const QImage written(QString::fromStdString(path));
    ASSERT_FALSE(written.isNull());
    ASSERT_EQ(written.size(), QSize(500, 400));
    // 100 dots per inch over 0.0254 m per inch is 3937.007, stored as the whole number 3937.
    EXPECT_EQ(written.dotsPerMeterX(), 3937);
    EXPECT_EQ(written.dotsPerMeterY(), 3937);

    traffic::platform::TCanvas canvas(500, 400);
    // png was the script's last command, so World still stands as it did when the file was
    // written.
    traffic::render::DrawMap(World, canvas);
    const QImage drawn = canvas.Image().convertToFormat(QImage::Format_ARGB32);
    const QImage file = written.convertToFormat(QImage::Format_ARGB32);
    for (int py = 0; py < 400; ++py) {
        for (int px = 0; px < 500; ++px) {
            const QRgb expected = CellColour(World.TrafficGrid[px / CellPixels][py / CellPixels]);
            // The first check ties the file to the renderer, the second ties both to the grid; a
            // renderer drawing wrong colours would pass the first alone.
            ASSERT_EQ(file.pixel(px, py), drawn.pixel(px, py)) << px << "," << py;
            ASSERT_EQ(file.pixel(px, py), expected) << px << "," << py;
        }
    }
}

TEST_P(PngCommandTest, LaterFileShowsTheLaterWorld) {
    Run("setup\npng " + PathOf("before.png") + "\ntick 3\npng " + PathOf("after.png") + "\n");
    const QImage before(QString::fromStdString(PathOf("before.png")));
    const QImage after(QString::fromStdString(PathOf("after.png")));
    // A file that failed to load would differ from a good one and let the final comparison pass,
    // so both are checked first.
    ASSERT_FALSE(before.isNull());
    ASSERT_FALSE(after.isNull());
    EXPECT_NE(before, after);
}

TEST_P(PngCommandTest, UnwritablePathRaisesAnErrorNamingTheFile) {
    const std::string path = PathOf("no-such-folder/map.png");
    try {
        Run("setup\npng " + path + "\n");
        // FAIL returns from the test without throwing, so the catch below sees only the runner's
        // error.
        FAIL() << "expected an OutputError";
    } catch (const OutputError& error) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path)));
}

TEST_P(PngCommandTest, RunnerWithoutImageSupportRefusesPng) {
    // Built without ScriptFiles, so this runner has no WriteMap hook, unlike the fixture's own.
    ScriptRunner plain(World, Output);
    const ParsedScript script = ParseScript("png " + PathOf("map.png") + "\n");
    ASSERT_FALSE(script.Error);
    EXPECT_THROW(plain.Run(script.Commands), OutputError);
}

INSTANTIATE_TEST_SUITE_P(Writers, PngCommandTest, testing::ValuesIn(Writers),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
