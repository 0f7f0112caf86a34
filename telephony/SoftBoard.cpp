/*
 * Runs a telephone board in software: the program answers and hangs up ports, LineSide acts as the
 * far end, and a worker thread runs the ring timers, the audio tick and the monitor. m_mutex
 * guards the lines, the paths and the started flag; m_detailsMutex guards the refusal details and
 * may be taken while m_mutex is held. Ports can be used only between StartParlorKit() and
 * EndParlorKit(). A line's call number goes up with each change of its state, which lets a ring
 * timer notice that its call is over. Events leave through m_pump.
 */
#include "SoftBoard.h"

#include "PortReports.h"
#include "PromptSet.h"
#include "ReturnCodes.h"

#include <QAudioSink>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QTimer>

SoftBoard::SoftBoard(QObject *parent) : SoftBoard(Cadence{}, parent) {}

SoftBoard::SoftBoard(Cadence cadence, QObject *parent) : TelephonyControl(parent), m_cadence(cadence)
{
    setObjectName(QStringLiteral("pkit4"));
    // applicationDirPath() needs an application object; without one the current folder stands in.
    const QString programFolder = QCoreApplication::instance()
        ? QCoreApplication::applicationDirPath()
        : QDir::currentPath();
    m_libraryPath = QDir::toNativeSeparators(defaultLibraryFolder(programFolder));
    m_stockSigsPath = QDir::toNativeSeparators(QDir(m_libraryPath).filePath(QStringLiteral("StockSigs")));
#ifdef Q_OS_WIN
    m_stockSigsPath += QLatin1Char('\\');
#endif
    connect(&m_pump, &EventPump::ring, this, &TelephonyControl::OnRing);
    connect(&m_pump, &EventPump::portValue, this, &TelephonyControl::OnPortValue);

    m_prompts = std::make_shared<PromptSet>(m_stockSigsPath);
    m_clock.start();

    m_thread.setObjectName(QStringLiteral("softboard"));
    // Made without a parent, because Qt does not move an object that has one to another thread.
    m_worker = new QObject;
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
    // The line clock: every port due a frame gets it at each tick.
    QMetaObject::invokeMethod(m_worker, [this] {
        // Created inside the worker thread, since a QTimer must be started from the thread it
        // lives in.
        auto *timer = new QTimer(m_worker);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(std::chrono::milliseconds(1000 * Audio::FrameSamples / Audio::Rate));
        connect(timer, &QTimer::timeout, m_worker, [this] { audioTick(); });
        timer->start();
    });
}

