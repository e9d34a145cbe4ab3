#include "ExperimentFiles.h"

#include "TracePlot.h"

#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QSaveFile>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace traffic::script {

namespace {

class TraceFile final : public TraceSink {
public:
    explicit TraceFile(const std::string& path) : Path(path), File(QString::fromStdString(path)) {
        if (!File.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            throw OutputError("cannot write '" + Path + "': " + File.errorString().toStdString());
        }
    }

    void Append(std::string_view line) override {
        const auto size = static_cast<qint64>(line.size());
        qint64 done = 0;
        while (done < size) {
            // A short write sets no error; writing the rest either finishes
            // the row or tells why it cannot.
            const qint64 written = File.write(line.data() + done, size - done);
            if (written <= 0) {
                Fail(done);
            }
            done += written;
        }
        Size += size;
    }

private:
    // Cuts off the part of a row that did get in, so the file ends with the
    // last whole row, and reports why the rest did not.
    [[noreturn]] void Fail(qint64 partial) {
        const std::string reason = File.error() != QFileDevice::NoError
                                       ? File.errorString().toStdString()
                                       : "write failed";
        if (partial > 0 && !File.isSequential()) {
            File.resize(Size);
        }
        throw OutputError("cannot write '" + Path + "': " + reason);
    }

    std::string Path;
    QFile File;
    qint64 Size = 0; // bytes of whole lines in the file
};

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

std::unique_ptr<TraceSink> OpenTraceFile(const std::string& path) {
    return std::make_unique<TraceFile>(path);
}

std::string PrepareFrameFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    const fs::path path(folder);
    std::error_code error;
    fs::create_directories(path, error);
    if (!error && !fs::is_directory(path, error) && !error) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    fs::path canonical;
    if (!error) {
        canonical = fs::canonical(path, error);
    }
    if (error) {
        throw OutputError("cannot create folder '" + folder + "': " + error.message());
    }
    return canonical.string();
}

void WriteTracePlot(const std::string& path, const TraceHistory& history) {
    const QImage image = DrawTracePlot(history);
    QSaveFile file(QString::fromStdString(path));
    QImageWriter writer(&file, "png");
    if (!file.open(QIODevice::WriteOnly) || !writer.write(image) || !file.commit()) {
        const QString reason =
            file.error() != QFileDevice::NoError ? file.errorString() : writer.errorString();
        throw OutputError("cannot write '" + path + "': " + reason.toStdString());
    }
}

DiskExperimentFiles::DiskExperimentFiles() = default;

DiskExperimentFiles::~DiskExperimentFiles() = default;

ExperimentFiles DiskExperimentFiles::Hooks() {
    return ExperimentFiles{
        OpenTraceFile,
        PrepareFrameFolder,
        [this](const std::string& path, const TraceHistory& history) {
            EnsureGui();
            WriteTracePlot(path, history);
        },
    };
}

void DiskExperimentFiles::EnsureGui() {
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
