// What a program that drives calls uses beyond the console's interface: plays of several
// items, stopping a port, collecting digits, recording, calling out, and the ports' status.
#include "SoftBoardImpl.h"

#include "BoardLog.h"
#include "PortReports.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <numbers>

namespace {

// A collect's prompt stops at any key, which then counts: the caller need not hear it out.
const QString kEveryKey = QStringLiteral("0123456789*#ABCD");
// The first 32 keys are kept; operationKey drops further ones, so what was typed first is never
// pushed out by what comes later.
constexpr qsizetype kTypeAhead = 32;

// The tone before a recording: 1 kHz for 300 ms at -12 dBov, then 100 ms of silence.
const Utterance &beep()
{
    // Built once, at the first beep; C++ makes the initialization of a local static safe between
    // threads, and later beeps share the same samples.
    static const Utterance tone = [] {
        // Multiplying before dividing keeps the integer arithmetic exact: at 8000 samples a
        // second, 8000 * 3 / 10 = 2400.
        auto samples = std::make_shared<Audio::Samples>(std::size_t(Audio::Rate * 3 / 10));
        // The sine's peak: 10^(-12/20) is about 0.251, and 0.251 of 32767 is about 8231.
        const double amplitude = 32767.0 * std::pow(10.0, -12.0 / 20.0);
        // 300 ms of 1 kHz is exactly 300 cycles, so the tone ends close to zero and passes into
        // the silence without a click.
        for (std::size_t i = 0; i < samples->size(); ++i)
            (*samples)[i] = static_cast<std::int16_t>(
                std::lround(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / Audio::Rate)));
        // A segment with null samples is silence, and its second field is then its length in
        // samples: 800 at 8 kHz.
        return Utterance{Segment{samples, 0}, Segment{nullptr, std::size_t(Audio::Rate / 10)}};
    }();
    return tone;
}

} // namespace

std::int16_t SoftBoard::PlayItems(std::int16_t port, const QList<PlayItem> &items, const QString &stopKeys)
{
    return m_impl->PlayItems(port, items, stopKeys, QStringLiteral("PlayItems"));
}

std::int16_t SoftBoard::SayValue(std::int16_t port, const QString &kind, const QString &value, const QString &format,
                                 const QString &stopKeys)
{
    // A list of one item through the same path as PlayItems, so the kind "file" works here too;
    // the last argument only names the operation in the log and reports.
    return m_impl->PlayItems(port, {PlayItem{kind, value, format}}, stopKeys, QStringLiteral("SayValue"));
}

std::int16_t SoftBoard::StopPort(std::int16_t port) { return m_impl->StopPort(port); }
std::int16_t SoftBoard::CollectDigits(std::int16_t port, const CollectOptions &options)
{
    return m_impl->CollectDigits(port, options);
}
std::int16_t SoftBoard::RecordAudio(std::int16_t port, const Recorder::Options &options, QString *path)
{
    return m_impl->RecordAudio(port, options, path);
}
std::int16_t SoftBoard::MakeCall(std::int16_t port, const QString &to, int timeoutSeconds, std::uint64_t *call)
{
    return m_impl->MakeCall(port, to, timeoutSeconds, call);
}
std::vector<SoftBoard::PortStatus> SoftBoard::GetPortStatus() const { return m_impl->GetPortStatus(); }
SoftBoard::PortStatus SoftBoard::GetPortStatus(std::int16_t port) const { return m_impl->GetPortStatus(port); }

// The gate for starting a collect or a recording. The caller holds m_mutex, and must keep holding
// it until it has acted on the answer. Zero is success, so callers return any other value as it
// is. A call of 0 skips the comparison of calls, for the first check, when the caller does not
// know the id yet.
std::int16_t SoftBoard::Impl::checkIdle(std::int16_t n, std::uint64_t call)
{
    if (const auto rc = checkOffHook(n))
        return rc;
    const Port &p = port(n);
    // Off hook is not enough after the lock was released: call 7 may have ended and call 8 begun
    // on the same port, and an operation asked for during 7 must not start on 8.
    if (call && p.line.id != call)
        return refuse(ReturnCode::PortOnHook, QStringLiteral("a chamada terminou"));
    // A port has one collect or one recording at a time, since operationKey gives each key to just
    // one of them.
    if (p.collect || p.recording)
        return refuse(ReturnCode::PortBusy, p.collect ? QStringLiteral("coleta") : QStringLiteral("grava"));
    return code(ReturnCode::Success);
}

