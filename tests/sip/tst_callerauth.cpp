// The callers' digest: each algorithm a response may name, checked as it names it; nonces
// that expire, are forged or spent; and how fast a stranger may guess the password.
#include "CallerAuth.h"
#include "TestHome.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTest>

namespace {

// Times in these tests are nanoseconds handed to check() as an argument. Nothing sleeps: a test
// moves time on by passing a larger number.
constexpr std::int64_t kSecond = 1'000'000'000;
// Passed to check() as the request's URI, and also hashed and named by authorization(), so the two
// sides agree in every test here.
const QByteArray kUri = "sip:1@127.0.0.1:5060";

// Takes the nonce out of the challenge for one algorithm. The pattern ties the nonce to the
// algorithm that follows it, and the quoted part cannot run past its closing quote, so with
// several challenges in the headers the nonce is the one offered with that algorithm. Without a
// match the capture is empty, and so is the result.
QByteArray nonceOf(const QByteArray &headers, const char *algorithm = "MD5")
{
    const QRegularExpression form(
        QStringLiteral("nonce=\"([^\"]*)\", qop=\"auth\", algorithm=%1").arg(QLatin1String(algorithm)));
    return form.match(QString::fromLatin1(headers)).captured(1).toLatin1();
}

// An Authorization header as a caller computes it, with the hash it is told to use,
// whatever the algorithm it names.
QByteArray authorization(const QByteArray &named, const QByteArray &computed, const QByteArray &password,
                         const QByteArray &nonce, const QByteArray &user = "ana", const QByteArray &nc = "00000001")
{
    // The prefix picks the hash and the suffix the session form, so "SHA-256-sess" sets both. Both
    // come from computed, never from named, which is what lets a row label a response with one
    // algorithm and make it with another.
    const bool sha = computed.startsWith("SHA-256"), sess = computed.endsWith("-sess");
    const auto h = [&](const QByteArray &t) {
        return QCryptographicHash::hash(t, sha ? QCryptographicHash::Sha256 : QCryptographicHash::Md5).toHex();
    };
    // The first hash covers user, realm and password, so the realm written here must be the one
    // the tests give to CallerAuth.
    QByteArray ha1 = h(user + ":fxo-console:" + password);
    // The session form hashes the hex digest again with the nonce and the cnonce. The cnonce here,
    // in the response and in the header must stay the same text.
    if (sess)
        ha1 = h(ha1 + ':' + nonce + ":c0ffee");
    const QByteArray response = h(ha1 + ':' + nonce + ':' + nc + ":c0ffee:auth:" + h("INVITE:" + kUri));
    // The user is put between quotes as it stands, so it must hold no quote or backslash. An empty
    // named leaves the algorithm parameter out altogether, rather than sending it empty.
    return "Digest username=\"" + user + "\", realm=\"fxo-console\", nonce=\"" + nonce + "\", uri=\"" + kUri
           + "\", response=\"" + response + "\"" + (named.isEmpty() ? QByteArray() : ", algorithm=" + named)
           + ", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\"";
}

} // namespace

// Each test builds its own CallerAuth, since nonces handed out and wrong guesses counted carry
// over from one check() to the next on the same object. The usual round is a check() without a
// header, whose challenge gives a nonce, then a check() with a response made for that nonce.
class TstCallerAuth : public QObject
{
    Q_OBJECT

private slots:
    void challengeOffersSha256ThenMd5();
    void responses_data();
    void responses();
    void aWrongResponseSpendsItsNonce();
    void guessingIsSlowedThenLockedOut();
    void aUserIsLockedFromEverySource();
    void headerForms_data();
    void headerForms();
};

void TstCallerAuth::challengeOffersSha256ThenMd5()
{
    CallerAuth::Limits both;
    both.algorithms = {"SHA-256", "MD5"};
    CallerAuth auth(QStringLiteral("fxo-console"), QStringLiteral("segredo"), both);
    // No Authorization header at all: the answer is a 401 whose headers hold one challenge for
    // each algorithm in the limits.
    const auto v = auth.check("INVITE", kUri, {}, QStringLiteral("127.0.0.1"), kSecond);
    QCOMPARE(v.code(), std::uint16_t(401));
    QCOMPARE(v.headers.count("WWW-Authenticate: Digest"), 2);
    // Order matters because a client is meant to take the first challenge it supports, so the
    // stronger hash has to come first.
    QVERIFY2(v.headers.indexOf("algorithm=SHA-256") < v.headers.indexOf("algorithm=MD5"), v.headers.constData());
    QVERIFY(!v.headers.contains("stale"));
    // By default MD5 alone, which every client reads.
    CallerAuth plain(QStringLiteral("fxo-console"), QStringLiteral("segredo"));
    const QByteArray one = plain.check("INVITE", kUri, {}, QStringLiteral("127.0.0.1"), kSecond).headers;
    QCOMPARE(one.count("WWW-Authenticate: Digest"), 1);
    QVERIFY(one.contains("algorithm=MD5"));
}

