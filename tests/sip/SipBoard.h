#pragma once

#include "BoardLog.h"
#include "LibreProcess.h"
#include "ReturnCodes.h"
#include "SipLines.h"
#include "SoftBoard.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// A software board on SIP lines at a free port of this machine, with the prompt set the
// build made, for tests that call it.
struct SipBoard {
    QTemporaryDir dir;
    SoftBoard board;
    QSignalSpy rings{&board, &TelephonyControl::OnRing};
    QSignalSpy values{&board, &TelephonyControl::OnPortValue};
    QString address;   // "127.0.0.1:PORT"

    explicit SipBoard(const QByteArray &sip = {}, const QByteArray &extra = {},
                      SoftBoard::Cadence cadence = SoftBoard::Cadence{}, int ports = 4)
        : board(cadence)
    {
        // As the console's main does: the board's log in its file, a descriptor for every call.
        BoardLog::install();
        SoftBoard::raiseDescriptorLimit();
        QFile ini(dir.filePath(QStringLiteral("board.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write("[board]\nports=" + QByteArray::number(ports)
                  + "\n[lines]\nbackend=sip\n[audio]\ncapture_folder=capturas\n[log]\nfile=board.log\n"
                    "[sip]\n"
                  + (sip.contains("rtp_ports=") ? QByteArray() : QByteArray("rtp_ports=40000-59999\n"))
                  + (sip.contains("listen=") ? QByteArray() : QByteArray("listen=127.0.0.1:0\n")) + sip + extra);
        ini.close();
        board.addLineBackend(QStringLiteral("sip"), [] { return std::make_unique<SipLines>(); }, true);
        board.LibraryPath(dir.path());
        board.StockSigsPath(QStringLiteral(FXO_STOCKSIGS));
    }
    bool start()
    {
        if (board.StartParlorKit() != 0)
            return false;
        address = static_cast<SipLines *>(board.lines().get())->localAddress();
        return !address.isEmpty();
    }
    QString uri(int port) const { return QStringLiteral("sip:%1@%2").arg(port).arg(address); }
    QString host() const { return address.section(QLatin1Char(':'), 0, 0); }
    QString sipPort() const { return address.section(QLatin1Char(':'), 1); }

    // What the board's log holds so far.
    QString log() const
    {
        QFile f(dir.filePath(QStringLiteral("board.log")));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    // The board finished, and its log once the finish's own line is in it: the log's thread
    // writes in order, so every line of what came before is there too, and a count of them
    // is final.
    QString logOnceFinished()
    {
        board.EndParlorKit();
        (void)QTest::qWaitFor([this] { return log().contains(QStringLiteral("biblioteca finalizada")); }, 5000);
        return log();
    }

    // The board answers the call an agent (a ScriptedUa) placed to port, once it rings; the
    // final response the agent got, or none when the port did not ring or no answer came.
    template<typename Agent>
    auto answer(Agent &caller, int port) -> decltype(caller.final())
    {
        if (!QTest::qWaitFor([&] { return ringsOf(port) >= 1; }, 5000) || board.AnswerCall(std::int16_t(port), 0) != 0)
            return {};
        return caller.final();
    }

    // A call an agent places to port with the offer given, answered by the board and
    // acknowledged: true once the agent has the board's 200 OK and has taken its answer.
    template<typename Agent>
    bool call(Agent &caller, int port, const QByteArray &offer, const QByteArray &headers = {})
    {
        caller.invite(QByteArray::number(port), offer, headers);
        const auto ok = answer(caller, port);
        if (!ok || ok->status != 200)
            return false;
        caller.takeAnswer(*ok);
        caller.ack(*ok);
        return true;
    }

    // Rings reach the test in the order the lines took the calls: once a call the agent (a
    // ScriptedUa) places to port, which nothing else rings, has rung, anything the lines took
    // before its INVITE has rung by now if it rang at all. For tests that show what did not.
    template<typename Agent>
    bool markerRings(Agent &marker, int port)
    {
        marker.invite(QByteArray::number(port), marker.sdp());
        return QTest::qWaitFor([&] { return ringsOf(port) >= 1; }, 5000);
    }

    // The reports of a port, in order.
    QList<int> reports(int port) const
    {
        QList<int> out;
        for (const auto &args : values) {
            if (args.at(0).value<qint16>() == port)
                out << args.at(1).value<qint16>();
        }
        return out;
    }
    int ringsOf(int port) const
    {
        int n = 0;
        for (const auto &args : rings)
            n += args.at(0).value<qint16>() == port ? 1 : 0;
        return n;
    }
};

// libre's process-wide state for the test program, as a program's main would hold it.
inline const LibreProcess g_libre;

// A program the tests run: its path in the build, or one on PATH.
inline QString program(const char *name)
{
    const QString built = QStringLiteral(FXO_BIN_DIR "/") + QLatin1String(name);
    return QFile::exists(built) ? built : QStandardPaths::findExecutable(QLatin1String(name));
}
