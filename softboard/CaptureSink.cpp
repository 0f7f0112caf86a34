#include "CaptureSink.h"

#include "BoardLog.h"

#include <QFileInfo>

#include <pthread.h>

class CaptureSink::File
{
public:
    Audio::CaptureWriter writer;   // the sink's thread only
    Audio::Samples pending;        // under the sink's mutex
    // Under m_mutex: set once the sink has tried to create the file.
    std::mutex mutex;
    std::condition_variable created;
    bool tried = false;
    QString path;
};

CaptureSink::CaptureSink() : m_thread([this] { run(); }) {}

CaptureSink::~CaptureSink()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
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
    push(Job{Job::Create, file, {}, suffix, {}, first});
    return file;
}

void CaptureSink::write(const Handle &file, const std::int16_t *samples, int count)
{
    Audio::Samples chunk;
    {
        std::lock_guard lock(m_mutex);
        file->pending.insert(file->pending.end(), samples, samples + count);
        if (file->pending.size() < std::size_t(Audio::Rate))
            return;
        chunk.swap(file->pending);
        m_jobs.push_back(Job{Job::Write, file, {}, {}, std::move(chunk), {}});
    }
    m_wake.notify_one();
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
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
}

QString CaptureSink::path(const Handle &file)
{
    if (!file)
        return {};
    std::unique_lock lock(file->mutex);
    file->created.wait(lock, [&] { return file->tried; });
    return file->path;
}

void CaptureSink::run()
{
    pthread_setname_np(pthread_self(), "softboard-disk");
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty()) {
            if (m_stop)
                return;
            continue;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_busy = true;
        lock.unlock();
        File &f = *job.file;
        switch (job.kind) {
        case Job::Create: {
            if (job.beside) {
                // The first was handed over before: its name is settled by now.
                const QFileInfo first(job.beside->path);
                job.folder = first.absolutePath();
                job.name = job.beside->path.isEmpty() ? QString() : first.completeBaseName() + job.name;
            }
            QString error;
            const bool made = !job.name.isEmpty() && f.writer.create(job.folder, job.name, &error);
            if (made)
                qCInfo(lcBoardAudio).noquote() << "captura aberta:" << f.writer.path();
            else if (!job.name.isEmpty())
                qCWarning(lcBoardAudio).noquote() << QStringLiteral("%1: a chamada segue sem captura: %2").arg(job.name, error);
            std::lock_guard done(f.mutex);
            f.tried = true;
            f.path = made ? f.writer.path() : QString();
            f.created.notify_all();
            break;
        }
        case Job::Write:
            f.writer.write(job.samples.data(), static_cast<int>(job.samples.size()));
            break;
        case Job::Close:
            f.writer.write(job.samples.data(), static_cast<int>(job.samples.size()));
            f.writer.close();
            break;
        }
        job = Job{};
        lock.lock();
        m_busy = false;
        if (m_jobs.empty())
            m_idle.notify_all();
    }
}
