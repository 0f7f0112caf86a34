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

// The lane's buffers, sized by Audio::FrameSamples, are handed to the line as bare pointers in
// audioTick, with no length and no conversion of rate. Should the two sides ever differ, the build
// stops here instead of the line reading past a buffer or carrying sound at the wrong speed.
static_assert(LineFrameSamples == Audio::FrameSamples && LineRate == Audio::Rate, "the lines carry the board's frames");

namespace {
constexpr std::int32_t kMaxPauseMs = 60'000;

// Multiplies before dividing, so part-milliseconds of samples round down once, at the end; at
// 8,000 samples a second, 20 ms would give 160. The result is unsigned, so a negative time would
// become a huge count: both callers pass it none.
std::size_t msToSamples(qint64 ms) { return static_cast<std::size_t>(ms * Audio::Rate / 1000); }
} // namespace

// Takes m_mutex itself for a moment, so a caller that holds it would deadlock. The refusals come
// first, and *out is written after the last of them: on a failure it stays as the caller left it.
std::int16_t SoftBoard::Impl::utterance(const Fala::Resultado &spoken, std::int32_t pauseMs, Utterance *out)
{
    if (!spoken.aceito())
        return refuse(spoken.erro, spoken.motivo);
    if (pauseMs < 0 || pauseMs > kMaxPauseMs)
        return refuse(ReturnCode::InvalidArgument, QStringLiteral("pausa de %1 ms").arg(pauseMs));
    // Both are copied under one lock, so they belong together, and the shared pointer keeps this
    // prompt set alive through the lookup even if the board's own is replaced meanwhile.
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
    // A segment with no samples and a length is silence. It comes after the words, so the pause
    // follows the speech; with 0 nothing is added, which is how addToList asks for its items.
    if (pauseMs > 0)
        out->push_back(Segment{nullptr, msToSamples(pauseMs)});
    return code(ReturnCode::Success);
}

// The caller has checked the port under the same hold of m_mutex, and kicks the lane once the lock
// is released; nothing here wakes the line clock.
void SoftBoard::Impl::startPlayback(std::int16_t n, const Utterance &sound, const QString &stopKeys,
                                    const QString &what)
{
    Port &port = this->port(n);
    const qint64 now = LineClock::now();
    const QString replaced = port.player.playing() ? port.player.what() : QString();
    // The old play's end is told while the player still holds it: start() below puts the new sound
    // in its place.
    if (!replaced.isEmpty()) {
        playEnded(n, QStringLiteral("replaced"));
        operationPlayEnded(n, now);
    }
    // The line's settling time after the answer holds speech back.
    const qint64 settleLeftNs = port.line.answeredNs + qint64(port.line.settleMs) * 1'000'000 - now;
    // With settleMs 500 and an answer 200 ms ago, 300 ms are left and the player begins with that
    // much silence; once the time has passed it begins at once. The sum above is made in 64 bits
    // because settleMs in nanoseconds outgrows 32 bits after 2,147 ms.
    port.player.start(sound, stopKeys, now, settleLeftNs > 0 ? msToSamples(settleLeftNs / 1'000'000) : 0, what);
    std::size_t samples = 0;
    for (const Segment &seg : sound)
        samples += seg.size();
    qCDebug(lcBoardAudio).noquote()
        << QStringLiteral("porta %1: toca %2 (%3 s%4)%5")
               .arg(n)
               .arg(what)
               .arg(double(samples) / Audio::Rate, 0, 'f', 2)
               .arg(stopKeys.isEmpty() ? QString() : QStringLiteral(", teclas de parada \"%1\"").arg(stopKeys))
               .arg(replaced.isEmpty() ? QString() : QStringLiteral("; substitui %1").arg(replaced));
}

// Runs in three steps: check the port, find the prompts with the lock free, then check again and
// start. The first check spares the disk for a port that would be refused anyway; the second is
// the one the start relies on, in the same hold of the lock.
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
    kickAudio(port);
    return code(ReturnCode::Success);
}

// The value is turned into words and played by speak before reported sees the code. The call's
// text is made up front because speak also uses it to name the sound in the log. PlayNumber,
// PlayCardinal, PlayTime and PlayDate take the same path, each with its own Fala function.
std::int16_t SoftBoard::Impl::PlayCurrency(std::int16_t port, const QString &value, const QString &stopKeys,
                                           std::int32_t pauseMs)
{
    const QString call = QStringLiteral("PlayCurrency(porta %1, \"%2\")").arg(port).arg(value);
    return reported(Scope::Port, speak(port, Fala::dinheiro(value), stopKeys, pauseMs, call), [&] { return call; });
}

