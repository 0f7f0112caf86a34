/*
 * Turns the lines of the [control] section into a settings object, stopping at the first bad one
 * with a message that names its source and line. parse() judges each value by itself and then the
 * TLS pair, while check() covers what is needed to run the API and has to be called separately.
 * parseListen() and listenText() convert the listening address from text and back.
 */
#include "ControlSettings.h"

#include "SecretFile.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

// Writes address and port only on success, so a refused text leaves both as they were.
bool ControlSettings::parseListen(const QString &text, QHostAddress *address, quint16 *port)
{
    // Takes an IPv6 address in brackets or an IPv4 one, never a host name: "[::1]:8088" gives ::1
    // and 8088, while "localhost:8088" does not match.
    static const QRegularExpression form(QStringLiteral("^(?:\\[([0-9A-Fa-f:.]+)\\]|([0-9.]+)):(\\d{1,5})$"));
    const auto m = form.match(text);
    if (!m.hasMatch())
        return false;
    const QHostAddress host(m.captured(1).isEmpty() ? m.captured(2) : m.captured(1));
    const int p = m.captured(3).toInt();
    if (host.isNull() || p > 65535)
        return false;
    *address = host;
    *port = static_cast<quint16>(p);
    return true;
}

QString ControlSettings::listenText() const
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

// Returns nullopt with error filled in, or the complete settings. A key given twice is checked
// both times and the last value stays.
std::optional<ControlSettings> ControlSettings::parse(const QList<LineSetting> &section, const QString &source,
                                                      QString *error)
{
    ControlSettings s;
    int tlsLine = 0;
    for (const LineSetting &e : section) {
        const auto refuse = [&](const QString &why) -> std::optional<ControlSettings> {
            *error = QStringLiteral("%1, linha %2, [control] %3: %4").arg(source).arg(e.line).arg(e.key, why);
            return std::nullopt;
        };
        // A relative path is taken from the line's own folder, not the working directory: "token"
        // with folder /etc/board is /etc/board/token. An absolute path stays as it is.
        const QString path = e.folder.isEmpty() ? e.value : QDir(e.folder).absoluteFilePath(e.value);
        if (e.key == QLatin1String("listen")) {
            // An empty value is no error and leaves the address and port at their defaults.
            if (!e.value.isEmpty() && !parseListen(e.value, &s.address, &s.port))
                return refuse(QStringLiteral("\"%1\" não é endereço:porta (127.0.0.1:8088)").arg(e.value));
        } else if (e.key == QLatin1String("token_file")) {
            QString why;
            s.token = readSecretFile(path, QStringLiteral("o token"), &why);
            // An empty token stands for failure, with the reason in why, so a token file can never
            // configure an empty token.
            if (s.token.isEmpty())
                return refuse(why);
            s.tokenFile = path;
        } else if (e.key == QLatin1String("max_clients")) {
            bool ok = false;
            s.maxClients = e.value.toInt(&ok);
            if (!ok || s.maxClients < 1 || s.maxClients > MaxClients)
                return refuse(QStringLiteral("\"%1\" não é um número de 1 a %2").arg(e.value).arg(MaxClients));
        } else if (e.key == QLatin1String("queue_kb")) {
            bool ok = false;
            s.queueKb = e.value.toInt(&ok);
            // This bound applies to each client separately, so 65536 allows 64 MiB waiting for
            // every one of them.
            if (!ok || s.queueKb < 16 || s.queueKb > 65536)
                return refuse(QStringLiteral("\"%1\" não é um número de 16 a 65536").arg(e.value));
        } else if (e.key == QLatin1String("on_disconnect")) {
            if (e.value == QLatin1String("continue"))
                s.onDisconnect = OnDisconnect::Continue;
            else if (e.value == QLatin1String("hangup"))
                s.onDisconnect = OnDisconnect::HangUp;
            else
                return refuse(QStringLiteral("\"%1\" não é continue nem hangup").arg(e.value));
        } else if (e.key == QLatin1String("tls_certificate") || e.key == QLatin1String("tls_key")) {
            // Only checks that the file can be read. Whether it holds a usable certificate or key
            // is found out when the server starts listening.
            if (!QFileInfo(path).isFile() || !QFileInfo(path).isReadable())
                return refuse(QStringLiteral("%1 não é um arquivo legível").arg(path));
            (e.key == QLatin1String("tls_certificate") ? s.tlsCertificate : s.tlsKey) = path;
            // The check of the pair runs after the loop, when no line is at hand, so the last TLS
            // line seen is kept for its message.
            tlsLine = e.line;
        } else if (e.key == QLatin1String("record_folder")) {
            if (!QFileInfo(path).isDir())
                return refuse(QStringLiteral("%1 não é uma pasta").arg(path));
            s.recordFolder = path;
        } else {
            *error = QStringLiteral("%1, linha %2: chave desconhecida \"%3\" em [control]")
                         .arg(source)
                         .arg(e.line)
                         .arg(e.key);
            return std::nullopt;
        }
    }
    // True when exactly one of the two is set; neither means plain ws and both mean wss.
    if (s.tlsCertificate.isEmpty() != s.tlsKey.isEmpty()) {
        *error =
            QStringLiteral("%1, linha %2: [control] tls_certificate e tls_key vão juntos").arg(source).arg(tlsLine);
        return std::nullopt;
    }
    return s;
}

// Returns an empty string when the settings can be used, otherwise the reason. parse() accepts a
// section without token_file, so this is where an enabled API without a token is turned down.
QString ControlSettings::check() const
{
    if (enabled() && token.isEmpty())
        return QStringLiteral(
                   "a API de controle em %1 precisa de [control] token_file: um arquivo só do dono com o token "
                   "que os clientes dão (Authorization: Bearer)")
            .arg(listenText());
    return {};
}
