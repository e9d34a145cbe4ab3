// install_svg_check FILE: exits 0 when FILE is a well-formed SVG document fit
// for an icon theme's scalable/apps folder, otherwise prints why and exits 1.
// The icon must be XML without errors, its root an <svg> element in the SVG
// namespace, with a square viewBox of positive size, and it must draw
// something.
#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QXmlStreamReader>

#include <cstdio>

namespace {

int Fail(const QString& file, const QString& problem) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(file), qPrintable(problem));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "Usage: install_svg_check FILE\n");
        return 2;
    }
    const QString path = args.at(1);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return Fail(path, file.errorString());
    }

    QXmlStreamReader xml(&file);
    bool sawRoot = false;
    int shapes = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        if (!sawRoot) {
            sawRoot = true;
            if (xml.name() != u"svg" || xml.namespaceUri() != u"http://www.w3.org/2000/svg") {
                return Fail(path, "the root element is not <svg> in the SVG namespace");
            }
            const QStringList box = xml.attributes()
                                        .value(QStringLiteral("viewBox"))
                                        .toString()
                                        .split(QLatin1Char(' '), Qt::SkipEmptyParts);
            bool ok = box.size() == 4;
            double size[2] = {0, 0};
            for (int i = 0; ok && i < 2; ++i) {
                size[i] = box.at(2 + i).toDouble(&ok);
            }
            if (!ok || size[0] <= 0 || size[0] != size[1]) {
                return Fail(path, "the viewBox is missing or not a square of positive size");
            }
            continue;
        }
        const auto name = xml.name();
        if (name == u"rect" || name == u"path" || name == u"circle" || name == u"polygon") {
            ++shapes;
        }
    }
    if (xml.hasError()) {
        return Fail(path,
                    QStringLiteral("line %1: %2").arg(xml.lineNumber()).arg(xml.errorString()));
    }
    if (!sawRoot) {
        return Fail(path, "no root element");
    }
    if (shapes == 0) {
        return Fail(path, "the icon draws nothing");
    }
    return 0;
}
