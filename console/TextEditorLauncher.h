#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QTimer;

// Opens a text file in an editor, as a separate process that is not waited for and that
// outlives the console. The path is handed over as one argument, never through a shell.
class TextEditorLauncher : public QObject
{
    Q_OBJECT
public:
    // editor: a program name or path chosen by the user, used alone; empty for the
    // system's own opener.
    explicit TextEditorLauncher(QString editor = {}, QObject *parent = nullptr);
    ~TextEditorLauncher() override;

    // The programs tried, in order.
    QStringList candidates() const;
    // Starts the editor on the file. False, with the reason in Portuguese, when it cannot be
    // started (a chosen editor that does not exist is named). When it starts but ends with a
    // failure within the first seconds (xdg-open finding no viewer), failedLater receives
    // the reason then, on this object's thread.
    bool open(const QString &path, std::function<void(const QString &why)> failedLater, QString *why);

    // How long an editor that ends with a failure counts as not having opened.
    static constexpr int WatchMs = 5000;

private:
    struct Started {
        qint64 pid;
        QString program;
        qint64 startedMs;
        std::function<void(const QString &)> failedLater;
    };
    void watch();

    QString m_editor;
    QList<Started> m_started;   // not yet reaped
    QTimer *m_watch = nullptr;
};
