// The files of a script on disk, for the headless driver and the Python
// package alike.
#pragma once

#include "ScriptRunner.h"
#include "Trace.h"

#include <memory>
#include <string>

class QGuiApplication;

namespace traffic::script {

// The hooks a ScriptRunner writes its files with, on disk by the rules of
// WholeFile.h and LineFile.h: maps through WriteMapPng; traces as LineFiles, whole lines
// buffered on their way to the file; frame folders created with
// their parents; plots as PNGs. Plots draw text, and Qt draws text only once
// a GUI application exists: at the first plot without one, this starts one
// on the offscreen platform, which needs no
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
