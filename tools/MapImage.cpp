#include "MapImage.h"

#include "Canvas.h"
#include "MapRenderer.h"
#include "ScriptRunner.h"
#include "WorldState.h"

#include <QImageWriter>
#include <QSaveFile>

namespace traffic::script {

void WriteMapPng(const std::string& path) {
    platform::TCanvas canvas(GridWidth * CellPixels, GridHeight * CellPixels);
    ui::DrawMap(canvas);

    QSaveFile file(QString::fromStdString(path));
    QImageWriter writer(&file, "png");
    if (!file.open(QIODevice::WriteOnly) || !writer.write(canvas.View()) || !file.commit()) {
        const QString reason =
            file.error() != QFileDevice::NoError ? file.errorString() : writer.errorString();
        throw OutputError("cannot write '" + path + "': " + reason.toStdString());
    }
}

} // namespace traffic::script
