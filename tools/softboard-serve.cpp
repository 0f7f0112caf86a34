// The software board without a window, for unattended use and for load: it answers every
// call, plays what it was given, hangs up, and prints the console's log lines on stdout.
//   softboard-serve [--biblioteca PASTA] [--answer-after TOQUES] [--say TIPO:VALOR]...
//                   [--format F] [--play ARQUIVO]... [--hangup-after SEGUNDOS]
//                   [--drain-timeout SEGUNDOS] [--metrics ENDEREÇO:PORTA] [--check-config]
// SIGTERM drains (new calls get 503, calls in progress go on), then finishes; a second
// SIGTERM, or SIGINT, finishes at once; SIGHUP reads board.ini again, with no call ended.
// Exit status: 0 finished by a signal, 1 the board did not start, 2 usage.
#include "Audio.h"
#include "BoardLog.h"
#include "BoardService.h"
#include "BoardSettings.h"
#include "Comandos.h"
#include "CommandLine.h"
#include "ControlServer.h"
#include "ControlSettings.h"
#include "ConsoleView.h"
#include "EventLog.h"
#include "Fala.h"
#include "LibraryTextBuffer.h"
#include "LibreProcess.h"
#include "ServiceSettings.h"
#include "SipLines.h"
#include "SoftBoard.h"
#include "TelephonyControl.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kUsageError = 2;
constexpr int kNotStarted = 1;
constexpr double kMaxSeconds = 86'400;   // a day: longer than any call or drain worth waiting for
constexpr int kMaxRings = 1000;

void printLine(FILE *to, const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), to);
    std::fputc('\n', to);
    std::fflush(to);   // a script or a test reads each line as it comes
}

// The window as the commands see it, with nobody at it: the port "field" is the port the
// program is dealing with, the log goes to stdout as the console's log lines. While held,
// lines wait, so that the lines' address can come first.
class HeadlessView : public ConsoleView
{
public:
    HeadlessView(TelephonyControl &control, const QString &libraryFolder)
        : m_control(control),
          m_stockSigs(QDir::toNativeSeparators(QDir(libraryFolder).filePath(QStringLiteral("StockSigs"))))
    {
    }

    // The port the next command acts on, as if typed in the port field.
    void setPort(std::int16_t port) { m_port = QString::number(port); }
    void setDateFormat(const QString &format) { m_dateFormat = format; }
    void hold() { m_holding = true; }
    void release()
    {
        m_holding = false;
        for (const QString &line : std::as_const(m_held))
            printLine(stdout, line);
        m_held.clear();
    }

    QString text(Field field) const override
    {
        switch (field) {
        case Field::txtPorta: return m_port;
        case Field::txtStockSigsPath: return m_stockSigs;
        default: return {};
        }
    }
    QString dateFormat() const override { return m_dateFormat; }
    void enableButton(Button, bool) override {}
    void GravaLog(std::int16_t port, const QString &text) override
    {
        out(EventLog::gravaLogLine(EventLog::timestamp(), port, text));
    }
    void MostraRetorno(std::int16_t port, std::int16_t rc, const QString &title) override
    {
        m_control.GetReturnText(rc, m_returnBuffer);
        out(EventLog::mostraRetornoLine(EventLog::timestamp(), port, title, m_returnBuffer.text()));
    }
    void showMessage(const QString &text) override { printLine(stderr, QStringLiteral("softboard-serve: ") + text); }
    void openEditor(const QString &, std::function<void(const QString &)> failed) override
    {
        failed(QStringLiteral("sem janela, não há editor"));
    }
    QLocale locale() const override { return QLocale::c(); }
    QString programFolder() const override { return QCoreApplication::applicationDirPath(); }

private:
    void out(const QString &line)
    {
        if (m_holding)
            m_held << line;
        else
            printLine(stdout, line);
    }

    TelephonyControl &m_control;
    const QString m_stockSigs;
    QString m_port = QStringLiteral("1");   // the console's port field starts at 1
    QString m_dateFormat = QStringLiteral("d/m/y");
    LibraryTextBuffer m_returnBuffer;
    bool m_holding = false;
    QStringList m_held;
};

