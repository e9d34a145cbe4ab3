// The window tests' entry point. The application object must create the Qt
// application itself, so the suites run from here rather than from a
// generated main: Initialize first, then every suite in turn.
//
//   ui_tests                      every suite
//   ui_tests UiLoopTest [ARGS]    one suite, with the usual Qt Test arguments
#include "UiTestSupport.h"

#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    traffic::platform::Application->Initialize();

    std::vector<std::unique_ptr<QObject>> suites;
    suites.push_back(uitest::MakeWindowLayoutTests());
    suites.push_back(uitest::MakeControlTests());
    suites.push_back(uitest::MakeLoopTests());
    suites.push_back(uitest::MakeMapTests());
    suites.push_back(uitest::MakeApplicationTests());

    if (argc > 1) {
        for (const auto& suite : suites) {
            if (std::strcmp(argv[1], suite->metaObject()->className()) == 0) {
                argv[1] = argv[0];
                return QTest::qExec(suite.get(), argc - 1, argv + 1);
            }
        }
    }

    int failed = 0;
    for (const auto& suite : suites) {
        failed += QTest::qExec(suite.get(), argc, argv) != 0 ? 1 : 0;
    }
    return failed;
}
