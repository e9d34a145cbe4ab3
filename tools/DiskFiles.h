// The files of a script on disk, for the headless driver.
#pragma once

#include "ScriptRunner.h"
#include "Trace.h"

#include <memory>
#include <string>

class QGuiApplication;

namespace traffic::script {

// Creates or empties the file (a LineFile) and returns a sink that writes
// each line straight to the file, no buffer in between: a row is in the
// file, whole, as soon as Append returns, and a row the disk takes only part
// of is cut off again.
std::unique_ptr<TraceSink> OpenTraceFile(const std::string& path);

// Creates the folder and missing parents; returns its canonical path.
std::string PrepareFrameFolder(const std::string& folder);

// Writes the chart of DrawTracePlot as a PNG, replaced whole or not at all.
// Needs a Qt GUI application for the text (DiskFiles has one).
void WriteTracePlot(const std::string& path, const TraceHistory& history);

// The hooks a ScriptRunner writes its files with: maps through WriteMapPng,
// the rest as above. Plots draw text,
// and Qt draws text only once a GUI application exists: at the first plot
// without one, this starts one on the offscreen platform, which needs no
// display, and keeps it until it is destroyed itself.
class DiskFiles {
public:
    DiskFiles();
    ~DiskFiles();
    DiskFiles(const DiskFiles&) = delete;
    DiskFiles& operator=(const DiskFiles&) = delete;

    // For the runner's constructor; valid while this object lives.
    ScriptFiles Hooks();

private:
    void EnsureGui();

    int Argc = 0;
    char* Argv[4] = {};
    std::unique_ptr<QGuiApplication> Gui;
};

} // namespace traffic::script