std::int16_t SoftBoard::Impl::PlayNumber(std::int16_t port, const QString &value, const QString &stopKeys,
                                         std::int32_t pauseMs)
{
    const QString call = QStringLiteral("PlayNumber(porta %1, \"%2\")").arg(port).arg(value);
    return reported(Scope::Port, speak(port, Fala::numero(value), stopKeys, pauseMs, call), [&] { return call; });
}

std::int16_t SoftBoard::Impl::PlayCardinal(std::int16_t port, const QString &value, const QString &stopKeys,
                                           std::int32_t pauseMs)
{
    const QString call = QStringLiteral("PlayCardinal(porta %1, \"%2\")").arg(port).arg(value);
    return reported(Scope::Port, speak(port, Fala::cardinal(value), stopKeys, pauseMs, call), [&] { return call; });
}

std::int16_t SoftBoard::Impl::PlayTime(std::int16_t port, const QString &value, const QString &stopKeys,
                                       std::int32_t pauseMs)
{
    const QString call = QStringLiteral("PlayTime(porta %1, \"%2\")").arg(port).arg(value);
    return reported(Scope::Port, speak(port, Fala::hora(value), stopKeys, pauseMs, call), [&] { return call; });
}

std::int16_t SoftBoard::Impl::PlayDate(std::int16_t port, const QString &value, const QString &format,
                                       const QString &stopKeys, std::int32_t pauseMs)
{
    // value and format go in by one arg() call: with two, a "%3" inside the caller's value would
    // be taken for the format's place.
    const QString call = QStringLiteral("PlayDate(porta %1, \"%2\", \"%3\")").arg(port).arg(value, format);
    return reported(Scope::Port, speak(port, Fala::data(value, format), stopKeys, pauseMs, call), [&] { return call; });
}

std::int16_t SoftBoard::Impl::PlayListAdd(std::int16_t port, std::int16_t itemType, const QString &value,
                                          const QString &format)
{
    return reported(Scope::Port, addToList(port, itemType, value, format), [&] {
        return QStringLiteral("PlayListAdd(porta %1, tipo %2, \"%3\", \"%4\")")
            .arg(port)
            .arg(itemType)
            .arg(value, format);
    });
}

// Asks for a started board and a valid port, not for a call, so a list can be filled before the
// answer. The sound is loaded and the value put into prompts now: a bad item fails here, by
// itself, and leaves the list as it was, and PlayListPlay has nothing to load.
std::int16_t SoftBoard::Impl::addToList(std::int16_t port, std::int16_t itemType, const QString &value,
                                        const QString &format)
{
    {
        std::lock_guard lock(m_mutex);
        if (const auto rc = checkPort(port))
            return rc;
    }
    Utterance item;
    std::int16_t rc = code(ReturnCode::Success);
    // The lock must be free by now, since utterance takes it and files are read here. The number
    // comes straight from the caller, so one that names no item type ends in the default.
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
    // The lock was free while the item was made, so the port is checked again before it is
    // touched.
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

// A play already under way goes on: playList gave the player its own joined copy of the items.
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

// Joins the items' segments in the order they were added: items of 2, 1 and 4 segments become one
// sound of 7, with one end to report. The list is kept, so it can be played again until it is
// cleared. One hold of the lock is enough, as nothing is loaded.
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
    kickAudio(port);
    return code(ReturnCode::Success);
}

bool SoftBoard::Impl::isPlaying(std::int16_t port) const
{
    std::lock_guard lock(m_mutex);
    // checkPort comes first because port() does not check its index; a board not started or a port
    // out of range simply answers false.
    return checkPort(port) == 0 && this->port(port).player.playing();
}

