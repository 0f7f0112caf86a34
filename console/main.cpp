#include "BoardSettings.h"
#include "Form1.h"
#include "SipLines.h"
#include "SoftBoard.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fxo-console"));
    QCoreApplication::setApplicationVersion(QStringLiteral(FXO_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Console de operador para placas FXO"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption library(QStringLiteral("biblioteca"),
                                     QStringLiteral("Pasta da biblioteca da placa (board.ini, StockSigs)."),
                                     QStringLiteral("pasta"));
    const QCommandLineOption editor(QStringLiteral("editor"),
                                    QStringLiteral("Editor de texto para o Leia Me."), QStringLiteral("programa"));
    parser.addOption(library);
    parser.addOption(editor);
    parser.process(app);

    Form1::Options options;
    options.libraryFolder = parser.isSet(library)
        ? QDir::toNativeSeparators(QDir(parser.value(library)).absolutePath())
        : QDir::toNativeSeparators(defaultLibraryFolder(QCoreApplication::applicationDirPath()));
    options.editor = parser.isSet(editor) ? parser.value(editor) : qEnvironmentVariable("FXO_CONSOLE_EDITOR");

    SoftBoard board;
    // The board's lines are SIP call slots unless board.ini asks for its local line side.
    board.addLineBackend(QStringLiteral("sip"), [] { return std::make_unique<SipLines>(); }, true);
    TelephonyControl *control = &board;
    if (!board.boardThread()->isRunning()) {
        control = nullptr;
        options.controlError = QStringLiteral("a thread da placa de software não iniciou");
    }
    Form1 form(control, options);
    form.show();
    return app.exec();
}
