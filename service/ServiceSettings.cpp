/*
 * Reads the [metrics] and [cdr] sections of board settings that are already parsed, and refuses
 * them all, with a reason, at the first entry that is not valid.
 */
#include "ServiceSettings.h"

#include <QDir>
#include <QHostAddress>
#include <QRegularExpression>

bool ServiceSettings::checkListen(const QString &value, QString *why)
{
    static const QRegularExpression form(QStringLiteral("^(?:\\[([0-9A-Fa-f:.]+)\\]|([0-9.]+)):(\\d{1,5})$"));
    const auto m = form.match(value);
    const QHostAddress address(m.captured(1).isEmpty() ? m.captured(2) : m.captured(1));
    const int port = m.captured(3).toInt();
    if (!m.hasMatch() || address.isNull() || port > 65535
        || (m.captured(1).isEmpty() != (address.protocol() == QAbstractSocket::IPv4Protocol))) {
        *why = QStringLiteral("\"%1\" não é ENDEREÇO:PORTA (127.0.0.1:9464, [::1]:9464)").arg(value);
        return false;
    }
    return true;
}

std::optional<ServiceSettings> ServiceSettings::read(const BoardSettings &board, QString *error)
{
    ServiceSettings s;
    const auto refuse = [&](const QString &why) -> std::optional<ServiceSettings> {
        if (error)
            *error = QStringLiteral("%1, %2").arg(board.source, why);
        return std::nullopt;
    };
    for (const char *section : {"metrics", "cdr"}) {
        const QString name = QLatin1String(section);
        // A missing section yields no entries and leaves the defaults; of a repeated key, the last
        // one counts.
        for (const LineSetting &e : board.programSections.value(name)) {
            QString why;
            if (name == QLatin1String("metrics") && e.key == QLatin1String("listen")) {
                if (!e.value.isEmpty() && !checkListen(e.value, &why))
                    return refuse(QStringLiteral("linha %1, [metrics] listen: %2").arg(e.line).arg(why));
                s.metricsListen = e.value;
            } else if (name == QLatin1String("cdr") && e.key == QLatin1String("file")) {
                // A relative path starts from the entry's own folder. An empty one stays empty,
                // since absoluteFilePath() would turn it into the folder.
                s.cdrFile = e.value.isEmpty() ? QString() : QDir(e.folder).absoluteFilePath(e.value);
            } else {
                return refuse(
                    QStringLiteral("linha %1: chave desconhecida \"%2\" em [%3]").arg(e.line).arg(e.key, name));
            }
        }
    }
    return s;
}
