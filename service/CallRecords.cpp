/*
 * Turns ended calls into lines of JSON and appends them to a file from a separate thread. add()
 * only queues a call; run() takes the whole queue, has line() make the text and hands the batch to
 * write(). m_mutex guards the queue and its flags, m_fileMutex the descriptor and the path, and no
 * method here takes one while it holds the other. Until open() has succeeded with a path, add()
 * keeps nothing.
 */
#include "CallRecords.h"

#include "ServiceLog.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A record's line, written field by field: a JSON object of one level, with no allocation
// beyond the line's own (QJsonObject cost a call more than everything else the records do).
class Line
{
public:
    Line() { m_out.reserve(768); }
    void text(const char *key, const QString &value)
    {
        if (value.isEmpty())
            return raw(key, "null");
        name(key);
        quote(value.toUtf8());
    }
    // An empty value comes out as "" here, where text() writes null.
    void latin(const char *key, const char *value)
    {
        name(key);
        quote(QByteArray(value));
    }
    void number(const char *key, qint64 value) { raw(key, QByteArray::number(value)); }
    void number(const char *key, double value) { raw(key, QByteArray::number(value, 'g', 10)); }
    void boolean(const char *key, bool value) { raw(key, value ? "true" : "false"); }
    // UTC, to the millisecond, as ISO 8601: 2026-12-29T10:15:02.123Z; null for none.
    void time(const char *key, qint64 us)
    {
        if (!us)
            return raw(key, "null");
        const std::time_t seconds = std::time_t(us / 1'000'000);
        std::tm t{};
        gmtime_r(&seconds, &t);
        char stamp[96];
        // The quotes are in the format because raw() adds none. Milliseconds are cut, not rounded:
        // 5'250'999 us is 5 s, and 5250 % 1000 leaves 250.
        std::snprintf(stamp, sizeof stamp, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"", t.tm_year + 1900, t.tm_mon + 1,
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int(us / 1000 % 1000));
        raw(key, stamp);
    }
    QByteArray done()
    {
        m_out += '}';
        return std::move(m_out);
    }

private:
    void name(const char *key)
    {
        // The first member opens the object and later ones follow a comma, so done() adds only the
        // closing brace. Keys go out unescaped.
        m_out += m_out.isEmpty() ? '{' : ',';
        m_out += '"';
        m_out += key;
        m_out += "\":";
    }
    void raw(const char *key, const QByteArray &value)
    {
        name(key);
        m_out += value;
    }
    // A JSON string: quotes, backslashes and control characters escaped, the rest as UTF-8.
    void quote(const QByteArray &utf8)
    {
        m_out += '"';
        for (const char c : utf8) {
            // char may be signed: without the cast, UTF-8 bytes from 0x80 up would compare below
            // 0x20 and be escaped one by one.
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                m_out += '\\';
                m_out += c;
            } else if (u < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                m_out += escaped;
            } else {
                m_out += c;
            }
        }
        m_out += '"';
    }

    QByteArray m_out;
};

// Cuts a line a stopped machine left half at the end of the file, so the next one starts a line.
void cutHalfLine(int fd, const QString &path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0)
        return;
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n')
        return;
    // Back to the last end of line, reading backwards a block at a time.
    off_t end = st.st_size;
    char block[4096];
    while (end > 0) {
        const off_t from = std::max<off_t>(0, end - off_t(sizeof block));
        const ssize_t n = ::pread(fd, block, std::size_t(end - from), from);
        if (n <= 0)
            return;
        for (ssize_t i = n - 1; i >= 0; --i) {
            if (block[i] == '\n') {
                // The newline itself is kept. In a file of 5000 bytes the first block starts at
                // 904; a newline at i = 3000 puts end at 3905, and 1095 bytes go.
                end = from + i + 1;
                goto found;
            }
        }
        // No newline in this block, so the search moves to the one before. If end reaches 0, the
        // file held no whole line and is emptied.
        end = from;
    }
found:
    if (::ftruncate(fd, end) == 0)
        qCWarning(lcService).noquote() << QStringLiteral(
                                              "registros de chamadas %1: linha incompleta de %2 bytes no fim, removida")
                                              .arg(path)
                                              .arg(st.st_size - end);
}

} // namespace

// The thread starts at once and run() uses the other members, so m_thread has to stay the last one
// declared.
CallRecords::CallRecords() : m_thread([this] { run(); }) {}

