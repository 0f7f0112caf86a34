/*
 * Opens the default sound output for one port and pushes that port's frames into it. Whether m_out
 * is set is what decides if play does anything, so an output that is off, absent or failed needs
 * no other check.
 */
#include "PortMonitor.h"

#include "Audio.h"
#include "BoardLog.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>

// Defined here, as is the destructor, because unique_ptr needs the complete QAudioSink, which the
// header only declares.
PortMonitor::PortMonitor() = default;

PortMonitor::~PortMonitor()
{
    close();
}

void PortMonitor::open(int port)
{
    close();
    if (port < 1) {
        qCInfo(lcBoardAudio) << "monitor desligado (board.ini: [audio] monitor=false)";
        return;
    }
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        qCInfo(lcBoardAudio).noquote()
            << QStringLiteral("monitor da porta %1: nenhum dispositivo de som; só as capturas").arg(port);
        return;
    }
    QAudioFormat format;
    format.setSampleRate(Audio::Rate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    m_sink = std::make_unique<QAudioSink>(device, format);
    // The size is in bytes: a fifth of a second of samples, at two bytes each.
    m_sink->setBufferSize(Audio::Rate / 5 * 2);   // 200 ms
    m_out = m_sink->start();
    if (m_out)
        qCInfo(lcBoardAudio).noquote()
            << QStringLiteral("monitor da porta %1 em %2").arg(port).arg(device.description());
    else
        qCWarning(lcBoardAudio).noquote()
            << QStringLiteral("monitor da porta %1: %2 não abriu (erro %3); só as capturas")
                   .arg(port)
                   .arg(device.description())
                   .arg(int(m_sink->error()));
}

void PortMonitor::play(const QByteArray &frames)
{
    if (m_out)
        m_out->write(frames);
}

void PortMonitor::close()
{
    if (m_sink)
        m_sink->stop();
    m_sink.reset();
    // The device start() returned belongs to the sink and went with it, so the pointer must not
    // outlive the reset.
    m_out = nullptr;
}
