// The board's SIP lines over TLS, with their audio as SRTP: certificates made here with
// openssl, calls placed by the call tool.
#include "ScriptedUa.h"
#include "SipBoard.h"
#include "TestHome.h"

#include "Audio.h"
#include "PortReports.h"

#include <QProcess>

// Runs a SipBoard inside the test process and calls it from outside, mostly with the
// softboard-call program, then checks both ends: the board's reports, rings and log, and the
// tool's exit code and output. The certificates in m_pki are made once in initTestCase;
// tlsSettings gives one to the board, and the TLS tests give a CA file to the tool. Each test
// starts its own board, so the certificate folder is all they share. The last test needs no
// certificate: it sends a scripted offer over UDP.
class TstSipTls : public QObject
{
    Q_OBJECT

    QTemporaryDir m_pki;
    QString pki(const char *name) const { return m_pki.filePath(QLatin1String(name)); }

    // Blocks until openssl ends. A program that cannot start, takes more than 30 seconds or exits
    // non-zero gives false, with its merged output as a warning, since callers see only the bool.
    // Relative file names in args resolve against folder.
    static bool run(const QStringList &args, const QString &folder)
    {
        QProcess p;
        p.setWorkingDirectory(folder);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), args);
        if (!p.waitForFinished(30'000) || p.exitCode() != 0) {
            qWarning("openssl %s: %s", qPrintable(args.join(QLatin1Char(' '))), p.readAll().constData());
            return false;
        }
        return true;
    }
    // A CA, and a certificate for 127.0.0.1 that it signs.
    bool makeCa(const QString &name, bool withBoard)
    {
        const QString key = name + QStringLiteral(".key"), cert = name + QStringLiteral(".pem");
        // -nodes leaves the key without a passphrase, as nobody is there to type one. The name
        // becomes both the file names and the subject: "outra" gives outra.key, outra.pem and
        // /CN=outra.
        if (!run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                  QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"),
                  QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=%1").arg(name)},
                 m_pki.path()))
            return false;
        if (!withBoard)
            return true;
        // The address has to be in the certificate as an IP entry for a client that matches it
        // against the host it dialled. It goes in through -extfile at signing, because the request
        // below carries only a subject.
        QFile ext(pki("ext.cnf"));
        ext.open(QIODevice::WriteOnly);
        ext.write("subjectAltName=IP:127.0.0.1\n");
        // Closing flushes the text to disk before openssl reads the file.
        ext.close();
        // The order matters: the first command writes board.key and board.csr, the second signs
        // that request with this CA's key. && skips the signing when the request failed.
        return run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                    QStringLiteral("-keyout"), QStringLiteral("board.key"), QStringLiteral("-out"), QStringLiteral("board.csr"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
                   m_pki.path())
            && run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("board.csr"),
                    QStringLiteral("-CA"), cert, QStringLiteral("-CAkey"), key, QStringLiteral("-CAcreateserial"),
                    QStringLiteral("-out"), QStringLiteral("board.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), QStringLiteral("ext.cnf")},
                   m_pki.path());
    }
    // Port 0 lets the system choose free ports, so tests don't collide on a fixed one. extra goes
    // last and brings its own newline, as in "media_encryption=required\n".
    QByteArray tlsSettings(const QByteArray &extra = {}) const
    {
        return "listen=udp:127.0.0.1:0, tls:127.0.0.1:0\ntls_certificate=" + pki("board.pem").toUtf8() + "\ntls_key="
            + pki("board.key").toUtf8() + "\n" + extra;
    }
    static QString sips(SipBoard &b, int port)
    {
        const QString tls = static_cast<SipLines *>(b.board.lines().get())->localAddress(SipSettings::Transport::Tls);
        return QStringLiteral("sips:%1@%2").arg(port).arg(tls);
    }

private slots:
    void initTestCase();
    void callOverTls();
    void speechAsSrtp();
    void plainAudioWhenSrtpIsRequired();
    void aCertificateOfAnotherCa();
    void srtpOfferedOutsideTls();
};

void TstSipTls::initTestCase()
{
    // A skip here skips every test in the class, the UDP one included.
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        QSKIP("openssl is not installed; the test makes its certificates with it");
    QVERIFY(makeCa(QStringLiteral("ca"), true));
    // This CA signs nothing. Passing true would overwrite board.pem with one signed by it, and the
    // other tests trust ca.pem.
    QVERIFY(makeCa(QStringLiteral("outra"), false));
}

