// Calls the software board's SIP lines, as a softphone would: places calls, says a sound
// file, presses keys, records what it hears, hangs up or is hung up on, and prints what
// happens and the RTP it received.
//   softboard-call [--to URI | PORT] [--dtmf KEYS] [--dtmf-mode rfc4733|info|inband]
//                  [--play FILE] [--record FILE] [--hangup-after SECONDS] [--calls N]
#include "Audio.h"
#include "SipCaller.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLocale>

#include <cstdio>
#include <mutex>

namespace {

// The exit status of a call that was not answered: 4xx and 5xx statuses become 100 to 255
// (status minus 300), anything else 1.
int exitStatus(int sipStatus)
{
    return sipStatus >= 400 && sipStatus <= 555 ? sipStatus - 300 : 1;
}

QString recordPath(const QString &base, int call)
{
    if (call == 1)
        return base;
    const QFileInfo f(base);
    return f.path() + QLatin1Char('/') + f.completeBaseName() + QStringLiteral("-%1.").arg(call) + f.suffix();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("softboard-call"));
    QCoreApplication::setApplicationVersion(QStringLiteral(FXO_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Liga para as linhas SIP da placa de software, como um softphone: fala um arquivo, tecla, grava o que ouve\n"
        "e mostra o RTP recebido. Sai com 0 quando todas as chamadas foram atendidas; senão com o status SIP\n"
        "menos 300 (486 Busy Here: 186, 404: 104) ou 1."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("PORTA"), QStringLiteral("porta da placa (sip:PORTA@127.0.0.1:5060)"),
                                 QStringLiteral("[PORTA]"));
    const QCommandLineOption to(QStringLiteral("to"), QStringLiteral("URI chamado (padrão sip:127.0.0.1:5060: a primeira porta livre)"),
                                QStringLiteral("URI"));
    const QCommandLineOption dtmf(QStringLiteral("dtmf"), QStringLiteral("teclas a enviar depois de atendida (0-9 * # A-D)"),
                                  QStringLiteral("TECLAS"));
    const QCommandLineOption mode(QStringLiteral("dtmf-mode"), QStringLiteral("rfc4733 (padrão), info ou inband"),
                                  QStringLiteral("MODO"), QStringLiteral("rfc4733"));
    const QCommandLineOption play(QStringLiteral("play"), QStringLiteral("arquivo de som falado depois de atendida"),
                                  QStringLiteral("ARQUIVO"));
    const QCommandLineOption record(QStringLiteral("record"), QStringLiteral("grava em WAV o que a chamada ouviu"),
                                    QStringLiteral("ARQUIVO"));
    const QCommandLineOption hangupAfter(QStringLiteral("hangup-after"),
                                         QStringLiteral("desliga tantos segundos depois de atendida (padrão: espera a placa)"),
                                         QStringLiteral("SEGUNDOS"));
    const QCommandLineOption cancelAfter(QStringLiteral("cancel-after"),
                                         QStringLiteral("desiste (CANCEL) se não for atendida em tantos segundos"),
                                         QStringLiteral("SEGUNDOS"));
    const QCommandLineOption calls(QStringLiteral("calls"), QStringLiteral("chamadas ao mesmo tempo (padrão 1)"),
                                   QStringLiteral("N"), QStringLiteral("1"));
    parser.addOptions({to, dtmf, mode, play, record, hangupAfter, cancelAfter, calls});
    parser.process(app);

    const auto usage = [](const QString &why) {
        std::fprintf(stderr, "softboard-call: %s\n", qPrintable(why));
        return 2;
    };
    SipCaller::Plan plan;
    const QStringList args = parser.positionalArguments();
    if (args.size() > 1 || (args.size() == 1 && parser.isSet(to)))
        return usage(QStringLiteral("dê uma PORTA ou --to, não os dois"));
    if (args.size() == 1) {
        bool ok = false;
        const int port = args[0].toInt(&ok);
        if (!ok || port < 1)
            return usage(QStringLiteral("porta inválida: %1").arg(args[0]));
        plan.to = QStringLiteral("sip:%1@127.0.0.1:5060").arg(port);
    } else {
        plan.to = parser.isSet(to) ? parser.value(to) : QStringLiteral("sip:127.0.0.1:5060");
    }
    plan.keys = parser.value(dtmf).toUpper();
    for (QChar c : plan.keys) {
        if (!QStringLiteral("0123456789*#ABCD").contains(c))
            return usage(QStringLiteral("tecla inválida: %1").arg(c));
    }
    const QString m = parser.value(mode);
    if (m == QLatin1String("rfc4733"))
        plan.keyMode = SipCaller::KeyMode::Rfc4733;
    else if (m == QLatin1String("info"))
        plan.keyMode = SipCaller::KeyMode::Info;
    else if (m == QLatin1String("inband"))
        plan.keyMode = SipCaller::KeyMode::InBand;
    else
        return usage(QStringLiteral("--dtmf-mode: rfc4733, info ou inband, não %1").arg(m));
    const auto seconds = [&](const QCommandLineOption &o, double *out) {
        bool ok = true;
        if (parser.isSet(o))
            *out = QLocale::c().toDouble(parser.value(o), &ok);
        return ok && *out >= 0;
    };
    if (!seconds(hangupAfter, &plan.hangUpAfterSeconds) || !seconds(cancelAfter, &plan.giveUpAfterSeconds))
        return usage(QStringLiteral("segundos inválidos"));
    bool ok = false;
    plan.calls = parser.value(calls).toInt(&ok);
    if (!ok || plan.calls < 1 || plan.calls > 1024)
        return usage(QStringLiteral("--calls: de 1 a 1024"));
    if (parser.isSet(play)) {
        QString error;
        const Audio::SharedSamples samples = Audio::load(parser.value(play), &error);
        if (!samples)
            return usage(QStringLiteral("%1: %2").arg(parser.value(play), error));
        plan.say = *samples;
    }
    plan.keepHeard = parser.isSet(record);

    std::mutex out;
    const auto report = [&out](const QString &line) {
        std::lock_guard lock(out);
        std::printf("%s %s\n", qPrintable(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"))), qPrintable(line));
        std::fflush(stdout);
    };
    std::vector<SipCaller::Result> results;
    QString error;
    if (!SipCaller::run(plan, report, &results, &error)) {
        std::fprintf(stderr, "softboard-call: %s\n", qPrintable(error));
        return 1;
    }
    int status = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const SipCaller::Result &r = results[i];
        const int n = int(i) + 1;
        if (r.answered) {
            report(QStringLiteral("chamada %1: fim (%2); RTP enviados %3; recebidos: %4")
                       .arg(n)
                       .arg(r.hungUpBy.isEmpty() ? QStringLiteral("?") : QStringLiteral("desligou: ") + r.hungUpBy)
                       .arg(r.packetsSent)
                       .arg(r.received.summary()));
        } else {
            report(QStringLiteral("chamada %1: fim sem atender (%2 %3)").arg(n).arg(r.status).arg(r.reason));
            if (!status)
                status = exitStatus(r.status);
        }
        if (plan.keepHeard) {
            QString why;
            if (!Audio::save(recordPath(parser.value(record), n), r.heard, &why))
                std::fprintf(stderr, "softboard-call: %s\n", qPrintable(why));
        }
    }
    if (results.size() > 1) {
        int answered = 0;
        for (const auto &r : results)
            answered += r.answered ? 1 : 0;
        report(QStringLiteral("%1 de %2 chamadas atendidas").arg(answered).arg(results.size()));
    }
    return status;
}
