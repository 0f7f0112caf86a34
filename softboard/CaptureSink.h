#pragma once

#include "Audio.h"

#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Writes the board's captures on a thread of its own: creating, writing and closing a
// capture only hand work over, so a slow disk never holds a port's audio or the board's
// lock. What a file receives reaches the disk a fifth of a second at a time (ChunkSamples),
// so that an open capture holds no more than that in memory.
//
// A capture stops, and says so once in the board's log with its path and why, when the disk
// takes a write only in part (full, or past a size limit) or when more than maxQueuedSeconds
// of its audio wait for the disk: its file keeps what was written until then, and the rest of
// its call is dropped, counted, and told in the log when the call ends. So the audio waiting
// in memory is bounded: at most maxQueuedSeconds (and under a second more) per open capture.
//
// The thread takes every job waiting at once, and a Batch hands many writes over with the
// sink's lock taken and its thread woken once, so that the frames of a beat cost the thread
// one wake-up rather than one a file.
class CaptureSink
{
public:
    class File;
    using Handle = std::shared_ptr<File>;

    class Batch
    {
    public:
        explicit Batch(CaptureSink &sink) : m_sink(sink), m_lock(sink.m_mutex) {}
        ~Batch();   // wakes the sink's thread when anything was handed over
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;
        void write(const Handle &file, const std::int16_t *samples, int count);

    private:
        CaptureSink &m_sink;
        std::unique_lock<std::mutex> m_lock;
        bool m_queued = false;
    };

    static constexpr int DefaultMaxQueuedSeconds = 10;
    static constexpr int ChunkSamples = Audio::Rate / 5;   // ten frames

    struct Stats {
        std::int64_t created = 0;       // capture files made
        std::int64_t shortWrites = 0;   // writes the disk took only in part, or not at all
        std::int64_t stopped = 0;       // captures that stopped before their call ended
        std::int64_t lostSamples = 0;   // audio of calls that reached no file
    };

    explicit CaptureSink(int maxQueuedSeconds = DefaultMaxQueuedSeconds);
    ~CaptureSink();   // everything handed over is written first
    CaptureSink(const CaptureSink &) = delete;
    CaptureSink &operator=(const CaptureSink &) = delete;

    // A new capture, <folder>/<name>.wav or the next free name (Audio::CaptureWriter::create).
    Handle create(const QString &folder, const QString &name);
    // A capture named after first, whatever name first took, with suffix before ".wav".
    Handle createBeside(const Handle &first, const QString &suffix);
    // A file the caller has just made, written from its start as any capture.
    Handle reopen(const QString &path);
    void write(const Handle &file, const std::int16_t *samples, int count);
    void close(const Handle &file);
    // Returns once everything handed over so far is on disk.
    void drain();
    Stats stats() const;
    // Holds the thread before its next jobs until resume(), as a disk that does not answer.
    // For tests.
    void suspend();
    void resume();

    // The file's path once it was created; empty when it could not be. Waits for the
    // creation: for tests and reports, not for the audio path.
    static QString path(const Handle &file);
    // The same without waiting: empty while the file is not yet made, or could not be.
    static QString knownPath(const Handle &file);

private:
    struct Job {
        enum Kind { Create, Open, Write, Close, Stopped } kind;
        Handle file;
        QString folder, name;   // Stopped: why, in name
        Audio::Samples samples;
        Handle beside;   // the capture a new one is named after
    };
    void push(Job job);
    // Under m_mutex: whether a job was queued for the thread.
    bool queueWrite(const Handle &file, const std::int16_t *samples, int count);
    void run();
    void handle(Job &job);

    // A full disk (or quota, or file size limit) is said once for the board, and then at
    // most one line per call, until a capture can be made again. The sink's thread only.
    void outOfRoom(const QString &where, const QString &why);
    bool m_full = false;
    std::int64_t m_callsWithoutCapture = 0;

    const int m_maxQueuedSeconds;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::vector<Job> m_jobs;
    bool m_busy = false;
    bool m_stop = false;
    bool m_suspended = false;
    Stats m_stats;
    std::thread m_thread;
};
