#include "BoardLog.h"
#include "BoardSettings.h"
#include "ClickScript.h"
#include "CommandLine.h"
#include "Form1.h"
#include "LibreProcess.h"
#include "SipLines.h"
#include "SoftBoard.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace {

struct Arguments {
    QCommandLineParser parser;
    QCommandLineOption library{QStringLiteral("biblioteca"),
                               QStringLiteral("Pasta da biblioteca da placa (board.ini, StockSigs)."),
                               QStringLiteral("pasta")};
    QCommandLineOption editor{QStringLiteral("editor"), QStringLiteral("Editor de texto para o Leia Me."),
                              QStringLiteral("programa")};
    QCommandLineOption clicks{
        QStringLiteral("clicar"),
        QStringLiteral("Clica os botões na ordem dada, separados por vírgulas (um número espera tantos "
                       "milissegundos), escreve o log da janela na saída e fecha; para verificações "
                       "sem ninguém à janela. Os botões: %1.")
            .arg(Form1::buttonNames().join(QStringLiteral(", "))),
        QStringLiteral("botões")};

    // Read from the command line as given, before any application exists, so that --help
    // and --version need no display.
    Arguments(int argc, char *argv[])
    {
        QCoreApplication::setApplicationName(QStringLiteral("fxo-console"));
        QCoreApplication::setApplicationVersion(QStringLiteral(FXO_VERSION));
        parser.setApplicationDescription(QStringLiteral("Console de operador para placas FXO"));
        CommandLine::addHelpAndVersion(parser);
        parser.addOption(library);
        parser.addOption(editor);
        parser.addOption(clicks);
        QStringList given;
        for (int i = 0; i < argc; ++i)
            given << QString::fromLocal8Bit(argv[i]);
        parser.parse(given);   // a usage error is told by process(), with the application
    }

    bool onlyTells() const { return CommandLine::asksHelpOrVersion(parser); }

    // Ends --help, --version, a usage error and --clicar naming no button (status 2).
    QStringList process(QCoreApplication &app)
    {
        if (!parser.parse(app.arguments()))
            std::exit(CommandLine::refuse(CommandLine::error(parser)));
        CommandLine::answerHelpAndVersion(parser);
        if (!parser.isSet(clicks))
            return {};
        const QStringList steps = parser.value(clicks).split(QLatin1Char(','), Qt::SkipEmptyParts);
        QString why;
        if (!ClickScript::check(Form1::buttonNames(), steps, &why)) {
            std::fprintf(stderr, "fxo-console: --clicar: %s\n", why.toUtf8().constData());
            std::exit(CommandLine::UsageStatus);
        }
        return steps;
    }
};

// A window needs a desktop session, unless the platform is forced (offscreen, for tests).
bool canShowAWindow()
{
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Qt aborts the program when no platform plugin can open its display (a DISPLAY with no X
// server behind it, a forced platform that is missing). While the application is made, the
// platform's complaints are held back: on that failure they become one line of ours and
// status 1; otherwise they go out as Qt would have written them. Qt's warning that
// XDG_RUNTIME_DIR is unset (su - user, a service) is dropped: it comes from Qt looking for a
// sandbox's marker in that folder as it opens the display, and the console keeps nothing there.
class DisplayCheck
{
public:
    // program: as the hint names the console.
    explicit DisplayCheck(const char *program)
    {
        s_program = program;
        s_previous = qInstallMessageHandler(&handle);
    }
    ~DisplayCheck()
    {
        qInstallMessageHandler(s_previous);
        for (const Held &h : std::as_const(s_held))
            s_previous(h.type, QMessageLogContext(nullptr, 0, nullptr, h.category.constData()), h.message);
        s_held.clear();
    }

private:
    struct Held {
        QtMsgType type;
        QByteArray category;
        QString message;
    };

    static QString display()
    {
        QStringList set;
        for (const char *name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
            if (!qEnvironmentVariableIsEmpty(name))
                set << QStringLiteral("%1=%2").arg(QLatin1String(name), qEnvironmentVariable(name));
        }
        return set.isEmpty() ? QStringLiteral("padrão") : set.join(QLatin1Char(' '));
    }

    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtFatalMsg && message.contains(QLatin1String("platform plugin"))) {
            QStringList why;
            for (const Held &h : std::as_const(s_held)) {
                if (!h.message.contains(QLatin1String("even though it was found")))   // says nothing more
                    why << h.message.trimmed();
            }
            std::fprintf(stderr,
                         "fxo-console: não foi possível abrir a tela (%s: %s); para rodar sem tela, use "
                         "QT_QPA_PLATFORM=offscreen %s\n",
                         display().toUtf8().constData(), why.join(QStringLiteral("; ")).toUtf8().constData(),
                         s_program);
            std::fflush(stderr);
            std::_Exit(1);
        }
        if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
            return;
        if (type != QtFatalMsg && context.category && qstrncmp(context.category, "qt.qpa", 6) == 0) {
            s_held.append({type, QByteArray(context.category), message});
            return;
        }
        s_previous(type, context, message);
    }

    static inline QtMessageHandler s_previous = nullptr;
    static inline const char *s_program = "fxo-console";   // as the user started it
    static inline QList<Held> s_held;
};

} // namespace

// The program as the user started it, for the hints that say how to run it again: its path
// when it was started by one (build/bin/fxo-console), else its name, found on PATH.
const char *startedAs(const char *argv0)
{
    return argv0 && std::strchr(argv0, '/') ? argv0 : "fxo-console";
}

int main(int argc, char *argv[])
{
    Arguments args(argc, argv);
    if (args.onlyTells() || !canShowAWindow()) {
        QCoreApplication app(argc, argv);
        const CommandLine words(app);
        args.process(app);
        std::fprintf(stderr, "fxo-console: precisa de uma sessão gráfica (DISPLAY ou WAYLAND_DISPLAY); para rodar sem "
                             "tela, como nos testes, use QT_QPA_PLATFORM=offscreen %s\n", startedAs(argv[0]));
        return 1;
    }
    std::optional<DisplayCheck> check(std::in_place, startedAs(argv[0]));
    QApplication app(argc, argv);
    check.reset();
    const CommandLine words(app);
    const QStringList steps = args.process(app);   // Qt's own options (-platform) are gone by now

    Form1::Options options;
    options.libraryFolder = args.parser.isSet(args.library)
        ? QDir::toNativeSeparators(QDir(args.parser.value(args.library)).absolutePath())
        : QDir::toNativeSeparators(defaultLibraryFolder(QCoreApplication::applicationDirPath()));
    options.editor = args.parser.isSet(args.editor) ? args.parser.value(args.editor)
                                                    : qEnvironmentVariable("FXO_CONSOLE_EDITOR");
    options.unattended = args.parser.isSet(args.clicks);

    // The process is the program's: it takes the board's log and lets the board hold a
    // descriptor for every capture and socket of its calls.
    BoardLog::install();
    SoftBoard::raiseDescriptorLimit();
    const LibreProcess libre;   // the SIP lines' stack, for the whole program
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
    if (args.parser.isSet(args.clicks))
        (new ClickScript(form, steps))->start();
    return app.exec();
}
