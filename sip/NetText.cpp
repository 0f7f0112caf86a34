/*
 * Converts between libre's addresses, errors and bytes and Qt's types, and asks the kernel which
 * local address it would use towards a target. The functions keep no state between calls; those
 * that print through libre do so into fixed, zeroed buffers.
 */
#include "NetText.h"

#include <sys/socket.h>
#include <unistd.h>

namespace NetText {

QString printable(const char *data, std::size_t size)
{
    const QString text = QString::fromUtf8(data, qsizetype(size));
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // Tab and newline are escaped too: ESC (0x1b) becomes the four characters \x1b, and a
        // newline \x0a.
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0))
            out += QStringLiteral("\\x%1").arg(unsigned(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString address(const sa &address)
{
    char buf[64] = {};
    re_snprintf(buf, sizeof buf, "%J", &address);
    return QString::fromLatin1(buf);
}

QHostAddress host(const sa &address)
{
    char buf[64] = {};
    sa_ntop(&address, buf, sizeof buf);
    return QHostAddress(QString::fromLatin1(buf));
}

QString error(int err)
{
    char buf[128] = {};
    re_snprintf(buf, sizeof buf, "%m", err);
    return QString::fromUtf8(buf);
}

QByteArray requestUri(const QString &uri)
{
    if (!uri.startsWith(QLatin1String("sips:"), Qt::CaseInsensitive))
        return uri.toUtf8();
    QString plain = QStringLiteral("sip:") + uri.mid(5);
    if (!plain.contains(QLatin1String(";transport="), Qt::CaseInsensitive)) {
        // URI parameters come before any headers (?...).
        const qsizetype headers = plain.indexOf(QLatin1Char('?'));
        // For example, sips:1@[::1]?a=b becomes sip:1@[::1];transport=tls?a=b. A transport
        // parameter already present is kept as it is.
        plain.insert(headers < 0 ? plain.size() : headers, QLatin1String(";transport=tls"));
    }
    return plain.toUtf8();
}

bool sourceFor(const sa &target, sa *source)
{
    // Connecting a datagram socket makes the kernel choose a route and bind a source address,
    // which getsockname then reads back.
    const int fd = ::socket(sa_af(&target), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sa probe = target;
    if (!sa_port(&probe))
        sa_set_port(&probe, 9);   // connect wants a port; no datagram is sent
    bool ok = ::connect(fd, &probe.u.sa, probe.len) == 0;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0;
    ::close(fd);
    if (!ok)
        return false;
    sa_set_sa(source, reinterpret_cast<sockaddr *>(&local));
    sa_set_port(source, 0);
    return true;
}

} // namespace NetText
