#pragma once

#include <QString>
#include <QStringList>

// Opens a text file in an editor, as a separate process that is not waited for. The path is
// handed over as one argument, never through a shell.
class TextEditorLauncher
{
public:
    // editor: a program name or path chosen by the user; empty for the system's own.
    explicit TextEditorLauncher(QString editor = {});

    // The programs tried, in order.
    QStringList candidates() const;
    // False when none of them could be started.
    bool open(const QString &path) const;

private:
    QString m_editor;
};