SoftBoard::~SoftBoard()
{
    {
        // The lock ends with this block, before the blocking call below: a ring tick waiting for
        // m_mutex on the worker would otherwise deadlock with it.
        std::lock_guard lock(m_mutex);
        if (m_started)
            stopAllLines();
        m_started = false;
    }
    // Waits until the monitor is closed on the worker thread, while that thread's event loop still
    // runs.
    QMetaObject::invokeMethod(m_worker, [this] { closeMonitor(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

// Keeps one detail per code for the whole board, the latest replacing the one before, for
// GetReturnText() to add. It has its own mutex because callers already hold m_mutex.
std::int16_t SoftBoard::refuse(ReturnCode rc, const QString &detail)
{
    std::lock_guard lock(m_detailsMutex);
    m_details[code(rc)] = detail;
    return code(rc);
}

// Needs m_mutex held. It reports nothing: pressKey() raises PlayFinished itself, while HangUp()
// and stopAllLines() stay silent.
void SoftBoard::stopPlayback(Line &line)
{
    line.playing = false;
    line.queue.clear();
}

std::int16_t SoftBoard::checkPort(std::int16_t port) const
{
    if (!m_started)
        return code(ReturnCode::NotStarted);
    if (port < 1 || port > static_cast<int>(m_lines.size()))
        return code(ReturnCode::InvalidPort);
    return code(ReturnCode::Success);
}

std::int16_t SoftBoard::checkOffHook(std::int16_t port) const
{
    if (const auto rc = checkPort(port))
        return rc;
    // A ringing line is refused here too, as it has not been answered yet.
    if (line(port).state != LineState::OffHook)
        return code(ReturnCode::PortOnHook);
    return code(ReturnCode::Success);
}

std::int16_t SoftBoard::StartParlorKit()
{
    std::lock_guard lock(m_mutex);
    if (m_started)
        return code(ReturnCode::AlreadyStarted);
    const QFileInfo folder(m_libraryPath);
    // For a folder, the execute permission is the right to enter it and reach board.ini.
    if (m_libraryPath.isEmpty() || !folder.isDir() || !folder.isReadable() || !folder.isExecutable())
        return refuse(ReturnCode::LibraryFolderMissing, m_libraryPath);
    QString error;
    const auto settings = BoardSettings::load(m_libraryPath, &error);
    if (!settings)
        return refuse(ReturnCode::SettingsInvalid, error);
    if (!QDir().mkpath(settings->captureFolder))
        return refuse(ReturnCode::CaptureFailed, settings->captureFolder);
    // Nothing is replaced until all checks have passed, so a refused start leaves the earlier
    // settings and lines as they were.
    m_settings = *settings;
    m_lines.clear();
    m_lines.resize(static_cast<std::size_t>(m_settings.ports));
    m_startStamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    m_started = true;
    // 0 stands for no monitor, which is free to use because ports count from 1.
    const int monitorPort = m_settings.monitor ? m_settings.monitorPort : 0;
    QMetaObject::invokeMethod(m_worker, [this, monitorPort] { openMonitor(monitorPort); });
    return code(ReturnCode::Success);
}

std::int16_t SoftBoard::EndParlorKit()
{
    std::lock_guard lock(m_mutex);
    if (!m_started)
        return code(ReturnCode::NotStarted);
    stopAllLines();
    m_started = false;
    QMetaObject::invokeMethod(m_worker, [this] { closeMonitor(); });
    return code(ReturnCode::Success);
}

// Needs m_mutex held. The new call number outdates whatever still refers to the call that was cut
// off.
void SoftBoard::stopAllLines()
{
    for (Line &line : m_lines) {
        line.state = LineState::OnHook;
        ++line.call;
        stopPlayback(line);
        line.playList.clear();
        if (line.capture)
            line.capture->close();
    }
}

std::int16_t SoftBoard::AnswerCall(std::int16_t port, std::int32_t settleMs)
{
    std::lock_guard lock(m_mutex);
    if (const auto rc = checkPort(port))
        return rc;
    // Both ends are accepted: 0 and 10000 pass, 10001 is refused.
    if (settleMs < 0 || settleMs > 10'000)
        return refuse(ReturnCode::InvalidArgument, QStringLiteral("tempo de acomodação %1 ms").arg(settleMs));
    Line &line = this->line(port);
    // Only an off-hook line is refused, so a port can be taken off hook without a call ringing on
    // it.
    if (line.state == LineState::OffHook)
        return code(ReturnCode::PortOffHook);
    line.state = LineState::OffHook;
    line.settleMs = settleMs;
    line.answeredNs = m_clock.nsecsElapsed();
    ++line.call;
    return code(ReturnCode::Success);
}

std::int16_t SoftBoard::HangUp(std::int16_t port)
{
    std::lock_guard lock(m_mutex);
    if (const auto rc = checkOffHook(port))
        return rc;
    Line &line = this->line(port);
    line.state = LineState::OnHook;
    stopPlayback(line);
    ++line.call;
    return code(ReturnCode::Success);
}

void SoftBoard::LibraryPath(const QString &folder)
{
    std::lock_guard lock(m_mutex);
    // Takes effect at the next StartParlorKit(); a running board keeps the settings it has loaded.
    m_libraryPath = folder;
}

void SoftBoard::StockSigsPath(const QString &folder)
{
    std::lock_guard lock(m_mutex);
    m_stockSigsPath = folder;
    // The same folder keeps its set and the prompts already loaded. A new folder gets a new set,
    // and the shared pointer keeps the old one alive for anyone still holding it.
    if (m_prompts->folder() != folder)
        m_prompts = std::make_shared<PromptSet>(folder);
}

bool SoftBoard::DriverStarted()
{
    std::lock_guard lock(m_mutex);
    return m_started;
}

std::int16_t SoftBoard::GetReturnText(std::int16_t &rc, LibraryTextBuffer &buffer)
{
    std::lock_guard lock(m_detailsMutex);
    // The detail belongs to the last refusal with this code, on whichever port it happened; a code
    // with none stored gets its bare text.
    const auto detail = m_details.find(rc);
    buffer.write(returnText(rc, detail != m_details.end() ? detail->second : QString()));
    return code(ReturnCode::Success);
}

std::int16_t SoftBoard::GetVersion(LibraryTextBuffer &buffer, std::int16_t kind)
{
    switch (kind) {
    case 0:
        buffer.write(QStringLiteral("SoftBoard " FXO_VERSION " (placa de software)"));
        return code(ReturnCode::Success);
    case 1:
        buffer.write(QStringLiteral("TelephonyControl " FXO_VERSION));
        return code(ReturnCode::Success);
    // The buffer is left untouched, so it still holds its earlier text.
    default:
        return code(ReturnCode::InvalidVersionKind);
    }
}

LineState SoftBoard::lineState(std::int16_t port) const
{
    std::lock_guard lock(m_mutex);
    // A stopped board or a port out of range reads as on hook, since this call has no way to
    // return a code.
    if (checkPort(port))
        return LineState::OnHook;
    return line(port).state;
}

int SoftBoard::portCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_lines.size());
}

QString SoftBoard::libraryPath() const
{
    std::lock_guard lock(m_mutex);
    return m_libraryPath;
}

QString SoftBoard::stockSigsPath() const
{
    std::lock_guard lock(m_mutex);
    return m_stockSigsPath;
}

void SoftBoard::raisePortValue(std::int16_t port, std::int16_t value)
{
    m_pump.post({EventPump::Event::PortValue, port, value});
}

// One ring period of an offered call, run on the worker thread; false tells the timer to end.
bool SoftBoard::ringTick(std::int16_t port, std::uint64_t call)
{
    {
        std::lock_guard lock(m_mutex);
        if (checkPort(port) != 0)
            return false;
        Line &line = this->line(port);
        // The call number matters even when the line is ringing: it may be a later call, which has
        // its own timer.
        if (line.state != LineState::Ringing || line.call != call)
            return false;
        // With a limit of 2, the first tick leaves 1, the second reaches 0 and is marked -1, and
        // the third gives up. A limit of 0 is not counted down, so the line rings until it is
        // answered or abandoned.
        if (line.ringsLeft >= 0) {
            if (line.ringsLeft > 0 && --line.ringsLeft == 0)
                line.ringsLeft = -1;   // this is the last ring
            m_pump.post({EventPump::Event::Ring, port, 0});
            return true;
        }
        // Comes a full period after the last ring, so the call can still be answered during that
        // time.
        line.state = LineState::OnHook;
        ++line.call;
    }
    raisePortValue(port, PortReport::CallerGaveUp);
    return false;
}

bool LineSide::offerCall(std::int16_t port, int maxRings)
{
    SoftBoard &b = m_board;
    std::uint64_t call = 0;
    {
        std::lock_guard lock(b.m_mutex);
        if (b.checkPort(port))
            return false;
        SoftBoard::Line &line = b.line(port);
        if (line.state != LineState::OnHook)
            return false;
        line.state = LineState::Ringing;
        // A negative limit becomes 0, without limit, because -1 is the mark that ringTick() sets
        // after the last ring.
        line.ringsLeft = maxRings > 0 ? maxRings : 0;
        call = ++line.call;
    }
    const auto period = b.m_cadence.on + b.m_cadence.off;
    QMetaObject::invokeMethod(b.m_worker, [&b, port, call, period] {
        auto *timer = new QTimer(b.m_worker);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(period);
        // The timer is also the connection's context, so deleting it ends the ticks.
        QObject::connect(timer, &QTimer::timeout, timer, [&b, timer, port, call] {
            if (!b.ringTick(port, call))
                timer->deleteLater();
        });
        // The first ring goes out at once, not one period later; the timer starts only if the call
        // still stands.
        if (b.ringTick(port, call))
            timer->start();
        else
            timer->deleteLater();
    });
    return true;
}

bool LineSide::abandonCall(std::int16_t port)
{
    SoftBoard &b = m_board;
    {
        std::lock_guard lock(b.m_mutex);
        if (b.checkPort(port))
            return false;
        SoftBoard::Line &line = b.line(port);
        if (line.state != LineState::Ringing)
            return false;
        line.state = LineState::OnHook;
        // The ring timer is not stopped here: at its next tick it finds another call number and
        // deletes itself.
        ++line.call;
    }
    b.raisePortValue(port, PortReport::CallerGaveUp);
    return true;
}

bool LineSide::pressKey(std::int16_t port, char key)
{
    const auto value = PortReport::fromDtmf(key);
    if (!value)
        return false;
    bool stopped = false;
    {
        std::lock_guard lock(m_board.m_mutex);
        if (m_board.checkOffHook(port))
            return false;
        SoftBoard::Line &line = m_board.line(port);
        // The key is compared as toDtmf() writes it, not as the caller passed it.
        if (line.playing && line.stopKeys.contains(QChar::fromLatin1(*PortReport::toDtmf(*value)))) {
            SoftBoard::stopPlayback(line);
            stopped = true;
        }
    }
    // Posted after the lock is released, and the key before PlayFinished, so the program learns of
    // the key before the end it caused.
    m_board.raisePortValue(port, *value);
    if (stopped)
        m_board.raisePortValue(port, PortReport::PlayFinished);
    return true;
}

bool LineSide::farEndHangUp(std::int16_t port)
{
    {
        std::lock_guard lock(m_board.m_mutex);
        if (m_board.checkOffHook(port))
            return false;
    }
    // Only a report: the line stays off hook until the program calls HangUp() or the board stops.
    m_board.raisePortValue(port, PortReport::FarEndHungUp);
    return true;
}