// Turns the items into one sequence of segments, reading sound files on the way, so PlayItems and
// CollectDigits call it without holding m_mutex. The segments gather in a local, and out is
// written only when every item succeeded: one bad item refuses the whole list and nothing is
// played.
std::int16_t SoftBoard::Impl::itemsUtterance(const QList<SoftBoard::PlayItem> &items, Utterance *out)
{
    if (items.isEmpty())
        return refuse(ReturnCode::InvalidArgument, QStringLiteral("nada a tocar"));
    Utterance all;
    for (const SoftBoard::PlayItem &item : items) {
        if (item.kind == QLatin1String("file")) {
            QString error;
            Audio::SharedSamples file = m_sounds.load(item.value, &error);
            if (!file)
                return refuse(ReturnCode::SoundFileUnreadable, QStringLiteral("%1: %2").arg(item.value, error));
            // The segment refers to the loaded samples through their shared pointer rather than
            // holding a copy of them.
            all.push_back(Segment{file, 0});
            continue;
        }
        // An empty format falls back to day, month, year. It is passed for every kind, though only
        // a date has a use for it.
        const auto spoken = Fala::falar(item.kind, item.value,
                                        item.format.isEmpty() ? QStringLiteral("d/m/y") : item.format);
        // No result means a kind that Fala does not know; the refusal lists those it accepts, with
        // "file", which is handled above and is not one of Fala's.
        if (!spoken)
            return refuse(ReturnCode::InvalidArgument, QStringLiteral("tipo \"%1\" desconhecido (file, %2)")
                                                           .arg(item.kind, Fala::tipos().join(QStringLiteral(", "))));
        Utterance said;
        // A value may take several segments, so they are built apart and appended in order; a
        // failure keeps the code that utterance gave.
        if (const auto rc = utterance(*spoken, 0, &said))
            return rc;
        all.insert(all.end(), said.begin(), said.end());
    }
    *out = std::move(all);
    return code(ReturnCode::Success);
}

namespace {
// The items as the log shows them, for example: file "a.wav", file "b.wav". The format is left
// out.
QString describe(const QList<SoftBoard::PlayItem> &items)
{
    QStringList parts;
    for (const SoftBoard::PlayItem &item : items)
        parts << QStringLiteral("%1 \"%2\"").arg(item.kind, item.value);
    return parts.join(QStringLiteral(", "));
}
} // namespace

std::int16_t SoftBoard::Impl::PlayItems(std::int16_t port, const QList<SoftBoard::PlayItem> &items,
                                        const QString &stopKeys, const QString &name)
{
    // Composed before the work starts because it serves twice: as the name of the playback and as
    // the text of the final report.
    const QString call = QStringLiteral("%1(porta %2, %3)").arg(name).arg(port).arg(describe(items));
    // The work sits in a lambda so that every early return still passes through the one reported()
    // call at the end; the other operations here do the same.
    const auto play = [&]() -> std::int16_t {
        {
            // A first check under the lock refuses a port on hook before any file is read. The
            // lock is then freed, so that loading sounds does not hold up the rest of the board.
            std::lock_guard lock(m_mutex);
            if (const auto rc = checkOffHook(port))
                return rc;
        }
        Utterance what;
        if (const auto rc = itemsUtterance(items, &what))
            return rc;
        {
            // The port may have been hung up while the lock was free, so the first check no longer
            // holds. Checking and starting under the same lock leaves no gap between them.
            std::lock_guard lock(m_mutex);
            if (const auto rc = checkOffHook(port))
                return rc;
            startPlayback(port, what, stopKeys, call);
        }
        kickAudio(port);
        return code(ReturnCode::Success);
    };
    return reported(Scope::Port, play(), [&] { return call; });
}

