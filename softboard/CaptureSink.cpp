#include "CaptureSink.h"

#include "BoardLog.h"

#include <QFileInfo>

#include <pthread.h>

#include <utility>

class CaptureSink::File
{
public:
    Audio::CaptureWriter writer;   // the sink's thread only
    bool told = false;             // the sink's thread only: its stop is in the log
    bool second = false;           // the call's other capture: the first speaks for both
    // Under the sink's mutex.
    enum class State { Writing, Stopped, Absent } state = State::Writing;
    Audio::Samples pending;
    std::int64_t queued = 0;       // samples in writes waiting for the disk
    std::int64_t dropped = 0;      // samples never handed to the writer
    // Under mutex: set once the sink has tried to create the file.
    std::mutex mutex;
    std::condition_variable created;
    bool tried = false;
    QString path;
};

namespace {
QString seconds(std::int64_t samples)
{
    return QString::number(double(samples) / Audio::Rate, 'f', 1);
}
} // namespace

// m_thread is declared last in the class, so run() starts with the mutexes, the queue and the
// flags already built.
CaptureSink::CaptureSink(int maxQueuedSeconds) : m_maxQueuedSeconds(maxQueuedSeconds), m_thread([this] { run(); }) {}

// Lifting a suspension lets run() work through what is queued; with m_suspended left set and jobs
// waiting, it would sleep on and join() would not return.
CaptureSink::~CaptureSink()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_suspended = false;
    }
    m_wake.notify_one();
    m_thread.join();
}

CaptureSink::Handle CaptureSink::create(const QString &folder, const QString &name)
{
    auto file = std::make_shared<File>();
    push(Job{Job::Create, file, folder, name, {}, {}});
    return file;
}

CaptureSink::Handle CaptureSink::createBeside(const Handle &first, const QString &suffix)
{
    auto file = std::make_shared<File>();
    file->second = true;
    push(Job{Job::Create, file, {}, suffix, {}, first});
    return file;
}

CaptureSink::Handle CaptureSink::reopen(const QString &path)
{
    auto file = std::make_shared<File>();
    push(Job{Job::Open, file, {}, path, {}, {}});
    return file;
}

void CaptureSink::write(const Handle &file, const std::int16_t *samples, int count)
{
    Batch(*this).write(file, samples, count);
}

void CaptureSink::Batch::write(const Handle &file, const std::int16_t *samples, int count)
{
    m_queued = m_sink.queueWrite(file, samples, count) || m_queued;
}

CaptureSink::Batch::~Batch()
{
    m_lock.unlock();
    if (m_queued)
        m_sink.m_wake.notify_one();
}

bool CaptureSink::queueWrite(const Handle &file, const std::int16_t *samples, int count)
{
    if (file->state == File::State::Absent)
        return false;
    if (file->state == File::State::Stopped) {
        file->dropped += count;
        m_stats.lostSamples += count;
        return false;
    }
    if (file->pending.empty())
        file->pending.reserve(ChunkSamples);
    file->pending.insert(file->pending.end(), samples, samples + count);
    if (file->pending.size() < std::size_t(ChunkSamples))
        return false;
    if (file->queued >= std::int64_t(m_maxQueuedSeconds) * Audio::Rate) {
        // The disk is that far behind: this capture stops rather than hold more.
        const auto n = static_cast<std::int64_t>(file->pending.size());
        file->dropped += n;
        m_stats.lostSamples += n;
        file->pending.clear();
        file->state = File::State::Stopped;
        ++m_stats.stopped;
        m_jobs.push_back(Job{Job::Stopped, file, {},
                             QStringLiteral("o disco não acompanha (%1 s de áudio à espera)").arg(m_maxQueuedSeconds),
                             {}, {}});
    } else {
        Audio::Samples chunk;
        chunk.swap(file->pending);
        file->queued += std::int64_t(chunk.size());
        m_jobs.push_back(Job{Job::Write, file, {}, {}, std::move(chunk), {}});
    }
    return true;
}

void CaptureSink::close(const Handle &file)
{
    Audio::Samples rest;
    {
        std::lock_guard lock(m_mutex);
        rest.swap(file->pending);
    }
    push(Job{Job::Close, file, {}, {}, std::move(rest), {}});
}

// write() queues its own jobs instead of calling this: it already holds m_mutex, which one thread
// cannot lock twice.
void CaptureSink::push(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void CaptureSink::drain()
{
    // An empty queue is not enough: run() takes a job out before doing it, so m_busy covers the
    // one in hand. With jobs held by suspend(), this waits until resume().
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
}

CaptureSink::Stats CaptureSink::stats() const
{
    std::lock_guard lock(m_mutex);
    return m_stats;
}

void CaptureSink::suspend()
{
    std::lock_guard lock(m_mutex);
    m_suspended = true;
}

void CaptureSink::resume()
{
    {
        std::lock_guard lock(m_mutex);
        m_suspended = false;
    }
    m_wake.notify_one();
}

QString CaptureSink::path(const Handle &file)
{
    if (!file)
        return {};
    std::unique_lock lock(file->mutex);
    // tried becomes true whether or not the creation worked, so a failure ends the wait too, with
    // an empty path.
    file->created.wait(lock, [&] { return file->tried; });
    return file->path;
}

QString CaptureSink::knownPath(const Handle &file)
{
    if (!file)
        return {};
    std::lock_guard lock(file->mutex);
    return file->path;
}

void CaptureSink::run()
{
    pthread_setname_np(pthread_self(), "softboard-disk");
    std::vector<Job> jobs;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return (m_stop && m_jobs.empty()) || (!m_jobs.empty() && !m_suspended); });
        if (m_jobs.empty())
            return;
        jobs.swap(m_jobs);
        m_busy = true;
        lock.unlock();
        for (Job &job : jobs)
            handle(job);
        jobs.clear();
        lock.lock();
        m_busy = false;
        if (m_jobs.empty())
            m_idle.notify_all();
    }
}

