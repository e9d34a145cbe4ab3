// The experiment commands' files on disk: trace rows as the fixture has them
// and whole whatever happens, frames that are the png command's pictures,
// and plots that are PNG charts of the stated size with their lines where
// the data says.
#include "Canvas.h"
#include "DiskFiles.h"
#include "Heatmap.h"
#include "MapImage.h"
#include "Script.h"
#include "ScriptRunner.h"
#include "TracePlot.h"
#include "WorldState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace {

using namespace traffic;
using namespace traffic::output;
using namespace traffic::script;
using traffic::files::OutputError;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ReadFixture(const std::string& name) {
    return ReadFile(std::string(HEADLESS_FIXTURE_DIR) + "/" + name);
}

// Every '$D' in the text becomes the folder.
std::string InFolder(std::string text, const std::string& folder) {
    for (std::size_t at = text.find("$D"); at != std::string::npos; at = text.find("$D", at)) {
        text.replace(at, 2, folder);
        at += folder.size();
    }
    return text;
}

// Empty when the text is a header and whole rows with the ticks 1, 2, ...;
// otherwise what is wrong with it.
std::string CheckRows(const std::string& text, std::uint64_t& rows) {
    rows = 0;
    if (!text.starts_with(TraceHeader)) {
        return "no header";
    }
    if (!text.ends_with('\n')) {
        return "ends inside a row";
    }
    std::istringstream in(text.substr(TraceHeader.size()));
    for (std::string line; std::getline(in, line);) {
        ++rows;
        if (std::count(line.begin(), line.end(), ',') != 8 ||
            line.substr(0, line.find(',')) != std::to_string(rows)) {
            return "row " + std::to_string(rows) + " is '" + line + "'";
        }
    }
    return {};
}

// 'text', as messages name files.
std::string Quoted(const std::string& text) {
    std::string quoted(1, '\'');
    quoted += text;
    quoted += '\'';
    return quoted;
}

bool IsPng(const std::string& path, QSize size) {
    QImageReader reader(QString::fromStdString(path));
    return reader.format() == "png" && reader.size() == size && !reader.read().isNull();
}

class ExperimentFilesTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Dir.isValid()); }

    // Runs the script, '$D' standing for this test's folder; a failure to
    // write comes back as the message, empty when there was none.
    std::string Run(const std::string& text) {
        const ParsedScript script = ParseScript(InFolder(text, Folder()));
        if (script.Error) {
            ADD_FAILURE() << script.Error->Text();
            return {};
        }
        try {
            Runner.Run(script.Commands);
        } catch (const OutputError& error) {
            return error.what();
        }
        return {};
    }

    std::string Folder() const { return Dir.path().toStdString(); }
    std::string PathOf(const std::string& name) const { return Folder() + "/" + name; }

    QTemporaryDir Dir;
    DiskFiles Disk;
    TWorld World;
    std::ostringstream Output;
    ScriptRunner Runner{World, Output, Disk.Hooks()};
};

// --- trace ----------------------------------------------------------------------

// The same script as the runner's fixture test, through the real file.
TEST_F(ExperimentFilesTest, TraceFileHoldsTheFixtureRowsByteForByte) {
    ASSERT_EQ(Run("setup\nadd north\nadd east\ntrace $D/t.csv\ntick 38\ntoggle C\ntick 6\n"
                  "trace off\ntick 3\n"),
              "");
    EXPECT_EQ(ReadFile(PathOf("t.csv")), ReadFixture("trace_rows.csv"));
}

// An old file is emptied, not appended to, and every row is in the file when
// its pass is over, while the trace is still open.
TEST_F(ExperimentFilesTest, TraceStartsItsFileAfreshAndRowsAreThereAtOnce) {
    std::ofstream(PathOf("t.csv")) << std::string(5000, 'x') << "\n";
    ASSERT_EQ(Run("setup\ntrace $D/t.csv\ntick 2\n"), "");
    std::uint64_t rows = 0;
    EXPECT_EQ(CheckRows(ReadFile(PathOf("t.csv")), rows), "");
    EXPECT_EQ(rows, 2u);
    ASSERT_EQ(Run("tick 3\n"), "");
    EXPECT_EQ(CheckRows(ReadFile(PathOf("t.csv")), rows), "");
    EXPECT_EQ(rows, 5u);
    ASSERT_EQ(Run("trace $D/t.csv\n"), "");
    EXPECT_EQ(ReadFile(PathOf("t.csv")), TraceHeader);
}