std::int16_t SoftBoard::Impl::StopPort(std::int16_t port)
{
    // An off-hook port with nothing to stop is a success too. Keys typed ahead are dropped as
    // well, since endOperations clears them.
    const auto stop = [&]() -> std::int16_t {
        std::lock_guard lock(m_mutex);
        if (const auto rc = checkOffHook(port))
            return rc;
        Port &p = this->port(port);
        // Read before stopping, because both the reports and the log line depend on whether
        // anything was playing.
        const bool playing = p.player.playing();
        if (playing) {
            p.player.stop();
            // Only a play that was really running reports its end; otherwise the program would get
            // an end without a beginning.
            playEnded(port, QStringLiteral("stopped"));
            report(port, PortReport::PlayFinished);
        }
        // Also read beforehand: endOperations empties both fields.
        const bool operations = p.collect || p.recording;
        endOperations(port, QStringLiteral("stopped"));
        qCDebug(lcBoardAudio).noquote() << QStringLiteral("porta %1: parada%2%3")
                                               .arg(port)
                                               .arg(playing ? QStringLiteral("; o que tocava parou") : QString())
                                               .arg(operations ? QStringLiteral("; a coleta ou gravação terminou")
                                                               : QString());
        return code(ReturnCode::Success);
    };
    return reported(Scope::Port, stop(), [&] { return QStringLiteral("StopPort(porta %1)").arg(port); });
}

// Works in three steps: checks and notes the call under the lock, builds the prompts without it,
// then checks again and starts under it. From there operationKey, operationPlayEnded and
// operationsTick drive the collect, and collectStep ends it with its event.
std::int16_t SoftBoard::Impl::CollectDigits(std::int16_t port, const SoftBoard::CollectOptions &options)
{
    const auto collect = [&]() -> std::int16_t {
        if (const QString why = DigitCollector::check(options.digits); !why.isEmpty())
            return refuse(ReturnCode::InvalidArgument, why);
        std::uint64_t call = 0;
        {
            std::lock_guard lock(m_mutex);
            if (const auto rc = checkIdle(port))
                return rc;
            // Kept so that the second check can tell this call from another that took the port in
            // the meantime.
            call = this->port(port).line.id;
        }
        // Both prompts are prepared before the collect exists, so an unreadable file fails the
        // request now and not in the middle of a later try.
        Utterance prompt, invalid;
        if (!options.prompt.isEmpty()) {
            if (const auto rc = itemsUtterance(options.prompt, &prompt))
                return rc;
        }
        if (!options.invalidPrompt.isEmpty()) {
            if (const auto rc = itemsUtterance(options.invalidPrompt, &invalid))
                return rc;
        }
        {
            std::lock_guard lock(m_mutex);
            if (const auto rc = checkIdle(port, call))
                return rc;
            Port &p = this->port(port);
            // What a further try plays: the notice of invalid digits, then the question again.
            // With no invalid prompt it is just the question; with neither it is empty and the new
            // try starts in silence.
            Utterance again = invalid;
            again.insert(again.end(), prompt.begin(), prompt.end());
            p.collect.emplace(Collect{DigitCollector(options.digits), prompt, std::move(again)});
            // Counts the collects and recordings in progress on all ports; collectStep and
            // recordEnded take one off as each ends.
            ++m_operations;
            const std::int64_t now = LineClock::now();
            // Takes the keys typed ahead and empties the store in one go, so they cannot count
            // again in the next collect.
            const QString typed = options.flush ? QString() : std::exchange(p.typeAhead, QString());
            // Needed for flush, where the line above leaves the old keys in place.
            p.typeAhead.clear();
            qCDebug(lcBoardLines).noquote()
                << QStringLiteral("porta %1: coleta até %2 dígitos (mínimo %3, terminadores \"%4\", %5 tentativa(s))%6")
                       .arg(port)
                       .arg(options.digits.maxDigits)
                       .arg(options.digits.minDigits)
                       .arg(options.digits.terminators)
                       .arg(options.digits.tries)
                       .arg(typed.isEmpty() ? QString() : QStringLiteral("; já teclados: %1").arg(typed));
            if (!typed.isEmpty()) {
                // Keys pressed ahead answer the question before it is asked.
                p.collect->collector.begin(now, false);
                // The prompt is skipped even when these keys are too few to finish; the collect
                // then goes on waiting for the rest.
                for (QChar key : typed) {
                    // A key may complete the collect, and collectStep then resets p.collect. The
                    // keys left over are dropped, and using the collector again would read an
                    // empty optional.
                    if (!p.collect)
                        break;
                    collectStep(port, p.collect->collector.key(key.toLatin1(), now), now);
                }
            } else if (!prompt.empty()) {
                // Any key stops the prompt, and operationKey still gives that key to the
                // collector. The true passed to begin says a prompt is playing, so the wait for
                // the first key starts when operationPlayEnded reports its end.
                startPlayback(port, prompt, kEveryKey, QStringLiteral("CollectDigits(porta %1): o pedido").arg(port));
                p.collect->collector.begin(now, true);
            } else {
                // What the port plays already asks: the wait for the first key begins when it ends.
                p.collect->collector.begin(now, p.player.playing());
            }
        }
        kickAudio(port);
        return code(ReturnCode::Success);
    };
    return reported(Scope::Port, collect(), [&] {
        return QStringLiteral("CollectDigits(porta %1, até %2 dígitos)").arg(port).arg(options.digits.maxDigits);
    });
}