void TstCallerAuth::responses_data()
{
    QTest::addColumn<QByteArray>("named");      // the algorithm the response names; empty: none (MD5)
    QTest::addColumn<QByteArray>("computed");   // the hash it was made with
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("nonce");         // "fresh", "expired", "forged"
    QTest::addColumn<int>("outcome");
    QTest::addColumn<bool>("stale");
    using O = CallerAuth::Outcome;
    QTest::addRow("MD5") << QByteArray("MD5") << QByteArray("MD5") << QByteArray("segredo") << "fresh"
                         << int(O::Accepted) << false;
    QTest::addRow("no algorithm is MD5") << QByteArray() << QByteArray("MD5") << QByteArray("segredo") << "fresh"
                                         << int(O::Accepted) << false;
    QTest::addRow("SHA-256") << QByteArray("SHA-256") << QByteArray("SHA-256") << QByteArray("segredo") << "fresh"
                             << int(O::Accepted) << false;
    QTest::addRow("SHA-256-sess") << QByteArray("SHA-256-sess") << QByteArray("SHA-256-sess") << QByteArray("segredo")
                                  << "fresh" << int(O::Accepted) << false;
    QTest::addRow("MD5-sess") << QByteArray("MD5-sess") << QByteArray("MD5-sess") << QByteArray("segredo") << "fresh"
                              << int(O::Accepted) << false;
    // The password is right, but an MD5 digest has 32 hex digits where SHA-256 gives 64. It counts
    // as a wrong password: the response is checked only by the algorithm it names.
    QTest::addRow("labelled SHA-256, computed as MD5")
        << QByteArray("SHA-256") << QByteArray("MD5") << QByteArray("segredo") << "fresh" << int(O::WrongPassword)
        << false;
    // Both digests are 32 hex digits long here. They differ because the plain form skips the
    // second hash with nonce and cnonce.
    QTest::addRow("labelled MD5-sess, computed as MD5")
        << QByteArray("MD5-sess") << QByteArray("MD5") << QByteArray("segredo") << "fresh" << int(O::WrongPassword)
        << false;
    // An algorithm not known cannot be checked, so the answer is a new challenge and not a wrong
    // password.
    QTest::addRow("an algorithm unknown") << QByteArray("SHA-512-256") << QByteArray("SHA-256") << QByteArray("segredo")
                                          << "fresh" << int(O::Challenged) << false;
    QTest::addRow("a wrong password") << QByteArray("SHA-256") << QByteArray("SHA-256") << QByteArray("errada")
                                      << "fresh" << int(O::WrongPassword) << false;
    // Stale tells the client that its password was good and only the nonce was old, so it can
    // retry without asking the user again.
    QTest::addRow("right, for a nonce expired")
        << QByteArray("MD5") << QByteArray("MD5") << QByteArray("segredo") << "expired" << int(O::Stale) << true;
    // The password is judged even when the nonce is old. A wrong one is reported as wrong and
    // without stale, so that flag goes only with a right response.
    QTest::addRow("wrong, for a nonce expired") << QByteArray("MD5") << QByteArray("MD5") << QByteArray("errada")
                                                << "expired" << int(O::WrongPassword) << false;
    // The digest is correct for the altered nonce, since it is computed after the change. What
    // fails is the nonce itself.
    QTest::addRow("right, for a forged nonce")
        << QByteArray("MD5") << QByteArray("MD5") << QByteArray("segredo") << "forged" << int(O::Challenged) << false;
}

void TstCallerAuth::responses()
{
    QFETCH(QByteArray, named);
    QFETCH(QByteArray, computed);
    QFETCH(QByteArray, password);
    QFETCH(QString, nonce);
    QFETCH(int, outcome);
    QFETCH(bool, stale);
    CallerAuth auth(QStringLiteral("fxo-console"), QStringLiteral("segredo"));
    QByteArray n = nonceOf(auth.check("INVITE", kUri, {}, QStringLiteral("127.0.0.1"), kSecond).headers);
    QVERIFY(!n.isEmpty());
    // The nonce was issued at 1 s. Used at 2 s it is 1 s old and fresh; at 62 s it is 61 s old and
    // must have expired under the default limits.
    std::int64_t at = 2 * kSecond;
    if (nonce == QLatin1String("expired"))
        at = 62 * kSecond;
    // The last character always changes: a final 0 becomes 1, anything else becomes 0. The length
    // stays the same, and the check above has ruled out an empty nonce.
    if (nonce == QLatin1String("forged"))
        n[n.size() - 1] = n.endsWith('0') ? '1' : '0';
    const auto v =
        auth.check("INVITE", kUri, {authorization(named, computed, password, n)}, QStringLiteral("127.0.0.1"), at);
    QVERIFY2(int(v.outcome) == outcome, qPrintable(v.why));
    QCOMPARE(v.headers.contains("stale=true"), stale);
}

