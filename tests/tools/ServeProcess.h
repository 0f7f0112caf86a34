#pragma once

// softboard-serve and the call tool as the tests run them: processes of their own, with a
// library folder of the test's own.
#include "sip/SipBoard.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>

// softboard-serve with a library folder of its own: its board.ini ([sip] on a free port of
// this machine unless given) and the prompt set the build made.
struct Serve {
    QTemporaryDir dir;
    QProcess process;
    QStringList lines;   // stdout, line by line
    QString errors;      // stderr: the board's log and the program's own lines
    QByteArray pending;

    explicit Serve(const QByteArray &ini = {})
    {
        QFile file(dir.filePath(QStringLiteral("board.ini")));
        file.open(QIODevice::WriteOnly);
        file.write(ini.isNull()
                       ? QByteArray("[lines]\nbackend=sip\n[audio]\ncapture_folder=capturas\n[log]\nfile=board.log\n"
                                    "[sip]\nlisten=127.0.0.1:0\nrtp_ports=40000-59999\n")
                       : ini);
        file.close();
        QFile::link(QStringLiteral(FXO_STOCKSIGS), dir.filePath(QStringLiteral("StockSigs")));
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            pending += process.readAllStandardOutput();
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                lines << QString::fromUtf8(pending.left(end));
                pending.remove(0, end + 1);
            }
        });
        QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                         [this] { errors += QString::fromUtf8(process.readAllStandardError()); });
    }
    ~Serve()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    QString file(const QString &name) const { return dir.filePath(name); }
    bool done() const { return process.state() == QProcess::NotRunning; }
    void writeIni(const QByteArray &ini) const
    {
        QFile f(file(QStringLiteral("board.ini")));
        f.open(QIODevice::WriteOnly);
        f.write(ini);
    }
    void start(const QStringList &args)
    {
        process.start(program("softboard-serve"), QStringList{QStringLiteral("--biblioteca"), dir.path()} + args);
    }
    // The control API's address: the second line, when it was asked for ("ws://127.0.0.1:N/").
    QString control() const
    {
        return lines.size() > 1
                       && (lines[1].startsWith(QLatin1String("ws://")) || lines[1].startsWith(QLatin1String("wss://")))
                   ? lines[1]
                   : QString();
    }
    // The lines' address: the first line, once the board started.
    QString address() const
    {
        static const QRegularExpression form(QStringLiteral("^127\\.0\\.0\\.1:\\d+$"));
        return !lines.isEmpty() && form.match(lines.first()).hasMatch() ? lines.first() : QString();
    }
    QString uri(int port) const { return QStringLiteral("sip:%1@%2").arg(port).arg(address()); }

    // The console's log lines after the address, without their time: "(Port 1) Ring...".
    QStringList events() const
    {
        static const QRegularExpression stamped(QStringLiteral("^<\\d\\d:\\d\\d:\\d\\d>(.*)$"));
        QStringList out;
        for (qsizetype i = (address().isEmpty() ? 0 : 1) + (control().isEmpty() ? 0 : 1); i < lines.size(); ++i) {
            const auto m = stamped.match(lines[i]);
            out << (m.hasMatch() ? m.captured(1) : QStringLiteral("NOT STAMPED: ") + lines[i]);
        }
        return out;
    }
    // Those of one port, in order.
    QStringList eventsOf(int port) const
    {
        const QString tag = QStringLiteral("(Port %1) ").arg(port);
        QStringList out;
        for (const QString &e : events()) {
            if (e.startsWith(tag))
                out << e.mid(tag.size());
        }
        return out;
    }
    void signal(int number) const { ::kill(pid_t(process.processId()), number); }
};

// The call tool, as its own process.
struct Call {
    QProcess process;
    explicit Call(const QStringList &args)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program("softboard-call"), args);
    }
    ~Call()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    bool done() const { return process.state() == QProcess::NotRunning; }
    QString output() { return QString::fromUtf8(process.readAll()); }
};

