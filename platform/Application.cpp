#include "Application.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

namespace platform {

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

} // namespace

TApplication* const Application = &theApplication;

void TApplication::Initialize() {
    if (QCoreApplication::instance() == nullptr) {
        // Lives until the process ends: Qt's own global state is torn down
        // after main returns, and must still find the application object.
        new TQtApplication(fixedArgc, fixedArgv);
    }
}

void TApplication::Run() {
    if (mainForm_) {
        mainForm_->show();
    }
    while (!terminated_) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    mainForm_ = nullptr;
    forms_.clear();
    terminated_ = false;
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

} // namespace platform
