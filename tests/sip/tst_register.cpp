// The board registering to a PBX: a registrar written out here, that challenges with a
// digest (RFC 2617, qop=auth) and checks the answer, as a PBX does.
#include "ScriptedUa.h"
#include "SipBoard.h"
#include "TestHome.h"

#include <QCryptographicHash>
#include <QDirIterator>

namespace {

QByteArray md5(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// A registrar on a free port: it keeps every REGISTER, challenges the first of each
// Call-ID, and takes an answer made with its password.
struct Registrar {
    QUdpSocket socket;
    QByteArray realm = "pbx.teste";
    QByteArray password = "segredo";
    int expires = 2;               // what its 200 OK grants
    bool answers = true;
    int failing = 0;               // answers this many REGISTERs with failWith first
    int failWith = 500;
    bool challengesWrongAnswers = false;   // a wrong digest gets 401 and a new challenge, not 403
    QList<SipMessage> registers;   // in the order they came
    int accepted = 0, refused = 0;

    Registrar()
    {
        socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = socket.receiveDatagram();
                if (auto m = SipMessage::parse(d.data()); m && m->request && answers)
                    take(*m, d.senderAddress(), quint16(d.senderPort()));
            }
        });
    }
    QString uri() const { return QStringLiteral("sip:127.0.0.1:%1").arg(socket.localPort()); }

    void take(const SipMessage &m, const QHostAddress &from, quint16 port)
    {
        registers << m;
        if (failing > 0) {
            --failing;
            return reply(m, from, port, failWith, failWith == 403 ? "Forbidden" : "Server Internal Error", {});
        }
        const QByteArray auth = m.header("Authorization");
        if (auth.isEmpty())
            return reply(m, from, port, 401, "Unauthorized",
                         "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\""
                             + QByteArray::number(registers.size()) + "abc\", qop=\"auth\", algorithm=MD5\r\n");
        const auto field = [&](const char *name) {
            const QRegularExpression re(QStringLiteral("%1=\"?([^\",]*)\"?").arg(QLatin1String(name)));
            return re.match(QString::fromLatin1(auth)).captured(1).toLatin1();
        };
        const QByteArray ha1 = md5(field("username") + ':' + realm + ':' + password);
        const QByteArray ha2 = md5("REGISTER:" + field("uri"));
        const QByteArray want = md5(ha1 + ':' + field("nonce") + ':' + field("nc") + ':' + field("cnonce") + ':'
                                    + field("qop") + ':' + ha2);
        if (field("response") != want) {
            ++refused;
            if (challengesWrongAnswers)
                return reply(m, from, port, 401, "Unauthorized",
                             "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\""
                                 + QByteArray::number(registers.size()) + "xyz\", qop=\"auth\", algorithm=MD5\r\n");
            return reply(m, from, port, 403, "Forbidden", {});
        }
        ++accepted;
        const bool leaving = m.header("Contact").contains("expires=0") || m.header("Expires") == "0";
        reply(m, from, port, 200, "OK",
              leaving ? QByteArray()
                      : "Contact: " + m.header("Contact").split(';').value(0)
                            + ";expires=" + QByteArray::number(expires) + "\r\n");
    }
    void reply(const SipMessage &m, const QHostAddress &to, quint16 port, int status, const QByteArray &reason,
               const QByteArray &headers)
    {
        QByteArray r = "SIP/2.0 " + QByteArray::number(status) + ' ' + reason + "\r\n";
        for (const char *h : {"Via", "From", "Call-ID", "CSeq"})
            r += QByteArray(h) + ": " + m.header(h) + "\r\n";
        r += "To: " + m.header("To") + ";tag=reg\r\n" + headers + "Content-Length: 0\r\n\r\n";
        socket.writeDatagram(r, to, port);
    }
};

// Every file under folder, read whole.
QByteArray everyFile(const QString &folder)
{
    QByteArray all;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            all += f.readAll();
    }
    return all;
}

} // namespace

class TstRegister : public QObject
{
    Q_OBJECT
private slots:
    void registersRefreshesAndLetsGo();
    void aWrongPasswordIsRefusedAndSaidSo();
    void aRegistrarThatDoesNotAnswerLeavesTheLinesOpen();
    void throughAnOutboundProxy();
    void refusedCredentialsAreSentOncePerAttempt();
    void everyFailureIsTriedAgain_data();
    void everyFailureIsTriedAgain();
    void theTimeToRegisterIsThatOfTheAttemptThatDid();
};