void SoftBoard::Impl::collectStep(std::int16_t n, DigitCollector::Step step, std::int64_t nowNs)
{
    Port &p = port(n);
    switch (step) {
    case DigitCollector::Step::Wait:
        return;
    case DigitCollector::Step::Retry: {
        // With nothing to play, the wait of the new try begins at once; otherwise it begins when
        // the prompt ends.
        const bool asks = !p.collect->again.empty();
        qCDebug(lcBoardLines).noquote() << QStringLiteral("porta %1: dígitos \"%2\" inválidos (%3); nova tentativa")
                                               .arg(n)
                                               .arg(p.collect->collector.result().digits,
                                                    p.collect->collector.result().reason);
        if (asks)
            startPlayback(n, p.collect->again, kEveryKey,
                          QStringLiteral("CollectDigits(porta %1): outra tentativa").arg(n));
        p.collect->collector.begin(nowNs, asks);
        return;
    }
    case DigitCollector::Step::Done:
        break;
    }
    // A copy, because the reset on the next line destroys the collector that holds it.
    const DigitCollector::Result result = p.collect->collector.result();
    p.collect.reset();
    --m_operations;
    qCDebug(lcBoardLines).noquote() << QStringLiteral("porta %1: coletados \"%2\" (%3%4)")
                                          .arg(n)
                                          .arg(result.digits, result.reason)
                                          .arg(result.valid ? QString() : QStringLiteral(", inválidos"));
    // Skips only the building of the event; the collect has already ended and been counted off
    // above.
    if (!m_eventsWanted)
        return;
    CallEvent e = event(CallEvent::Kind::Collected, n);
    e.digits = result.digits;
    e.reason = result.reason;
    e.valid = result.valid;
    post(std::move(e));
}

// Makes the file first, on the caller's thread and without the lock, so that a folder or name that
// cannot be used is reported at once. Only then does it check the port again and hand the file to
// the port's captures, which write it as operationsTick brings audio.
std::int16_t SoftBoard::Impl::RecordAudio(std::int16_t port, const Recorder::Options &options, QString *path)
{
    const auto record = [&]() -> std::int16_t {
        if (const QString why = Recorder::check(options); !why.isEmpty())
            return refuse(ReturnCode::InvalidArgument, why);
        std::uint64_t call = 0;
        QString folder, name;
        {
            std::lock_guard lock(m_mutex);
            if (const auto rc = checkIdle(port))
                return rc;
            call = this->port(port).line.id;
            // Copied under the lock, since a reload may change the folder while the file is being
            // made.
            folder = m_settings.captureFolder;
        }
        if (options.path.isEmpty()) {
            // The port is padded to two digits, so port 3 gives a name starting with
            // gravacao-porta03-, followed by the local date and time.
            name = QStringLiteral("gravacao-porta%1-%2")
                       .arg(port, 2, 10, QLatin1Char('0'))
                       .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
        } else {
            // The writer takes a name without its extension: msg.wav and msg.WAV both become msg,
            // while msg.v2 stays whole because its suffix is not wav. A relative path is resolved
            // against the process's current folder.
            const QFileInfo wanted(options.path);
            folder = wanted.absolutePath();
            name = wanted.suffix().compare(QLatin1String("wav"), Qt::CaseInsensitive) == 0 ? wanted.completeBaseName()
                                                                                            : wanted.fileName();
        }
        // The file is made here, never over another, so a name that cannot be had fails the call.
        Audio::CaptureWriter made;
        QString error;
        // A path that ends in a slash leaves no name; the refusal then quotes the path, as there
        // is no error from the writer.
        if (name.isEmpty() || !made.create(folder, name, &error))
            return refuse(ReturnCode::RecordFailed, name.isEmpty() ? options.path : error);
        const QString file = made.path();
        // Closed here so that the port's captures can open it again as its only writer.
        made.close();
        {
            std::lock_guard lock(m_mutex);
            // The call may have ended, or another operation begun, while the file was being made.
            // Nothing was recorded, so the new file is removed rather than left behind empty.
            if (const auto rc = checkIdle(port, call)) {
                QFile::remove(file);
                return rc;
            }
            Port &p = this->port(port);
            // The beep has no stop keys, so a key does not cut it short.
            if (options.beep)
                startPlayback(port, beep(), QString(), QStringLiteral("o bipe da gravação"));
            // The last field is started: with a beep it is false until operationPlayEnded sets it,
            // which keeps the beep's time out of the file; without one, recording begins at the
            // next frame.
            p.recording.emplace(Recording{Recorder(options), captures(port).reopen(file), file, !options.beep});
            ++m_operations;
            qCDebug(lcBoardAudio).noquote()
                << QStringLiteral("porta %1: grava %2 (até %3 s, silêncio de %4 s abaixo de %5 dBov, "
                                  "terminadores \"%6\")")
                       .arg(port)
                       .arg(file)
                       .arg(options.maxSeconds)
                       .arg(options.silenceSeconds)
                       .arg(options.silenceDbov)
                       .arg(options.terminators);
        }
        // Written only on success, with the name really used, which may differ from the one asked
        // for.
        if (path)
            *path = file;
        kickAudio(port);
        return code(ReturnCode::Success);
    };
    return reported(Scope::Port, record(), [&] {
        return QStringLiteral("RecordAudio(porta %1, \"%2\")").arg(port).arg(options.path);
    });
}