// A file size limit lets the disk take only part of the rows: the part of a
// row that got in is cut off again, the run ends naming the file, and the
// file holds whole rows, the first ones, one after the other.
TEST_F(ExperimentFilesTest, RowCutShortByTheDiskIsTakenOutAgain) {
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit before = limit;
    limit.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string error = Run("setup\ntrace $D/t.csv\ntick 500\n");
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_NE(error.find(Quoted(PathOf("t.csv"))), std::string::npos) << error;
    const std::string text = ReadFile(PathOf("t.csv"));
    std::uint64_t rows = 0;
    EXPECT_EQ(CheckRows(text, rows), "");
    EXPECT_LT(text.size(), 1000u);
    EXPECT_GT(text.size(), 900u);
    EXPECT_GT(rows, 0u);
    EXPECT_LT(rows, Runner.Passes());
}

// --- failures -----------------------------------------------------------------------

// Whatever the last command fails to write, it is named, the run ends there,
// and the trace, map and frames written before are whole.
TEST(ExperimentFailures, NameTheFileAndKeepWhatWasWrittenBefore) {
    struct Case {
        const char* Name;
        std::string Line;
        std::string Named;
        std::function<void(const QString& folder)> Prepare;
    };
    const std::vector<Case> cases = {
        {"TraceIntoMissingFolder", "trace $D/missing/t.csv", "$D/missing/t.csv", {}},
        {"TraceOntoFullDevice", "trace /dev/full", "/dev/full", {}},
        {"PlotIntoMissingFolder", "plot $D/missing/p.png", "$D/missing/p.png", {}},
        {"FramesUnderAFile", "frames $D/map.png/film 2", "$D/map.png/film", {}},
        {"FrameOntoAFolder", "frames $D/blocked 3", "$D/blocked/frame-000002.png",
         [](const QString& folder) { QDir(folder).mkpath("blocked/frame-000002.png"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Named == "/dev/full" && !QFileInfo::exists("/dev/full")) {
            continue;
        }
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::string folder = dir.path().toStdString();
        if (c.Prepare) {
            c.Prepare(dir.path());
        }
        DiskFiles disk;
        TWorld world;
        std::ostringstream out;
        ScriptRunner runner(world, out, disk.Hooks());
        const ParsedScript script = ParseScript(
            InFolder("setup\ntrace $D/ok.csv\ntick 3\npng $D/map.png\nframes $D/film 2\n" + c.Line +
                         "\ntick 5\nstats\n",
                     folder));
        ASSERT_FALSE(script.Error) << script.Error->Text();
        try {
            runner.Run(script.Commands);
            ADD_FAILURE() << "expected an OutputError";
        } catch (const OutputError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(Quoted(InFolder(c.Named, folder))), std::string::npos)
                << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
        EXPECT_EQ(out.str(), "");
        std::uint64_t rows = 0;
        EXPECT_EQ(CheckRows(ReadFile(folder + "/ok.csv"), rows), "");
        EXPECT_EQ(rows, runner.Passes());
        EXPECT_TRUE(IsPng(folder + "/map.png", QSize(500, 400)));
        EXPECT_TRUE(IsPng(folder + "/film/frame-000001.png", QSize(500, 400)));
        EXPECT_TRUE(IsPng(folder + "/film/frame-000002.png", QSize(500, 400)));
        if (c.Prepare) {
            EXPECT_TRUE(IsPng(folder + "/blocked/frame-000001.png", QSize(500, 400)));
        }
    }
}

// --- frames -------------------------------------------------------------------------

QImage Argb(const std::string& path) {
    return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_ARGB32);
}

// Frame k of a run is what png draws after k passes of the same run.
TEST_F(ExperimentFilesTest, FramesAreThePngPicturesOfTheSameWorld) {
    const std::string start = "setup\nadd north\nadd west\nadd south\n";
    ASSERT_EQ(Run(start + "frames $D/film 3\n"), "");
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        TWorld world;
        std::ostringstream out;
        ScriptRunner fresh(world, out, ScriptFiles{.WriteMap = WriteMapPng});
        fresh.Run(ParseScript(InFolder(start + "tick " + std::to_string(k) + "\npng $D/png-" +
                                           std::to_string(k) + ".png\n",
                                       Folder()))
                      .Commands);
        char name[32];
        std::snprintf(name, sizeof name, "film/frame-%06d.png", k);
        ASSERT_TRUE(IsPng(PathOf(name), QSize(500, 400)));
        const QImage frame = Argb(PathOf(name));
        const QImage png = Argb(PathOf("png-" + std::to_string(k) + ".png"));
        ASSERT_EQ(frame.size(), png.size());
        for (int y = 0; y < frame.height(); ++y) {
            for (int x = 0; x < frame.width(); ++x) {
                ASSERT_EQ(frame.pixel(x, y), png.pixel(x, y)) << x << "," << y;
            }
        }
    }
    EXPECT_NE(Argb(PathOf("film/frame-000001.png")), Argb(PathOf("film/frame-000003.png")));
}

