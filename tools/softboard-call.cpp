// Calls the software board's SIP lines, as a softphone would: places calls, says a sound
// file, presses keys, records what it hears, hangs up or is hung up on, and prints what
// happens and the RTP it received.
//   softboard-call [--to URI | PORT] [--dtmf KEYS] [--dtmf-after SECONDS] [--dtmf-mode rfc4733|info|inband]
//                  [--play FILE] [--record FILE] [--hangup-after SECONDS] [--calls N]
#include "Audio.h"
#include "BoardSettings.h"
#include "CommandLine.h"
#include "LibreProcess.h"
#include "SipCaller.h"
#include "SipSettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

// The exit status of a call that was not answered: 4xx and 5xx statuses become 100 to 255
// (status minus 300), anything else (no answer at all, a network error) 1.
int exitStatus(int sipStatus)
{
    // The range stops at 555 because 555 - 300 = 255 is the largest exit status a process can hand
    // back in eight bits; 556 would wrap round to 0 and look like success. So 404 gives 104 and
    // 503 gives 203, while 603, or 0 for no response, gives 1.
    return sipStatus >= 400 && sipStatus <= 555 ? sipStatus - 300 : 1;
}

// Where the board listens, as the board reads it: the user's own board.ini, or that of the
// library folder given, or the shipped one; its [sip] listen, on this machine.
bool boardAddress(const QString &library, QString *address, QString *error)
{
    // The shipped folder is worked out even when a library is given, since fileFor below takes
    // both it and the chosen folder.
    const QString shipped = defaultLibraryFolder(QCoreApplication::applicationDirPath());
    const QString folder = library.isEmpty() ? shipped : library;
    const auto board = BoardSettings::load(BoardSettings::fileFor(folder, shipped),
                                           {QStringLiteral("sip"), QStringLiteral("local")}, error);
    if (!board)
        return false;
    const auto sip = SipSettings::parse(board->lineSections.value(QStringLiteral("sip")), error);
    if (!sip)
        return false;
    // The first address the lines listen on by UDP, the call tool's transport; every address
    // includes this machine's loopback.
    SipSettings::Listen where = sip->listen.first();
    // The search starts from the first entry, so when no entry is UDP the variable still holds
    // some other transport and the check after the loop catches it.
    for (const SipSettings::Listen &l : sip->listen) {
        if (l.transport == SipSettings::Transport::Udp) {
            where = l;
            // Stopping here keeps the first UDP entry: with TCP, UDP 5060 and UDP 5062 in that
            // order, 5060 is called.
            break;
        }
    }
    if (where.transport != SipSettings::Transport::Udp) {
        *error = QStringLiteral("[sip] listen não tem endereço UDP; dê --to");
        return false;
    }
    // The "any" address is one to listen on, not one to call, so it is replaced by the loopback of
    // the same family. A specific address stays as configured.
    if (where.address == QHostAddress::AnyIPv4)
        where.address = QHostAddress::LocalHost;
    else if (where.address == QHostAddress::AnyIPv6)
        where.address = QHostAddress::LocalHostIPv6;
    *address = where.text().section(QLatin1Char(' '), 0, 0);
    return true;
}

// The first call records to the very name given; later ones get their number before the suffix, so
// calls made together don't write over each other: /tmp/heard.wav becomes /tmp/heard-2.wav for
// call 2. Calls are counted from 1.
QString recordPath(const QString &base, int call)
{
    if (call == 1)
        return base;
    const QFileInfo f(base);
    // completeBaseName drops only the last suffix, so a.b.wav gives a.b-2.wav. The number is
    // filled into its own small literal before the parts are joined, so a "%1" in the user's file
    // name is left alone.
    return f.path() + QLatin1Char('/') + f.completeBaseName() + QStringLiteral("-%1.").arg(call) + f.suffix();
}

} // namespace