void TstSipTls::callOverTls()
{
    SipBoard b(tlsSettings());
    QVERIFY(b.start());
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program("softboard-call"), {QStringLiteral("--to"), sips(b, 2), QStringLiteral("--tls-ca"), pki("ca.pem"),
                                           QStringLiteral("--hangup-after"), QStringLiteral("1")});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(2) >= 1, 5000);
    QCOMPARE(b.board.AnswerCall(2, 0), 0);
    // waitForFinished does not run this thread's event loop, so what the hang-up causes on the
    // board is polled for afterwards instead of being checked once.
    QVERIFY(tool.waitForFinished(10'000));
    const QString out = QString::fromUtf8(tool.readAll());
    QVERIFY2(tool.exitCode() == 0, qPrintable(out));
    QTRY_VERIFY(b.reports(2).contains(PortReport::FarEndHungUp));
    QTRY_VERIFY(b.log().contains(QStringLiteral("(127.0.0.1:")));
}

void TstSipTls::speechAsSrtp()
{
    SipBoard b(tlsSettings("media_encryption=required\n"));
    QVERIFY(b.start());
    QTemporaryDir out;
    const QString heard = out.filePath(QStringLiteral("ouvido.wav"));
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    // The 7 sent as DTMF is the 7 looked for in the board's reports, and the recording is what the
    // spoken value is searched for in.
    tool.start(program("softboard-call"), {QStringLiteral("--to"), sips(b, 1), QStringLiteral("--tls-ca"), pki("ca.pem"),
                                           QStringLiteral("--srtp"), QStringLiteral("--record"), heard, QStringLiteral("--dtmf"),
                                           QStringLiteral("7"), QStringLiteral("--hangup-after"), QStringLiteral("4")});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 5000);
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    QCOMPARE(b.board.PlayCurrency(1, QStringLiteral("12,34"), QStringLiteral(""), 0), 0);
    QVERIFY(tool.waitForFinished(15'000));
    const QString said = QString::fromUtf8(tool.readAll());
    QVERIFY2(tool.exitCode() == 0, qPrintable(said));
    // The caller's key came through SRTP one way, the board's speech the other.
    QTRY_VERIFY(b.reports(1).contains(7));
    QTRY_VERIFY(b.log().contains(QStringLiteral("SRTP enviados")));
    const QString rendered = out.filePath(QStringLiteral("dito.wav"));
    QProcess say;
    // Renders the same value, "12,34", straight to a file, as the reference for what the caller
    // should have heard.
    say.start(program("softboard-say"), {QStringLiteral("money"), QStringLiteral("12,34"), QStringLiteral("--stocksigs"),
                                         QStringLiteral(FXO_STOCKSIGS), QStringLiteral("--wav"), rendered});
    QVERIFY(say.waitForFinished(10'000) && say.exitCode() == 0);
    const auto want = Audio::load(rendered, nullptr);
    const auto got = Audio::load(heard, nullptr);
    QVERIFY(want && got);
    // μ-law both ways: the speech decoded at the caller is the spoken value, to the codec's steps.
    const std::vector<std::int16_t> &w = *want, &g = *got;
    qsizetype at = -1;
    // Where the speech begins in the recording is unknown, so the reference is tried at each
    // offset until one fits. A recording shorter than the reference never enters the loop and
    // leaves at as -1. Adding on the left avoids an unsigned subtraction that could wrap.
    for (std::size_t start = 0; start + w.size() <= g.size() && at < 0; ++start) {
        bool same = true;
        // Comparing every 97th sample, and stopping at the first miss, keeps the search cheap. The
        // tolerance grows with the level, as μ-law steps do: a sample of 8000 may be off by 1000,
        // one of 100 by 64.
        for (std::size_t i = 0; i < w.size() && same; i += 97)
            same = std::abs(int(g[start + i]) - int(w[i])) <= std::max(64, std::abs(int(w[i])) / 8);
        if (same)
            at = qsizetype(start);
    }
    QVERIFY2(at >= 0, "the spoken value is not in what the caller heard");
}

void TstSipTls::plainAudioWhenSrtpIsRequired()
{
    SipBoard b(tlsSettings("media_encryption=required\n"));
    QVERIFY(b.start());
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    // Without --srtp the tool offers plain audio; the signalling itself is still TLS with the
    // right CA.
    tool.start(program("softboard-call"), {QStringLiteral("--to"), sips(b, 1), QStringLiteral("--tls-ca"), pki("ca.pem")});
    QVERIFY(tool.waitForFinished(10'000));
    // A process exit code has only 8 bits on Unix, too few for 488, so the tool's code for this
    // refusal is the status less 300: 188.
    QCOMPARE(tool.exitCode(), 488 - 300);
    QCOMPARE(b.rings.count(), 0);
}

void TstSipTls::aCertificateOfAnotherCa()
{
    SipBoard b(tlsSettings());
    QVERIFY(b.start());
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    // The board's certificate was signed by "ca", but the tool is told to trust only "outra". The
    // call must end at the handshake, with exit code 1 instead of one derived from a SIP status,
    // and without a ring.
    tool.start(program("softboard-call"), {QStringLiteral("--to"), sips(b, 1), QStringLiteral("--tls-ca"), pki("outra.pem")});
    QVERIFY(tool.waitForFinished(15'000));
    const QString out = QString::fromUtf8(tool.readAll());
    QVERIFY2(tool.exitCode() == 1, qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("certificado TLS recusado")), qPrintable(out));
    QCOMPARE(b.rings.count(), 0);
}

void TstSipTls::srtpOfferedOutsideTls()
{
    // Keys in an SDP sent in the clear protect nothing: an SRTP offer over UDP is refused.
    SipBoard b("media_encryption=optional\n");
    QVERIFY(b.start());
    ScriptedUa caller(b.address);
    // Changing the profile to RTP/SAVP makes the media line agree with the a=crypto line, so the
    // body is an SRTP offer.
    caller.invite("1", caller.sdp("0", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n")
                           .replace("RTP/AVP", "RTP/SAVP"));
    const auto refused = caller.final();
    QVERIFY(refused);
    QCOMPARE(refused->status, 488);
    // 488 is also the answer to plain audio when SRTP is required, so the log has to show that the
    // transport was the reason.
    QTRY_VERIFY(b.log().contains(QStringLiteral("SRTP só com a sinalização em TLS")));
}

// The .moc include after this is needed because the Q_OBJECT class is defined in a .cpp file.
FXO_TEST_GUILESS_MAIN(TstSipTls)
#include "tst_siptls.moc"
