#pragma once

// Certificates for the TLS tests, made with openssl in a folder of the test's own: a CA and
// a certificate for 127.0.0.1 that it signs (the board's, or a caller's), and CAs that sign
// nothing of the board's.
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

struct TestPki {
    QTemporaryDir dir;
    QString path(const char *name) const { return dir.filePath(QLatin1String(name)); }

    bool run(const QStringList &args) const
    {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), args);
        if (!p.waitForFinished(30'000) || p.exitCode() != 0) {
            qWarning("openssl %s: %s", qPrintable(args.join(QLatin1Char(' '))), p.readAll().constData());
            return false;
        }
        return true;
    }
    // name.key and name.pem, a CA of its own.
    bool makeCa(const QString &name) const
    {
        return run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                    QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                    name + QStringLiteral(".key"), QStringLiteral("-out"), name + QStringLiteral(".pem"),
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=%1").arg(name)});
    }
    // who.key and who.pem, for 127.0.0.1, signed by the CA ca.
    bool makeSigned(const QString &who, const QString &ca) const
    {
        QFile ext(dir.filePath(QStringLiteral("ext.cnf")));
        ext.open(QIODevice::WriteOnly);
        ext.write("subjectAltName=IP:127.0.0.1\n");
        ext.close();
        return run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                    QStringLiteral("-nodes"), QStringLiteral("-keyout"), who + QStringLiteral(".key"),
                    QStringLiteral("-out"), who + QStringLiteral(".csr"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=127.0.0.1")})
               && run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                       who + QStringLiteral(".csr"), QStringLiteral("-CA"), ca + QStringLiteral(".pem"),
                       QStringLiteral("-CAkey"), ca + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"),
                       QStringLiteral("-out"), who + QStringLiteral(".pem"), QStringLiteral("-days"),
                       QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("ext.cnf")});
    }
    // The [sip] lines of a board listening on UDP and TLS with the board's certificate.
    QByteArray boardSettings(const QByteArray &extra = {}) const
    {
        return "listen=udp:127.0.0.1:0, tls:127.0.0.1:0\ntls_certificate=" + path("board.pem").toUtf8() + "\ntls_key="
            + path("board.key").toUtf8() + "\n" + extra;
    }
};