// What every call gets.
struct Plan {
    int answerAfterRings = 1;
    bool answers = true;          // false: a program answers, through the control API
    QList<SoftBoard::PlayItem> items;   // played back to back from the answer
    QString control;              // --control ADDR:PORT; empty: [control] listen decides
    QString dateFormat = QStringLiteral("d/m/y");
    double hangUpAfterSeconds = 0;   // 0: only when the caller hangs up
    double drainSeconds = 30;
};

// SIGTERM and SIGINT reach the event loop through a socket pair: the handler only writes the
// signal's number, whatever thread it interrupts; the loop reads it as any other input.
int g_signalSocket[2] = {-1, -1};

extern "C" void onSignal(int signal)
{
    const int saved = errno;
    const char number = static_cast<char>(signal);
    if (::write(g_signalSocket[1], &number, 1) < 0) {
        // the socket is full: signals enough are already waiting
    }
    errno = saved;
}

bool catchSignals(QString *error)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_signalSocket) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Answers, plays, hangs up, and drains on SIGTERM, through the console's commands so that
// every outcome is the console's own line.
class Server
{
public:
    Server(SoftBoard &board, HeadlessView &view, Comandos &commands, BoardService &service, Plan plan)
        : m_board(board), m_view(view), m_commands(commands), m_service(service), m_plan(std::move(plan))
    {
        QObject::connect(&board, &TelephonyControl::OnRing, &m_context, [this](qint16 port) {
            m_commands.pkit4_OnRing(port);
            ring(port);
            finishWhenDrained();
        });
        QObject::connect(&board, &TelephonyControl::OnPortValue, &m_context, [this](qint16 port, qint16 value) {
            m_commands.pkit4_OnPortValue(port, value);
            report(port, value);
            finishWhenDrained();
        });
        m_drainPoll.setInterval(250);
        QObject::connect(&m_drainPoll, &QTimer::timeout, &m_context, [this] { finishWhenDrained(); });
        m_drainLimit.setSingleShot(true);
        QObject::connect(&m_drainLimit, &QTimer::timeout, &m_context, [this] {
            printLine(stderr,
                      QStringLiteral("softboard-serve: %1 s de espera: as chamadas em curso terminam com a placa")
                          .arg(m_plan.drainSeconds));
            finish();
        });
    }

    void signal(int number)
    {
        if (number == SIGHUP) {
            if (!m_finished)
                m_service.reload();
            return;
        }
        if (number == SIGTERM && !m_draining) {
            drain();
            return;
        }
        finish();
    }

private:
    struct Line {
        int rings = 0;
        bool answered = false;
        std::uint64_t call = 0;   // counts the port's answers, so a late timer knows its call
    };

    Line &line(std::int16_t port) { return m_lines[port]; }

    void ring(std::int16_t port)
    {
        if (m_finished)
            return;
        Line &l = line(port);
        if (l.answered)
            forget(l);   // a ring is a new call: the last one ended unseen
        if (m_plan.answers && ++l.rings == m_plan.answerAfterRings)
            answer(port);
    }

    void report(std::int16_t port, std::int16_t value)
    {
        if (m_finished)
            return;
        Line &l = line(port);
        switch (value) {
        case 100:   // the far end hung up; the port stays off hook until the board hangs up
            if (l.answered)
                hangUp(port);
            break;
        case 101:   // the caller or the board gave up before the answer
            // An answer already on its way found the port on hook, and took it off hook without
            // a call: put it back.
            if (l.answered)
                hangUp(port);
            forget(l);
            break;
        default: break;   // keys and 102 are only reported
        }
    }

    // The answer cannot be refused here: the port rang, so it is the board's and on hook.
    void answer(std::int16_t port)
    {
        Line &l = line(port);
        m_view.setPort(port);
        m_commands.cmdAtender_Click();
        l.answered = true;
        l.rings = 0;
        ++l.call;
        play(port);
        if (m_plan.hangUpAfterSeconds > 0) {
            QTimer::singleShot(int(std::lround(m_plan.hangUpAfterSeconds * 1000)), &m_context,
                               [this, port, call = l.call] {
                                   const Line &now = line(port);
                                   if (m_finished || !now.answered || now.call != call)
                                       return;   // that call ended already
                                   hangUp(port);
                                   finishWhenDrained();
                               });
        }
    }

