#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>

#include <unistd.h>

// What the kernel counts of a process, read from /proc, for the benchmarks that measure a
// program from outside.

// Its resident set (this process's by default), in kB (VmRSS); 0 when unreadable.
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

// Its CPU seconds so far, every thread's (or only in the kernel); -1 when unreadable.
inline double processCpu(qint64 pid, bool kernelOnly = false)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return double((kernelOnly ? 0 : fields.value(11).toLongLong()) + fields.value(12).toLongLong())
           / double(sysconf(_SC_CLK_TCK));
}
