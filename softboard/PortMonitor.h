#pragma once

#include <QByteArray>

#include <memory>

class QAudioSink;
class QIODevice;

// One port's audio on the default sound device, through Qt Multimedia, for a person beside
// the board to hear. Without a device, or with one that does not open, it plays nothing and
// says why in the board's log; the port plays on and captures all the same. Opened, fed and
// closed on one thread (the board's), which runs an event loop for the device.
class PortMonitor
{
public:
    PortMonitor();
    ~PortMonitor();
    PortMonitor(const PortMonitor &) = delete;
    PortMonitor &operator=(const PortMonitor &) = delete;

    // Plays port from now on, closing what was open; below 1, the monitor is off.
    void open(int port);
    // Frames of the line's format (8 kHz, mono, 16-bit) for the device; nothing when closed.
    void play(const QByteArray &frames);
    void close();

private:
    std::unique_ptr<QAudioSink> m_sink;
    QIODevice *m_out = nullptr;
};