QString SoftBoard::Impl::capturePath(std::int16_t port) const
{
    CaptureSink::Handle capture;
    {
        std::lock_guard lock(m_mutex);
        // Checks the range alone, not whether the board is started, so the ports still there can
        // be asked at any time; framesPlayed does the same.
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

// Two passes under one hold of the lock: first the frames this tick carried, for the recordings,
// then on a true beat every port of the lane, for the collects' clocks and for recordings that got
// nothing. audioTick calls it after the captures are written, with m_mutex free.
void SoftBoard::Impl::operationsBeat(int lane, std::int64_t now, bool beat)
{
    // Recordings take each frame their call's far end sent in this beat, and silence for a
    // beat in which nothing came; collects look at their clocks once a beat.
    Lane &work = m_laneWork[std::size_t(lane)];
    std::lock_guard lock(m_mutex);
    if (!m_started)
        return;
    work.fed.assign(m_ports.size(), false);
    for (const LineBackend::Frame &f : work.carried) {
        // The lock was free while the line carried the frames, so the call may have ended or
        // another taken its port; a frame of an earlier call must not enter the new call's
        // recording. A frame with call 0 has no far end and is recorded as nothing heard.
        if (checkOffHook(f.port) != 0 || !port(f.port).recording || (f.call && !port(f.port).line.carries(f.call)))
            continue;
        operationsTick(f.port, f.call && f.heardSet ? f.heard : nullptr, false, now);
        work.fed[std::size_t(f.port - 1)] = true;
    }
    // A tick out of the beat stops here: otherwise a kick would add a frame of silence that no
    // time had passed for.
    if (!beat)
        return;
    const std::size_t lanes = std::size_t(m_lanes.load());
    // Lane 1 of 4 looks at indexes 1, 5 and 9, which are ports 2, 6 and 10. The count is read
    // again at each step, so the loop ends early once the last operation has ended.
    for (std::size_t i = std::size_t(lane); i < m_ports.size() && m_operations > 0; i += lanes) {
        const auto n = static_cast<std::int16_t>(i + 1);
        Port &p = m_ports[i];
        if (p.collect)
            operationsTick(n, nullptr, true, now);
        // fed keeps a recording from taking both a frame and silence in the same beat. The
        // recording is looked up after the collect's step, which may have changed the port.
        if (p.recording && !work.fed[i])
            operationsTick(n, nullptr, false, now);
    }
}

void SoftBoard::Impl::kickAudio(std::int16_t port)
{
    // The first frame goes out now rather than at the next tick.
    m_lineClock->kick(laneOf(port));
}

// The caller has locked work.writing, and this function unlocks it. audioTick calls it up to twice
// a tick: for what the ports sent, then for what their callers sent.
void SoftBoard::Impl::writeCaptures(Lane &work, bool heard)
{
    static const std::int16_t silence[Audio::FrameSamples] = {};
    {
        // The beat's frames wake the captures' thread once.
        CaptureSink::Batch batch(*work.captures);
        for (std::size_t k = 0; k < work.carried.size(); ++k) {
            Carried &audio = work.audio[k];
            CaptureSink::Handle &to = heard ? audio.received : audio.sent;
            if (!to)
                continue;
            // With silenceBefore 3, three silent frames go in ahead of the heard one, four writes
            // in all.
            for (int i = 0; heard && i < audio.silenceBefore; ++i)
                batch.write(to, silence, Audio::FrameSamples);
            batch.write(to, heard ? audio.heard : audio.frame, Audio::FrameSamples);
            // The buffers outlive the beat, so the handle is let go here rather than left for a
            // later tick to find.
            to.reset();
        }
    }
    // The batch has ended with its block above, so the frames are handed over before anyone
    // waiting to end a capture can go on.
    work.writing.unlock();
}

// Under the board's lock it collects the frames the ports owe and tells of the plays that
// finished; with it free it writes them to the captures and gives them to the line; under it again
// it matches what came back to the calls still there. Recordings and collects, the monitor and the
// log follow. The lane's work needs no lock of its own, being used by this thread, except for
// writing, which others take to end captures.
void SoftBoard::Impl::audioTick(int lane, std::int64_t now, bool beat)
{
    // One beat of the lane's ports, on its own thread.
    Lane &work = m_laneWork[std::size_t(lane)];
    work.carried.clear();
    work.finished.clear();
    std::shared_ptr<LineBackend> lines;
    int monitored = 0;
    bool operations = false;
    {
        std::lock_guard lock(m_mutex);
        const int lanes = m_lanes.load();
        // A tick may come for a lane the last start left unused, or after the board stopped.
        if (!m_started || lane >= lanes)
            return;
        // This copy keeps the lines alive while the frames are out, even if a finish lets go of
        // the board's own.
        lines = m_lines;
        operations = m_operations > 0;
        monitored = m_settings.monitor ? m_settings.monitorPort : 0;
        for (std::size_t i = std::size_t(lane); i < m_ports.size(); i += std::size_t(lanes)) {
            const auto n = static_cast<std::int16_t>(i + 1);
            PortPlayer &player = m_ports[i].player;
            // A late tick catches up here, so one port may have several frames in carried, in
            // order.
            while (player.framesOwed(now, beat) > 0) {
                // Grows 64 at a time, at the 1st frame, the 65th and so on, and is not shrunk, so
                // later beats find the room ready. Growing moves the buffers, which is why carried
                // gets its pointers after the loop.
                if (work.audio.size() <= work.carried.size())
                    work.audio.resize(work.carried.size() + 64);
                Carried &audio = work.audio[work.carried.size()];
                work.carried.push_back({n, m_ports[i].line.farEnd ? m_ports[i].line.id : 0, nullptr, nullptr, false});
                // The name is taken first, for the log below: operationPlayEnded comes last and
                // may change what the port plays.
                if (player.next(audio.frame, &audio.sent) == PortPlayer::Frame::Finished) {
                    work.finished.emplace_back(n, player.what());
                    playEnded(n, QStringLiteral("done"));
                    report(n, PortReport::PlayFinished);
                    operationPlayEnded(n, now);
                }
            }
        }
        // Taken before m_mutex is let go. With a gap between the two, a hangup could close the
        // captures ahead of these frames. The order is m_mutex, then writing, so nothing that
        // holds writing may wait for m_mutex.
        work.writing.lock();
    }
    // The frames go to their captures with the board's lock free again, so that lanes do
    // not wait for one another's writes.
    writeCaptures(work, false);
    // Where each frame is, once the buffer has stopped growing.
    for (std::size_t k = 0; k < work.carried.size(); ++k) {
        work.carried[k].samples = work.audio[k].frame;
        work.carried[k].heard = work.audio[k].heard;
    }
    // The lock is free again before anything leaves the board. Frames of a call go to its
    // line; a port off hook with no caller carries to nobody.
    // A line that carries whole calls hears its caller for the whole call: silence while
    // nothing came (a caller whose audio never arrives still has its capture, of silence).
    bool anyHeard = false;
    const bool wholeCalls = !work.carried.empty() && lines->carriesSilence();
    if (!work.carried.empty()) {
        // Goes both ways: the line takes samples, and may fill heard with the caller's sound,
        // marking that by heardSet.
        lines->carryFrames(work.carried.data(), int(work.carried.size()));
        for (const LineBackend::Frame &f : work.carried)
            anyHeard = anyHeard || (f.call && (f.heardSet || wholeCalls));
    }
    if (anyHeard) {
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t k = 0; k < work.carried.size(); ++k) {
                const LineBackend::Frame &f = work.carried[k];
                Carried &audio = work.audio[k];
                // Cleared before the checks, so that a frame they skip is not written to any
                // capture.
                audio.received.reset();
                if (!f.call || !(f.heardSet || wholeCalls) || checkOffHook(f.port) != 0
                    || !port(f.port).line.carries(f.call))
                    continue;
                // The buffer still holds an earlier beat's sound, which would otherwise be
                // captured again.
                if (!f.heardSet)
                    std::fill(std::begin(audio.heard), std::end(audio.heard), std::int16_t(0));
                audio.silenceBefore = port(f.port).player.heard(audio.heard, Audio::FrameSamples, &audio.received);
            }
            work.writing.lock();
        }
        writeCaptures(work, true);
    }
    // Uses the count seen at the start of the tick; an operation begun since waits for the next
    // one.
    if (operations)
        operationsBeat(lane, now, beat);
    if (monitored) {
        QByteArray frames;
        for (const LineBackend::Frame &f : work.carried) {
            if (f.port == monitored)
                frames.append(reinterpret_cast<const char *>(f.samples),
                              qsizetype(Audio::FrameSamples * sizeof(std::int16_t)));
        }
        // The frames are copied into the byte array because the lane reuses its buffers at the
        // next tick, while the monitor plays them on the board's thread, where m_worker lives.
        if (!frames.isEmpty())
            QMetaObject::invokeMethod(m_worker, [this, frames] { m_monitor.play(frames); });
    }
    for (const auto &[port, what] : work.finished) {
        qCDebug(lcBoardAudio).noquote()
            << QStringLiteral("porta %1: terminou de tocar %2 (%3)").arg(port).arg(what).arg(PortReport::PlayFinished);
    }
}
