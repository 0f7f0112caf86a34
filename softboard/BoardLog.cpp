/*
 * Qt messages whose category starts with "fxo.board" are taken by handle() and queued to an spdlog
 * logger, whose single writer thread puts them on stderr and in a size-rotated file; other
 * messages go on to the handler that was there before. One State holds the current logger under a
 * mutex, and a change of file builds a new logger and swaps it in. The level acts earlier, as Qt
 * category rules. Until install() creates the writer, setFile() and setLevel() only store what
 * they are given.
 */
#include "BoardLog.h"

#include <QDir>
#include <QFileInfo>

#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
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
    std::shared_ptr<spdlog::details::thread_pool> writer;
    std::shared_ptr<spdlog::logger> logger;   // swapped when the file changes
    QString wanted;                           // the file setFile last named; empty: the default
    QString file;                             // the file written; empty: none
    QString level = QStringLiteral("info");
    QtMessageHandler previous = nullptr;
};

// The log's file, rotated by size as spdlog's rotating sink does (board.log, board.1.log,
// board.2.log), written a whole line at a time: a line the disk takes only in part is cut
// off again, so that no line is ever torn; lines the disk refuses are counted, and the first
// line written once it takes them again says how many were lost and since when.
class FileSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    // Throws when the file cannot be opened, which makes makeLogger() fall back to stderr alone.
    // kept counts the rotated files, without the one being written.
    FileSink(const std::string &path, std::size_t maxBytes, std::size_t kept)
        : m_path(path), m_maxBytes(maxBytes), m_kept(kept)
    {
        open();
        if (m_fd < 0)
            throw spdlog::spdlog_ex("não pôde ser aberto", errno);
    }
    ~FileSink() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::string text;
        // The notice of lost lines is joined to the message in one text, so both are written or
        // neither is. With 3 lines refused, the next one carries a notice of 3; if it is refused
        // too, the count becomes 4.
        if (m_lost > 0) {
            const auto since = std::chrono::system_clock::to_time_t(m_lostSince);
            std::tm t{};
            localtime_r(&since, &t);
            char when[32];
            std::strftime(when, sizeof when, "%H:%M:%S", &t);
            spdlog::details::log_msg gap(msg.time, msg.source, msg.logger_name, spdlog::level::warn, {});
            const std::string said = "fxo.board: " + std::to_string(m_lost) + " linhas do registro perdidas desde "
                                     + when + ": o disco não as aceitou (" + m_why + ")";
            // log_msg keeps only a view of the text, so said must stay alive until the gap line is
            // formatted.
            gap.payload = said;
            spdlog::memory_buf_t gapLine;
            formatter_->format(gap, gapLine);
            text.assign(gapLine.data(), gapLine.size());
        }
        text.append(line.data(), line.size());
        // With a limit of 2097152 bytes, a file of 2097000 and a text of 200 rotate first. An
        // empty file is not rotated, however long the text. A size above 0 also means that m_fd is
        // open, as rotate() needs.
        if (m_size + text.size() > m_maxBytes && m_size > 0)
            rotate();
        if (put(text)) {
            m_lost = 0;
            return;
        }
        if (m_lost++ == 0)
            m_lostSince = msg.time;
    }
    void flush_() override {}