void TstRegister::registersRefreshesAndLetsGo()
{
    Registrar pbx;
    SipBoard b(QStringLiteral("registrar=%1\nuser=ramal201\npassword=segredo\n").arg(pbx.uri()).toUtf8());
    QVERIFY(b.start());
    QTRY_COMPARE_WITH_TIMEOUT(pbx.accepted, 1, 5000);
    const SipMessage first = pbx.registers.last();
    QVERIFY2(first.header("Authorization").contains("username=\"ramal201\""), first.raw.constData());
    QVERIFY2(first.header("To").contains("sip:ramal201@127.0.0.1"), first.raw.constData());
    QTRY_VERIFY(b.log().contains(QStringLiteral("registrada em %1").arg(pbx.uri())));
    // The 200 OK granted 2 s: the board refreshes before they pass.
    QTRY_VERIFY_WITH_TIMEOUT(pbx.accepted >= 2, 5000);
    // A call to the board through the registered contact rings it.
    const QByteArray contact = pbx.registers.last().header("Contact");
    QVERIFY2(contact.contains("sip:ramal201@"), contact.constData());
    ScriptedUa caller(b.address);
    caller.invite("ramal201", caller.sdp());
    QTRY_VERIFY_WITH_TIMEOUT(b.rings.count() >= 1, 5000);
    // The finish lets the registration go, and waits for its answer.
    const qsizetype before = pbx.registers.size();
    QCOMPARE(b.board.EndParlorKit(), 0);
    QTRY_VERIFY(pbx.registers.size() > before);
    const SipMessage last = pbx.registers.last();
    QVERIFY2(last.header("Contact").contains("expires=0") || last.header("Expires") == "0", last.raw.constData());
    QTRY_VERIFY(b.log().contains(QStringLiteral("cancelando o registro")));
    // The password is in no file the board wrote.
    QVERIFY(!everyFile(b.dir.path()).replace(QByteArray("password=segredo"), QByteArray()).contains("segredo"));
    QVERIFY(b.log().contains(QStringLiteral("[sip] password=***")));
}

void TstRegister::aWrongPasswordIsRefusedAndSaidSo()
{
    Registrar pbx;
    SipBoard b(QStringLiteral("registrar=%1\nuser=ramal201\npassword=errada\n").arg(pbx.uri()).toUtf8());
    QVERIFY(b.start());
    QTRY_COMPARE_WITH_TIMEOUT(pbx.refused, 1, 5000);
    QTRY_VERIFY(b.log().contains(QStringLiteral("falhou: 403 Forbidden (usuário ou senha recusados)")));
    QCOMPARE(pbx.accepted, 0);
    QVERIFY(!b.log().contains(QStringLiteral("errada")));
}

void TstRegister::aRegistrarThatDoesNotAnswerLeavesTheLinesOpen()
{
    Registrar pbx;
    pbx.answers = false;
    SipBoard b(QStringLiteral("registrar=%1\nuser=ramal201\npassword=segredo\n").arg(pbx.uri()).toUtf8());
    QElapsedTimer started;
    started.start();
    QVERIFY(b.start());
    QVERIFY(started.elapsed() < 2000);   // the start does not wait for the registrar
    QTRY_VERIFY(b.log().contains(QStringLiteral("as linhas já atendem chamadas diretas")));
    ScriptedUa caller(b.address);
    caller.invite("1", caller.sdp());
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 5000);
    // Nor does the finish wait long for an un-REGISTER nobody answers.
    started.restart();
    QCOMPARE(b.board.EndParlorKit(), 0);
    QVERIFY2(started.elapsed() < 4000, qPrintable(QString::number(started.elapsed())));
}

