/*
 * Diverts Qt messages whose category starts with fxo.board to an asynchronous spdlog logger, which
 * writes them to stderr and a rotating file on one background thread. install() creates that
 * thread, the first logger and then the message handler. setFile() only records the path before
 * that, and afterwards replaces the logger. The handler copies the current logger out of the
 * shared state under its mutex and leaves other messages to the handler that was there before.
 */
#include "BoardLog.h"

#include <QDir>
#include <QFileInfo>

#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <pthread.h>

#include <cstring>
#include <memory>
#include <mutex>

Q_LOGGING_CATEGORY(lcBoard, "fxo.board", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBoardLines, "fxo.board.lines", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBoardAudio, "fxo.board.audio", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBoardSettings, "fxo.board.settings", QtInfoMsg)

namespace BoardLog {

namespace {

constexpr std::size_t kQueue = 8192;   // messages waiting for the writer; past it the oldest go

struct State {
    std::mutex mutex;
    // Null until install() has run, which is how the functions below tell. Loggers hold the pool
    // weakly, so it has to be kept alive here.
    std::shared_ptr<spdlog::details::thread_pool> writer;
    std::shared_ptr<spdlog::logger> logger;   // swapped when the file changes
    QString wanted;                           // the file setFile last named; empty: the default
    // The file in use; empty when it could not be opened, so that setFile tries the same path
    // again.
    QString file;
    QtMessageHandler previous = nullptr;
};

State &state()
{
    static State s;
    return s;
}

spdlog::level::level_enum level(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return spdlog::level::debug;
    case QtInfoMsg: return spdlog::level::info;
    case QtWarningMsg: return spdlog::level::warn;
    case QtCriticalMsg: return spdlog::level::err;
    case QtFatalMsg: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && std::strncmp(context.category, "fxo.board", 9) == 0) {
        // The copy keeps the logger alive if setFile swaps it meanwhile, and lets the lock go
        // before logging.
        std::shared_ptr<spdlog::logger> logger;
        {
            std::lock_guard lock(state().mutex);
            logger = state().logger;
        }
        if (logger) {
            // The text goes in as an argument, so braces in a message are not read as format
            // fields.
            logger->log(level(type), "{}: {}", context.category, message.toStdString());
            return;
        }
    }
    if (state().previous)
        state().previous(type, context, message);
}

std::shared_ptr<spdlog::logger> makeLogger(const QString &path, QString *error)
{
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
    if (!path.isEmpty()) {
        try {
            QDir().mkpath(QFileInfo(path).absolutePath());
            // spdlog counts only the rotated files here: with FilesKept at 3 it gets 2, besides
            // board.log itself.
            auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                QFile::encodeName(path).toStdString(), std::size_t(FileBytes), std::size_t(FilesKept - 1));
            sinks.push_back(file);
        } catch (const spdlog::spdlog_ex &e) {
            if (error)
                *error = QString::fromStdString(e.what());
        }
    }
    auto logger = std::make_shared<spdlog::async_logger>("fxo.board", sinks.begin(), sinks.end(), state().writer,
                                                         spdlog::async_overflow_policy::overrun_oldest);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %v");
    logger->set_level(spdlog::level::trace);   // the categories' own rules already chose
    logger->flush_on(spdlog::level::trace);    // the writer's thread empties its buffer at once
    return logger;
}

} // namespace

QString defaultFile()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored like an empty one.
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/fxo-console/board.log");
}

void install()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    // A second pass would get handle back as the previous handler, and handle would then call
    // itself without end for other categories.
    if (s.writer)
        return;
    // A single thread keeps the lines in the order they were queued.
    s.writer = std::make_shared<spdlog::details::thread_pool>(kQueue, 1, [] { pthread_setname_np(pthread_self(), "softboard-log"); });
    const QString wanted = s.wanted.isEmpty() ? defaultFile() : s.wanted;
    QString why;
    s.logger = makeLogger(wanted, &why);
    s.file = why.isEmpty() ? wanted : QString();
    s.previous = qInstallMessageHandler(&handle);
}

bool setFile(const QString &path, QString *error)
{
    const QString wanted = path.isEmpty() ? defaultFile() : QFileInfo(path).absoluteFilePath();
    State &s = state();
    {
        std::lock_guard lock(s.mutex);
        s.wanted = path.isEmpty() ? QString() : wanted;
        if (!s.writer)
            return true;
        // Two sinks mean stderr and a file, so the wanted file is already open and is kept.
        if (wanted == s.file && s.logger && s.logger->sinks().size() == 2)
            return true;
    }
    QString why;
    // Made outside the lock, so other threads go on logging to the old logger while the file
    // opens.
    auto logger = makeLogger(wanted, &why);
    std::lock_guard lock(s.mutex);
    s.logger = logger;
    s.file = why.isEmpty() ? wanted : QString();
    if (!why.isEmpty() && error)
        *error = why;
    return why.isEmpty();
}

} // namespace BoardLog
