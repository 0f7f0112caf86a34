#include "SecretFile.h"

#include <QFile>
#include <QFileInfo>

QString readSecretFile(const QString &path, const QString &what, QString *why)
{
    const auto refuse = [why](const QString &reason) {
        *why = reason;
        return QString();
    };
    const QFileInfo info(path);
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;
    if (!info.isFile())
        return refuse(QStringLiteral("não é um arquivo"));
    if (info.permissions() & others)
        return refuse(QStringLiteral("pode ser lido ou escrito por outros usuários; só o dono deve ler %1 (chmod 600 %2)")
                          .arg(what, path));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return refuse(QStringLiteral("não pôde ser lido: %1").arg(f.errorString()));
    const QString value = QString::fromUtf8(f.readLine(4096)).trimmed();
    if (value.isEmpty())
        return refuse(QStringLiteral("não tem %1 na primeira linha").arg(what));
    return value;
}
