#include "Application.h"
#include "Unit1.h"

using platform::Application;

int main() {
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    } catch (const std::exception& error) {
        Application->ShowException(error);
    } catch (...) {
        // Not an exception of ours: the user sees an error box without text.
        try {
            throw platform::Exception("");
        } catch (const platform::Exception& error) {
            Application->ShowException(error);
        }
    }
    return 0;
}