private:
    void open()
    {
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        struct stat st{};
        // The count goes on from what the file already holds, so a restart does not put off its
        // rotation.
        m_size = m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? std::size_t(st.st_size) : 0;
    }
    std::string numbered(std::size_t n) const
    {
        if (n == 0)
            return m_path;
        // The number goes before the extension: board.log with 1 gives board.1.log. A dot in a
        // folder's name, or one that starts the file's name after a slash, is no extension, so
        // /x/.log gives /x/.log.1.
        const std::size_t dot = m_path.rfind('.');
        const std::size_t slash = m_path.rfind('/');
        const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
        return extension ? m_path.substr(0, dot) + '.' + std::to_string(n) + m_path.substr(dot)
                         : m_path + '.' + std::to_string(n);
    }
    void rotate()
    {
        ::close(m_fd);
        // From the oldest down: with 2 kept, board.1.log replaces board.2.log, then board.log
        // becomes board.1.log. The other order would overwrite board.1.log before it was moved.
        for (std::size_t n = m_kept; n > 0; --n)
            ::rename(numbered(n - 1).c_str(), numbered(n).c_str());
        open();
    }
    bool put(const std::string &text)
    {
        if (m_fd < 0) {
            open();
            if (m_fd < 0)
                return failed(errno);
        }
        std::size_t done = 0;
        // write() may take fewer bytes than asked. m_size stays at the end of the last whole text
        // until the loop is through, which gives ftruncate its cutting point.
        while (done < text.size()) {
            const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // What went of it goes again: no line is left torn.
                const int err = n < 0 ? errno : ENOSPC;
                // With 1000 bytes in the file and 80 of 200 written before the error, the file is
                // cut back to 1000. If the cut fails, those 80 bytes stay and m_size becomes 1080.
                if (done > 0 && ::ftruncate(m_fd, off_t(m_size)) != 0)
                    m_size += done;
                return failed(err);
            }
            done += std::size_t(n);
        }
        m_size += done;
        return true;
    }
    bool failed(int err)
    {
        m_why = std::strerror(err);
        return false;
    }

    std::string m_path;
    std::size_t m_maxBytes, m_kept;
    int m_fd = -1;
    std::size_t m_size = 0;
    std::int64_t m_lost = 0;
    spdlog::log_clock::time_point m_lostSince;
    std::string m_why;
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
        std::shared_ptr<spdlog::logger> logger;
        {
            // The lock covers only the copy of the pointer. The copy keeps this logger alive while
            // it logs, even if setFile() swaps in another meanwhile.
            std::lock_guard lock(state().mutex);
            logger = state().logger;
        }
        if (logger) {
            logger->log(level(type), "{}: {}", context.category, message.toStdString());
            return;
        }
    }
    if (state().previous)
        state().previous(type, context, message);
}

// The journal's priority of a message (syslog's), as "<N>" at the start of a line on stderr.
class JournalPriority : public spdlog::custom_flag_formatter
{
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override
    {
        static constexpr char priorities[] = {'7', '7', '6', '4', '3', '2', '6'};   // trace .. critical, off
        const char text[] = {'<', priorities[std::size_t(msg.level) % sizeof priorities], '>'};
        dest.append(text, text + sizeof text);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<JournalPriority>(); }
};

const char *const kPattern = "%Y-%m-%d %H:%M:%S.%e %^%l%$ %v";

void applyLevel(const QString &level)
{
    // The default (info) is the categories' own; the rules only move it.
    const qsizetype n = Levels.indexOf(level);
    QStringList rules;
    if (n == 0)
        rules << QStringLiteral("fxo.board*.debug=true");
    if (n >= 2)
        rules << QStringLiteral("fxo.board*.info=false");
    if (n >= 3)
        rules << QStringLiteral("fxo.board*.warning=false");
    QLoggingCategory::setFilterRules(rules.join(QLatin1Char('\n')));
}