// Turns the options into one SipCaller::Plan, refusing bad ones before any call is placed, then
// runs the plan and turns the results into report lines, recordings and a single exit status.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const CommandLine words(app);
    // Not used by name again, but it must stay a named variable: it then lives until main returns,
    // past SipCaller::run, and is destroyed before app. An unnamed temporary would be gone at the
    // end of this line.
    const LibreProcess libre;
    QCommandLineParser parser;
    CommandLine::describe(parser, QStringLiteral("softboard-call"), QStringLiteral(FXO_VERSION), QStringLiteral(
        "Liga para as linhas SIP da placa de software, como um softphone: fala um arquivo, tecla, grava o que ouve\n"
        "e mostra o RTP recebido. PORTA chama a porta no endereço em que a placa escuta, lido do mesmo board.ini\n"
        "que a placa lê ([sip] listen).\n"
        "Estado de saída: 0 quando todas as chamadas foram atendidas; para a primeira que não foi, o status SIP\n"
        "menos 300 (404 Not Found: 104, 480: 180, 486 Busy Here: 186, 487: 187, 488: 188, 403: 103);\n"
        "1 quando nenhuma placa respondeu ou houve erro de rede; 2 para um erro de uso; 3 quando uma chamada\n"
        "atendida se perdeu: a placa ficou em silêncio mais que --rtp-timeout, ou não respondeu ao BYE."));
    parser.addPositionalArgument(QStringLiteral("PORTA"),
                                 QStringLiteral("porta da placa (sip:PORTA@endereço de [sip] listen)"),
                                 QStringLiteral("[PORTA]"));
    const QCommandLineOption to(QStringLiteral("to"),
                                QStringLiteral("URI chamado (padrão: o endereço da placa, a primeira porta livre)"),
                                QStringLiteral("URI"));
    const QCommandLineOption library(
        QStringLiteral("biblioteca"),
        QStringLiteral("pasta da biblioteca da placa cujo board.ini dá o endereço de PORTA"), QStringLiteral("PASTA"));
    const QCommandLineOption dtmf(QStringLiteral("dtmf"),
                                  QStringLiteral("teclas a enviar depois de atendida (0-9 * # A-D)"),
                                  QStringLiteral("TECLAS"));
    const QCommandLineOption dtmfAfter(
        QStringLiteral("dtmf-after"),
        QStringLiteral("segundos do atendimento à primeira tecla (padrão 1); as outras seguem "
                       "a cada 0,3 s"),
        QStringLiteral("SEGUNDOS"), QStringLiteral("1"));
    const QCommandLineOption mode(QStringLiteral("dtmf-mode"), QStringLiteral("rfc4733 (padrão), info ou inband"),
                                  QStringLiteral("MODO"), QStringLiteral("rfc4733"));
    const QCommandLineOption play(QStringLiteral("play"), QStringLiteral("arquivo de som falado depois de atendida"),
                                  QStringLiteral("ARQUIVO"));
    const QCommandLineOption record(QStringLiteral("record"), QStringLiteral("grava em WAV o que a chamada ouviu"),
                                    QStringLiteral("ARQUIVO"));
    const QCommandLineOption hangupAfter(
        QStringLiteral("hangup-after"),
        QStringLiteral("desliga tantos segundos depois de atendida (padrão: espera a placa)"),
        QStringLiteral("SEGUNDOS"));
    const QCommandLineOption cancelAfter(QStringLiteral("cancel-after"),
                                         QStringLiteral("desiste (CANCEL) se não for atendida em tantos segundos"),
                                         QStringLiteral("SEGUNDOS"));
    const QCommandLineOption calls(QStringLiteral("calls"), QStringLiteral("chamadas ao mesmo tempo (padrão 1)"),
                                   QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption local(
        QStringLiteral("local"), QStringLiteral("endereço SIP desta ponta (padrão: o que chega à placa, porta livre)"),
        QStringLiteral("ENDEREÇO:PORTA"));
    const QCommandLineOption rtpPorts(
        QStringLiteral("rtp-ports"), QStringLiteral("portas UDP do áudio (padrão 30000-39999)"), QStringLiteral("A-B"));
    const QCommandLineOption srtp(QStringLiteral("srtp"),
                                  QStringLiteral("oferece o áudio em SRTP (RTP/SAVP, chave por SDES); só com sips:"));
    const QCommandLineOption tlsCa(
        QStringLiteral("tls-ca"),
        QStringLiteral("para sips:, a CA a que o certificado da placa deve levar (padrão: as do sistema)"),
        QStringLiteral("ARQUIVO"));
    const QCommandLineOption rtpTimeout(
        QStringLiteral("rtp-timeout"),
        QStringLiteral("desliga uma chamada atendida sem RTP nem RTCP da placa por tantos segundos "
                       "(padrão 10; 0: nunca)"),
        QStringLiteral("SEGUNDOS"));
    parser.addOptions({to, library, dtmf, dtmfAfter, mode, play, record, hangupAfter, cancelAfter, calls, local,
                       rtpPorts, srtp, tlsCa, rtpTimeout});

    // What is tested is whether a status came back, not its value, so a status of 0 ends the
    // program here too.
    if (const auto status = CommandLine::parse(parser, app.arguments()))
        return *status;

    SipCaller::Plan plan;
    const QStringList args = parser.positionalArguments();
    if (args.size() > 1 || (args.size() == 1 && parser.isSet(to)))
        return CommandLine::refuse(QStringLiteral("dê uma PORTA ou --to, não os dois"));
    if (parser.isSet(to)) {
        plan.to = parser.value(to);
        static const QRegularExpression sipUri(
            QStringLiteral("^sips?:([^@\\s]+@)?(\\[[0-9A-Fa-f:.]+\\]|[0-9.]+)(:\\d{1,5})?(;[^\\s]*)?$"));
        if (!sipUri.match(plan.to).hasMatch())
            return CommandLine::refuse(
                QStringLiteral("--to %1 não é um URI SIP com endereço IP (sip:1@127.0.0.1:5060)").arg(plan.to));
    } else {
        // 0 stands for "no port named". It can't come from the user, as anything below 1 is
        // refused below.
        int port = 0;
        if (args.size() == 1) {
            bool ok = false;
            port = args[0].toInt(&ok);
            if (!ok || port < 1 || port > 65535)
                return CommandLine::refuse(QStringLiteral("porta inválida: %1").arg(args[0]));
        }
        QString address, why;
        // Settings that can't be read end with 1, as a failure to reach the board, not with the
        // status of a usage error.
        if (!boardAddress(parser.value(library), &address, &why)) {
            std::fprintf(stderr, "softboard-call: o endereço da placa não pôde ser lido: %s\n", qPrintable(why));
            return 1;
        }
        plan.to = port ? QStringLiteral("sip:%1@%2").arg(port).arg(address) : QStringLiteral("sip:%1").arg(address);
    }
    plan.local = parser.value(local);
    // Without the option the plan keeps its own port range.
    if (parser.isSet(rtpPorts)) {
        const QStringList range = parser.value(rtpPorts).split(QLatin1Char('-'));
        bool okMin = false, okMax = false;
        // value() gives an empty string for a missing part, where [] would read past the end:
        // "30000" alone leaves the second number unparsed and is refused below.
        const int min = range.value(0).toInt(&okMin), max = range.value(1).toInt(&okMax);
        // The range needs at least two ports: 30000-30001 passes, 30000-30000 does not. The bounds
        // also make sure that both numbers fit the 16-bit casts below.
        if (range.size() != 2 || !okMin || !okMax || min < 1024 || max > 65535 || max - min < 1)
            return CommandLine::refuse(QStringLiteral("--rtp-ports: uma faixa de 1024 a 65535, como 30000-39999"));
        plan.rtpPortMin = quint16(min);
        plan.rtpPortMax = quint16(max);
    }
    // Upper case first, so that a to d are accepted as A to D. Without --dtmf the string is empty
    // and the loop checks nothing.
    plan.keys = parser.value(dtmf).toUpper();
    for (QChar c : plan.keys) {
        if (!QStringLiteral("0123456789*#ABCD").contains(c))
            return CommandLine::refuse(QStringLiteral("tecla inválida: %1").arg(c));
    }
    const QString m = parser.value(mode);
    if (m == QLatin1String("rfc4733"))
        plan.keyMode = SipCaller::KeyMode::Rfc4733;
    else if (m == QLatin1String("info"))
        plan.keyMode = SipCaller::KeyMode::Info;
    else if (m == QLatin1String("inband"))
        plan.keyMode = SipCaller::KeyMode::InBand;
    else
        return CommandLine::refuse(QStringLiteral("--dtmf-mode: rfc4733, info ou inband, não %1").arg(m));
    // An option not given leaves *out as it was, and that value is still checked. The plan's own
    // defaults must therefore be zero or more, or a run without these options would be refused.
    // The C locale makes "0.5" read the same whatever the user's language.
    const auto seconds = [&](const QCommandLineOption &o, double *out) {
        bool ok = true;
        if (parser.isSet(o))
            *out = QLocale::c().toDouble(parser.value(o), &ok);
        return ok && *out >= 0;
    };
    if (!seconds(hangupAfter, &plan.hangUpAfterSeconds) || !seconds(cancelAfter, &plan.giveUpAfterSeconds)
        || !seconds(rtpTimeout, &plan.rtpTimeoutSeconds))
        return CommandLine::refuse(QStringLiteral("segundos inválidos"));
    // This is the default that counts: seconds() reads the option only when it is set, so the "1"
    // in the option's declaration is never used. Change both together.
    double keysAfter = 1;
    if (!seconds(dtmfAfter, &keysAfter) || keysAfter > 3600)
        return CommandLine::refuse(
            QStringLiteral("--dtmf-after: segundos de 0 a 3600, não %1").arg(parser.value(dtmfAfter)));
    // The limit of 3600 s keeps this at 3,600,000 ms at most, well inside an int. Rounding, not
    // cutting, makes 0.0007 s into 1 ms.
    plan.keysAfterMs = int(std::lround(keysAfter * 1000));
    bool ok = false;
    plan.calls = parser.value(calls).toInt(&ok);
    if (!ok || plan.calls < 1 || plan.calls > 1024)
        return CommandLine::refuse(QStringLiteral("--calls: de 1 a 1024"));
    // Loaded before any call is placed, so a file that can't be read ends as a refused option and
    // not in the middle of a call.
    if (parser.isSet(play)) {
        QString error;
        const Audio::SharedSamples samples = Audio::load(parser.value(play), &error);
        if (!samples)
            return CommandLine::refuse(QStringLiteral("%1: %2").arg(parser.value(play), error));
        plan.say = *samples;
    }
    plan.keepHeard = parser.isSet(record);
    plan.srtp = parser.isSet(srtp);
    plan.tlsCa = parser.value(tlsCa);
    // The SRTP key is written in the SDP, so it may only travel over TLS. The address taken from
    // board.ini is a plain sip: one for UDP, so --srtp needs --to as well.
    if (plan.srtp && !plan.to.startsWith(QLatin1String("sips:")) && !plan.to.contains(QLatin1String("transport=tls")))
        return CommandLine::refuse(QStringLiteral("--srtp só com um URI sips: (a chave viaja no SDP)"));

    std::mutex out;
    // The time is read while the lock is held, so lines come out in the order of their times even
    // when reports come from several threads.
    const auto report = [&out](const QString &line) {
        std::lock_guard lock(out);
        std::printf("%s %s\n", qPrintable(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"))),
                    qPrintable(line));
        // Output to a pipe or a file is buffered in blocks; without the flush, a program reading
        // it would see events late.
        std::fflush(stdout);
    };
    std::vector<SipCaller::Result> results;
    QString error;
    if (!SipCaller::run(plan, report, &results, &error)) {
        std::fprintf(stderr, "softboard-call: %s\n", qPrintable(error));
        return 1;
    }
    // Holds the first failure only, as every later assignment requires it to be 0 still. If call 1
    // is lost and call 2 is busy (486) the program ends with 3; the other way round, with 186.
    int status = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const SipCaller::Result &r = results[i];
        const int n = int(i) + 1;
        if (r.answered) {
            // Both reasons can hold for one call, so they are collected and joined with a comma;
            // an empty list leaves the "perdida" part out of the line.
            QStringList broke;
            if (r.silentTooLong)
                broke << QStringLiteral("silêncio da placa de mais de %1 s").arg(plan.rtpTimeoutSeconds);
            if (r.byeUnanswered)
                broke << QStringLiteral("o BYE ficou sem resposta");
            report(
                QStringLiteral("chamada %1: fim (%2)%3; RTP enviados %4; recebidos: %5; silêncio mais longo %6 s")
                    .arg(n)
                    .arg(r.hungUpBy.isEmpty() ? QStringLiteral("?") : QStringLiteral("desligou: ") + r.hungUpBy)
                    .arg(broke.isEmpty() ? QString() : QStringLiteral(", perdida: ") + broke.join(QStringLiteral(", ")))
                    .arg(r.packetsSent)
                    .arg(r.received.summary())
                    .arg(r.longestSilenceSeconds, 0, 'f', 1));
            if (!status && r.brokeOff())
                status = 3;
        } else {
            // A status of 0 means there is no SIP status to show, so only the reason is printed.
            report(r.status ? QStringLiteral("chamada %1: fim sem atender (%2 %3)").arg(n).arg(r.status).arg(r.reason)
                            : QStringLiteral("chamada %1: fim sem atender (%2)").arg(n).arg(r.reason));
            // exitStatus never returns 0, so a call that was not answered can't leave the program
            // looking successful.
            if (!status)
                status = exitStatus(r.status);
        }
        // Runs for answered and unanswered calls alike. A recording that can't be written is told
        // on stderr but leaves the exit status alone, which speaks only of the calls.
        if (plan.keepHeard) {
            QString why;
            if (!Audio::save(recordPath(parser.value(record), n), r.heard, &why))
                std::fprintf(stderr, "softboard-call: %s\n", qPrintable(why));
        }
    }
    // With a single call, its own line above already says all of this.
    if (results.size() > 1) {
        int answered = 0;
        for (const auto &r : results)
            answered += r.answered ? 1 : 0;
        report(QStringLiteral("%1 de %2 chamadas atendidas").arg(answered).arg(results.size()));
    }
    return status;
}