QStringList FilesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// Numbers go on per folder, however it is written; missing folders and their
// parents are made.
TEST_F(ExperimentFilesTest, FrameNumbersContinuePerFolder) {
    ASSERT_EQ(Run("setup\nframes $D/a 2\nframes $D/b 1\nframes $D/a/ 1\nframes $D/./b/../a 1\n"
                  "frames $D/x/y/z 1\n"),
              "");
    EXPECT_EQ(FilesIn(Dir.filePath("a")), (QStringList{"frame-000001.png", "frame-000002.png",
                                                       "frame-000003.png", "frame-000004.png"}));
    EXPECT_EQ(FilesIn(Dir.filePath("b")), QStringList{"frame-000001.png"});
    EXPECT_EQ(FilesIn(Dir.filePath("x/y/z")), QStringList{"frame-000001.png"});
    EXPECT_EQ(Runner.Passes(), 6u);
}

// --- plot ---------------------------------------------------------------------------

// How much of the colour the pixel shows over the white background: 0 for
// none, 1 for all of it, -1 for a pixel that is no mix of the two.
double ShareOf(QRgb pixel, QRgb colour) {
    const int channels[3][2] = {{qRed(pixel), qRed(colour)},
                                {qGreen(pixel), qGreen(colour)},
                                {qBlue(pixel), qBlue(colour)}};
    double share = 0;
    int widest = 0;
    for (const auto& [got, full] : channels) {
        if (255 - full > widest) {
            widest = 255 - full;
            share = (255.0 - got) / widest;
        }
    }
    for (const auto& [got, full] : channels) {
        if (std::abs(255 - share * (255 - full) - got) > 12) {
            return -1;
        }
    }
    return share;
}

// The lines of a plot that names no columns.
constexpr QRgb MovingColour = ColumnInfo(TraceColumn::Moving).Colour;
constexpr QRgb WaitingColour = ColumnInfo(TraceColumn::Waiting).Colour;

bool Shows(QRgb pixel, QRgb colour) {
    return ShareOf(pixel, colour) >= 0.35;
}

// Rows of the data area in column x that show the colour.
std::vector<int> RowsShowing(const QImage& image, int x, QRgb colour) {
    std::vector<int> rows;
    const QRect area = TracePlotDataArea();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        if (Shows(image.pixel(x, y), colour)) {
            rows.push_back(y);
        }
    }
    return rows;
}

bool AreaShows(const QImage& image, QRgb colour) {
    const QRect area = TracePlotDataArea();
    for (int x = area.left(); x <= area.right(); ++x) {
        if (!RowsShowing(image, x, colour).empty()) {
            return true;
        }
    }
    return false;
}

bool ImageShows(const QImage& image, QRgb colour) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (Shows(image.pixel(x, y), colour)) {
                return true;
            }
        }
    }
    return false;
}

