// Images on disk: every PNG the driver writes goes through here.
#pragma once

#include <QImage>

#include <string>

namespace traffic::output {

// Encodes the image as PNG in memory, then writes it with WriteWholeFile:
// replaced whole or not at all, under the same rules as every file the
// driver writes. Throws OutputError naming the file when it cannot.
void WritePngFile(const std::string& path, const QImage& image);

} // namespace traffic::output
