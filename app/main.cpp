#include "Application.h"
#include "Unit1.h"

using traffic::platform::Application;

int main() {
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    } catch (...) {
        // Shown as an error from a handler would be: with its message, or
        // in an empty box when it carries none.
        Application->ShowCurrentException();
    }
    return 0;
}
