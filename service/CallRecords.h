#pragma once

#include "CallEvent.h"

#include <QByteArray>
#include <QString>

#include <QByteArrayList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

// Call detail records: one JSON object a line for each call that ends, appended to a file by
// a thread of its own, so that a slow disk never holds the board. The lines that waited are
// written with one write(2), and taken back when the disk takes only part of them (then
// written one by one), so the file holds whole lines only, whatever happens to the program;
// a line left half by a machine that stopped is cut off when the file is opened again.
class CallRecords
{
public:
    static constexpr std::size_t MaxQueued =
        100'000; // lines waiting for the disk; past it they are counted and dropped
    static constexpr std::size_t Batch = 256;            // lines that wake the writer at once
    static constexpr std::chrono::milliseconds WriteDelay{200};   // the longest a record waits

    CallRecords();
    ~CallRecords();   // everything handed over is written first
    CallRecords(const CallRecords &) = delete;
    CallRecords &operator=(const CallRecords &) = delete;

    // Appends to path from now on; empty: no records. False, with the reason, when it cannot
    // be opened for writing: the records written before go on to the file they went to.
    bool open(const QString &path, QString *error);
    // The same path opened anew, for a file that logrotate moved away.
    bool reopen(QString *error);
    QString path() const;
    // The record of a call that ended (CallEvent::Kind::Ended); any thread, the board's lock held
    // or not: it only hands the call over, the writer makes its line.
    void add(const CallEvent &ended);
    // Returns once everything handed over is written.
    void flush();

    std::int64_t written() const { return m_written; }
    std::int64_t failed() const { return m_failed; }   // not written: the disk refused, or too many waited

    // The line of a call, without its end of line.
    static QByteArray line(const CallEvent &ended);

private:
    void run();
    void write(const QByteArrayList &lines);
    bool writeWhole(const QByteArray &text, QString *why);

    std::mutex m_mutex;        // the queue's
    std::condition_variable m_wake, m_idle;
    std::deque<CallEvent> m_queue;   // made into lines by the writer
    bool m_busy = false, m_stop = false, m_flushing = false;
    bool m_dropping = false;   // the queue was full: told once until it takes lines again
    mutable std::mutex m_fileMutex;   // the file's, held by a write: never by add()
    int m_fd = -1;
    QString m_path;
    bool m_failing = false;    // the last write failed: told once until one succeeds
    std::atomic<bool> m_on{false};
    std::atomic<std::int64_t> m_written{0}, m_failed{0};
    std::thread m_thread;
};
