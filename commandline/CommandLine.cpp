#include "CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

// What QCommandLineParser (Qt 6.4) asks to have translated, and what the programs say instead.
// Qt's own Portuguese (qt6-translations-l10n) words these otherwise and lacks the line of
// --help-all; the programs add their own help and version options, so those are not here.
struct Words {
    const char *qt;
    const char *ours;
};
constexpr Words kParserWords[] = {
    {"Usage: %1", "Uso: %1"},
    {"[options]", "[opções]"},
    {"Options:", "Opções:"},
    {"Arguments:", "Argumentos:"},
    {"Missing value after '%1'.", "falta o valor de %1"},
    {"Unexpected value after '%1'.", "%1 não leva valor"},
    {"Unknown option '%1'.", "opção desconhecida: %1"},
    {"Unknown options: %1.", "opções desconhecidas: %1"},
};

// An option's name as it is typed: "frob" was --frob, "f" was -f.
QString typed(const QString &name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

} // namespace

CommandLine::CommandLine(QCoreApplication &app) : QTranslator(&app)
{
    QCoreApplication::installTranslator(this);
}

CommandLine::~CommandLine()
{
    QCoreApplication::removeTranslator(this);
}

QString CommandLine::translate(const char *context, const char *sourceText, const char *, int) const
{
    if (qstrcmp(context, "QCommandLineParser") != 0)
        return {};
    for (const Words &w : kParserWords) {
        if (qstrcmp(sourceText, w.qt) == 0)
            return QString::fromUtf8(w.ours);
    }
    return {};
}

void CommandLine::addHelpAndVersion(QCommandLineParser &parser)
{
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Mostra esta ajuda.")});
    parser.addOption({{QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Mostra a versão.")});
}

void CommandLine::describe(QCommandLineParser &parser, const QString &name, const QString &version,
                           const QString &description)
{
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(version);
    parser.setApplicationDescription(description);
    addHelpAndVersion(parser);
}

std::optional<int> CommandLine::parse(QCommandLineParser &parser, const QStringList &arguments)
{
    if (!parser.parse(arguments))
        return refuse(error(parser));
    answerHelpAndVersion(parser);
    return std::nullopt;
}

bool CommandLine::asksHelpOrVersion(const QCommandLineParser &parser)
{
    return parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("version"));
}

void CommandLine::answerHelpAndVersion(QCommandLineParser &parser)
{
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
}

QString CommandLine::error(const QCommandLineParser &parser)
{
    QStringList unknown = parser.unknownOptionNames();
    for (QString &name : unknown)
        name = typed(name);
    if (unknown.size() == 1)
        return QStringLiteral("opção desconhecida: %1").arg(unknown.first());
    if (!unknown.isEmpty())
        return QStringLiteral("opções desconhecidas: %1").arg(unknown.join(QStringLiteral(", ")));
    return parser.errorText();
}

int CommandLine::refuse(const QString &why, int status)
{
    std::fprintf(stderr, "%s: %s (veja --help)\n", qPrintable(QCoreApplication::applicationName()), qPrintable(why));
    return status;
}
