// The application object: one instance for the whole process, reached
// through Application. It wraps the Qt application, owns the forms it
// creates and runs the message loop.
//
// The message loop is our own: it takes events until Terminate has been
// called, so a close request taken inside a nested ProcessMessages (while the
// simulation loop runs) only ends the application once control is back here.
#pragma once

#include <QWidget>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace traffic::platform {

class TApplication {
public:
    // Creates the Qt application; call once, before any form exists. Reads
    // no command line.
    void Initialize();

    // Creates a form of class T, stores it in ref and keeps it until the
    // message loop ends. The first form created is the main form.
    template <class T>
    void CreateForm(T*& ref) {
        auto form = std::make_unique<T>(this);
        ref = form.get();
        if (!MainForm) {
            MainForm = form.get();
        }
        Forms.push_back(std::move(form));
    }

    // Shows the main form and dispatches events until Terminate has been
    // called and control is back in this loop; then destroys the forms and
    // forgets the request, so that a test can run the loop again.
    void Run();

    // Handles every event already waiting, then returns; never waits.
    void ProcessMessages();

    // Shows the message in a modal error box with one OK button.
    void ShowException(const std::exception& error);

    // From inside a catch block: shows the exception being handled, with an
    // empty message when it is not derived from std::exception.
    void ShowCurrentException();

    void Terminate() { HasTerminated = true; }
    bool Terminated() const { return HasTerminated; }

private:
    std::vector<std::unique_ptr<QWidget>> Forms;
    QWidget* MainForm = nullptr;
    bool HasTerminated = false;
};

extern TApplication* const Application;

// The platform's own exception type: errors shown to the user carry one.
// Anything derived from std::exception is shown with its message.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) {}
    const char* what() const noexcept override { return Message.c_str(); }

private:
    std::string Message;
};

} // namespace traffic::platform
