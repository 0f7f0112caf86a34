/*
 * Starts a text editor on a file as a child process and follows how it ends. open() finds the
 * program, spawns it and adds it to a list; a timer then calls watch(), which reaps the children
 * that have ended and tells the caller when one failed soon after its start. The timer is started
 * with each child and stopped once the list is empty.
 */
#include "TextEditorLauncher.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <spawn.h>
#include <sys/wait.h>
extern char **environ;

#include <utility>

TextEditorLauncher::TextEditorLauncher(QString editor, QObject *parent)
    : QObject(parent), m_editor(std::move(editor)), m_watch(new QTimer(this))
{
    m_watch->setInterval(100);
    connect(m_watch, &QTimer::timeout, this, &TextEditorLauncher::watch);
}

TextEditorLauncher::~TextEditorLauncher() = default;

QStringList TextEditorLauncher::candidates() const
{
    if (!m_editor.isEmpty())
        return {m_editor};
    return {QStringLiteral("xdg-open")};
}

bool TextEditorLauncher::open(const QString &path, std::function<void(const QString &)> failedLater, QString *why)
{
    const QString program = candidates().first();
    QString exe = QStandardPaths::findExecutable(program);
    // findExecutable looks a relative name up in PATH, so a path such as ./bin/ed, meant from the
    // current folder, is tried here as it stands.
    if (exe.isEmpty() && program.contains(QLatin1Char('/')) && QFileInfo(program).isExecutable())
        exe = program;
    if (exe.isEmpty()) {
        *why = m_editor.isEmpty() ? QStringLiteral("nenhum editor de texto pôde ser iniciado")
                                  : QStringLiteral("o editor \"%1\" não foi encontrado").arg(m_editor);
        return false;
    }
    // Started as a child of ours, so that its end can be seen; never waited for.
    const QByteArray file = QFile::encodeName(exe);
    const QByteArray arg = QFile::encodeName(path);
    // argv only points into file and arg, so both must live until posix_spawn returns.
    char *argv[] = {const_cast<char *>(file.constData()), const_cast<char *>(arg.constData()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, file.constData(), nullptr, nullptr, argv, environ) != 0) {
        *why = QStringLiteral("o editor \"%1\" não pôde ser iniciado").arg(exe);
        return false;
    }
    m_started << Started{pid, program, QDateTime::currentMSecsSinceEpoch(), std::move(failedLater)};
    m_watch->start();
    return true;
}

void TextEditorLauncher::watch()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = m_started.begin(); it != m_started.end();) {
        int status = 0;
        // WNOHANG gives 0 at once while the child still runs, so the timer's thread is not held
        // up.
        const pid_t done = waitpid(pid_t(it->pid), &status, WNOHANG);
        if (done == 0) {
            ++it;
            continue;
        }
        const bool failed = done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        // Exit code 1 after 3000 ms is reported; after 8000 ms the child is just reaped.
        if (failed && now - it->startedMs <= WatchMs && it->failedLater) {
            const QString why =
                WIFEXITED(status)
                    ? QStringLiteral("\"%1\" terminou com erro (código %2)").arg(it->program).arg(WEXITSTATUS(status))
                    : QStringLiteral("\"%1\" terminou sem abrir o arquivo").arg(it->program);
            it->failedLater(why);
        }
        it = m_started.erase(it);
    }
    // Past the first seconds only the reaping goes on, seldom.
    bool young = false;
    for (const Started &s : m_started)
        young = young || now - s.startedMs <= WatchMs;
    if (m_started.isEmpty())
        m_watch->stop();
    else
        m_watch->setInterval(young ? 100 : 2000);
}