void TstRegister::throughAnOutboundProxy()
{
    // The proxy here is the registrar itself: the REGISTER goes to it with a Route, and its
    // request URI still names the registrar's domain.
    Registrar proxy;
    SipBoard b(QStringLiteral("registrar=sip:pbx.teste\nuser=ramal201\npassword=segredo\noutbound_proxy=%1\n")
                   .arg(proxy.uri())
                   .toUtf8());
    QVERIFY(b.start());
    QTRY_VERIFY_WITH_TIMEOUT(!proxy.registers.isEmpty(), 5000);
    const SipMessage m = proxy.registers.first();
    QCOMPARE(m.uri, QByteArray("sip:pbx.teste"));
    QVERIFY2(m.header("Route").contains(proxy.uri().mid(4).toLatin1()), m.raw.constData());
    QVERIFY2(m.header("To").contains("sip:ramal201@pbx.teste"), m.raw.constData());
}

void TstRegister::refusedCredentialsAreSentOncePerAttempt()
{
    // A registrar that meets a wrong password with a new challenge, as most do.
    Registrar pbx;
    pbx.challengesWrongAnswers = true;
    SipBoard b(
        QStringLiteral("registrar=%1\nuser=ramal201\npassword=errada\nregister_retry=1\n").arg(pbx.uri()).toUtf8());
    QVERIFY(b.start());
    QTRY_VERIFY(b.log().contains(QStringLiteral("(usuário ou senha recusados)")));
    QTest::qWait(1500);
    // One REGISTER without credentials, one with them; the next attempt waits 5 s at least.
    QCOMPARE(pbx.registers.size(), 2);
    QCOMPARE(pbx.refused, 1);
    QVERIFY(b.log().contains(QStringLiteral("espera mais longa")));
}

void TstRegister::everyFailureIsTriedAgain_data()
{
    QTest::addColumn<QString>("registrar");   // "pbx": the registrar here; else that URI
    QTest::addColumn<int>("failWith");        // its first answer; 0: it answers as it should
    QTest::addColumn<int>("withinMs");        // a second attempt comes in this time
    QTest::addColumn<QString>("logged");
    QTest::addRow("one that could not begin") << "sip:[::1]:9" << 0 << 2500 << "não pôde começar";
    QTest::addRow("a 500") << "pbx" << 500 << 1500 << "falhou: 500";
    QTest::addRow("a 403, more slowly") << "pbx" << 403 << 11000
                                        << "falhou: 403 Forbidden (usuário ou senha recusados)";
}

void TstRegister::everyFailureIsTriedAgain()
{
    QFETCH(QString, registrar);
    QFETCH(int, failWith);
    QFETCH(int, withinMs);
    QFETCH(QString, logged);
    Registrar pbx;
    pbx.failing = failWith ? 1 : 0;
    pbx.failWith = failWith;
    const QString uri = registrar == QLatin1String("pbx") ? pbx.uri() : registrar;
    // IPv4 lines alone: a registrar at an IPv6 address cannot even be sent to.
    SipBoard b(QStringLiteral("registrar=%1\nuser=ramal201\npassword=segredo\nregister_retry=1\n").arg(uri).toUtf8());
    QVERIFY(b.start());
    QTRY_VERIFY(b.log().contains(logged));
    QElapsedTimer since;
    since.start();
    if (registrar == QLatin1String("pbx")) {
        QTRY_VERIFY_WITH_TIMEOUT(pbx.accepted == 1, withinMs);
        if (failWith == 403)
            QVERIFY2(since.elapsed() >= 4000, qPrintable(QString::number(since.elapsed())));   // ten times 0.5-1 s
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(b.log().count(logged), 2, withinMs);
    }
    QVERIFY(b.log().contains(QStringLiteral("nova tentativa em ")));
}

void TstRegister::theTimeToRegisterIsThatOfTheAttemptThatDid()
{
    Registrar pbx;
    pbx.failing = 1;
    SipBoard b(
        QStringLiteral("registrar=%1\nuser=ramal201\npassword=segredo\nregister_retry=1\n").arg(pbx.uri()).toUtf8());
    QVERIFY(b.start());
    QTRY_VERIFY_WITH_TIMEOUT(b.log().contains(QStringLiteral("registrada em ")), 5000);
    // The retry came 0.5 s or more after the start; its own REGISTERs took a few ms.
    const QRegularExpression took(QStringLiteral("registrada em \\S+ em ([0-9.]+) ms"));
    const auto m = took.match(b.log());
    QVERIFY(m.hasMatch());
    QVERIFY2(m.captured(1).toDouble() < 400, qPrintable(m.captured(0)));
}

FXO_TEST_GUILESS_MAIN(TstRegister)
#include "tst_register.moc"