    // The items in order, back to back; a failure is the console's return line.
    void play(std::int16_t port)
    {
        if (m_plan.items.empty())
            return;
        if (const std::int16_t rc = m_board.PlayItems(port, m_plan.items, QString()))
            m_view.MostraRetorno(port, rc, QStringLiteral("PlayItems - "));
    }

    void hangUp(std::int16_t port)
    {
        Line &l = line(port);
        forget(l);
        m_view.setPort(port);
        m_commands.cmdDesligar_Click();
    }

    static void forget(Line &l)
    {
        l.answered = false;
        l.rings = 0;
    }

    void drain()
    {
        m_draining = true;
        m_board.drain();
        m_service.draining();
        // Not idle at once even when no call is in progress: an INVITE that the lines were
        // taking as the drain began still rings, and is answered, before the board finishes.
        printLine(stderr,
                  QStringLiteral("softboard-serve: SIGTERM: chamadas novas recebem 503; as em curso seguem por até "
                                 "%1 s (outro SIGTERM ou SIGINT finaliza já)")
                      .arg(m_plan.drainSeconds));
        m_drainPoll.start();
        m_drainLimit.start(int(std::lround(m_plan.drainSeconds * 1000)));
    }

    void finishWhenDrained()
    {
        if (m_draining && !m_finished && m_board.idle())
            finish();
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_drainPoll.stop();
        m_drainLimit.stop();
        m_view.setPort(1);
        m_commands.cmdFinalizaParlorKit_Click();
        QCoreApplication::exit(0);
    }

    SoftBoard &m_board;
    HeadlessView &m_view;
    Comandos &m_commands;
    BoardService &m_service;
    const Plan m_plan;
    QObject m_context;
    std::map<std::int16_t, Line> m_lines;
    QTimer m_drainPoll;
    QTimer m_drainLimit;
    bool m_draining = false;
    bool m_finished = false;
};

struct Options {
    QCommandLineParser parser;
    QCommandLineOption library{
        QStringLiteral("biblioteca"),
        QStringLiteral("pasta da biblioteca da placa (board.ini, StockSigs); padrão: a pasta de dados "
                       "da placa, com o board.ini do usuário quando houver"),
        QStringLiteral("PASTA")};
    QCommandLineOption answerAfter{QStringLiteral("answer-after"),
                                   QStringLiteral("atende cada chamada neste toque (padrão 1, o primeiro)"),
                                   QStringLiteral("TOQUES"), QStringLiteral("1")};
    QCommandLineOption say{QStringLiteral("say"),
                           QStringLiteral("fala um valor depois de atender; TIPO é um dos tipos do softboard-say (%1): "
                                          "money:1234,56, time:12:34, date:25/12/1999; pode ser repetida")
                               .arg(Fala::tipos().join(QStringLiteral(", "))),
                           QStringLiteral("TIPO:VALOR")};
    QCommandLineOption format{QStringLiteral("format"),
                              QStringLiteral("formato das datas de --say date: d/m/y (padrão), d/m, m/d ou m/d/y"),
                              QStringLiteral("F"), QStringLiteral("d/m/y")};
    QCommandLineOption play{
        QStringLiteral("play"),
        QStringLiteral("toca um arquivo de som depois de atender; pode ser repetida; --say e --play "
                       "tocam na ordem dada, um seguido do outro"),
        QStringLiteral("ARQUIVO")};
    QCommandLineOption hangUpAfter{QStringLiteral("hangup-after"),
                                   QStringLiteral("desliga tantos segundos depois de atender (padrão 0: só quando quem "
                                                  "ligou desliga)"),
                                   QStringLiteral("SEGUNDOS"), QStringLiteral("0")};
    QCommandLineOption drainTimeout{
        QStringLiteral("drain-timeout"),
        QStringLiteral("depois do SIGTERM, espera as chamadas em curso por até tantos segundos "
                       "(padrão 30; 0 não espera) e então finaliza a placa"),
        QStringLiteral("SEGUNDOS"), QStringLiteral("30")};
    QCommandLineOption metrics{
        QStringLiteral("metrics"),
        QStringLiteral("serve as métricas (Prometheus) em http://ENDEREÇO:PORTA/metrics, no lugar do "
                       "[metrics] listen do board.ini"),
        QStringLiteral("ENDEREÇO:PORTA")};
    QCommandLineOption checkConfig{
        QStringLiteral("check-config"),
        QStringLiteral("só confere o board.ini (da placa, das linhas, de [control], [metrics] e [cdr]) e os "
                       "arquivos que ele nomeia, diz o que está errado e sai: 0 válido, 1 não")};