// The single way a recording ends, whether by a key, by the recorder's own limits, by StopPort or
// with the call. The caller holds m_mutex and has checked that p.recording is set.
void SoftBoard::Impl::recordEnded(std::int16_t n, const QString &reason)
{
    Port &p = port(n);
    // Moved out first, so the port is free at once while the file, path and length are still at
    // hand for closing and for the event.
    Recording r = std::move(*p.recording);
    p.recording.reset();
    --m_operations;
    captures(n).close(r.file);
    qCDebug(lcBoardAudio).noquote() << QStringLiteral("porta %1: gravação %2 terminou (%3, %4 s)")
                                          .arg(n)
                                          .arg(r.path, reason)
                                          .arg(r.recorder.seconds(), 0, 'f', 2);
    if (!m_eventsWanted)
        return;
    CallEvent e = event(CallEvent::Kind::Recorded, n);
    e.path = r.path;
    e.seconds = r.recorder.seconds();
    e.reason = reason;
    post(std::move(e));
}

// Sends a key the far end pressed to whatever waits for it: the collect, else the recording, else
// the keys typed ahead. A collect takes the key even when it stopped a play, which is how a key
// pressed over the prompt becomes the first digit.
void SoftBoard::Impl::operationKey(std::int16_t n, char key, bool stoppedPlay, std::int64_t nowNs)
{
    Port &p = port(n);
    if (p.collect) {
        collectStep(n, p.collect->collector.key(key, nowNs), nowNs);
    } else if (p.recording) {
        // The recorder answers with a reason only when the key ends the recording; any other key
        // leaves it running.
        if (const QString reason = p.recording->recorder.key(key); !reason.isEmpty())
            recordEnded(n, reason);
    } else if (!stoppedPlay && p.typeAhead.size() < kTypeAhead) {
        // A key that stopped a play did its work; any other waits for the next collect.
        p.typeAhead += QLatin1Char(key);
    }
}

// The end of a play is what both operations may be waiting for: the collector starts its wait for
// the first key, and a recording starts after its beep. A recording already under way is not
// affected.
void SoftBoard::Impl::operationPlayEnded(std::int16_t n, std::int64_t nowNs)
{
    Port &p = port(n);
    if (p.collect)
        p.collect->collector.promptEnded(nowNs);
    if (p.recording)
        p.recording->started = true;
}

// Carries the operations forward by one audio frame. The collector's timeouts are looked at only
// on a beat, while a recording takes the frame of every call. A null heard means that nothing came
// from the far end.
void SoftBoard::Impl::operationsTick(std::int16_t n, const std::int16_t *heard, bool beat, std::int64_t nowNs)
{
    Port &p = port(n);
    if (p.collect && beat)
        collectStep(n, p.collect->collector.tick(nowNs), nowNs);
    if (p.recording && p.recording->started) {
        // Silence is written in place of a missing frame, so the file's length keeps step with the
        // call. The recorder still receives the null and can tell the two apart.
        static const std::int16_t silence[Audio::FrameSamples] = {};
        // Written before the recorder judges it, so the frame that ends the recording is in the
        // file too; afterwards p.recording may be gone.
        captures(n).write(p.recording->file, heard ? heard : silence, Audio::FrameSamples);
        if (const QString reason = p.recording->recorder.frame(heard, Audio::FrameSamples); !reason.isEmpty())
            recordEnded(n, reason);
    }
}