// A PNG of 800 x 500 with both lines inside the frame and both colours in
// the legend; with nothing traced, still one, with the legend and no lines.
TEST_F(ExperimentFilesTest, PlotIsAPngChartOfTheStatedSize) {
    ASSERT_EQ(Run("plot $D/empty.png\nsetup\ntrace $D/t.csv\ntick 60\nplot $D/plot.png\n"), "");
    for (const char* name : {"empty.png", "plot.png"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(IsPng(PathOf(name), QSize(PlotWidth, PlotHeight)));
        const QImage image = Argb(PathOf(name));
        const bool traced = std::string(name) == "plot.png";
        EXPECT_EQ(AreaShows(image, MovingColour), traced);
        EXPECT_EQ(AreaShows(image, WaitingColour), traced);
        EXPECT_TRUE(ImageShows(image, MovingColour));
        EXPECT_TRUE(ImageShows(image, WaitingColour));
    }
}

TraceHistory Constant(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> spans,
                      std::int32_t moving, std::int32_t waiting) {
    TraceHistory history;
    for (const auto& [first, last] : spans) {
        for (std::uint64_t tick = first; tick <= last; ++tick) {
            TraceRow row;
            row.Tick = tick;
            row[TraceColumn::Vehicles] = moving + waiting;
            row[TraceColumn::Moving] = moving;
            row[TraceColumn::Waiting] = waiting;
            history.Add(row);
        }
    }
    return history;
}

// Thirty moving over ten waiting: each line flat, the moving one above.
TEST(TracePlot, LargerCountIsDrawnHigher) {
    const QImage image = DrawTracePlot(Constant({{1, 100}}, 30, 10));
    const QRect area = TracePlotDataArea();
    const int middle = area.left() + area.width() / 2;
    const std::vector<int> moving = RowsShowing(image, middle, MovingColour);
    const std::vector<int> waiting = RowsShowing(image, middle, WaitingColour);
    ASSERT_FALSE(moving.empty());
    ASSERT_FALSE(waiting.empty());
    EXPECT_LT(moving.back(), waiting.front());
    EXPECT_LE(moving.back() - moving.front(), 3);
    EXPECT_LE(waiting.back() - waiting.front(), 3);
    // Three times the count, three times the height above the x axis.
    const double movingHeight = area.bottom() - (moving.front() + moving.back()) / 2.0;
    const double waitingHeight = area.bottom() - (waiting.front() + waiting.back()) / 2.0;
    EXPECT_NEAR(movingHeight / waitingHeight, 3.0, 0.1);
    EXPECT_EQ(RowsShowing(image, area.left() + area.width() / 4, MovingColour), moving);
}

// Passes 51 to 150 were not traced: no line crosses the middle of the chart.
TEST(TracePlot, UntracedPassesLeaveAGap) {
    const QImage image = DrawTracePlot(Constant({{1, 50}, {151, 200}}, 20, 20));
    const QRect area = TracePlotDataArea();
    for (const double at : {0.15, 0.5, 0.85}) {
        SCOPED_TRACE(at);
        const int x = area.left() + static_cast<int>(at * area.width());
        EXPECT_EQ(RowsShowing(image, x, MovingColour).empty(), at == 0.5);
    }
}

// A hundred thousand passes on 700-odd columns: one pass's spike still shows.
TEST(TracePlot, LongTraceKeepsItsPeaks) {
    TraceHistory history;
    for (std::uint64_t tick = 1; tick <= 100'000; ++tick) {
        TraceRow row;
        row.Tick = tick;
        row[TraceColumn::Vehicles] = row[TraceColumn::Waiting] = tick == 50'000 ? 200 : 0;
        history.Add(row);
    }
    const QImage image = DrawTracePlot(history);
    const QRect area = TracePlotDataArea();
    bool spike = false;
    for (int x = area.left(); x <= area.right(); ++x) {
        const std::vector<int> rows = RowsShowing(image, x, WaitingColour);
        spike = spike || (!rows.empty() && rows.front() < area.top() + area.height() / 10);
    }
    EXPECT_TRUE(spike);
}

// Columns of vehicles and of passes each get an axis of their own: twenty
// queued vehicles and a wait of forty passes both reach the top of the frame,
// half of either lies half way up, and the frame leaves room for the axis on
// the right.
TEST(TracePlot, ColumnsOfTwoScalesGetTwoAxes) {
    TraceHistory history({TraceColumn::Queued, TraceColumn::MaxWait});
    for (std::uint64_t tick = 1; tick <= 100; ++tick) {
        TraceRow row;
        row.Tick = tick;
        row[TraceColumn::Queued] = tick < 50 ? 20 : 10;
        row[TraceColumn::MaxWait] = tick < 50 ? 20 : 40;
        history.Add(row);
    }
    const std::vector<TraceColumn> columns = {TraceColumn::Queued, TraceColumn::MaxWait};
    const QImage image = DrawTracePlot(history, columns);
    const QRect area = TracePlotDataArea(true);
    ASSERT_LT(area.right(), TracePlotDataArea(false).right());
    const int early = area.left() + area.width() / 4;
    const int late = area.left() + area.width() * 9 / 10;
    struct Case {
        TraceColumn Column;
        int TopAt;
        int HalfAt;
    };
    for (const Case c :
         {Case{TraceColumn::Queued, early, late}, Case{TraceColumn::MaxWait, late, early}}) {
        SCOPED_TRACE(std::string(ColumnInfo(c.Column).Name));
        const QRgb colour = ColumnInfo(c.Column).Colour;
        const std::vector<int> top = RowsShowing(image, c.TopAt, colour);
        const std::vector<int> half = RowsShowing(image, c.HalfAt, colour);
        ASSERT_FALSE(top.empty());
        ASSERT_FALSE(half.empty());
        EXPECT_LE(top.front(), area.top() + 2);
        EXPECT_NEAR((area.bottom() - half.front()) / double(area.height()), 0.5, 0.03);
        EXPECT_TRUE(ImageShows(image, colour)); // its legend entry
    }
}

// Only columns of passes: one axis, on the left, and the full frame.
TEST(TracePlot, ColumnsOfOneScaleGetOneAxis) {
    TraceHistory history({TraceColumn::MeanWait});
    for (std::uint64_t tick = 1; tick <= 100; ++tick) {
        TraceRow row;
        row.Tick = tick;
        row[TraceColumn::MeanWait] = 2500; // thousandths
        history.Add(row);
    }
    const std::vector<TraceColumn> columns = {TraceColumn::MeanWait};
    const QImage image = DrawTracePlot(history, columns);
    const QRect area = TracePlotDataArea(false);
    const std::vector<int> rows = RowsShowing(image, area.left() + area.width() / 2,
                                              ColumnInfo(TraceColumn::MeanWait).Colour);
    ASSERT_FALSE(rows.empty());
    // 2.5 on an axis to 3: five sixths of the way up.
    EXPECT_NEAR((area.bottom() - rows.front()) / double(area.height()), 2.5 / 3, 0.03);
}

// --- heatmap ------------------------------------------------------------------------

// The map as png draws it where nobody waited, the ramp where vehicles did,
// its darkest end on the cell where they waited most, and a legend below.
TEST_F(ExperimentFilesTest, HeatmapColoursTheCellsWhereVehiclesWaited) {
    ASSERT_EQ(Run("setup\nadd north\nadd east\ntoggle C\ntick 120\npng $D/map.png\n"
                  "heatmap $D/heat.png\n"),
              "");
    ASSERT_TRUE(IsPng(PathOf("heat.png"), QSize(500, 400 + HeatmapLegendHeight)));
    const QImage heat = Argb(PathOf("heat.png"));
    const QImage map = Argb(PathOf("map.png"));
    const measures::CongestionMap& waited = Runner.Measures()->Congestion();
    std::uint64_t largest = 0;
    for (const auto& column : waited) {
        largest = std::max(largest, *std::max_element(column.begin(), column.end()));
    }
    ASSERT_GT(largest, 1u);
    int coloured = 0;
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            const QPoint pixel(x * CellPixels + 2, y * CellPixels + 2);
            if (waited[x][y] == 0) {
                ASSERT_EQ(heat.pixel(pixel), map.pixel(pixel)) << x << "," << y;
            } else {
                ++coloured;
                ASSERT_NE(heat.pixel(pixel), map.pixel(pixel)) << x << "," << y;
            }
            if (waited[x][y] == largest) {
                EXPECT_EQ(heat.pixel(pixel), HeatmapRamp(1.0)) << x << "," << y;
            }
        }
    }
    EXPECT_GT(coloured, 0);
    // The legend strip holds the whole ramp.
    bool lightEnd = false, darkEnd = false;
    for (int x = 0; x < heat.width(); ++x) {
        const QRgb pixel = heat.pixel(x, 400 + 10);
        lightEnd = lightEnd || pixel == HeatmapRamp(0.0);
        darkEnd = darkEnd || pixel == HeatmapRamp(1.0);
    }
    EXPECT_TRUE(lightEnd);
    EXPECT_TRUE(darkEnd);
}

} // namespace

// Plots draw text, and Qt draws text only with a GUI application.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int qtArgc = 3;
    char platform[] = "-platform";
    char offscreen[] = "offscreen";
    char* qtArgv[] = {argv[0], platform, offscreen, nullptr};
    QGuiApplication app(qtArgc, qtArgv);
    return RUN_ALL_TESTS();
}
