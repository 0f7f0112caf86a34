#include "SipSettings.h"

#include <QRegularExpression>

#include <optional>

namespace {

bool hostPort(const QString &text, QHostAddress *host, quint16 *port)
{
    static const QRegularExpression form(QStringLiteral("^(?:\\[([0-9A-Fa-f:.]+)\\]|([0-9.]+)):(\\d{1,5})$"));
    const auto m = form.match(text);
    if (!m.hasMatch())
        return false;
    const QHostAddress address(m.captured(1).isEmpty() ? m.captured(2) : m.captured(1));
    const int p = m.captured(3).toInt();
    if (address.isNull() || p > 65535)
        return false;
    *host = address;
    *port = static_cast<quint16>(p);
    return true;
}

} // namespace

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

bool SipSettings::listensEverywhere() const
{
    return listenAddress == QHostAddress::AnyIPv4 || listenAddress == QHostAddress::AnyIPv6;
}

QString SipSettings::listenText() const
{
    const QString host = listenAddress.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(listenAddress.toString())
        : listenAddress.toString();
    return QStringLiteral("%1:%2").arg(host).arg(listenPort);
}

std::optional<SipSettings> SipSettings::parse(const QList<LineSetting> &section, QString *error)
{
    SipSettings s;
    for (const LineSetting &e : section) {
        const auto refuse = [&](const QString &why) -> std::optional<SipSettings> {
            if (error)
                *error = QStringLiteral("linha %1, [sip] %2: \"%3\" %4").arg(e.line).arg(e.key, e.value, why);
            return std::nullopt;
        };
        bool ok = false;
        if (e.key == QLatin1String("listen")) {
            if (!hostPort(e.value, &s.listenAddress, &s.listenPort))
                return refuse(QStringLiteral("não é endereço:porta (127.0.0.1:5060, [::1]:5060)"));
        } else if (e.key == QLatin1String("allow")) {
            if (e.value.isEmpty())
                continue;   // the default: this machine only
            s.allow.clear();
            for (const QString &item : e.value.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts)) {
                auto subnet = QHostAddress::parseSubnet(item);
                if (subnet.first.isNull())
                    return refuse(QStringLiteral("tem \"%1\", que não é endereço nem rede (10.0.0.0/8)").arg(item));
                s.allow << subnet;
            }
        } else if (e.key == QLatin1String("rtp_ports")) {
            const QStringList range = e.value.split(QLatin1Char('-'));
            const int min = range.value(0).trimmed().toInt(&ok);
            bool okMax = false;
            const int max = range.value(1).trimmed().toInt(&okMax);
            if (range.size() != 2 || !ok || !okMax || min < 1024 || max > 65535 || max - min < 1)
                return refuse(QStringLiteral("não é uma faixa de portas de 1024 a 65535 (20000-29999)"));
            s.rtpPortMin = static_cast<quint16>(min);
            s.rtpPortMax = static_cast<quint16>(max);
        } else if (e.key == QLatin1String("rtp_timeout")) {
            s.rtpTimeoutSeconds = e.value.toInt(&ok);
            if (!ok || s.rtpTimeoutSeconds < 0 || s.rtpTimeoutSeconds > 3600)
                return refuse(QStringLiteral("não é um número de segundos de 0 a 3600"));
        } else if (e.key == QLatin1String("max_rings")) {
            s.maxRings = e.value.toInt(&ok);
            if (!ok || s.maxRings < 0 || s.maxRings > 1000)
                return refuse(QStringLiteral("não é um número de 0 a 1000"));
        } else if (e.key == QLatin1String("ring_timeout")) {
            s.ringTimeoutSeconds = e.value.toInt(&ok);
            if (!ok || s.ringTimeoutSeconds < 0 || s.ringTimeoutSeconds > 3600)
                return refuse(QStringLiteral("não é um número de segundos de 0 a 3600"));
        } else if (e.key == QLatin1String("jitter_buffer_ms")) {
            s.jitterBufferMs = e.value.toInt(&ok);
            if (!ok || s.jitterBufferMs < 0 || s.jitterBufferMs > 200)
                return refuse(QStringLiteral("não é um número de milissegundos de 0 a 200"));
        } else if (e.key == QLatin1String("retry_after")) {
            s.retryAfterSeconds = e.value.toInt(&ok);
            if (!ok || s.retryAfterSeconds < 0 || s.retryAfterSeconds > 3600)
                return refuse(QStringLiteral("não é um número de segundos de 0 a 3600"));
        } else if (e.key == QLatin1String("min_se")) {
            s.minSessionSeconds = e.value.toInt(&ok);
            if (!ok || s.minSessionSeconds < 1 || s.minSessionSeconds > 3600)
                return refuse(QStringLiteral("não é um número de segundos de 1 a 3600"));
        } else if (e.key == QLatin1String("rtp_latching")) {
            if (e.value != QLatin1String("true") && e.value != QLatin1String("false"))
                return refuse(QStringLiteral("não é true nem false"));
            s.rtpLatching = e.value == QLatin1String("true");
        } else {
            if (error)
                *error = QStringLiteral("linha %1: chave desconhecida \"%2\" em [sip]").arg(e.line).arg(e.key);
            return std::nullopt;
        }
    }
    return s;
}
