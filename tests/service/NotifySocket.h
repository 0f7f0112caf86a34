/*
 * Binds a datagram socket in a temporary folder and gathers what arrives there. Binding happens on
 * construction, but messages are taken from the kernel's queue only when read() is called, which
 * appends them to the list kept so far; count() reads first.
 */
#pragma once

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

// A NOTIFY_SOCKET of the test's own, as systemd listens on one: the messages a service sent
// to path(), in order.
struct NotifySocket {
    QTemporaryDir dir;
    int fd = -1;
    QStringList messages;
    NotifySocket()
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path());
        std::memcpy(addr.sun_path, p.constData(), std::size_t(p.size()));
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    ~NotifySocket() { ::close(fd); }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;
    QString path() const { return dir.filePath(QStringLiteral("notify")); }
    const QStringList &read()
    {
        char buffer[4096];
        ssize_t n;
        // A datagram keeps its bounds, so one recv() is one message; SOCK_NONBLOCK makes an empty
        // queue give -1 and end the loop.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            messages << QString::fromUtf8(buffer, n);
        return messages;
    }
    int count(const QString &message) { return int(read().count(message)); }
};
