#include "TextEditorLauncher.h"

#include <QProcess>
#include <QStandardPaths>

#include <utility>

TextEditorLauncher::TextEditorLauncher(QString editor) : m_editor(std::move(editor)) {}

QStringList TextEditorLauncher::candidates() const
{
    QStringList list;
    if (!m_editor.isEmpty())
        list << m_editor;
#ifdef Q_OS_WIN
    list << QStringLiteral("notepad");
#else
    list << QStringLiteral("xdg-open");
#endif
    return list;
}

bool TextEditorLauncher::open(const QString &path) const
{
    for (const QString &program : candidates()) {
        const QString found = QStandardPaths::findExecutable(program);
        const QString exe = found.isEmpty() ? program : found;
        if (QProcess::startDetached(exe, {path}))
            return true;
    }
    return false;
}