CallRecords::~CallRecords()
{
    {
        // Set under the mutex, so the writer cannot miss it between testing its condition and
        // going to sleep. The file is closed only after the join, because run() still writes what
        // waits.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool CallRecords::open(const QString &path, QString *error)
{
    int fd = -1;
    if (!path.isEmpty()) {
        // Readable because cutHalfLine() looks at the end of the file; O_APPEND puts each write at
        // the current end, also after a truncation.
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        cutHalfLine(fd, path);
    }
    // Taken only once the new file is open, so a failure above leaves the old one in use. An empty
    // path arrives here with fd at -1, which closes the old file and makes add() return at once.
    std::lock_guard lock(m_fileMutex);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_path = path;
    m_on = fd >= 0;
    return true;
}

bool CallRecords::reopen(QString *error)
{
    // path() has released m_fileMutex before open() locks it; holding it across the call would
    // deadlock.
    return open(path(), error);
}

QString CallRecords::path() const
{
    std::lock_guard lock(m_fileMutex);
    return m_path;
}

QByteArray CallRecords::line(const CallEvent &e)
{
    const CallFigures &f = e.end.figures;
    Line o;
    o.number("call", qint64(e.call));
    o.number("port", qint64(e.port));
    o.text("sip_call_id", e.parties.lineCallId);
    o.text("from", e.parties.from);
    o.text("to", e.parties.to);
    o.text("caller_address", e.parties.peer);
    o.latin("direction", e.outgoing ? "out" : "in");
    o.time("ring_time", e.offeredUs);
    o.time("answer_time", e.answeredUs);
    o.time("end_time", e.timeUs);
    // Counted from the answer, not the ring: answered at 1'000'000 us and ended at 3'500'000 gives
    // 2.5.
    o.number("duration", e.answeredUs ? double(e.timeUs - e.answeredUs) / 1e6 : 0.0);
    o.latin("ended_by", callEndName(e.end.by));
    if (e.end.code)
        o.number("sip_code", qint64(e.end.code));
    else
        o.text("sip_code", {});
    o.text("reason", e.end.reason);
    o.text("codec", f.codec);
    o.boolean("srtp", f.encrypted);
    o.number("packets_sent", qint64(f.packetsSent));
    o.number("bytes_sent", qint64(f.bytesSent));
    o.number("packets_received", qint64(f.packetsReceived));
    o.number("bytes_received", qint64(f.bytesReceived));
    o.number("packets_lost", qint64(f.lost));
    o.number("jitter_ms", f.jitterMs);
    o.number("worst_interval_ms", f.worstIntervalMs);
    o.latin("keys", e.keys.toLatin1().constData());
    o.text("capture_sent", e.sentCapture);
    o.text("capture_received", e.receivedCapture);
    return o.done();
}

void CallRecords::add(const CallEvent &ended)
{
    if (!m_on)
        return;
    {
        std::lock_guard lock(m_mutex);
        // At the limit the new record is dropped, not an older one. m_failed counts each, while
        // m_dropping keeps the log to one warning until a record is queued again.
        if (m_queue.size() >= MaxQueued) {
            ++m_failed;
            if (!std::exchange(m_dropping, true))
                qCWarning(lcService).noquote() << QStringLiteral("registros de chamadas: %1 registros esperam o disco; "
                                                                 "os novos se perdem até haver lugar")
                                                      .arg(MaxQueued);
            return;
        }
        m_dropping = false;
        m_queue.push_back(ended);
        // Below Batch the writer's own timeout picks the record up. A notification sent while it
        // is busy may go unheard, but it tests the size again before it sleeps.
        if (m_queue.size() < Batch)
            return;
    }
    m_wake.notify_one();
}

void CallRecords::flush()
{
    std::unique_lock lock(m_mutex);
    m_flushing = true;
    m_wake.notify_one();
    // The queue is already empty while a batch is being written, hence m_busy. Records added in
    // the meantime are waited for too.
    m_idle.wait(lock, [this] { return m_queue.empty() && !m_busy; });
    m_flushing = false;
}

void CallRecords::run()
{
    pthread_setname_np(pthread_self(), "softboard-cdr");
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Woken for a batch, or a flush, or after a while: records reach the disk within
        // WriteDelay, in one write for all that waited, and the board wakes nobody per call.
        m_wake.wait_for(lock, WriteDelay, [this] { return m_stop || m_queue.size() >= (m_flushing ? 1 : Batch); });
        // m_stop is looked at only with the queue empty, so stopping leaves no queued record
        // behind.
        if (m_queue.empty()) {
            m_idle.notify_all();
            if (m_stop)
                return;
            continue;
        }
        std::deque<CallEvent> batch;
        // Takes all that waits in one step, so that add() can go on while the lines are made and
        // written.
        batch.swap(m_queue);
        m_busy = true;
        lock.unlock();
        QByteArrayList lines;
        for (const CallEvent &e : batch)
            lines << line(e) + '\n';
        write(lines);
        lock.lock();
        m_busy = false;
        if (m_queue.empty())
            m_idle.notify_all();
    }
}

bool CallRecords::writeWhole(const QByteArray &text, QString *why)
{
    // The size to return to when only part is taken. This counts on no other writer: the
    // truncation would cut its lines too.
    struct stat before {};
    const bool sized = ::fstat(m_fd, &before) == 0;
    const ssize_t n = ::write(m_fd, text.constData(), std::size_t(text.size()));
    if (n == ssize_t(text.size()))
        return true;
    *why = n < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                 : QStringLiteral("o disco aceitou só %1 de %2 bytes").arg(n).arg(text.size());
    // Part of a line is no record: taken back, so the next line starts where this one did.
    if (n > 0 && sized && ::ftruncate(m_fd, before.st_size) != 0)
        qCWarning(lcService).noquote() << QStringLiteral(
                                              "registros de chamadas %1: a linha incompleta não pôde ser removida: %2")
                                              .arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

void CallRecords::write(const QByteArrayList &lines)
{
    // open() swaps the file only between two batches.
    std::lock_guard lock(m_fileMutex);
    if (m_fd < 0)
        return;
    QString why;
    // All at once; when the disk takes only part, one by one, so that each that fits is kept.
    if (writeWhole(lines.join(), &why)) {
        m_written += lines.size();
    } else {
        // With room for 1000 bytes and three lines of 600, the joined write is taken back, the
        // first line then fits, and the other two add 2 to m_failed with one warning.
        for (const QByteArray &line : lines) {
            if (writeWhole(line, &why)) {
                ++m_written;
            } else {
                ++m_failed;
                if (!std::exchange(m_failing, true))
                    qCWarning(lcService).noquote() << QStringLiteral("registros de chamadas %1: registro não gravado: "
                                                                     "%2; os próximos são tentados")
                                                          .arg(m_path, why);
            }
        }
        return;
    }
    // Reached only when a batch went in whole: one written line by line leaves m_failing as it is.
    if (std::exchange(m_failing, false))
        qCInfo(lcService).noquote() << QStringLiteral("registros de chamadas %1: gravados outra vez").arg(m_path);
}
