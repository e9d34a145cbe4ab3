/*
 * Draws and encodes a map in memory before writing it, turns a folder name into an existing
 * canonical path, and bundles both with the row opener as hooks that share no state.
 */
#include "CoreFiles.h"

#include "MapPixels.h"
#include "OutputError.h"
#include "PngEncode.h"
#include "Trace.h"
#include "WholeFile.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace traffic::script {

void WriteMapPngWithoutQt(const std::string& path, const TWorld& world) {
    std::vector<std::uint32_t> pixels(std::size_t{traffic::render::MapWidth} *
                                      traffic::render::MapHeight);
    traffic::render::DrawMapPixels(world, pixels);
    files::WriteWholeFile(
        path, output::EncodePng(traffic::render::MapWidth, traffic::render::MapHeight, pixels));
}

std::string PrepareFrameFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    const fs::path path(folder);
    std::error_code error;
    fs::create_directories(path, error);
    // is_directory returns false both for a non-directory and for a failed query; the second
    // !error keeps the system's own error from being overwritten.
    if (!error && !fs::is_directory(path, error) && !error) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    fs::path canonical;
    if (!error) {
        // Canonical needs an existing path, so it follows creation; it is skipped after a failure
        // because a successful call would clear the error.
        canonical = fs::canonical(path, error);
    }
    if (error) {
        throw files::OutputError("cannot create folder '" + folder + "': " + error.message());
    }
    return canonical.string();
}

// DiskFiles::Hooks starts from this set, replaces WriteMap and adds the two drawing hooks.
ScriptFiles CoreFileHooks() {
    return ScriptFiles{
        .WriteMap = WriteMapPngWithoutQt,
        .OpenRows = OpenRowFile,
        .PrepareFolder = PrepareFrameFolder,
    };
}

} // namespace traffic::script
