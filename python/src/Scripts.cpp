#include "Scripts.h"

#include "Signals.h"

#include "Script.h"
#include "ScriptRunner.h"

#ifdef TRAFFICSIM_WITH_QT
#include "DiskFiles.h"
#else
#include "CoreFiles.h"
#endif

#include <functional>
#include <sstream>

namespace trafficsim::extension {

using namespace traffic;

namespace {

#ifdef TRAFFICSIM_WITH_QT
// The files a script writes go through the driver's own code; they draw
// with Qt, which this starts on its offscreen platform the first time. The
// application object Qt then needs is never destroyed: Qt tears its own
// global state down when the process exits, after the interpreter has gone,
// and must still find it there (destroying it earlier, at the interpreter's
// exit, crashed in Qt's teardown, whichever thread had made it).
script::ScriptFiles Files() {
    static auto* const files = new script::DiskFiles;
    return files->Hooks();
}
#else
// Without Qt: rows, frame folders and maps, but no plots or heatmaps.
script::ScriptFiles Files() {
    return script::CoreFileHooks();
}
#endif

// Raises the Python error `type` (or the one already set, when type is
// null) with the attribute `output`: what the script printed before it
// stopped.
[[noreturn]] void RaiseWithOutput(PyObject* type, const std::string& message,
                                  const std::string& printed) {
    if (type != nullptr) {
        PyErr_SetString(type, message.c_str());
    }
    py::error_already_set error;
    error.value().attr("output") = py::str(printed);
    throw error;
}

} // namespace

#ifdef TRAFFICSIM_WITH_QT
const bool DrawsText = true;
#else
const bool DrawsText = false;
#endif

py::str RunScript(WorldBox& box, const std::string& text) {
    const script::ParsedScript parsed = script::ParseScript(text);
    if (parsed.Error) {
        throw py::value_error(parsed.Error->Text());
    }
    const script::ScriptFiles files = Files();
    if (const auto missing = script::FirstMissingFile(parsed.Commands, files)) {
        throw std::runtime_error(
            "line " + std::to_string(missing->Line) + ": " + std::string(missing->Command) +
            " cannot run: this trafficsim was built without Qt 6, which draws plots and "
            "heatmaps, so it has no pictures with text (maps, frames, rows and every other "
            "command work). To have them, install Qt's development files (Debian: apt-get "
            "install qt6-base-dev) and build the package again, e.g. pip install "
            "--force-reinstall --no-build-isolation . from its source; nothing of the script ran");
    }
    std::ostringstream out;
    SignalCheck signals;
    boxes::ScriptEnd end;
    {
        py::gil_scoped_release release;
        end = boxes::RunScript(box, parsed, out, files, std::ref(signals));
    }
    if (end.How == boxes::ScriptEnd::Interrupted) {
        RaiseWithOutput(nullptr, {}, out.str());
    }
    if (end.How == boxes::ScriptEnd::Failed) {
        RaiseWithOutput(PyExc_OSError, end.Failure, out.str());
    }
    return py::str(out.str());
}

} // namespace trafficsim::extension
