#include "Application.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace traffic::platform {

namespace {

// Catches what escapes an event handler, shows it and lets the application
// go on: the handler's remaining work is abandoned, nothing else.
class TQtApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            Application->ShowCurrentException();
        }
        return false;
    }
};

// Qt wants argc and argv; the application takes no command line, so it
// gets a fixed one.
int fixedArgc = 1;
char fixedName[] = "trafficsim";
char* fixedArgv[] = {fixedName, nullptr};

TApplication theApplication;

// What to tell the user when Qt cannot start its window platform: in
// practice, that there is no display to show a window on.
std::string DisplayProblem() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string name = platform != nullptr ? platform : "";
    if (name.starts_with("wayland") && wayland != nullptr && *wayland != '\0') {
        return "cannot open the Wayland display '" + std::string(wayland) + "'";
    }
    if (!name.empty() && name != "xcb" && !name.starts_with("wayland")) {
        return "cannot start the window platform '" + name + "'";
    }
    if (x11 != nullptr && *x11 != '\0') {
        return "cannot open the display '" + std::string(x11) + "'";
    }
    return "cannot open a display: DISPLAY is not set";
}

// Installed while the Qt application starts: Qt's own words about a missing
// display are several lines that end in an abort and advice to reinstall;
// one line and status 1 say it better. Anything else goes on as before.
QtMessageHandler handlerBeforeStart = nullptr;

void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s: %s\n", fixedName, DisplayProblem().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (context.category != nullptr && std::string_view(context.category).starts_with("qt.qpa.")) {
        return; // the platform's own account of the failure that follows
    }
    if (handlerBeforeStart != nullptr) {
        handlerBeforeStart(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
}

} // namespace

TApplication* const Application = &theApplication;

void TApplication::Initialize() {
    if (QCoreApplication::instance() == nullptr) {
        // A window that shows the map's few changed cells every 10 ms: with
        // X's shared memory, Qt waits for the X server to answer before each
        // repaint that touches what the last one showed (nearly every one),
        // which costs more than sending the changed pixels over the
        // connection. A display on another machine never shares memory, so
        // there this changes nothing; a value the user set is left as it is.
        if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) {
            qputenv("QT_XCB_NO_MITSHM", "1");
        }
        handlerBeforeStart = qInstallMessageHandler(StartupMessageHandler);
        // Lives until the process ends: Qt's own global state is torn down
        // after main returns, and must still find the application object.
        new TQtApplication(fixedArgc, fixedArgv);
        qInstallMessageHandler(handlerBeforeStart);
    }
}

void TApplication::Run() {
    if (MainForm) {
        MainForm->show();
    }
    while (!HasTerminated) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    MainForm = nullptr;
    Forms.clear();
    HasTerminated = false;
}

void TApplication::ProcessMessages() {
    // Called from a handler that was itself a posted event (a queued click),
    // processEvents alone does not reach the events already waiting behind
    // it: the dispatcher only looks at posted events again once something new
    // is posted. Deliver them first.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::ShowCurrentException() {
    try {
        throw;
    } catch (const std::exception& error) {
        ShowException(error);
    } catch (...) {
        // Not an exception of ours: the user sees an error box without text.
        ShowException(Exception(""));
    }
}

void TApplication::ShowException(const std::exception& error) {
    if (QApplication::instance() == nullptr) {
        // No window system to show a box on: the terminal is all there is.
        std::fprintf(stderr, "%s\n", error.what());
        return;
    }
    QMessageBox box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(),
                    QString::fromUtf8(error.what()), QMessageBox::Ok);
    box.exec();
}

} // namespace traffic::platform
