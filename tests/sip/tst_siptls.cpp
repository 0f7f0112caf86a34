// The board's SIP lines over TLS, with their audio as SRTP: certificates made here with
// openssl, calls placed by the call tool.
#include "ScriptedUa.h"
#include "SipBoard.h"
#include "StreamUa.h"
#include "TestHome.h"
#include "TestPki.h"

#include "Audio.h"
#include "PortReports.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QScopeGuard>

// The tests share only the certificates in m_pki, made once by initTestCase; each starts a board
// of its own. Qt Test runs the slots in the order they are declared, so their order here matters.
class TstSipTls : public QObject
{
    Q_OBJECT

    TestPki m_pki;
    QString pki(const char *name) const { return m_pki.path(name); }
    QByteArray tlsSettings(const QByteArray &extra = {}) const { return m_pki.boardSettings(extra); }
    // The user part of the address is the number of the board's port that should ring: sips(b, 2)
    // gives sips:2@ followed by host and port, and callOverTls then waits for a ring on port 2.
    // The board must have been started, for its TLS port to be known.
    static QString sips(SipBoard &b, int port)
    {
        const QString tls = static_cast<SipLines *>(b.board.lines().get())->localAddress(SipSettings::Transport::Tls);
        return QStringLiteral("sips:%1@%2").arg(port).arg(tls);
    }

private slots:
    void initTestCase();
    // First: libre's warnings are counted per kind for the whole program, 10 s a line.
    void libreWarningsReachTheLogEscaped();
    void callOverTls();
    void speechAsSrtp();
    void plainAudioWhenSrtpIsRequired();
    void aCertificateOfAnotherCa();
    void srtpOfferedOutsideTls();
    void aStrangerGetsNoHandshake();
    void protocolsAndSuites_data();
    void protocolsAndSuites();
    void clientCertificates_data();
    void clientCertificates();
    void anInviteWithoutOfferGetsAnSrtpOffer_data();
    void anInviteWithoutOfferGetsAnSrtpOffer();
};

void TstSipTls::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        QSKIP("openssl is not installed; the test makes its certificates with it");
    QVERIFY(m_pki.makeCa(QStringLiteral("ca")));
    // A CA has to exist before it can sign. The board and the caller both get certificates of ca,
    // while outra signs nothing: its own certificate serves as the wrong CA, both for a client
    // checking the board and for the board checking a client.
    QVERIFY(m_pki.makeSigned(QStringLiteral("board"), QStringLiteral("ca")));
    QVERIFY(m_pki.makeCa(QStringLiteral("outra")));
    QVERIFY(m_pki.makeSigned(QStringLiteral("caller"), QStringLiteral("ca")));
}

