// What the software board plays on its ports: spoken values, play lists, and the line
// clock that carries them out in real time, frame by frame, to each port's capture.
#include "SoftBoardImpl.h"

#include "BoardLog.h"
#include "PortReports.h"
#include "PromptSet.h"

#include <QDir>
#include <QMetaObject>

#include <algorithm>
#include <cstring>

static_assert(LineFrameSamples == Audio::FrameSamples && LineRate == Audio::Rate, "the lines carry the board's frames");

namespace {
constexpr std::int32_t kMaxPauseMs = 60'000;

std::size_t msToSamples(qint64 ms) { return static_cast<std::size_t>(ms * Audio::Rate / 1000); }
} // namespace

std::int16_t SoftBoard::Impl::utterance(const Fala::Resultado &spoken, std::int32_t pauseMs, Utterance *out)
{
    if (!spoken.aceito())
        return refuse(spoken.erro, spoken.motivo);
    if (pauseMs < 0 || pauseMs > kMaxPauseMs)
        return refuse(ReturnCode::InvalidArgument, QStringLiteral("pausa de %1 ms").arg(pauseMs));
    std::shared_ptr<PromptSet> prompts;
    int partPause = 0;
    {
        std::lock_guard lock(m_mutex);
        prompts = m_prompts;
        partPause = m_settings.partPauseMs;
    }
    // Outside the board's lock: a prompt's first use reads it from disk, and the ports play on.
    PromptSet::Lookup found = prompts->speak(spoken, partPause);
    if (found.error != SpeechError::None)
        return refuse(found.error, found.reason);
    *out = std::move(found.utterance);
    if (pauseMs > 0)
        out->push_back(Segment{nullptr, msToSamples(pauseMs)});
    return code(ReturnCode::Success);
}

void SoftBoard::Impl::startPlayback(std::int16_t n, const Utterance &sound, const QString &stopKeys, const QString &what)
{
    Port &port = this->port(n);
    const qint64 now = LineClock::now();
    const QString replaced = port.player.playing() ? port.player.what() : QString();
    if (!replaced.isEmpty()) {
        playEnded(n, QStringLiteral("replaced"));
        operationPlayEnded(n, now);
    }
    // The line's settling time after the answer holds speech back.
    const qint64 settleLeftNs = port.line.answeredNs + qint64(port.line.settleMs) * 1'000'000 - now;
    port.player.start(sound, stopKeys, now, settleLeftNs > 0 ? msToSamples(settleLeftNs / 1'000'000) : 0, what);
    std::size_t samples = 0;
    for (const Segment &seg : sound)
        samples += seg.size();
    qCInfo(lcBoardAudio).noquote() << QStringLiteral("porta %1: toca %2 (%3 s%4)%5")
                                          .arg(n)
                                          .arg(what)
                                          .arg(double(samples) / Audio::Rate, 0, 'f', 2)
                                          .arg(stopKeys.isEmpty() ? QString() : QStringLiteral(", teclas de parada \"%1\"").arg(stopKeys))
                                          .arg(replaced.isEmpty() ? QString() : QStringLiteral("; substitui %1").arg(replaced));
}

std::int16_t SoftBoard::Impl::speak(std::int16_t port, const Fala::Resultado &spoken, const QString &stopKeys,
                              std::int32_t pauseMs, const QString &call)
{
    {
        std::lock_guard lock(m_mutex);
        if (const auto rc = checkOffHook(port))
            return rc;
    }
    Utterance what;
    if (const auto rc = utterance(spoken, pauseMs, &what))
        return rc;
    {
        // Checked again: the line may have changed while the prompts were found.
        std::lock_guard lock(m_mutex);
        if (const auto rc = checkOffHook(port))
            return rc;
        startPlayback(port, what, stopKeys, QStringLiteral("%1: %2").arg(call, spoken.palavras.join(QLatin1Char(' '))));
    }
    kickAudio();
    return code(ReturnCode::Success);
}

std::int16_t SoftBoard::Impl::PlayCurrency(std::int16_t port, const QString &value, const QString &stopKeys, std::int32_t pauseMs)
{
    const QString call = QStringLiteral("PlayCurrency(porta %1, \"%2\")").arg(port).arg(value);
    return reported(Scope::Port, speak(port, Fala::dinheiro(value), stopKeys, pauseMs, call), [&] { return call; });
}

std::int16_t SoftBoard::Impl::PlayNumber(std::int16_t port, const QString &value, const QString &stopKeys, std::int32_t pauseMs)
{
    const QString call = QStringLiteral("PlayNumber(porta %1, \"%2\")").arg(port).arg(value);
    return reported(Scope::Port, speak(port, Fala::numero(value), stopKeys, pauseMs, call), [&] { return call; });
}

std::int16_t SoftBoard::Impl::PlayCardinal(std::int16_t port, const QString &value, const QString &stopKeys, std::int32_t pauseMs)
{
    const QString call = QStringLiteral("PlayCardinal(porta %1, \"%2\")").arg(port).arg(value);
    return reported(Scope::Port, speak(port, Fala::cardinal(value), stopKeys, pauseMs, call), [&] { return call; });
}

