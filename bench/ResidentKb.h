#pragma once

#include <QByteArray>
#include <QFile>

// A process's resident set (this one's by default), in kB, as the kernel counts it (VmRSS);
// 0 when unreadable.
inline long residentKb(const QString &pid = QStringLiteral("self"))
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}
