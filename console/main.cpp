#include "BoardSettings.h"
#include "ClickScript.h"
#include "Form1.h"
#include "SipLines.h"
#include "SoftBoard.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>

#include <cstdio>

namespace {

struct Arguments {
    QCommandLineParser parser;
    QCommandLineOption library{QStringLiteral("biblioteca"),
                               QStringLiteral("Pasta da biblioteca da placa (board.ini, StockSigs)."),
                               QStringLiteral("pasta")};
    QCommandLineOption editor{QStringLiteral("editor"), QStringLiteral("Editor de texto para o Leia Me."),
                              QStringLiteral("programa")};
    QCommandLineOption clicks{QStringLiteral("clicar"),
                              QStringLiteral("Clica os botões na ordem dada, separados por vírgulas (um número espera tantos "
                                             "milissegundos), escreve o log da janela na saída e fecha; para verificações "
                                             "sem ninguém à janela."),
                              QStringLiteral("botões")};

    explicit Arguments(QCoreApplication &app)
    {
        QCoreApplication::setApplicationName(QStringLiteral("fxo-console"));
        QCoreApplication::setApplicationVersion(QStringLiteral(FXO_VERSION));
        parser.setApplicationDescription(QStringLiteral("Console de operador para placas FXO"));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addOption(library);
        parser.addOption(editor);
        parser.addOption(clicks);
        parser.process(app);   // --help and --version end here
    }
};

// A window needs a desktop session, unless the platform is forced (offscreen, for tests).
bool canShowAWindow()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
    return true;
#endif
}

} // namespace

int main(int argc, char *argv[])
{
    if (!canShowAWindow()) {
        QCoreApplication app(argc, argv);
        Arguments args(app);
        std::fprintf(stderr, "fxo-console: precisa de uma sessão gráfica (DISPLAY ou WAYLAND_DISPLAY); para rodar sem "
                             "tela, como nos testes, use QT_QPA_PLATFORM=offscreen fxo-console\n");
        return 1;
    }
    QApplication app(argc, argv);
    Arguments args(app);

    Form1::Options options;
    options.libraryFolder = args.parser.isSet(args.library)
        ? QDir::toNativeSeparators(QDir(args.parser.value(args.library)).absolutePath())
        : QDir::toNativeSeparators(defaultLibraryFolder(QCoreApplication::applicationDirPath()));
    options.editor = args.parser.isSet(args.editor) ? args.parser.value(args.editor)
                                                    : qEnvironmentVariable("FXO_CONSOLE_EDITOR");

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
    if (args.parser.isSet(args.clicks)) {
        const QStringList steps = args.parser.value(args.clicks).split(QLatin1Char(','), Qt::SkipEmptyParts);
        QString why;
        if (!ClickScript::check(form, steps, &why)) {
            std::fprintf(stderr, "fxo-console: --clicar: %s\n", why.toUtf8().constData());
            return 2;
        }
        (new ClickScript(form, steps))->start();
    }
    return app.exec();
}
