#include "CallRecords.h"

#include "ServiceLog.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QJsonValue time(qint64 us)
{
    if (!us)
        return QJsonValue::Null;
    return QDateTime::fromMSecsSinceEpoch(us / 1000, Qt::UTC).toString(Qt::ISODateWithMs);
}

QJsonValue text(const QString &s) { return s.isEmpty() ? QJsonValue::Null : QJsonValue(s); }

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
                end = from + i + 1;
                goto found;
            }
        }
        end = from;
    }
found:
    if (::ftruncate(fd, end) == 0)
        qCWarning(lcService).noquote() << QStringLiteral("registros de chamadas %1: linha incompleta de %2 bytes no fim, removida")
                                              .arg(path)
                                              .arg(st.st_size - end);
}

} // namespace

CallRecords::CallRecords() : m_thread([this] { run(); }) {}

CallRecords::~CallRecords()
{
    {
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
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        cutHalfLine(fd, path);
    }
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
    const QJsonObject o{
        {QStringLiteral("call"), qint64(e.call)},
        {QStringLiteral("port"), e.port},
        {QStringLiteral("sip_call_id"), text(e.parties.lineCallId)},
        {QStringLiteral("from"), text(e.parties.from)},
        {QStringLiteral("to"), text(e.parties.to)},
        {QStringLiteral("caller_address"), text(e.parties.peer)},
        {QStringLiteral("direction"), e.outgoing ? QStringLiteral("out") : QStringLiteral("in")},
        {QStringLiteral("ring_time"), time(e.offeredUs)},
        {QStringLiteral("answer_time"), time(e.answeredUs)},
        {QStringLiteral("end_time"), time(e.timeUs)},
        {QStringLiteral("duration"), e.answeredUs ? double(e.timeUs - e.answeredUs) / 1e6 : 0.0},
        {QStringLiteral("ended_by"), QLatin1String(callEndName(e.end.by))},
        {QStringLiteral("sip_code"), e.end.code ? QJsonValue(e.end.code) : QJsonValue::Null},
        {QStringLiteral("reason"), text(e.end.reason)},
        {QStringLiteral("codec"), text(f.codec)},
        {QStringLiteral("srtp"), f.encrypted},
        {QStringLiteral("packets_sent"), qint64(f.packetsSent)},
        {QStringLiteral("bytes_sent"), qint64(f.bytesSent)},
        {QStringLiteral("packets_received"), qint64(f.packetsReceived)},
        {QStringLiteral("bytes_received"), qint64(f.bytesReceived)},
        {QStringLiteral("packets_lost"), qint64(f.lost)},
        {QStringLiteral("jitter_ms"), f.jitterMs},
        {QStringLiteral("worst_interval_ms"), f.worstIntervalMs},
        {QStringLiteral("keys"), e.keys},
        {QStringLiteral("capture_sent"), text(e.sentCapture)},
        {QStringLiteral("capture_received"), text(e.receivedCapture)},
    };
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

void CallRecords::add(const CallEvent &ended)
{
    if (!m_on)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.size() >= MaxQueued) {
            ++m_failed;
            if (!std::exchange(m_dropping, true))
                qCWarning(lcService).noquote()
                    << QStringLiteral("registros de chamadas: %1 registros esperam o disco; os novos se perdem até haver lugar")
                           .arg(MaxQueued);
            return;
        }
        m_dropping = false;
        m_queue.push_back(ended);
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
        if (m_queue.empty()) {
            m_idle.notify_all();
            if (m_stop)
                return;
            continue;
        }
        std::deque<CallEvent> batch;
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
    struct stat before {};
    const bool sized = ::fstat(m_fd, &before) == 0;
    const ssize_t n = ::write(m_fd, text.constData(), std::size_t(text.size()));
    if (n == ssize_t(text.size()))
        return true;
    *why = n < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                 : QStringLiteral("o disco aceitou só %1 de %2 bytes").arg(n).arg(text.size());
    // Part of a line is no record: taken back, so the next line starts where this one did.
    if (n > 0 && sized && ::ftruncate(m_fd, before.st_size) != 0)
        qCWarning(lcService).noquote() << QStringLiteral("registros de chamadas %1: a linha incompleta não pôde ser removida: %2")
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
        for (const QByteArray &line : lines) {
            if (writeWhole(line, &why)) {
                ++m_written;
            } else {
                ++m_failed;
                if (!std::exchange(m_failing, true))
                    qCWarning(lcService).noquote()
                        << QStringLiteral("registros de chamadas %1: registro não gravado: %2; os próximos são tentados").arg(m_path, why);
            }
        }
        return;
    }
    if (std::exchange(m_failing, false))
        qCInfo(lcService).noquote() << QStringLiteral("registros de chamadas %1: gravados outra vez").arg(m_path);
}