// Needs State's writer to exist already, and must not take State's mutex, which install() holds
// during the call. When the file fails, the logger returned has stderr as its only sink.
std::shared_ptr<spdlog::logger> makeLogger(const QString &path, QString *error)
{
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    if (stderrIsJournal()) {
        auto f = std::make_unique<spdlog::pattern_formatter>();
        // The flag has to be known before set_pattern() parses the pattern that uses it.
        f->add_flag<JournalPriority>('*').set_pattern("%*%v");
        console->set_formatter(std::move(f));
    } else {
        console->set_pattern(kPattern);
    }
    std::vector<spdlog::sink_ptr> sinks{console};
    if (!path.isEmpty() && path != QLatin1String(NoFile)) {
        try {
            QDir().mkpath(QFileInfo(path).absolutePath());
            auto file = std::make_shared<FileSink>(QFile::encodeName(path).toStdString(), std::size_t(FileBytes),
                                                   std::size_t(FilesKept - 1));
            file->set_pattern(kPattern);
            sinks.push_back(file);
        } catch (const spdlog::spdlog_ex &e) {
            if (error)
                *error = QString::fromStdString(e.what());
        }
    }
    auto logger = std::make_shared<spdlog::async_logger>("fxo.board", sinks.begin(), sinks.end(), state().writer,
                                                         spdlog::async_overflow_policy::overrun_oldest);
    logger->set_level(spdlog::level::trace);   // the categories' own rules already chose
    logger->flush_on(spdlog::level::trace);    // the writer's thread empties its buffer at once
    return logger;
}

} // namespace

QString defaultFile()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/fxo-console/board.log");
}

bool stderrIsJournal()
{
    // "device:inode" of the journal's stream (systemd.exec(5)).
    const QList<QByteArray> stream = qgetenv("JOURNAL_STREAM").split(':');
    struct stat own {};
    // Child processes inherit the variable even when their stderr is redirected, so it counts only
    // when descriptor 2 is that same device and inode. Unset, it does not split in two and the
    // answer is false.
    if (stream.size() != 2 || ::fstat(2, &own) != 0)
        return false;
    bool devOk = false, inoOk = false;
    const qulonglong dev = stream[0].toULongLong(&devOk), ino = stream[1].toULongLong(&inoOk);
    return devOk && inoOk && dev == qulonglong(own.st_dev) && ino == qulonglong(own.st_ino);
}

void install()
{
    State &s = state();
    std::unique_lock lock(s.mutex);
    if (s.writer)
        return;
    // Created before makeLogger(), which hands it to the logger. With one thread, lines are
    // written in the order they were queued.
    s.writer = std::make_shared<spdlog::details::thread_pool>(
        kQueue, 1, [] { pthread_setname_np(pthread_self(), "softboard-log"); });
    const QString wanted = s.wanted.isEmpty() ? defaultFile() : s.wanted;
    QString why;
    s.logger = makeLogger(wanted, &why);
    // Left empty after a failure, so a later setFile() with the same path tries again instead of
    // taking the file as open.
    s.file = why.isEmpty() && wanted != QLatin1String(NoFile) ? wanted : QString();
    s.previous = qInstallMessageHandler(&handle);
    const QString level = s.level;
    // Outside the lock: changing the rules may log.
    lock.unlock();
    applyLevel(level);
}

void setLevel(const QString &level)
{
    State &s = state();
    {
        std::lock_guard lock(s.mutex);
        s.level = level;
        if (!s.writer)
            return;
    }
    applyLevel(level);
}

bool setFile(const QString &path, QString *error)
{
    const QString wanted = path.isEmpty() ? defaultFile()
        : path == QLatin1String(NoFile) ? path
                                        : QFileInfo(path).absoluteFilePath();
    State &s = state();
    {
        std::lock_guard lock(s.mutex);
        s.wanted = path.isEmpty() ? QString() : wanted;
        if (!s.writer)
            return true;
        // One sink means stderr alone, two mean a file as well. A logger that already does what is
        // asked is kept.
        if (s.logger && (wanted == QLatin1String(NoFile) ? s.logger->sinks().size() == 1
                                                         : wanted == s.file && s.logger->sinks().size() == 2))
            return true;
    }
    QString why;
    // Built without the lock, because opening a file can wait on the disk and handle() needs the
    // mutex for each board message.
    auto logger = makeLogger(wanted, &why);
    std::lock_guard lock(s.mutex);
    s.logger = logger;
    s.file = why.isEmpty() && wanted != QLatin1String(NoFile) ? wanted : QString();
    if (!why.isEmpty() && error)
        *error = why;
    return why.isEmpty();
}

} // namespace BoardLog