// Ends whatever goes on at the port, each with its own event carrying the reason. Harmless when
// nothing does.
void SoftBoard::Impl::endOperations(std::int16_t n, const QString &reason)
{
    Port &p = port(n);
    if (p.collect) {
        // The collector is given the reason first, then collectStep's Done branch frees it and
        // posts the event as for any other end. That branch does not use the time, hence the 0.
        p.collect->collector.end(reason);
        collectStep(n, DigitCollector::Step::Done, 0);
    }
    if (p.recording)
        recordEnded(n, reason);
    // Otherwise keys typed in one call could answer the first question of the next.
    p.typeAhead.clear();
}

// Returns as soon as the lines accept the call; callRinging, callAnswered or callFailed bring the
// rest. It holds the lock throughout, so a report from another thread waits until the port is set
// up and then finds its call there.
std::int16_t SoftBoard::Impl::MakeCall(std::int16_t port, const QString &to, int timeoutSeconds, std::uint64_t *callOut)
{
    const auto dial = [&]() -> std::int16_t {
        // Both ends are accepted: 1 and 600 pass, 0 and 601 are refused.
        if (timeoutSeconds < 1 || timeoutSeconds > 600)
            return refuse(ReturnCode::InvalidArgument,
                          QStringLiteral("tempo de espera de %1 s (1 a 600)").arg(timeoutSeconds));
        std::lock_guard lock(m_mutex);
        if (const auto rc = checkPort(port))
            return rc;
        Port &p = this->port(port);
        // Any state other than on hook is refused, so an incoming call that is ringing is not
        // displaced.
        if (p.line.state != LineState::OnHook)
            return code(ReturnCode::PortOffHook);
        // The number is used up only if the lines accept the call. With 41 as the last id, a
        // refused dial tries 42 and leaves 41 in place, so the next attempt is 42 again.
        const std::uint64_t id = m_lastCallId + 1;
        QString why;
        if (!m_lines->dial(port, id, to, timeoutSeconds, &why))
            return refuse(ReturnCode::CallFailed, why);
        ++m_lastCallId;
        p.line.dial(LineClock::now(), id);
        // Emptied first, so that nothing of the port's previous call, such as its answer time,
        // shows in this one.
        p.record = {};
        p.record.parties.to = to;
        p.record.outgoing = true;
        p.record.open = true;
        // For an outgoing call this is the moment of dialling; callAnswered measures the wait for
        // an answer from it.
        p.record.offeredUs = wallClockUs();
        // Relaxed order is enough: these are plain tallies, and no other data is published through
        // them.
        m_counters.calls[BoardCounters::Out].fetch_add(1, std::memory_order_relaxed);
        m_counters.inProgress.fetch_add(1, std::memory_order_relaxed);
        if (m_eventsWanted) {
            CallEvent e = event(CallEvent::Kind::Dialing, port);
            e.parties.to = to;
            post(std::move(e));
        }
        if (callOut)
            *callOut = id;
        qCDebug(lcBoardLines).noquote() << QStringLiteral("porta %1: fora do gancho, liga para %2 (espera %3 s)")
                                              .arg(port)
                                              .arg(to)
                                              .arg(timeoutSeconds);
        return code(ReturnCode::Success);
    };
    return reported(Scope::Port, dial(),
                    [&] { return QStringLiteral("MakeCall(porta %1, \"%2\")").arg(port).arg(to); });
}

void SoftBoard::Impl::callRinging(std::int16_t n, std::uint64_t call)
{
    std::lock_guard lock(m_mutex);
    // Reports can arrive late. One for a port now on hook, for another call or for a call already
    // answered is dropped, as the two methods below also do.
    if (checkOffHook(n) || !port(n).line.carries(call) || port(n).line.farEnd)
        return;
    post(event(CallEvent::Kind::Ringing, n));
    qCDebug(lcBoardLines).noquote() << QStringLiteral("porta %1: o outro lado toca").arg(n);
}