std::int16_t SoftBoard::Impl::PlayTime(std::int16_t port, const QString &value, const QString &stopKeys, std::int32_t pauseMs)
{
    const QString call = QStringLiteral("PlayTime(porta %1, \"%2\")").arg(port).arg(value);
    return reported(Scope::Port, speak(port, Fala::hora(value), stopKeys, pauseMs, call), [&] { return call; });
}

std::int16_t SoftBoard::Impl::PlayDate(std::int16_t port, const QString &value, const QString &format, const QString &stopKeys,
                                 std::int32_t pauseMs)
{
    const QString call = QStringLiteral("PlayDate(porta %1, \"%2\", \"%3\")").arg(port).arg(value, format);
    return reported(Scope::Port, speak(port, Fala::data(value, format), stopKeys, pauseMs, call), [&] { return call; });
}

std::int16_t SoftBoard::Impl::PlayListAdd(std::int16_t port, std::int16_t itemType, const QString &value,
                                          const QString &format)
{
    return reported(Scope::Port, addToList(port, itemType, value, format), [&] {
        return QStringLiteral("PlayListAdd(porta %1, tipo %2, \"%3\", \"%4\")").arg(port).arg(itemType).arg(value, format);
    });
}

std::int16_t SoftBoard::Impl::addToList(std::int16_t port, std::int16_t itemType, const QString &value, const QString &format)
{
    {
        std::lock_guard lock(m_mutex);
        if (const auto rc = checkPort(port))
            return rc;
    }
    Utterance item;
    std::int16_t rc = code(ReturnCode::Success);
    switch (static_cast<PlayListItemType>(itemType)) {
    case PlayListItemType::SoundFile: {
        QString error;
        if (Audio::SharedSamples file = m_sounds.load(value, &error))
            item.push_back(Segment{file, 0});
        else
            rc = refuse(ReturnCode::SoundFileUnreadable, QStringLiteral("%1: %2").arg(value, error));
        break;
    }
    case PlayListItemType::Money: rc = utterance(Fala::dinheiro(value), 0, &item); break;
    case PlayListItemType::Date: rc = utterance(Fala::data(value, format), 0, &item); break;
    case PlayListItemType::Time: rc = utterance(Fala::hora(value), 0, &item); break;
    case PlayListItemType::Cardinal: rc = utterance(Fala::cardinal(value), 0, &item); break;
    case PlayListItemType::Number: rc = utterance(Fala::numero(value), 0, &item); break;
    default: rc = refuse(ReturnCode::InvalidItemType, QString::number(itemType));
    }
    if (rc != 0)
        return rc;
    std::lock_guard lock(m_mutex);
    if (const auto again = checkPort(port))
        return again;
    this->port(port).player.playList.push_back(std::move(item));
    return code(ReturnCode::Success);
}

std::int16_t SoftBoard::Impl::PlayListClear(std::int16_t port)
{
    return reported(Scope::Port, clearList(port), [&] { return QStringLiteral("PlayListClear(porta %1)").arg(port); });
}

std::int16_t SoftBoard::Impl::clearList(std::int16_t port)
{
    std::lock_guard lock(m_mutex);
    if (const auto rc = checkPort(port))
        return rc;
    this->port(port).player.playList.clear();
    return code(ReturnCode::Success);
}

std::int16_t SoftBoard::Impl::PlayListPlay(std::int16_t port, const QString &stopKeys)
{
    return reported(Scope::Port, playList(port, stopKeys),
                    [&] { return QStringLiteral("PlayListPlay(porta %1, \"%2\")").arg(port).arg(stopKeys); });
}

std::int16_t SoftBoard::Impl::playList(std::int16_t port, const QString &stopKeys)
{
    {
        std::lock_guard lock(m_mutex);
        if (const auto rc = checkOffHook(port))
            return rc;
        Port &p = this->port(port);
        if (p.player.playList.empty())
            return refuse(ReturnCode::InvalidArgument, QStringLiteral("lista de reprodução vazia"));
        Utterance all;
        for (const Utterance &item : p.player.playList)
            all.insert(all.end(), item.begin(), item.end());
        startPlayback(port, all, stopKeys,
                      QStringLiteral("a lista de reprodução (%1 itens)").arg(p.player.playList.size()));
    }
    kickAudio();
    return code(ReturnCode::Success);
}

bool SoftBoard::Impl::isPlaying(std::int16_t port) const
{
    std::lock_guard lock(m_mutex);
    return checkPort(port) == 0 && this->port(port).player.playing();
}

QString SoftBoard::Impl::capturePath(std::int16_t port) const
{
    CaptureSink::Handle capture;
    {
        std::lock_guard lock(m_mutex);
        if (port < 1 || port > static_cast<int>(m_ports.size()))
            return {};
        capture = this->port(port).player.capture();
    }
    return CaptureSink::path(capture);
}