    QCommandLineOption control{
        QStringLiteral("control"),
        QStringLiteral("abre a API de controle em ENDEREÇO:PORTA (127.0.0.1:8088; porta 0: uma livre), "
                       "no lugar do [control] listen do board.ini, que dá o token_file"),
        QStringLiteral("ENDEREÇO:PORTA")};

    QString libraryFolder;
    QString metricsListen;
    bool checkOnly = false;
    Plan plan;

    Options()
    {
        parser.setApplicationDescription(QStringLiteral(
            "A placa de software sem janela: inicia a biblioteca com o board.ini da placa, atende toda chamada, "
            "fala e\n"
            "toca o que foi dado, mostra as teclas e desliga. Escreve na saída, primeiro, o endereço em que as linhas\n"
            "SIP escutam (127.0.0.1:5060) e depois as linhas do log da console, uma por evento\n"
            "(<hh:mm:ss>(Port 1) Ring...); o registro da própria placa vai para stderr e para o seu arquivo.\n\n"
            "Com --control (ou [control] listen no board.ini), um programa comanda as chamadas pela API de controle\n"
            "(WebSocket, JSON) e recebe seus eventos; a segunda linha da saída é então o endereço dela\n"
            "(ws://127.0.0.1:8088/). Sem --say nem --play, a placa não atende sozinha: o programa decide.\n\n"
            "SIGTERM: chamadas novas e OPTIONS recebem 503, as em curso seguem até terminar ou até --drain-timeout,\n"
            "e a placa é finalizada; um segundo SIGTERM, ou SIGINT, finaliza já. SIGHUP: lê de novo o board.ini\n"
            "(allow, senhas, prompts, nível do registro, métricas, registros de chamadas) sem encerrar chamada.\n"
            "Sob o systemd (Type=notify) avisa quando está pronta, as chamadas em curso e o watchdog.\n\n"
            "Estado de saída: 0 quando a placa foi finalizada por um sinal; 1 quando a placa não iniciou (a linha\n"
            "StartParlorKit diz por quê) ou suas linhas não são SIP; 2 para um erro de uso."));
        CommandLine::addHelpAndVersion(parser);
        parser.addOptions(
            {library, answerAfter, say, format, play, hangUpAfter, drainTimeout, control, metrics, checkConfig});
    }