void TstCallerAuth::aWrongResponseSpendsItsNonce()
{
    CallerAuth auth(QStringLiteral("fxo-console"), QStringLiteral("segredo"));
    const QByteArray n = nonceOf(auth.check("INVITE", kUri, {}, QStringLiteral("127.0.0.1"), kSecond).headers);
    const auto wrong =
        auth.check("INVITE", kUri, {authorization("MD5", "MD5", "errada", n)}, QStringLiteral("127.0.0.1"), kSecond);
    QCOMPARE(wrong.outcome, CallerAuth::Outcome::WrongPassword);
    QVERIFY2(wrong.why.contains(QStringLiteral("senha errada do usuário \"ana\" de 127.0.0.1")), qPrintable(wrong.why));
    // Once the delay has passed, the right password on the spent nonce is not taken; on the
    // nonce of the new challenge it is.
    const auto spent = auth.check("INVITE", kUri, {authorization("MD5", "MD5", "segredo", n, "ana", "00000002")},
                                  QStringLiteral("127.0.0.1"), 3 * kSecond);
    // The count was raised to 2 for this try, so the refusal comes from the spent nonce and not
    // from a repeated count. The outcome is a challenge, and its headers carry the nonce used
    // next.
    QCOMPARE(spent.outcome, CallerAuth::Outcome::Challenged);
    const auto right = auth.check("INVITE", kUri, {authorization("MD5", "MD5", "segredo", nonceOf(spent.headers))},
                                  QStringLiteral("127.0.0.1"), 3 * kSecond);
    QVERIFY2(right.accepted(), qPrintable(right.why));
}

