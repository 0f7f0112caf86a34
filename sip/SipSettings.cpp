/*
 * Turns the [sip] section, a list of keys with their values and line numbers, into one checked
 * settings value, or into a refusal text for the user. The parse starts from the defaults, lets
 * each line replace one setting, and then checks the keys that depend on one another, since lines
 * may come in any order. It works on a local copy, so a refused section yields no half-filled
 * settings. The small helpers judge the form of addresses, URIs and paths, while the remaining
 * methods read a finished value: who may speak, which transports listen, and how to write an
 * address for people.
 */
#include "SipSettings.h"

#include "SecretFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <optional>

namespace {

// Takes a numeric address with its port; a host name does not match, so nothing is resolved here.
// The outputs are written only on success, and port 0 passes, which asks the system for any port.
bool hostPort(const QString &text, QHostAddress *host, quint16 *port)
{
    // IPv6 must stand in brackets, or its last colon could not be told from the port's.
    // "[::1]:5061" gives group 1 "::1", group 2 empty and group 3 "5061"; five digits at most keep
    // the port within an int.
    static const QRegularExpression form(QStringLiteral("^(?:\\[([0-9A-Fa-f:.]+)\\]|([0-9.]+)):(\\d{1,5})$"));
    const auto m = form.match(text);
    if (!m.hasMatch())
        return false;
    // The group that took no part in the match is captured as empty, so the other one holds the
    // address.
    const QHostAddress address(m.captured(1).isEmpty() ? m.captured(2) : m.captured(1));
    const int p = m.captured(3).toInt();
    if (address.isNull() || p > 65535)
        return false;
    *host = address;
    *port = static_cast<quint16>(p);
    return true;
}

// "sip:pbx.example.com", "sips:10.0.0.1:5061", "sip:pbx;transport=tcp".
bool sipUri(const QString &text)
{
    // Tests the form of the whole text and resolves nothing. The user part, port and parameters
    // are optional, and the scheme may be in either case; a space anywhere fails.
    static const QRegularExpression form(
        QStringLiteral("^sips?:([^@\\s]+@)?(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9.-]+)(:\\d{1,5})?(;[^\\s]*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    return form.match(text).hasMatch();
}

// A relative path is taken from the setting's own folder, and an absolute one stays as it is.
// Without a folder the value is used as written, so a relative one depends on the working
// directory of the process.
QString pathIn(const LineSetting &e)
{
    return e.folder.isEmpty() ? e.value : QDir(e.folder).absoluteFilePath(e.value);
}

} // namespace

QString SipSettings::Listen::text() const
{
    // Brackets keep the port apart from the address's own colons, as in "[::1]:5061 (TLS)".
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("%1:%2 (%3)").arg(host).arg(port).arg(QLatin1String(transportName(transport)));
}

bool SipSettings::Listen::everywhere() const
{
    return address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
}

const char *SipSettings::transportName(Transport transport)
{
    switch (transport) {
    case Transport::Udp: return "UDP";
    case Transport::Tcp: return "TCP";
    case Transport::Tls: return "TLS";
    }
    // Reached only by a value outside the enumeration. Without a default case, a compiler can warn
    // when a new transport is not named here.
    return "";
}

// An empty list allows nobody. The networks are alternatives, so their order does not matter.
bool SipSettings::allows(const QHostAddress &address) const
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    const QHostAddress plain = mapped ? QHostAddress(v4) : address;
    for (const auto &[network, prefix] : allow) {
        if (plain.isInSubnet(network, prefix))
            return true;
    }
    return false;
}

QString SipSettings::listenText() const
{
    QStringList out;
    for (const Listen &l : listen)
        out << l.text();
    return out.join(QStringLiteral(", "));
}

bool SipSettings::listens(Transport transport) const
{
    for (const Listen &l : listen) {
        if (l.transport == transport)
            return true;
    }
    return false;
}

// Stops at the first bad line and returns nothing, with the reason in error when that is not null;
// on success error is left untouched. A key that is absent keeps its default.
std::optional<SipSettings> SipSettings::parse(const QList<LineSetting> &section, QString *error)
{
    SipSettings s;
    // Lines of the keys checked together after the loop; 0 means the key has not been seen.
    int passwordLine = 0, passwordFileLine = 0, tlsLine = 0;
    const auto fail = [error](const QString &why) -> std::optional<SipSettings> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    for (const LineSetting &e : section) {
        // A secret's value is never repeated in a refusal.
        const bool secret = e.key.contains(QLatin1String("password")) && !e.key.endsWith(QLatin1String("_file"));
        // Refuses the current line. The last three texts go in by a single arg call, so a "%1"
        // inside the user's value is not taken for a placeholder. A caller_password shows as ***,
        // while a password_file shows its path.
        const auto refuse = [&](const QString &why) {
            return fail(QStringLiteral("linha %1, [sip] %2: \"%3\" %4")
                            .arg(e.line)
                            .arg(e.key, secret ? QStringLiteral("***") : e.value, why));
        };
        // Reads a whole number between min and max, both included; it also serves counts and
        // milliseconds. The ok flag is needed because text such as "abc" converts to 0, which many
        // of the ranges accept. The output is written even on refusal, so the caller must return
        // at once.
        const auto seconds = [&](int min, int max, int *out) {
            bool ok = false;
            *out = e.value.toInt(&ok);
            return ok && *out >= min && *out <= max;
        };
        // A value of several items names the one refused; a value of one is that item.
        const auto refusePart = [&](const QString &part, const QString &what) {
            return refuse(part == e.value.trimmed() ? QStringLiteral("não é %1").arg(what)
                                                    : QStringLiteral("tem \"%1\", que não é %2").arg(part, what));
        };
        // Accepts these two words exactly, in lower case; "yes", "1" or "True" are refused and
        // leave the output alone.
        const auto truth = [&](bool *out) {
            if (e.value != QLatin1String("true") && e.value != QLatin1String("false"))
                return false;
            *out = e.value == QLatin1String("true");
            return true;
        };
        if (e.key == QLatin1String("listen")) {
            // The list given replaces the default addresses instead of adding to them.
            s.listen.clear();
            for (const QString &given : e.value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                QString item = given.trimmed();
                Listen l;
                static const QRegularExpression prefix(QStringLiteral("^(udp|tcp|tls):"),
                                                       QRegularExpression::CaseInsensitiveOption);
                const auto m = prefix.match(item);
                if (m.hasMatch()) {
                    const QString t = m.captured(1).toLower();
                    l.transport = t == QLatin1String("tcp")   ? Transport::Tcp
                                  : t == QLatin1String("tls") ? Transport::Tls
                                                              : Transport::Udp;
                    // For "tls:[::1]:5061" four characters go and "[::1]:5061" is left to read. An
                    // item with no prefix keeps the transport a new Listen starts with.
                    item = item.mid(m.capturedLength());
                }
                if (!hostPort(item, &l.address, &l.port))
                    return refusePart(given.trimmed(), QStringLiteral("[udp:|tcp:|tls:]endereço:porta "
                                                                      "(127.0.0.1:5060, tls:[::1]:5061)"));
                s.listen << l;
            }
            // A value that is empty or holds nothing but commas gets this far, as empty parts are
            // skipped.
            if (s.listen.isEmpty())
                return refuse(QStringLiteral("não dá endereço nenhum"));
        } else if (e.key == QLatin1String("allow")) {
            // Leaves before the list is cleared below, so an empty value does not end up allowing
            // nobody.
            if (e.value.isEmpty())
                continue;   // the default: this machine only
            s.allow.clear();
            for (const QString &item :
                 e.value.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts)) {
                auto subnet = QHostAddress::parseSubnet(item);
                if (subnet.first.isNull())
                    return refusePart(item, QStringLiteral("endereço nem rede (10.0.0.0/8)"));
                s.allow << subnet;
            }
        } else if (e.key == QLatin1String("rtp_ports")) {
            const QStringList range = e.value.split(QLatin1Char('-'));
            bool okMin = false, okMax = false;
            // value() gives an empty text for a missing part, so "20000" alone fails the
            // conversion instead of reading past the list.
            const int min = range.value(0).trimmed().toInt(&okMin);
            const int max = range.value(1).trimmed().toInt(&okMax);
            // The range must hold two ports at least: 20000-20001 passes and 20000-20000 does not.
            if (range.size() != 2 || !okMin || !okMax || min < 1024 || max > 65535 || max - min < 1)
                return refuse(QStringLiteral("não é uma faixa de portas de 1024 a 65535 (20000-29999)"));
            s.rtpPortMin = static_cast<quint16>(min);
            s.rtpPortMax = static_cast<quint16>(max);
        } else if (e.key == QLatin1String("rtp_timeout")) {
            if (!seconds(0, 3600, &s.rtpTimeoutSeconds))
                return refuse(QStringLiteral("não é um número de segundos de 0 a 3600"));
        } else if (e.key == QLatin1String("max_rings")) {
            if (!seconds(0, 1000, &s.maxRings))
                return refuse(QStringLiteral("não é um número de 0 a 1000"));
        } else if (e.key == QLatin1String("ring_timeout")) {
            if (!seconds(0, 3600, &s.ringTimeoutSeconds))
                return refuse(QStringLiteral("não é um número de segundos de 0 a 3600"));
        } else if (e.key == QLatin1String("jitter_buffer_ms")) {
            if (!seconds(0, 200, &s.jitterBufferMs))
                return refuse(QStringLiteral("não é um número de milissegundos de 0 a 200"));
        } else if (e.key == QLatin1String("retry_after")) {
            if (!seconds(0, 3600, &s.retryAfterSeconds))
                return refuse(QStringLiteral("não é um número de segundos de 0 a 3600"));
        } else if (e.key == QLatin1String("min_se")) {
            if (!seconds(1, 3600, &s.minSessionSeconds))
                return refuse(QStringLiteral("não é um número de segundos de 1 a 3600"));
        } else if (e.key == QLatin1String("max_connections")) {
            if (!seconds(1, 1'000'000, &s.maxConnections))
                return refuse(QStringLiteral("não é um número de 1 a 1000000"));
        } else if (e.key == QLatin1String("max_connections_per_address")) {
            if (!seconds(1, 1'000'000, &s.maxConnectionsPerAddress))
                return refuse(QStringLiteral("não é um número de 1 a 1000000"));
        } else if (e.key == QLatin1String("connection_timeout")) {
            if (!seconds(1, 3600, &s.connectionTimeoutSeconds))
                return refuse(QStringLiteral("não é um número de segundos de 1 a 3600"));
        } else if (e.key == QLatin1String("tls_verify_clients")) {
            if (!truth(&s.tlsVerifyClients))
                return refuse(QStringLiteral("não é true nem false"));
        } else if (e.key == QLatin1String("rtp_latching")) {
            if (!truth(&s.rtpLatching))
                return refuse(QStringLiteral("não é true nem false"));
        } else if (e.key == QLatin1String("nat")) {
            if (!truth(&s.nat))
                return refuse(QStringLiteral("não é true nem false"));
        } else if (e.key == QLatin1String("registrar") || e.key == QLatin1String("outbound_proxy")) {
            // An empty value is accepted and means no registrar, or no proxy on the way to it; the
            // registration code tests for exactly that.
            if (!e.value.isEmpty() && !sipUri(e.value))
                return refuse(
                    QStringLiteral("não é um URI SIP (sip:pbx.exemplo.com.br, sips:10.0.0.1:5061;transport=tls)"));
            (e.key == QLatin1String("registrar") ? s.registrar : s.outboundProxy) = e.value;
        } else if (e.key == QLatin1String("user") || e.key == QLatin1String("auth_user")) {
            // The user is put as it stands into "sip:user@domain" at registration, so "@", ":" and
            // spaces must not get in. An empty value is refused too.
            static const QRegularExpression userPart(QStringLiteral("^[A-Za-z0-9._~!$&'()*+,;=%-]+$"));
            if (!userPart.match(e.value).hasMatch())
                return refuse(QStringLiteral("não é a parte de usuário de um URI SIP"));
            (e.key == QLatin1String("user") ? s.user : s.authUser) = e.value;
        } else if (e.key == QLatin1String("domain")) {
            // A host alone, without scheme or port. When the domain stays empty, registration
            // takes the registrar's host instead.
            static const QRegularExpression host(QStringLiteral("^(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9.-]+)$"));
            if (!host.match(e.value).hasMatch())
                return refuse(QStringLiteral("não é um nome de domínio nem endereço"));
            s.domain = e.value;
        } else if (e.key == QLatin1String("register_retry")) {
            // These bounds also hold the retry arithmetic. At 3600 s a refused password waits at
            // most 120 times that, 432,000,000 ms, and half of it, the random part, fits the 32
            // bits it is drawn in.
            if (!seconds(1, 3600, &s.registerRetrySeconds))
                return refuse(QStringLiteral("não é um número de segundos de 1 a 3600"));
        } else if (e.key == QLatin1String("expires")) {
            if (!seconds(60, 86400, &s.expires))
                return refuse(QStringLiteral("não é um número de segundos de 60 a 86400"));
        } else if (e.key == QLatin1String("password")) {
            s.password = e.value;
            // The line, not the text, records that the key was given, so an empty password still
            // conflicts with a password_file.
            passwordLine = e.line;
        } else if (e.key == QLatin1String("password_file") || e.key == QLatin1String("caller_password_file")) {
            QString why;
            // An empty result counts as a failure, and the refusal carries the reason the reader
            // gave.
            const QString value = readSecretFile(pathIn(e), QStringLiteral("a senha"), &why);
            if (value.isEmpty())
                return refuse(why);
            (e.key == QLatin1String("password_file") ? s.password : s.callerPassword) = value;
            if (e.key == QLatin1String("password_file"))
                passwordFileLine = e.line;
        } else if (e.key == QLatin1String("caller_password")) {
            s.callerPassword = e.value;
        } else if (e.key == QLatin1String("caller_digest")) {
            s.callerDigest.clear();
            for (const QString &item : e.value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const QString a = item.trimmed().toUpper();
                if (a != QLatin1String("SHA-256") && a != QLatin1String("MD5"))
                    return refuse(QStringLiteral("tem \"%1\"; os algoritmos são SHA-256 e MD5").arg(item.trimmed()));
                // The order written is kept and repeats are dropped: "md5, SHA-256, MD5" gives
                // MD5, then SHA-256.
                if (!s.callerDigest.contains(a.toLatin1()))
                    s.callerDigest << a.toLatin1();
            }
            if (s.callerDigest.isEmpty())
                return refuse(QStringLiteral("não dá algoritmo nenhum (SHA-256, MD5)"));
        } else if (e.key == QLatin1String("caller_auth_failures")) {
            if (!seconds(1, 1000, &s.callerAuthFailures))
                return refuse(QStringLiteral("não é um número de 1 a 1000"));
        } else if (e.key == QLatin1String("caller_auth_lockout")) {
            if (!seconds(0, 86400, &s.callerAuthLockoutSeconds))
                return refuse(QStringLiteral("não é um número de segundos de 0 a 86400"));
        } else if (e.key == QLatin1String("caller_realm")) {
            // A digest challenge carries the realm between quotes, which a quote or a backslash
            // inside it would upset.
            static const QRegularExpression realm(QStringLiteral("^[^\"\\\\\\s]+$"));
            if (!realm.match(e.value).hasMatch())
                return refuse(QStringLiteral("não pode ter aspas, barras invertidas nem espaços"));
            s.callerRealm = e.value;
        } else if (e.key == QLatin1String("tls_certificate") || e.key == QLatin1String("tls_key")
                   || e.key == QLatin1String("tls_ca")) {
            const QString path = pathIn(e);
            // Checked now, so that a wrong path is reported with its line instead of when the
            // lines open. What the file contains is not looked at here.
            if (!QFileInfo(path).isReadable() || !QFileInfo(path).isFile())
                return refuse(QStringLiteral("não é um arquivo legível"));
            (e.key == QLatin1String("tls_certificate") ? s.tlsCertificate
             : e.key == QLatin1String("tls_key")       ? s.tlsKey
                                                       : s.tlsCa) = path;
            tlsLine = e.line;
        } else if (e.key == QLatin1String("tls_verify")) {
            if (!truth(&s.tlsVerify))
                return refuse(QStringLiteral("não é true nem false"));
        } else if (e.key == QLatin1String("media_encryption")) {
            if (e.value == QLatin1String("none"))
                s.mediaEncryption = MediaEncryption::None;
            else if (e.value == QLatin1String("optional"))
                s.mediaEncryption = MediaEncryption::Optional;
            else if (e.value == QLatin1String("required"))
                s.mediaEncryption = MediaEncryption::Required;
            else
                return refuse(QStringLiteral("não é none, optional nem required"));
        } else {
            // A mistyped key is an error, or its setting would quietly keep the default. The text
            // leaves the value out, so a misspelt password key does not show the password.
            return fail(QStringLiteral("linha %1: chave desconhecida \"%2\" em [sip]").arg(e.line).arg(e.key));
        }
    }
    if (passwordLine && passwordFileLine)
        return fail(QStringLiteral("linha %1: [sip] password e password_file juntos; dê um só")
                        .arg(std::max(passwordLine, passwordFileLine)));
    if (s.listens(Transport::Tls) && (s.tlsCertificate.isEmpty() || s.tlsKey.isEmpty()))
        return fail(QStringLiteral("[sip] listen tem tls: e faltam tls_certificate e tls_key, o certificado da placa"));
    // Without a CA there would be nothing to check the callers' certificates against.
    if (s.tlsVerifyClients && s.tlsCa.isEmpty())
        return fail(QStringLiteral(
            "[sip] tls_verify_clients=true pede tls_ca, a CA que os certificados de quem chama devem ter"));
    // True when exactly one of the two is set; both or neither pass. With a TLS listener the check
    // above has already asked for both, so this one catches a lone file when no address listens on
    // TLS.
    if (!s.tlsCertificate.isEmpty() != !s.tlsKey.isEmpty())
        return fail(QStringLiteral("linha %1: [sip] tls_certificate e tls_key vão juntos").arg(tlsLine));
    return s;
}