void CaptureSink::outOfRoom(const QString &where, const QString &why)
{
    if (std::exchange(m_full, true))
        return;
    qCWarning(lcBoardAudio).noquote()
        << QStringLiteral("o disco não aceita mais as capturas em %1 (%2): as chamadas seguem, "
                          "sem captura ou com ela interrompida, uma linha por chamada até haver espaço")
               .arg(where, why);
}

void CaptureSink::handle(Job &job)
{
    File &f = *job.file;
    // The first reason a capture stops is the one the log gives, once; a full disk is said
    // for the board.
    const auto tell = [&](const QString &why) {
        if (f.told || f.writer.path().isEmpty())
            return;
        f.told = true;
        if (f.writer.outOfRoom())
            return outOfRoom(QFileInfo(f.writer.path()).absolutePath(), why);
        qCWarning(lcBoardAudio).noquote()
            << QStringLiteral("captura interrompida: %1: %2; o resto da chamada não é gravado")
                   .arg(f.writer.path(), why);
    };
    const auto failed = [&](bool ok) {
        if (ok || f.told || f.writer.error().isEmpty())
            return;
        {
            std::lock_guard lock(m_mutex);
            ++m_stats.shortWrites;
            if (f.state == File::State::Writing) {
                f.state = File::State::Stopped;
                ++m_stats.stopped;
            }
        }
        tell(f.writer.error());
    };
    switch (job.kind) {
    case Job::Create:
    case Job::Open: {
        if (job.beside) {
            // The first was handed over before: its name is settled by now.
            const QFileInfo first(job.beside->path);
            job.folder = first.absolutePath();
            job.name = job.beside->path.isEmpty() ? QString() : first.completeBaseName() + job.name;
        }
        QString error;
        bool made = false;
        if (!job.name.isEmpty()) {
            // The sinks of a board make their files in one folder, whose lock in the kernel
            // spins while another thread holds it: they take turns here, asleep.
            static std::mutex creating;
            std::lock_guard turn(creating);
            made =
                job.kind == Job::Open ? f.writer.open(job.name, &error) : f.writer.create(job.folder, job.name, &error);
        }
        if (made) {
            qCDebug(lcBoardAudio).noquote() << "captura aberta:" << f.writer.path();
            if (std::exchange(m_full, false))
                qCInfo(lcBoardAudio).noquote()
                    << QStringLiteral("o disco aceita as capturas de novo; %1 chamadas ficaram sem captura")
                           .arg(std::exchange(m_callsWithoutCapture, 0));
        } else if (!job.name.isEmpty() && f.writer.outOfRoom()) {
            // Nothing was left behind: no capture rather than an empty one.
            ++m_callsWithoutCapture;
            if (m_full)
                qCInfo(lcBoardAudio).noquote()
                    << QStringLiteral("%1: a chamada segue sem captura (o disco segue cheio)").arg(job.name);
            else
                outOfRoom(job.kind == Job::Open ? QFileInfo(job.name).absolutePath() : job.folder, error);
        } else if (!job.name.isEmpty()) {
            qCWarning(lcBoardAudio).noquote()
                << QStringLiteral("%1: a chamada segue sem captura: %2").arg(job.name, error);
        }
        {
            std::lock_guard lock(m_mutex);
            if (made) {
                ++m_stats.created;
            } else {
                f.state = File::State::Absent;
                f.pending.clear();
            }
        }
        std::lock_guard done(f.mutex);
        f.tried = true;
        f.path = made ? f.writer.path() : QString();
        f.created.notify_all();
        break;
    }
    case Job::Write: {
        const bool ok = f.writer.write(job.samples.data(), static_cast<int>(job.samples.size()));
        {
            std::lock_guard lock(m_mutex);
            f.queued -= std::int64_t(job.samples.size());
        }
        failed(ok || !f.writer.isOpen());
        break;
    }
    case Job::Stopped:
        tell(job.name);
        break;
    case Job::Close: {
        if (!f.writer.isOpen())
            break;
        const bool wrote = f.writer.write(job.samples.data(), static_cast<int>(job.samples.size()));
        const QString path = f.writer.path();
        const bool ok = f.writer.close() && wrote;
        failed(ok);
        std::int64_t lost = f.writer.lost();
        {
            std::lock_guard lock(m_mutex);
            m_stats.lostSamples += f.writer.lost();
            lost += f.dropped;
        }
        if (lost > 0 && !(f.second && f.writer.outOfRoom()))
            qCWarning(lcBoardAudio).noquote()
                << QStringLiteral("captura fechada incompleta: %1: %2 s gravados, %3 s perdidos")
                       .arg(path, seconds(f.writer.written()), seconds(lost));
        break;
    }
    }
}