void TstCallerAuth::guessingIsSlowedThenLockedOut()
{
    // 30,000 guesses in 2.7 s from one address, each on the nonce its last answer gave.
    CallerAuth auth(QStringLiteral("fxo-console"), QStringLiteral("segredo"));
    // The nonce moves on only when a guess was really checked. A refused guess leaves it unspent:
    // the one given at 0 s is refused over and over, then still gets a proper verdict at 0.5 s.
    QByteArray n = nonceOf(auth.check("INVITE", kUri, {}, QStringLiteral("127.0.0.2"), 0).headers);
    int checked = 0, refusedUnchecked = 0;
    for (int i = 0; i < 30'000; ++i) {
        // Widened before multiplying: from i = 23,861 on, the product passes 2,147,483,647 and
        // would overflow a 32-bit int. The last guess falls at 2.69991 s.
        const std::int64_t at = std::int64_t(i) * 90'000;
        const auto v = auth.check("INVITE", kUri, {authorization("MD5", "MD5", "guess" + QByteArray::number(i), n)},
                                  QStringLiteral("127.0.0.2"), at);
        if (v.outcome == CallerAuth::Outcome::WrongPassword) {
            ++checked;
            n = nonceOf(v.headers);
        } else {
            QVERIFY(v.outcome == CallerAuth::Outcome::TooSoon || v.outcome == CallerAuth::Outcome::Locked);
            QCOMPARE(v.code(), std::uint16_t(403));
            QVERIFY(v.headers.startsWith("Retry-After: "));
            ++refusedUnchecked;
        }
    }
    // 0, 0.5, 1.5 s: three guesses looked at; the rest refused unread.
    QCOMPARE(checked, 3);
    QCOMPARE(refusedUnchecked, 30'000 - 3);
    // Ten in a row lock the address and the user out, the right password too, for the lockout.
    std::int64_t at = 3 * kSecond;
    // Three wrong guesses are already counted, so these seven make ten, at 12, 21 and so on to 66
    // s. Steps of 9 s outlast the delay between guesses yet keep each nonce young enough. The
    // tenth is still answered as a wrong password; the lock shows from the next try.
    for (int i = 3; i < 10; ++i) {
        at += 9 * kSecond;
        const auto v =
            auth.check("INVITE", kUri, {authorization("MD5", "MD5", "guess", n)}, QStringLiteral("127.0.0.2"), at);
        QCOMPARE(v.outcome, CallerAuth::Outcome::WrongPassword);
        n = nonceOf(v.headers);
    }
    // The right password on an unspent nonce only 10 s old, so nothing but the lock can refuse it.
    const auto locked = auth.check("INVITE", kUri, {authorization("MD5", "MD5", "segredo", n)},
                                   QStringLiteral("127.0.0.2"), at + 10 * kSecond);
    QCOMPARE(locked.outcome, CallerAuth::Outcome::Locked);
    // By now the nonce in n is far too old, so a new one is fetched first. The lockout must be
    // over 601 s after the tenth wrong guess.
    const auto later = auth.check("INVITE", kUri, {}, QStringLiteral("127.0.0.2"), at + 601 * kSecond);
    const auto after = auth.check("INVITE", kUri, {authorization("MD5", "MD5", "segredo", nonceOf(later.headers))},
                                  QStringLiteral("127.0.0.2"), at + 601 * kSecond);
    QVERIFY2(after.accepted(), qPrintable(after.why));
}

void TstCallerAuth::aUserIsLockedFromEverySource()
{
    CallerAuth auth(QStringLiteral("fxo-console"), QStringLiteral("segredo"));
    std::int64_t at = kSecond;
    for (int i = 0; i < 10; ++i, at += 10 * kSecond) {
        const QString source = QStringLiteral("10.0.0.%1").arg(i + 1);
        const QByteArray n = nonceOf(auth.check("INVITE", kUri, {}, source, at).headers);
        QCOMPARE(auth.check("INVITE", kUri, {authorization("MD5", "MD5", "errada", n)}, source, at).outcome,
                 CallerAuth::Outcome::WrongPassword);
    }
    // A request without a header names no user, so the locked user's new address still gets a
    // challenge, here at 101 s.
    const QByteArray n = nonceOf(auth.check("INVITE", kUri, {}, QStringLiteral("10.9.9.9"), at).headers);
    QCOMPARE(
        auth.check("INVITE", kUri, {authorization("MD5", "MD5", "segredo", n)}, QStringLiteral("10.9.9.9"), at).outcome,
        CallerAuth::Outcome::Locked);
    // Another user from a fresh address is not.
    QVERIFY(
        auth.check("INVITE", kUri, {authorization("MD5", "MD5", "segredo", n, "bia")}, QStringLiteral("10.9.9.9"), at)
            .accepted());
}

void TstCallerAuth::headerForms_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("username");   // empty: refused
    QTest::addColumn<QByteArray>("uri");
    QTest::addRow("quoted and plain") << QByteArray(
        "Digest username=\"ana\", realm=\"r\", nonce=\"n\", uri=\"sip:1@h\", response=\"x\"")
                                      << QByteArray("ana") << QByteArray("sip:1@h");
    // Splitting the header at each comma would break both values; the commas, and the semicolon
    // and equals sign in the URI, belong to the quoted text.
    QTest::addRow("a comma inside quotes")
        << QByteArray("Digest username=\"a,b\", realm=r, nonce=n, uri=\"sip:1@h;x=1,2\", response=x")
        << QByteArray("a,b") << QByteArray("sip:1@h;x=1,2");
    // On the wire the name is a, backslash, quote, b. The backslash is dropped and the quote does
    // not end the value.
    QTest::addRow("an escaped quote") << QByteArray("Digest username=\"a\\\"b\", realm=r, nonce=n, uri=u, response=x")
                                      << QByteArray("a\"b") << QByteArray("u");
    // Two names are refused outright rather than letting the first or the last win.
    QTest::addRow("a parameter twice") << QByteArray(
        "Digest username=ana, username=bia, realm=r, nonce=n, uri=u, response=x")
                                       << QByteArray() << QByteArray();
    QTest::addRow("a quote left open") << QByteArray("Digest username=\"ana, realm=r, nonce=n, uri=u, response=x")
                                       << QByteArray() << QByteArray();
    QTest::addRow("no response") << QByteArray("Digest username=ana, realm=r, nonce=n, uri=u") << QByteArray()
                                 << QByteArray();
    QTest::addRow("another scheme") << QByteArray("Basic YW5hOnNlZ3JlZG8=") << QByteArray() << QByteArray();
}

void TstCallerAuth::headerForms()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, username);
    QFETCH(QByteArray, uri);
    const auto d = CallerAuth::parse(header);
    // An empty expected name stands for a refused header, so a row that should parse has to expect
    // a name that is not empty.
    QCOMPARE(bool(d), !username.isEmpty());
    if (d) {
        QCOMPARE(d->username, username);
        QCOMPARE(d->uri, uri);
    }
}

FXO_TEST_GUILESS_MAIN(TstCallerAuth)
#include "tst_callerauth.moc"
