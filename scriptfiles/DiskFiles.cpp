#include "DiskFiles.h"

#include "CoreFiles.h"
#include "MapImage.h"

#include "Heatmap.h"
#include "PngFile.h"
#include "TracePlot.h"

#include <QGuiApplication>

#include <cstdio>
#include <mutex>

namespace traffic::script {

namespace {

// The offscreen platform says a word or two about its setting up (a missing
// runtime folder, say) that means nothing to a headless run; only what is
// critical or fatal goes on to the handler that was there before.
QtMessageHandler HandlerBeforeGui = nullptr;

void QuietStartupHandler(QtMsgType type, const QMessageLogContext& context,
                         const QString& message) {
    if (type != QtCriticalMsg && type != QtFatalMsg) {
        return;
    }
    if (HandlerBeforeGui != nullptr) {
        HandlerBeforeGui(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
}

char ProgramArg[] = "trafficsim-headless";
char PlatformOption[] = "-platform";
char OffscreenPlatform[] = "offscreen";

} // namespace

DiskFiles::DiskFiles() = default;

DiskFiles::~DiskFiles() = default;

ScriptFiles DiskFiles::Hooks() {
    // The core's rows and folders; maps drawn by the window's own renderer
    // and encoded by Qt, as the driver has always written them.
    ScriptFiles files = CoreFileHooks();
    files.WriteMap = output::WriteMapPng;
    files.WritePlot = [this](const std::string& path, const TraceHistory& history,
                             std::span<const TraceColumn> columns) {
        EnsureGui();
        output::WritePngFile(path, DrawTracePlot(history, columns));
    };
    files.WriteHeatmap = [this](const std::string& path, const TWorld& world,
                                const measures::CongestionMap& waited) {
        EnsureGui();
        output::WritePngFile(path, output::DrawHeatmap(world, waited));
    };
    return files;
}

// Qt draws text only once a QGuiApplication exists, and only one may exist
// in a process. Any thread may make it: the first that draws a plot or a
// heatmap while none exists, whichever thread that is. That is safe because
// nothing here ever runs Qt's event loop or makes a window, so no part of
// Qt needs the thread it was made in to be the process's first; and the
// offscreen platform draws into images, which Qt allows from any thread.
// What must not happen is two threads making it at once, or a thread
// painting while another is making it (QPainter reads the application's
// font and platform): every caller passes through this one mutex, so it is
// made exactly once and whoever draws next finds it whole.
void DiskFiles::EnsureGui() {
    static std::mutex making;
    const std::lock_guard lock(making);
    if (QGuiApplication::instance() != nullptr) {
        return;
    }
    // The platform option wins over QT_QPA_PLATFORM: a headless run never
    // reaches for a display, whatever the environment says.
    Argc = 3;
    Argv[0] = ProgramArg;
    Argv[1] = PlatformOption;
    Argv[2] = OffscreenPlatform;
    Argv[3] = nullptr;
    HandlerBeforeGui = qInstallMessageHandler(QuietStartupHandler);
    Gui = std::make_unique<QGuiApplication>(Argc, Argv);
    qInstallMessageHandler(HandlerBeforeGui);
}

} // namespace traffic::script