// Turns a dialled call into a connected one. False means that the port no longer carries this call
// or that it was already answered, and nothing has changed.
bool SoftBoard::Impl::callAnswered(std::int16_t n, std::uint64_t call, const CallParties &parties)
{
    std::lock_guard lock(m_mutex);
    if (checkOffHook(n) || !port(n).line.carries(call) || port(n).line.farEnd)
        return false;
    Port &p = port(n);
    const qint64 now = LineClock::now();
    // From here on callRinging and callFailed ignore the call: an answered call can end but no
    // longer fail.
    p.line.farEnd = true;
    p.line.answeredNs = now;
    // Saved before the parties are replaced, so that the dialled address remains when the answer
    // does not name one.
    const QString to = p.record.parties.to;
    p.record.parties = parties;
    if (p.record.parties.to.isEmpty())
        p.record.parties.to = to;
    p.record.answeredUs = wallClockUs();
    // The wait in microseconds: a call answered 6 seconds after dialling adds 6,000,000.
    m_counters.answered(BoardCounters::Out, p.record.answeredUs - p.record.offeredUs);
    // The capture starts at the answer and shares its instant, so the time spent ringing is not in
    // it.
    beginCapture(n, now);
    post(event(CallEvent::Kind::Answered, n));
    qCDebug(lcBoardLines).noquote() << QStringLiteral("porta %1: %2 atendeu").arg(n).arg(p.record.parties.to);
    return true;
}

// Ends a dialled call that was never answered and puts the port back on hook. The order matters to
// listeners: the operations' events come first, then Failed, and only then is the call closed and
// the line released.
void SoftBoard::Impl::callFailed(std::int16_t n, std::uint64_t call, const CallEnd &end)
{
    std::lock_guard lock(m_mutex);
    if (checkOffHook(n) || !port(n).line.carries(call) || port(n).line.farEnd)
        return;
    Port &p = port(n);
    // The port is off hook while it dials, so a collect or recording may already be running and
    // must end with the call.
    endOperations(n, QStringLiteral("hangup"));
    if (m_eventsWanted) {
        CallEvent e = event(CallEvent::Kind::Failed, n);
        e.parties = p.record.parties;
        e.end = end;
        post(std::move(e));
    }
    callEnded(n, end);
    p.line.hangUp();
    endCapture(n);
    // The record is read after hangUp, so the line's release must leave the record's parties in
    // place.
    qCDebug(lcBoardLines).noquote() << QStringLiteral("porta %1: a chamada para %2 não foi atendida: %3%4; no gancho")
                                           .arg(n)
                                           .arg(p.record.parties.to,
                                                end.code ? QString::number(end.code) + QLatin1Char(' ') : QString(),
                                                end.reason);
}

std::vector<SoftBoard::PortStatus> SoftBoard::Impl::GetPortStatus() const
{
    std::lock_guard lock(m_mutex);
    std::vector<SoftBoard::PortStatus> out;
    if (!m_started)
        return out;
    out.reserve(m_ports.size());
    // Ports are numbered from 1 and the vector from 0, so index 0 is port 1.
    for (std::size_t i = 0; i < m_ports.size(); ++i)
        out.push_back(statusOf(static_cast<std::int16_t>(i + 1)));
    return out;
}

SoftBoard::PortStatus SoftBoard::Impl::GetPortStatus(std::int16_t port) const
{
    std::lock_guard lock(m_mutex);
    // The answer for a port that cannot be looked up keeps its number, with every other field at
    // its default: on hook, call 0.
    if (checkPort(port) != 0) {
        SoftBoard::PortStatus none;
        none.port = port;
        return none;
    }
    return statusOf(port);
}

// The caller holds m_mutex and has made sure that the port exists. All fields are read under that
// one lock, so they belong to the same moment.
SoftBoard::PortStatus SoftBoard::Impl::statusOf(std::int16_t n) const
{
    const Port &p = port(n);
    SoftBoard::PortStatus s;
    s.port = n;
    s.state = p.line.state;
    s.call = p.line.id;
    // This and the parties come from the call's record, which MakeCall starts afresh at each dial;
    // the state, the id and connected come from the line itself.
    s.outgoing = p.record.outgoing;
    s.connected = p.line.farEnd;
    s.playing = p.player.playing();
    s.collecting = bool(p.collect);
    s.recording = bool(p.recording);
    s.parties = p.record.parties;
    return s;
}
