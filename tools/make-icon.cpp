// Makes the desktop icon from the console's logo: the logo centred on a square with
// transparent sides, as a PNG of the given size.
//   make-icon --logo logo.jpg --size 48 --out fxo-console.png
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");   // a build has no display
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption logo(QStringLiteral("logo"), QStringLiteral("The logo."), QStringLiteral("file"));
    const QCommandLineOption size(QStringLiteral("size"), QStringLiteral("Side in pixels."), QStringLiteral("n"));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("The PNG to write."), QStringLiteral("file"));
    parser.addOptions({logo, size, out});
    parser.process(app);
    const QImage source(parser.value(logo));
    bool ok = false;
    const int side = parser.value(size).toInt(&ok);
    if (source.isNull() || !ok || side < 8 || side > 1024) {
        std::fprintf(stderr, "make-icon: --logo must be a readable image and --size 8..1024\n");
        return 1;
    }
    QImage icon(side, side, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    const QImage scaled = source.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&icon);
    painter.drawImage((side - scaled.width()) / 2, (side - scaled.height()) / 2, scaled);
    painter.end();
    if (!icon.save(parser.value(out), "PNG")) {
        std::fprintf(stderr, "make-icon: cannot write %s\n", qPrintable(parser.value(out)));
        return 1;
    }
    return 0;
}
