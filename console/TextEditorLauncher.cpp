#include "TextEditorLauncher.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#ifndef Q_OS_WIN
#include <spawn.h>
#include <sys/wait.h>
extern char **environ;
#endif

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
#ifdef Q_OS_WIN
    return {QStringLiteral("notepad")};
#else
    return {QStringLiteral("xdg-open")};
#endif
}

bool TextEditorLauncher::open(const QString &path, std::function<void(const QString &)> failedLater, QString *why)
{
    const QString program = candidates().first();
    QString exe = QStandardPaths::findExecutable(program);
    if (exe.isEmpty() && program.contains(QLatin1Char('/')) && QFileInfo(program).isExecutable())
        exe = program;
    if (exe.isEmpty()) {
        *why = m_editor.isEmpty() ? QStringLiteral("nenhum editor de texto pôde ser iniciado")
                                  : QStringLiteral("o editor \"%1\" não foi encontrado").arg(m_editor);
        return false;
    }
#ifdef Q_OS_WIN
    Q_UNUSED(failedLater);
    if (!QProcess::startDetached(exe, {path})) {
        *why = QStringLiteral("o editor \"%1\" não pôde ser iniciado").arg(exe);
        return false;
    }
    return true;
#else
    // Started as a child of ours, so that its end can be seen; never waited for.
    const QByteArray file = QFile::encodeName(exe);
    const QByteArray arg = QFile::encodeName(path);
    char *argv[] = {const_cast<char *>(file.constData()), const_cast<char *>(arg.constData()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, file.constData(), nullptr, nullptr, argv, environ) != 0) {
        *why = QStringLiteral("o editor \"%1\" não pôde ser iniciado").arg(exe);
        return false;
    }
    m_started << Started{pid, program, QDateTime::currentMSecsSinceEpoch(), std::move(failedLater)};
    m_watch->start();
    return true;
#endif
}

void TextEditorLauncher::watch()
{
#ifndef Q_OS_WIN
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = m_started.begin(); it != m_started.end();) {
        int status = 0;
        const pid_t done = waitpid(pid_t(it->pid), &status, WNOHANG);
        if (done == 0) {
            ++it;
            continue;
        }
        const bool failed = done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        if (failed && now - it->startedMs <= WatchMs && it->failedLater) {
            const QString why = WIFEXITED(status) ? QStringLiteral("\"%1\" terminou com erro (código %2)")
                                                        .arg(it->program)
                                                        .arg(WEXITSTATUS(status))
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
#endif
}
