#include "PngFile.h"

#include "OutputError.h"
#include "PngEncode.h"
#include "WholeFile.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>

#include <string_view>

namespace traffic::output {

void WritePngFile(const std::string& path, const QImage& picture) {
    // PngDotsPerMeter is the resolution Qt gives an image while no
    // application exists, as the maps of a run that draws no plot have
    // always had. Once an application exists (the first plot makes one), new
    // images take the screen's; every file states the same one, so that the
    // same picture is the same file, whatever the process drew before.
    constexpr int DotsPerMeter = PngDotsPerMeter;
    QImage image = picture;
    if (image.dotsPerMeterX() != DotsPerMeter || image.dotsPerMeterY() != DotsPerMeter) {
        image.setDotsPerMeterX(DotsPerMeter);
        image.setDotsPerMeterY(DotsPerMeter);
    }
    // In memory first: the encoder then never meets a failing disk, whose
    // errors it would print itself and not report, and the file is written
    // in one go by code that checks every step.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) {
        files::ThrowCannotWrite(path, writer.errorString().toStdString());
    }
    files::WriteWholeFile(
        path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

} // namespace traffic::output