void TstSipTls::callOverTls()
{
    SipBoard b(tlsSettings());
    QVERIFY(b.start());
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    // The caller is a separate process that trusts ca and hangs up by itself, so the far end
    // finishes the call and the board has to report it.
    tool.start(program("softboard-call"), {QStringLiteral("--to"), sips(b, 2), QStringLiteral("--tls-ca"),
                                           pki("ca.pem"), QStringLiteral("--hangup-after"), QStringLiteral("1")});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(2) >= 1, 5000);
    QCOMPARE(b.board.AnswerCall(2, 0), 0);
    // waitForFinished blocks without running this thread's event loop, so the report and the log
    // line are waited for afterwards with QTRY_VERIFY.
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
    // One call tests both directions: the tool sends the key 7 and records what the board says,
    // then hangs up after 4 s.
    tool.start(program("softboard-call"),
               {QStringLiteral("--to"), sips(b, 1), QStringLiteral("--tls-ca"), pki("ca.pem"), QStringLiteral("--srtp"),
                QStringLiteral("--record"), heard, QStringLiteral("--dtmf"), QStringLiteral("7"),
                QStringLiteral("--hangup-after"), QStringLiteral("4")});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 5000);
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    QCOMPARE(b.board.PlayCurrency(1, QStringLiteral("12,34"), QStringLiteral(""), 0), 0);
    // The recording is read only after the tool has exited, when the file is complete.
    QVERIFY(tool.waitForFinished(15'000));
    const QString said = QString::fromUtf8(tool.readAll());
    QVERIFY2(tool.exitCode() == 0, qPrintable(said));
    // The caller's key came through SRTP one way, the board's speech the other.
    QTRY_VERIFY(b.reports(1).contains(7));
    QTRY_VERIFY(b.log().contains(QStringLiteral("SRTP enviados")));
    const QString rendered = out.filePath(QStringLiteral("dito.wav"));
    QProcess say;
    // Renders the same amount from the stock signals without any call, as the reference to look
    // for in the recording.
    say.start(program("softboard-say"),
              {QStringLiteral("money"), QStringLiteral("12,34"), QStringLiteral("--stocksigs"),
               QStringLiteral(FXO_STOCKSIGS), QStringLiteral("--wav"), rendered});
    QVERIFY(say.waitForFinished(10'000) && say.exitCode() == 0);
    const auto want = Audio::load(rendered, nullptr);
    const auto got = Audio::load(heard, nullptr);
    QVERIFY(want && got);
    // μ-law both ways: the speech decoded at the caller is the spoken value, to the codec's steps.
    const std::vector<std::int16_t> &w = *want, &g = *got;
    // Sample offset in the recording where the speech starts, or -1 while it has not been found.
    qsizetype at = -1;
    // The speech starts at an unknown point, so the reference is tried at every offset. The bound
    // keeps g[start + i] inside the recording, and a recording shorter than the reference gives no
    // round at all, which fails the check below.
    for (std::size_t start = 0; start + w.size() <= g.size() && at < 0; ++start) {
        bool same = true;
        // Every 97th sample is enough to tell the speech apart and keeps the search fast: a
        // reference of 8000 samples takes 83 comparisons per offset at most. The steps of μ-law
        // grow with the level, so the tolerance is an eighth of the sample but at least 64: a
        // sample of 8000 may differ by 1000, one of 100 by 64.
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
    tool.start(program("softboard-call"),
               {QStringLiteral("--to"), sips(b, 1), QStringLiteral("--tls-ca"), pki("ca.pem")});
    QVERIFY(tool.waitForFinished(10'000));
    // The tool's exit code is the SIP status less 300, here 188. An exit code has only 8 bits on
    // Unix, so 488 itself would not fit.
    QCOMPARE(tool.exitCode(), 488 - 300);
    // The offer has to be refused before the port rings, or the operator would be called to a call
    // that cannot be taken.
    QCOMPARE(b.rings.count(), 0);
}

void TstSipTls::aCertificateOfAnotherCa()
{
    SipBoard b(tlsSettings());
    QVERIFY(b.start());
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    // The board's certificate is signed by ca, but the tool is told to trust only outra, so it is
    // the caller that breaks off the handshake.
    tool.start(program("softboard-call"),
               {QStringLiteral("--to"), sips(b, 1), QStringLiteral("--tls-ca"), pki("outra.pem")});
    QVERIFY(tool.waitForFinished(15'000));
    const QString out = QString::fromUtf8(tool.readAll());
    // Exit code 1 sets a failed connection apart from a refusal by SIP status, which would give
    // 188 for a 488.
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
    // With RTP/SAVP in place of RTP/AVP the media line offers SRTP alone, so the board cannot fall
    // back to plain audio. The setting is optional, not off, which leaves the UDP signalling as
    // the reason for the 488.
    caller.invite(
        "1", caller.sdp("0", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n")
                 .replace("RTP/AVP", "RTP/SAVP"));
    const auto refused = caller.final();
    QVERIFY(refused);
    QCOMPARE(refused->status, 488);
    QTRY_VERIFY(b.log().contains(QStringLiteral("SRTP só com a sinalização em TLS")));
}

namespace {

// Gives host and port alone, as StreamUa and s_client take them; sips() builds a SIP address from
// the same value.
QString tlsAddress(SipBoard &b)
{
    return static_cast<SipLines *>(b.board.lines().get())->localAddress(SipSettings::Transport::Tls);
}

// openssl s_client against the board: whether the handshake completed, and what it printed.
std::pair<bool, QString> sClient(const QString &address, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"),
            QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"), address} + args);
    // s_client reads its standard input once connected. The end of input makes it leave after the
    // handshake instead of waiting for something to send.
    p.closeWriteChannel();
    if (!p.waitForFinished(10'000))
        p.kill();
    const QString out = QString::fromUtf8(p.readAll());
    // s_client also prints a cipher line when the handshake failed, with (NONE) as the name, so
    // finding the words is not enough; the exit code must be 0 as well.
    return {p.exitCode() == 0 && out.contains(QStringLiteral("Cipher is"))
                && !out.contains(QStringLiteral("Cipher is (NONE)")),
            out};
}

} // namespace

void TstSipTls::aStrangerGetsNoHandshake()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0))
        QSKIP("no second loopback address (127.0.0.2) to play the stranger from");
    SipBoard b(tlsSettings("allow=127.0.0.1/32\n"));
    QVERIFY(b.start());
    StreamUa stranger;
    // Here the connect has to fail, since for TLS it includes the handshake. The CA given is the
    // right one, so the certificate cannot be the cause.
    QVERIFY(!stranger.connectTo(tlsAddress(b), QHostAddress(QStringLiteral("127.0.0.2")), true, pki("ca.pem")));
    // The log names the stranger's address, which shows that the board turned the connection away
    // and that the client did not fail for a reason of its own.
    QTRY_VERIFY(b.log().contains(QStringLiteral("conexão de 127.0.0.2:")));
    StreamUa caller;
    // The counterpart: the same CA and the same board, from an allowed address. Without it, a
    // board that completed no handshake at all would pass.
    QVERIFY2(caller.connectTo(tlsAddress(b), QHostAddress::LocalHost, true, pki("ca.pem")),
             qPrintable(caller.socket.errorString()));
}

void TstSipTls::protocolsAndSuites_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("taken");
    // No suite is named, because -cipher only governs TLS 1.2 and older, and the suites of TLS 1.3
    // are all AEAD.
    QTest::addRow("TLS 1.3") << QStringList{QStringLiteral("-tls1_3")} << true;
    // Each TLS 1.2 row offers a single suite, so the handshake can only succeed if the board
    // accepts that one. The RSA in the name is the type of the certificate's key: the rows that
    // must succeed need a board certificate with an RSA key.
    QTest::addRow("TLS 1.2, ECDHE and AES-GCM") << QStringList{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"),
                                                               QStringLiteral("ECDHE-RSA-AES128-GCM-SHA256")}
                                                << true;
    QTest::addRow("TLS 1.2, ECDHE and ChaCha20") << QStringList{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"),
                                                                QStringLiteral("ECDHE-RSA-CHACHA20-POLY1305")}
                                                 << true;
    // The cipher is the AES-GCM of the accepted row above; only the ECDHE is gone, so the key
    // exchange alone must cause the refusal.
    QTest::addRow("TLS 1.2, RSA key exchange: no forward secrecy")
        << QStringList{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("AES128-GCM-SHA256")}
        << false;
    // Here ECDHE stays and the cipher changes, so this refusal is down to CBC. The next row shows
    // that a stronger hash in the MAC does not make it acceptable.
    QTest::addRow("TLS 1.2, CBC: no AEAD")
        << QStringList{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("ECDHE-RSA-AES128-SHA")}
        << false;
    QTest::addRow("TLS 1.2, CBC with SHA-256")
        << QStringList{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("ECDHE-RSA-AES128-SHA256")}
        << false;
}

void TstSipTls::protocolsAndSuites()
{
    QFETCH(QStringList, args);
    QFETCH(bool, taken);
    SipBoard b(tlsSettings());
    QVERIFY(b.start());
    const auto [done, out] = sClient(tlsAddress(b), args);
    QVERIFY2(done == taken, qPrintable(out.left(2000)));
}

void TstSipTls::clientCertificates_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("requested");   // the board sent a CertificateRequest
    // The rows are fixed to TLS 1.2, where the server checks the client's certificate before the
    // handshake ends. In TLS 1.3 the client finishes first and s_client could report success for a
    // certificate the board then refuses.
    const QStringList tls12{QStringLiteral("-tls1_2")};
    QTest::addRow("not asked for by default") << QByteArray() << tls12 << true << false;
    QTest::addRow("asked for, and none given") << QByteArray("tls_verify_clients=true\n") << tls12 << false << true;
    // The file names are bare here; clientCertificates turns them into paths in the directory of
    // m_pki.
    QTest::addRow("asked for, and one of the CA given")
        << QByteArray("tls_verify_clients=true\n")
        << (tls12
            + QStringList{QStringLiteral("-cert"), QStringLiteral("caller.pem"), QStringLiteral("-key"),
                          QStringLiteral("caller.key")})
        << true << true;
    // The certificate and its key belong together, so the client can prove that it holds the key;
    // only the CA is wrong.
    QTest::addRow("asked for, and one of another CA given")
        << QByteArray("tls_verify_clients=true\n")
        << (tls12
            + QStringList{QStringLiteral("-cert"), QStringLiteral("outra.pem"), QStringLiteral("-key"),
                          QStringLiteral("outra.key")})
        << false << true;
}

void TstSipTls::clientCertificates()
{
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, args);
    QFETCH(bool, taken);
    QFETCH(bool, requested);
    // A row with settings also gets the CA to check clients against: tls_verify_clients=true, then
    // tls_ca with the path of ca.pem, each on its own line. The default row gets neither, so it
    // tests the board as configured without them.
    SipBoard b(tlsSettings(settings + (settings.isEmpty() ? QByteArray() : "tls_ca=" + pki("ca.pem").toUtf8() + "\n")));
    QVERIFY(b.start());
    // QFETCH makes a local copy, so the names can be replaced in place. Options such as -cert have
    // neither ending and stay as they are.
    for (QString &a : args) {
        if (a.endsWith(QLatin1String(".pem")) || a.endsWith(QLatin1String(".key")))
            a = m_pki.path(a.toLatin1().constData());
    }
    const auto [done, out] = sClient(tlsAddress(b), args);
    QVERIFY2(done == taken, qPrintable(out.left(3000)));
    // s_client prints this line only when the server sent a CertificateRequest. It tells a client
    // let in unasked from one let in for its certificate, which the result of the handshake
    // cannot.
    QVERIFY2(out.contains(QStringLiteral("Client Certificate Types")) == requested, qPrintable(out.left(3000)));
}

void TstSipTls::libreWarningsReachTheLogEscaped()
{
    SipBoard b(tlsSettings());
    QVERIFY(b.start());
    // Bytes that are no TLS record, with a terminal's escape among them.
    QTcpSocket junk;
    junk.connectToHost(QHostAddress::LocalHost, quint16(tlsAddress(b).section(QLatin1Char(':'), -1).toInt()));
    QVERIFY(junk.waitForConnected(5000));
    // The escape byte comes first, where a TLS record has its content type, so the very first byte
    // is already wrong.
    junk.write("\x1b[31mINVITE sip:1@x SIP/2.0\r\n\r\n");
    junk.flush();
    // The warning must be in the log before the escape is looked for; an empty log would pass that
    // check as well.
    QTRY_VERIFY(b.log().contains(QStringLiteral("fxo.board.sip: libre: tls")));
    QVERIFY(!b.log().contains(QLatin1Char('\x1b')));
}

void TstSipTls::anInviteWithoutOfferGetsAnSrtpOffer_data()
{
    QTest::addColumn<QByteArray>("encryption");
    QTest::addRow("optional") << QByteArray("optional");
    QTest::addRow("required") << QByteArray("required");
}

void TstSipTls::anInviteWithoutOfferGetsAnSrtpOffer()
{
    QFETCH(QByteArray, encryption);
    SipBoard b(tlsSettings("media_encryption=" + encryption + "\n"));
    QVERIFY(b.start());
    // The answer's line, checked at the end, is at debug.
    QLoggingCategory::setFilterRules(QStringLiteral("fxo.board.sip.debug=true"));
    // The filter rules hold for the whole process, so they are cleared again on every way out,
    // also when a check fails and returns early.
    const auto rules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    StreamUa ua;
    QVERIFY2(ua.connectTo(tlsAddress(b), QHostAddress::LocalHost, true, pki("ca.pem")),
             qPrintable(ua.socket.errorString()));
    // No body means no offer, so by SIP's rules the board has to make the offer in its 200 and
    // gets the answer in the ACK.
    ua.write(ua.request("INVITE", "1"));
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 5000);
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    std::optional<SipMessage> ok;
    // Skips provisional answers such as 180. The loop also ends when no message comes, and the
    // check after it then fails on the empty value.
    while ((ok = ua.next()) && ok->status < 200) {
    }
    QVERIFY(ok && ok->status == 200);
    QVERIFY2(ok->body.contains("RTP/SAVP"), ok->body.constData());
    // With optional as with required the offer must carry a key, since the signalling runs over
    // TLS.
    QVERIFY2(ok->body.contains("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), ok->body.constData());
    // The answer in the ACK takes SRTP: the call goes on.
    const QByteArray answer =
        "v=0\r\no=ua 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 42998 RTP/SAVP 0\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
    // The To of the 200 carries the tag the board added. The ACK must repeat it to belong to this
    // call.
    const QByteArray to = ok->header("To");
    QByteArray ack = ua.request("ACK", "1", "Content-Type: application/sdp\r\n", answer);
    // Cuts the To line that request() wrote, from its name up to the CRLF, and puts the one from
    // the 200 in its place. The CRLF itself stays, so the headers after it are untouched.
    ack.replace("CSeq: 1 ACK", "CSeq: 1 ACK")
        .replace(ack.mid(ack.indexOf("To: "), ack.indexOf("\r\n", ack.indexOf("To: ")) - ack.indexOf("To: ")),
                 "To: " + to);
    ua.write(ack);
    // Time for the board to hang up if it does not accept the answer; checked at once, the line
    // would still be off hook from AnswerCall.
    QTest::qWait(500);
    QCOMPARE(b.board.lineState(1), LineState::OffHook);
    QVERIFY(!b.reports(1).contains(PortReport::FarEndHungUp));
    QTRY_VERIFY(b.log().contains(QStringLiteral("atendida")));
}

FXO_TEST_GUILESS_MAIN(TstSipTls)
#include "tst_siptls.moc"
