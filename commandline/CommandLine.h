#pragma once

#include <QString>
#include <QTranslator>

#include <optional>

class QCommandLineParser;
class QCoreApplication;

// The programs' command line speaks Portuguese, as everything else they say: Qt's parser's own
// words (the usage line, the headings of --help, its refusals) are answered here, the help and
// version options are the programs' own, and every usage error has one wording.
class CommandLine : public QTranslator
{
    Q_OBJECT
public:
    static constexpr int UsageStatus = 2;

    // Speaks for app while it lives; made in main before the first --help or refusal.
    explicit CommandLine(QCoreApplication &app);
    ~CommandLine() override;

    QString translate(const char *context, const char *sourceText, const char *disambiguation, int n) const override;
    bool isEmpty() const override { return false; }

    // -h/--help and -v/--version, in the words of the rest of --help.
    static void addHelpAndVersion(QCommandLineParser &parser);
    // A tool's parser: its name and version for the program, its description, and the help
    // and version options.
    static void describe(QCommandLineParser &parser, const QString &name, const QString &version,
                         const QString &description);
    // Parses arguments; answers --help and --version (the program ends there). A refusal is
    // said as refuse() says it, and its status is returned for main to end with.
    static std::optional<int> parse(QCommandLineParser &parser, const QStringList &arguments);
    // Whether --help or --version was given.
    static bool asksHelpOrVersion(const QCommandLineParser &parser);
    // Prints the help or the version and ends the program, when either was given.
    static void answerHelpAndVersion(QCommandLineParser &parser);
    // Why parse() refused the arguments: "opção desconhecida: --frob", "falta o valor de --to".
    static QString error(const QCommandLineParser &parser);
    // A usage error on stderr, "program: why (veja --help)"; returns status for main to end with.
    static int refuse(const QString &why, int status = UsageStatus);
};
