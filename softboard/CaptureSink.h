#pragma once

#include "Audio.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// Writes the board's captures on a thread of its own: creating, writing and closing a
// capture only hand work over, so a slow disk never holds a port's audio or the board's
// lock. What a file receives reaches the disk a second at a time.
class CaptureSink
{
public:
    class File;
    using Handle = std::shared_ptr<File>;

    CaptureSink();
    ~CaptureSink();   // everything handed over is written first
    CaptureSink(const CaptureSink &) = delete;
    CaptureSink &operator=(const CaptureSink &) = delete;

    // A new capture, <folder>/<name>.wav or the next free name (Audio::CaptureWriter::create).
    Handle create(const QString &folder, const QString &name);
    // A capture named after first, whatever name first took, with suffix before ".wav".
    Handle createBeside(const Handle &first, const QString &suffix);
    void write(const Handle &file, const std::int16_t *samples, int count);
    void close(const Handle &file);
    // Returns once everything handed over so far is on disk.
    void drain();

    // The file's path once it was created; empty when it could not be. Waits for the
    // creation: for tests and reports, not for the audio path.
    static QString path(const Handle &file);

private:
    struct Job {
        enum Kind { Create, Write, Close } kind;
        Handle file;
        QString folder, name;
        Audio::Samples samples;
        Handle beside;   // the capture a new one is named after
    };
    void push(Job job);
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Job> m_jobs;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
};
