/*
 * Reads the first line of a file after checking, on the open descriptor, that it is a regular file
 * closed to group and others. Each refusal leaves its reason in why and returns an empty string,
 * so an empty result means failure.
 */
#include "SecretFile.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString readSecretFile(const QString &path, const QString &what, QString *why)
{
    const auto refuse = [why](const QString &reason) {
        *why = reason;
        return QString();
    };
    // The file itself is opened and judged, never what a link leads to: a link to another
    // file its owner alone reads would hand that file's first line over. Judged by its
    // descriptor, the file read is the file checked.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // O_NOFOLLOW makes open fail with ELOOP when the path's last part is a link.
        if (errno == ELOOP)
            return refuse(QStringLiteral("é um link simbólico; dê o caminho do próprio arquivo"));
        return refuse(QStringLiteral("não pôde ser lido: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    struct stat st{};
    const bool described = ::fstat(fd, &st) == 0;
    QByteArray bytes;
    QString reason;
    if (!described || !S_ISREG(st.st_mode)) {
        reason = QStringLiteral("não é um arquivo");
    } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        reason = QStringLiteral("pode ser lido ou escrito por outros usuários; só o dono deve ler %1 (chmod 600 %2)")
                     .arg(what, path);
    } else {
        // At most 4096 bytes are read, so a longer first line is cut there.
        bytes.resize(4096);
        qsizetype got = 0;
        // One read may return less than asked, so it goes on until the end of the file or a full
        // buffer.
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, std::size_t(bytes.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                reason = QStringLiteral("não pôde ser lido: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
                break;
            }
            if (n == 0)
                break;
            got += n;
        }
        bytes.truncate(got);
    }
    ::close(fd);
    if (!reason.isEmpty())
        return refuse(reason);
    // Without a newline the whole content is the line: "abc" and "abc \nnote" both give "abc".
    const qsizetype end = bytes.indexOf('\n');
    const QString value = QString::fromUtf8(end < 0 ? bytes : bytes.left(end)).trimmed();
    if (value.isEmpty())
        return refuse(QStringLiteral("não tem %1 na primeira linha").arg(what));
    return value;
}
