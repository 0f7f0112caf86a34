#pragma once

#include <QDir>
#include <QFile>
#include <QString>

// A text editor for the console's --editor that only records the file it was asked to
// open, so a test can see which read-me the console found.
class RecordingEditor
{
public:
    // Writes the editor's script into folder; false when it cannot.
    bool create(const QString &folder)
    {
        m_program = QDir(folder).filePath(QStringLiteral("editor.sh"));
        m_opened = QDir(folder).filePath(QStringLiteral("opened"));
        QFile script(m_program);
        if (!script.open(QIODevice::WriteOnly))
            return false;
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\n").arg(m_opened).toUtf8());
        script.close();
        return script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }
    const QString &program() const { return m_program; }
    // The path the console handed over, or nothing when it never started the editor.
    QString opened() const
    {
        QFile f(m_opened);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QString m_program;
    QString m_opened;
};