    // Empty when the options are good; otherwise why not, in Portuguese.
    QString read(const QStringList &arguments)
    {
        if (!parser.parse(arguments))
            return CommandLine::error(parser);
        CommandLine::answerHelpAndVersion(parser);
        if (!parser.positionalArguments().isEmpty())
            return QStringLiteral("argumento inesperado: %1").arg(parser.positionalArguments().first());

        libraryFolder = parser.isSet(library)
            ? QDir::toNativeSeparators(QDir(parser.value(library)).absolutePath())
            : QDir::toNativeSeparators(defaultLibraryFolder(QCoreApplication::applicationDirPath()));

        bool ok = false;
        plan.answerAfterRings = parser.value(answerAfter).toInt(&ok);
        if (!ok || plan.answerAfterRings < 1 || plan.answerAfterRings > kMaxRings)
            return QStringLiteral("--answer-after: um número de toques de 1 a %1, não \"%2\"")
                .arg(kMaxRings)
                .arg(parser.value(answerAfter));
        for (const auto &[option, out] : {std::pair{&hangUpAfter, &plan.hangUpAfterSeconds},
                                          std::pair{&drainTimeout, &plan.drainSeconds}}) {
            const QString text = parser.value(*option);
            *out = QLocale::c().toDouble(text, &ok);
            if (!ok || !(*out >= 0 && *out <= kMaxSeconds))
                return QStringLiteral("--%1: segundos de 0 a %2, não \"%3\"")
                    .arg(option->names().first())
                    .arg(kMaxSeconds)
                    .arg(text);
        }
        if (parser.isSet(control)) {
            QHostAddress address;
            quint16 port = 0;
            plan.control = parser.value(control);
            if (!ControlSettings::parseListen(plan.control, &address, &port))
                return QStringLiteral("--control: endereço:porta, como 127.0.0.1:8088, não \"%1\"").arg(plan.control);
        }
        if (parser.isSet(metrics)) {
            QString why;
            if (!ServiceSettings::checkListen(parser.value(metrics), &why))
                return QStringLiteral("--metrics: %1").arg(why);
            metricsListen = parser.value(metrics);
        }
        checkOnly = parser.isSet(checkConfig);
        if (parser.values(format).size() > 1)
            return QStringLiteral("--format dado mais de uma vez: um só formato vale para todas as datas");
        plan.dateFormat = parser.value(format);
        static const QStringList formats{QStringLiteral("d/m/y"), QStringLiteral("d/m"), QStringLiteral("m/d"),
                                         QStringLiteral("m/d/y")};
        if (!formats.contains(plan.dateFormat))
            return QStringLiteral("--format: d/m/y, d/m, m/d ou m/d/y, não \"%1\"").arg(plan.dateFormat);

        // --say and --play in the order given, each checked as the board will check it.
        qsizetype says = 0, plays = 0;
        for (const QString &name : parser.optionNames()) {
            if (name == QLatin1String("say")) {
                const QString given = parser.values(say).at(says++);
                if (const QString why = addSay(given); !why.isEmpty())
                    return QStringLiteral("--say %1: %2").arg(given, why);
            } else if (name == QLatin1String("play")) {
                const QString given = parser.values(play).at(plays++);
                QString error;
                if (!Audio::load(given, &error))
                    return QStringLiteral("--play %1: %2").arg(given, error);
                plan.items.push_back({QStringLiteral("file"), QFileInfo(given).absoluteFilePath(), {}});
            }
        }
        return {};
    }