std::int64_t SoftBoard::Impl::framesPlayed(std::int16_t port) const
{
    std::lock_guard lock(m_mutex);
    if (port < 1 || port > static_cast<int>(m_ports.size()))
        return 0;
    return this->port(port).player.framesTotal();
}

void SoftBoard::Impl::operationsBeat(std::int64_t now, bool beat)
{
    // Recordings take each frame their call's far end sent in this beat, and silence for a
    // beat in which nothing came; collects look at their clocks once a beat.
    std::lock_guard lock(m_mutex);
    if (!m_started)
        return;
    m_fed.assign(m_ports.size(), false);
    for (const LineBackend::Frame &f : m_carried) {
        if (checkOffHook(f.port) != 0 || !port(f.port).recording || (f.call && !port(f.port).line.carries(f.call)))
            continue;
        operationsTick(f.port, f.call && f.heardSet ? f.heard : nullptr, false, now);
        m_fed[std::size_t(f.port - 1)] = true;
    }
    if (!beat)
        return;
    for (std::size_t i = 0; i < m_ports.size() && m_operations > 0; ++i) {
        const auto n = static_cast<std::int16_t>(i + 1);
        Port &p = m_ports[i];
        if (p.collect)
            operationsTick(n, nullptr, true, now);
        if (p.recording && !m_fed[i])
            operationsTick(n, nullptr, false, now);
    }
}

void SoftBoard::Impl::kickAudio()
{
    // The first frame goes out now rather than at the next tick.
    m_lineClock->kick();
}

void SoftBoard::Impl::audioTick(std::int64_t now, bool beat)
{
    // The line clock's thread: one beat of every port.
    m_carried.clear();
    m_finished.clear();
    std::shared_ptr<LineBackend> lines;
    int monitored = 0;
    bool operations = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_started)
            return;
        lines = m_lines;
        operations = m_operations > 0;
        monitored = m_settings.monitor ? m_settings.monitorPort : 0;
        for (std::size_t i = 0; i < m_ports.size(); ++i) {
            const auto n = static_cast<std::int16_t>(i + 1);
            PortPlayer &player = m_ports[i].player;
            while (player.framesOwed(now, beat) > 0) {
                if (m_carriedAudio.size() <= m_carried.size())
                    m_carriedAudio.resize(m_carried.size() + 64);
                Carried &audio = m_carriedAudio[m_carried.size()];
                m_carried.push_back({n, m_ports[i].line.farEnd ? m_ports[i].line.id : 0, nullptr, nullptr, false});
                if (player.next(audio.frame) == PortPlayer::Frame::Finished) {
                    m_finished.emplace_back(n, player.what());
                    playEnded(n, QStringLiteral("done"));
                    report(n, PortReport::PlayFinished);
                    operationPlayEnded(n, now);
                }
            }
        }
    }
    // Where each frame is, once the buffer has stopped growing.
    for (std::size_t k = 0; k < m_carried.size(); ++k) {
        m_carried[k].samples = m_carriedAudio[k].frame;
        m_carried[k].heard = m_carriedAudio[k].heard;
    }
    // The lock is free again before anything leaves the board. Frames of a call go to its
    // line; a port off hook with no caller carries to nobody.
    // A line that carries whole calls hears its caller for the whole call: silence while
    // nothing came (a caller whose audio never arrives still has its capture, of silence).
    bool anyHeard = false;
    const bool wholeCalls = !m_carried.empty() && lines->carriesSilence();
    if (!m_carried.empty()) {
        lines->carryFrames(m_carried.data(), int(m_carried.size()));
        for (const LineBackend::Frame &f : m_carried)
            anyHeard = anyHeard || (f.call && (f.heardSet || wholeCalls));
    }
    if (anyHeard) {
        static const std::int16_t silence[Audio::FrameSamples] = {};
        std::lock_guard lock(m_mutex);
        for (const LineBackend::Frame &f : m_carried) {
            if (f.call && (f.heardSet || wholeCalls) && checkOffHook(f.port) == 0 && port(f.port).line.carries(f.call))
                port(f.port).player.heard(f.heardSet ? f.heard : silence, Audio::FrameSamples);
        }
    }
    if (operations)
        operationsBeat(now, beat);
    if (monitored) {
        QByteArray frames;
        for (const LineBackend::Frame &f : m_carried) {
            if (f.port == monitored)
                frames.append(reinterpret_cast<const char *>(f.samples), qsizetype(Audio::FrameSamples * sizeof(std::int16_t)));
        }
        if (!frames.isEmpty())
            QMetaObject::invokeMethod(m_worker, [this, frames] { m_monitor.play(frames); });
    }
    for (const auto &[port, what] : m_finished) {
        qCInfo(lcBoardAudio).noquote() << QStringLiteral("porta %1: terminou de tocar %2 (%3)").arg(port).arg(what).arg(PortReport::PlayFinished);
    }
}