    QString addSay(const QString &given)
    {
        const qsizetype colon = given.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return QStringLiteral("dê TIPO:VALOR, como money:1234,56 (TIPO: %1)")
                .arg(Fala::tipos().join(QStringLiteral(", ")));
        const QString kind = given.left(colon);
        const QString value = given.mid(colon + 1);
        const std::optional<Fala::Resultado> spoken = Fala::falar(kind, value, plan.dateFormat);
        if (!spoken)
            return QStringLiteral("tipo desconhecido \"%1\" (%2)").arg(kind, Fala::tipos().join(QStringLiteral(", ")));
        const Fala::Resultado &r = *spoken;
        if (!r.aceito())
            return speechErrorText(r.erro, r.motivo);
        plan.items.push_back({kind, value, plan.dateFormat});
        return {};
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const CommandLine words(app);
    QCoreApplication::setApplicationName(QStringLiteral("softboard-serve"));
    QCoreApplication::setApplicationVersion(QStringLiteral(FXO_VERSION));
    Options options;
    if (const QString why = options.read(app.arguments()); !why.isEmpty())
        return CommandLine::refuse(why, kUsageError);
    QString error;
    if (!catchSignals(&error)) {
        printLine(stderr, QStringLiteral("softboard-serve: os sinais não puderam ser tratados: %1").arg(error));
        return kNotStarted;
    }

    BoardLog::install();   // the board's log on stderr and in its file, as for the console
    SoftBoard::raiseDescriptorLimit();   // a descriptor for every capture and socket of its calls
    const LibreProcess libre;   // the SIP lines' stack, for the whole program
    SoftBoard board;
    board.addLineBackend(QStringLiteral("sip"), [] { return std::make_unique<SipLines>(); }, true);
    if (!board.boardThread()->isRunning()) {
        printLine(stderr, QStringLiteral("softboard-serve: a thread da placa de software não iniciou"));
        return kNotStarted;
    }
    if (options.checkOnly) {
        board.LibraryPath(options.libraryFolder);
        const auto settings = BoardService::checkSettings(board, &error);
        const auto control = settings ? ControlSettings::parse(
                                 settings->programSections.value(QStringLiteral("control")), settings->source, &error)
                                      : std::nullopt;
        if (control && error.isEmpty())
            error = control->check();
        if (!settings || !control || !error.isEmpty()) {
            printLine(stderr, QStringLiteral("softboard-serve: %1").arg(error));
            return kNotStarted;
        }
        printLine(stdout, QStringLiteral("softboard-serve: %1: configuração válida").arg(settings->source));
        return 0;
    }
    HeadlessView view(board, options.libraryFolder);
    view.setDateFormat(options.plan.dateFormat);
    Comandos commands(view, board, options.libraryFolder);

    // The lines' address comes first, before the console's lines of the start.
    view.hold();
    commands.Form_Load();
    commands.cmdIniciaParlorKit_Click();
    if (!board.DriverStarted()) {
        view.release();
        return kNotStarted;
    }
    const auto *sip = dynamic_cast<const SipLines *>(board.lines().get());
    if (!sip) {
        view.release();
        printLine(stderr, QStringLiteral("softboard-serve: as linhas do board.ini não são SIP ([lines] backend); "
                                         "ninguém de fora poderia ligar"));
        commands.cmdFinalizaParlorKit_Click();
        return kNotStarted;
    }
    // The control API, when board.ini's [control] or --control asks for it.
    QString controlLine;
    std::unique_ptr<ControlServer> control;
    const auto settings = BoardSettings::load(
        BoardSettings::fileFor(options.libraryFolder,
                               QDir::toNativeSeparators(defaultLibraryFolder(QCoreApplication::applicationDirPath()))),
        {QStringLiteral("sip"), QStringLiteral("local")}, &error);
    std::optional<ControlSettings> controlSettings =
        settings ? ControlSettings::parse(settings->programSections.value(QStringLiteral("control")), settings->source,
                                          &error)
                 : std::nullopt;
    if (controlSettings && !options.plan.control.isEmpty())
        ControlSettings::parseListen(options.plan.control, &controlSettings->address, &controlSettings->port);
    if (controlSettings && error.isEmpty())
        error = controlSettings->check();
    if (controlSettings && error.isEmpty() && controlSettings->enabled()) {
        control = std::make_unique<ControlServer>(
            board, *controlSettings,
            controlSettings->recordFolder.isEmpty() ? settings->captureFolder : controlSettings->recordFolder);
        if (control->start(&error))
            controlLine =
                QStringLiteral("%1://%2/")
                    .arg(controlSettings->secure() ? QStringLiteral("wss") : QStringLiteral("ws"), control->address());
    }
    // Metrics, call records and systemd's READY=1 once everything listens.
    BoardService service(board, {options.metricsListen});
    if (error.isEmpty())
        service.start(&error);
    if (!error.isEmpty()) {
        view.release();
        printLine(stderr, QStringLiteral("softboard-serve: %1").arg(error));
        commands.cmdFinalizaParlorKit_Click();
        return kNotStarted;
    }
    printLine(stdout, sip->localAddress());
    if (!controlLine.isEmpty())
        printLine(stdout, controlLine);
    view.release();
    // With the API and nothing to play, the program that drives the calls answers them.
    options.plan.answers = !(control && options.plan.items.isEmpty());

    Server server(board, view, commands, service, options.plan);
    QSocketNotifier notifier(g_signalSocket[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [&server] {
        char numbers[16];
        ssize_t n;
        while ((n = ::read(g_signalSocket[0], numbers, sizeof numbers)) > 0) {
            for (ssize_t i = 0; i < n; ++i)
                server.signal(numbers[i]);
        }
    });
    return app.exec();
}
