/*
 * Implements a software telephone board behind the TelephonyControl interface; SoftBoard forwards
 * its calls to Impl, which keeps the ports, the line backend, the settings and the counters.
 * Control comes from two sides: the program starts, answers, plays and hangs up, while the line
 * side offers calls, presses keys and reports hang-ups by call id. Both sides change port state
 * under m_mutex and post events to the listeners and to the pump, whose signals SoftBoard passes
 * on. Starting, reloading and finishing follow one another under m_lifecycleMutex, which is taken
 * before m_mutex. Ports accept calls only after a successful start.
 */
#include "SoftBoardImpl.h"

#include "BoardLog.h"
#include "PortReports.h"
#include "PromptSet.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaMethod>
#include <QMetaObject>
#include <QTimer>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <limits>

namespace {

// Source of the boards' serials. The constructor increments before it reads, so the first board is
// 1 and a serial of 0 in a thread's record means no board.
std::atomic<std::uint64_t> g_boards{0};

// The failures of the calls a thread made on ports, per board and code. GetReturnText names
// no port, and a caller asks for a code's text right after the call that failed with it: the
// text it gets is that of its own last failure with the code, whatever other threads' calls
// on other ports failed with meanwhile.
struct ThreadFailures {
    // The detail of the call in progress, until it returns.
    std::uint64_t board = 0;
    // The code the detail belongs to. reported() uses the detail only when both this and the board
    // match the result it was given.
    std::int16_t code = 0;
    QString detail;
    std::map<std::pair<std::uint64_t, std::int16_t>, QString> last;   // (board, code) -> detail
};
// One record per thread, so refuse() and reported() use it without a lock. It also means both must
// run on the thread that made the call.
thread_local ThreadFailures t_failures;

} // namespace

// Wall time in microseconds since the epoch, for events and call records. The system clock can be
// set while a call lasts, so the difference of two such times is not bound to be exact.
qint64 wallClockUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Raises the process's soft limit on open descriptors to its hard limit, which needs no privilege.
// True as well when the two are already equal; false when either system call fails, and the limit
// is then as it was.
bool SoftBoard::raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

SoftBoard::SoftBoard(QObject *parent) : SoftBoard(Cadence{}, parent) {}

SoftBoard::SoftBoard(Cadence cadence, QObject *parent)
    : TelephonyControl(parent), m_impl(std::make_unique<Impl>(cadence))
{
    setObjectName(QStringLiteral("pkit4"));
    // Lets a CallEvent travel through queued connections, which copy their arguments by registered
    // type.
    qRegisterMetaType<CallEvent>();
    // Signals joined to signals, so the pump's deliveries come out as the board's own.
    // connectNotify() is called on the sender, here the pump, so these connections do not count as
    // someone listening to SoftBoard::callEvent.
    connect(&m_impl->m_pump, &EventPump::ring, this, &TelephonyControl::OnRing);
    connect(&m_impl->m_pump, &EventPump::portValue, this, &TelephonyControl::OnPortValue);
    connect(&m_impl->m_pump, &EventPump::callEvent, this, &SoftBoard::callEvent);
}

void SoftBoard::connectNotify(const QMetaMethod &signal)
{
    // The events are made only once someone listens.
    if (signal == QMetaMethod::fromSignal(&SoftBoard::callEvent)) {
        // The first flag lets post() queue events for the signal, the second lets them be built at
        // all. listenToCallEvents() sets only the second, since its listeners are called directly.
        m_impl->m_signalWanted = true;
        m_impl->m_eventsWanted = true;
    }
    TelephonyControl::connectNotify(signal);
}

// Defaulted here and not in the class, because destroying the unique_ptr needs the complete Impl.
SoftBoard::~SoftBoard() = default;

std::int16_t SoftBoard::StartParlorKit() { return m_impl->StartParlorKit(); }
std::int16_t SoftBoard::EndParlorKit() { return m_impl->EndParlorKit(); }
std::int16_t SoftBoard::AnswerCall(std::int16_t port, std::int32_t settleMs)
{
    return m_impl->AnswerCall(port, settleMs);
}
std::int16_t SoftBoard::HangUp(std::int16_t port) { return m_impl->HangUp(port); }
void SoftBoard::LibraryPath(const QString &folder) { m_impl->LibraryPath(folder); }
void SoftBoard::StockSigsPath(const QString &folder) { m_impl->StockSigsPath(folder); }
// The unnamed last argument is dropped: it has no effect on the item added.
std::int16_t SoftBoard::PlayListAdd(std::int16_t port, std::int16_t itemType, const QString &value,
                                    const QString &format, std::int32_t)
{
    return m_impl->PlayListAdd(port, itemType, value, format);
}
std::int16_t SoftBoard::PlayListClear(std::int16_t port) { return m_impl->PlayListClear(port); }
std::int16_t SoftBoard::PlayListPlay(std::int16_t port, const QString &stopKeys)
{
    return m_impl->PlayListPlay(port, stopKeys);
}
std::int16_t SoftBoard::PlayCurrency(std::int16_t port, const QString &value, const QString &stopKeys,
                                     std::int32_t pauseMs)
{
    return m_impl->PlayCurrency(port, value, stopKeys, pauseMs);
}
std::int16_t SoftBoard::PlayNumber(std::int16_t port, const QString &value, const QString &stopKeys,
                                   std::int32_t pauseMs)
{
    return m_impl->PlayNumber(port, value, stopKeys, pauseMs);
}
std::int16_t SoftBoard::PlayCardinal(std::int16_t port, const QString &value, const QString &stopKeys,
                                     std::int32_t pauseMs)
{
    return m_impl->PlayCardinal(port, value, stopKeys, pauseMs);
}
std::int16_t SoftBoard::PlayTime(std::int16_t port, const QString &value, const QString &stopKeys, std::int32_t pauseMs)
{
    return m_impl->PlayTime(port, value, stopKeys, pauseMs);
}
std::int16_t SoftBoard::PlayDate(std::int16_t port, const QString &value, const QString &format,
                                 const QString &stopKeys, std::int32_t pauseMs)
{
    return m_impl->PlayDate(port, value, format, stopKeys, pauseMs);
}
bool SoftBoard::DriverStarted() { return m_impl->DriverStarted(); }
// rc comes by reference but goes on by value, so the caller's variable keeps its number.
std::int16_t SoftBoard::GetReturnText(std::int16_t &rc, LibraryTextBuffer &buffer)
{
    return m_impl->GetReturnText(rc, buffer);
}
std::int16_t SoftBoard::GetVersion(LibraryTextBuffer &buffer, std::int16_t kind)
{
    return m_impl->GetVersion(buffer, kind);
}

void SoftBoard::addLineBackend(const QString &name, LineBackendFactory make, bool asDefault)
{
    m_impl->addLineBackend(name, std::move(make), asDefault);
}
void SoftBoard::drain() { m_impl->drain(); }
std::optional<BoardSettings> SoftBoard::readSettings(QString *error) const { return m_impl->readSettings(error); }
bool SoftBoard::reload(const BoardSettings &settings, QStringList *kept, QString *error)
{
    return m_impl->reload(settings, kept, error);
}
BoardSettings SoftBoard::settings() const { return m_impl->settings(); }
const BoardCounters &SoftBoard::counters() const { return m_impl->m_counters; }
// Sums over the sinks that exist. Slots stay empty until start() needs them, hence the null test,
// and the mutex keeps start() from filling one during the loop.
SoftBoard::CaptureCounts SoftBoard::captureCounts() const
{
    CaptureCounts counts;
    std::lock_guard sinks(m_impl->m_sinksMutex);
    for (const std::unique_ptr<CaptureSink> &sink : m_impl->m_sinks) {
        if (sink) {
            const CaptureSink::Stats stats = sink->stats();
            counts.created += stats.created;
            counts.stopped += stats.stopped;
        }
    }
    return counts;
}
// The methods here run this watch from callEnded() with m_mutex held, so the board's other calls
// wait for as long as it takes.
void SoftBoard::setCallEndWatch(std::function<void(const CallEvent &)> watch)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_endWatch = std::move(watch);
}
// beaten() holds the same mutex while it runs the watch. Once this returns to a caller outside the
// watch, the replaced function is no longer running, and what it refers to may go.
void SoftBoard::setBeatWatch(std::function<void()> watch)
{
    std::lock_guard lock(m_impl->m_beatWatchMutex);
    m_impl->m_beatWatch = std::move(watch);
}
bool SoftBoard::idle() const { return m_impl->idle(); }
LocalLines &SoftBoard::lineSide() { return m_impl->m_localLines; }
std::shared_ptr<LineBackend> SoftBoard::lines() const { return m_impl->lines(); }
LineState SoftBoard::lineState(std::int16_t port) const { return m_impl->lineState(port); }
int SoftBoard::portCount() const { return m_impl->portCount(); }
QString SoftBoard::libraryPath() const { return m_impl->libraryPath(); }
QString SoftBoard::stockSigsPath() const { return m_impl->stockSigsPath(); }
void SoftBoard::raisePortValue(std::int16_t port, std::int16_t value) { m_impl->raisePortValue(port, value); }
// The thread is a member of Impl, so the pointer is good only while the board lives.
QThread *SoftBoard::boardThread() { return &m_impl->m_thread; }
bool SoftBoard::isPlaying(std::int16_t port) const { return m_impl->isPlaying(port); }
QString SoftBoard::capturePath(std::int16_t port) const { return m_impl->capturePath(port); }
void SoftBoard::flushCaptures() { m_impl->drainCaptures(); }
std::int64_t SoftBoard::framesPlayed(std::int16_t port) const { return m_impl->framesPlayed(port); }

// Sets up what lasts as long as the board: the default folders, the board thread, the first
// capture sink and the line clock. Ports and lines come only with start().
SoftBoard::Impl::Impl(Cadence cadence) : m_cadence(cadence), m_serial(++g_boards)
{
    // applicationDirPath() needs an application object; without one, the current folder takes its
    // place.
    const QString programFolder = QCoreApplication::instance()
        ? QCoreApplication::applicationDirPath()
        : QDir::currentPath();
    // Kept apart from m_libraryPath, which LibraryPath() may change: read() hands both to
    // BoardSettings::fileFor().
    m_shippedLibraryPath = QDir::toNativeSeparators(defaultLibraryFolder(programFolder));
    m_libraryPath = m_shippedLibraryPath;
    m_stockSigsPath = QDir::toNativeSeparators(QDir(m_libraryPath).filePath(QStringLiteral("StockSigs")));

    m_prompts = std::make_shared<PromptSet>(m_stockSigsPath);

    m_thread.setObjectName(QStringLiteral("softboard"));
    // Has no parent, since Qt does not move an object with a parent to another thread. Functions
    // invoked on it run on the board thread.
    m_worker = new QObject;
    m_worker->moveToThread(&m_thread);
    // Qt still carries out deferred deletes when a thread finishes, so the worker is destroyed
    // with its thread and needs no delete of its own.
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
    // Lane 0 has its sink before the clock is made, because the clock's callback works with the
    // lanes.
    m_sinks[0] = std::make_unique<CaptureSink>();
    m_laneWork[0].captures = m_sinks[0].get();
    // The audio comes first and the beat is counted after it, so when the beat watch runs, each
    // lane counted has done its audio for that beat.
    m_lineClock = std::make_unique<LineClock>([this](int lane, std::int64_t now, bool beat) {
        audioTick(lane, now, beat);
        if (beat)
            beaten(lane);
    });
}

// Ends a run still in progress as finish() does, then takes the threads down. The lines close
// after m_mutex is released, since their own thread may be calling the board.
SoftBoard::Impl::~Impl()
{
    std::shared_ptr<LineBackend> lines;
    {
        std::lock_guard lifecycle(m_lifecycleMutex);
        std::lock_guard lock(m_mutex);
        if (m_started)
            lines = stopAllPorts();
        m_started = false;
    }
    if (lines)
        lines->close();
    // The callback holds a pointer to this object, so the clock goes before the rest is torn down.
    m_lineClock.reset();
    // Waits until the monitor is closed on the board thread. It must come before quit(), because
    // the event loop has to run to serve it, and the board must not be destroyed on that same
    // thread, which would then wait for itself.
    QMetaObject::invokeMethod(m_worker, [this] { m_monitor.close(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    // This thread's records of the board's failures go with it; another thread's stay until
    // that thread ends, never read again: no board has this one's serial.
    t_failures.last.erase(t_failures.last.lower_bound({m_serial, std::numeric_limits<std::int16_t>::min()}),
                          t_failures.last.lower_bound({m_serial + 1, std::numeric_limits<std::int16_t>::min()}));
}

// Registering a name again replaces its factory and leaves lines already open alone. makeLines()
// answers "local" itself, so a factory under that name is not used.
void SoftBoard::Impl::addLineBackend(const QString &name, LineBackendFactory make, bool asDefault)
{
    std::lock_guard lock(m_mutex);
    m_lineBackends[name] = std::move(make);
    if (asDefault)
        m_defaultLineBackend = name;
}

// Leaves the detail in the calling thread's record and returns the code, for reported() or
// readSettings() to collect. A refusal that has nothing to add returns its code directly instead.
std::int16_t SoftBoard::Impl::refuse(ReturnCode rc, const QString &detail)
{
    t_failures.board = m_serial;
    t_failures.code = code(rc);
    t_failures.detail = detail;
    return code(rc);
}

// ReturnCode takes the speech refusals' numbers from SpeechError, so the cast keeps the value.
std::int16_t SoftBoard::Impl::refuse(SpeechError error, const QString &detail)
{
    return refuse(static_cast<ReturnCode>(error), detail);
}

// Files the outcome of an interface call. Its rc argument is the call itself, already run, so any
// note from refuse() is in place on entry. A failure's detail goes to the thread's record for a
// port and to the board's for the rest, and both are read by GetReturnText(). The description is a
// function so that its text is built only when a call fails.
std::int16_t SoftBoard::Impl::reported(Scope scope, std::int16_t rc, const std::function<QString()> &call)
{
    ThreadFailures &t = t_failures;
    QString detail;
    // A note with another board or code is not about this failure. HangUp() on a port already on
    // hook returns 7 without refuse(), so its detail stays empty.
    if (t.board == m_serial && t.code == rc)
        detail = std::exchange(t.detail, QString());
    // Cleared on success too; otherwise a note left behind could attach itself to a later call
    // that returns the same code with no detail.
    t.board = 0;
    t.code = 0;
    if (rc == 0)
        return rc;
    if (scope == Scope::Port) {
        // An empty detail is stored as well, replacing the one an earlier failure left under this
        // code.
        t.last[{m_serial, rc}] = detail;
    } else {
        std::lock_guard lock(m_detailsMutex);
        m_boardDetails[rc] = detail;
    }
    // The window only says "Erro ao ..."; the reason is here.
    qCWarning(lcBoard).noquote() << QStringLiteral("%1 falhou: %2 %3").arg(call()).arg(rc).arg(returnText(rc, detail));
    return rc;
}

// Ports count from 1, so a board of 8 takes 1 to 8. finish() leaves m_ports filled, and the
// m_started test is what closes them. Callers hold m_mutex, which guards both.
std::int16_t SoftBoard::Impl::checkPort(std::int16_t port) const
{
    if (!m_started)
        return code(ReturnCode::NotStarted);
    if (port < 1 || port > static_cast<int>(m_ports.size()))
        return code(ReturnCode::InvalidPort);
    return code(ReturnCode::Success);
}

// Success is 0, so a non-zero result of checkPort() is passed on as the refusal. A ringing port is
// refused here like one on hook.
std::int16_t SoftBoard::Impl::checkOffHook(std::int16_t port) const
{
    if (const auto rc = checkPort(port))
        return rc;
    if (this->port(port).line.state != LineState::OffHook)
        return code(ReturnCode::PortOnHook);
    return code(ReturnCode::Success);
}

// Makes and configures the backend the settings choose. *lines must be empty on entry, since the
// second half takes an empty pointer to mean that no section named the chosen backend.
std::int16_t SoftBoard::Impl::makeLines(const BoardSettings &settings, std::shared_ptr<LineBackend> *lines)
{
    // A copy, so that the factories run without m_mutex held.
    std::map<QString, LineBackendFactory> factories;
    {
        std::lock_guard lock(m_mutex);
        factories = m_lineBackends;
    }
    const auto make = [&](const QString &name) -> std::shared_ptr<LineBackend> {
        // The local lines are a member of the board, so this pointer gets a deleter that does
        // nothing.
        if (name == QLatin1String("local"))
            return std::shared_ptr<LineBackend>(&m_localLines, [](LineBackend *) {});
        const auto f = factories.find(name);
        return f != factories.end() ? std::shared_ptr<LineBackend>(f->second()) : nullptr;
    };
    // Every backend's section is read, so a fault in one not chosen is found as well.
    for (auto it = settings.lineSections.begin(); it != settings.lineSections.end(); ++it) {
        std::shared_ptr<LineBackend> backend = make(it.key());
        QString error;
        if (!backend)
            return refuse(ReturnCode::SettingsInvalid, QStringLiteral("linhas \"%1\" desconhecidas").arg(it.key()));
        // The section came from the file read, which the backend's reason names as the
        // board's own refusals do.
        if (!backend->configure(*it, &error))
            return refuse(ReturnCode::SettingsInvalid, QStringLiteral("%1, %2").arg(settings.source, error));
        // The chosen backend is kept, already configured. One made only to have its section
        // checked is dropped at the end of its turn.
        if (it.key() == settings.lineBackend)
            *lines = std::move(backend);
    }
    // The file may choose a backend without giving it a section. It is then made here and
    // configured with an empty one.
    if (!*lines) {
        *lines = make(settings.lineBackend);
        QString error;
        if (!*lines)
            return refuse(ReturnCode::SettingsInvalid,
                          QStringLiteral("linhas \"%1\" desconhecidas").arg(settings.lineBackend));
        if (!(*lines)->configure({}, &error))
            return refuse(ReturnCode::SettingsInvalid, error);
    }
    return code(ReturnCode::Success);
}

// Does nothing unless the board is started. The draining flag stays set until the next start()
// clears it.
void SoftBoard::Impl::drain()
{
    std::lock_guard lock(m_mutex);
    if (m_started && m_lines) {
        m_lines->drain();
        m_counters.draining = true;
    }
}

// A ringing port counts as busy. With no ports at all, as before the first start, the board is
// idle.
bool SoftBoard::Impl::idle() const
{
    std::lock_guard lock(m_mutex);
    for (const Port &p : m_ports) {
        if (p.line.state != LineState::OnHook)
            return false;
    }
    return true;
}

std::int16_t SoftBoard::Impl::StartParlorKit()
{
    return reported(Scope::Board, start(), [] { return QStringLiteral("StartParlorKit()"); });
}

// The part start() and readSettings() share: checks the library folder, loads the settings and has
// makeLines() find the backend. *out is filled before makeLines() runs, so it is set even when the
// lines are refused.
std::int16_t SoftBoard::Impl::read(BoardSettings *out, std::shared_ptr<LineBackend> *lines)
{
    QString library;
    QStringList backends;
    {
        // Only the copies are made under the lock; the files are read after it is released.
        std::lock_guard lock(m_mutex);
        library = m_libraryPath;
        // The default goes ahead of the registered names, which follow in map order, so its name
        // can appear twice.
        backends << m_defaultLineBackend << QStringLiteral("local");
        for (const auto &entry : m_lineBackends)
            backends << entry.first;
    }
    const QFileInfo folder(library);
    // For a folder, the execute right is the right to enter it: without it the files inside cannot
    // be opened even if they can be listed.
    if (library.isEmpty() || !folder.isDir() || !folder.isReadable() || !folder.isExecutable())
        return refuse(ReturnCode::LibraryFolderMissing, library);
    QString error;
    const auto settings = BoardSettings::load(BoardSettings::fileFor(library, m_shippedLibraryPath), backends, &error);
    if (!settings)
        return refuse(ReturnCode::SettingsInvalid, error);
    *out = *settings;
    return makeLines(*settings, lines);
}

std::optional<BoardSettings> SoftBoard::Impl::readSettings(QString *error)
{
    BoardSettings settings;
    std::shared_ptr<LineBackend> lines;
    const std::int16_t rc = read(&settings, &lines);
    // Not an interface call: its failure is told here, and kept for no GetReturnText.
    const QString detail =
        t_failures.board == m_serial && t_failures.code == rc ? std::exchange(t_failures.detail, QString()) : QString();
    // Cleared as in reported(), so that the note cannot be taken for that of a later interface
    // call.
    t_failures.board = 0;
    t_failures.code = 0;
    if (rc) {
        if (error)
            *error = returnText(rc, detail);
        return std::nullopt;
    }
    return settings;
}

// Whatever can refuse comes before m_started is set, so a failed start leaves the board stopped,
// though the log's file and level may already be the new ones.
std::int16_t SoftBoard::Impl::start()
{
    // Starts and finishes follow one another; the board's lock is not held while the lines
    // open or close, since their own thread may be calling the board meanwhile.
    std::lock_guard lifecycle(m_lifecycleMutex);
    {
        // The lock can be let go after the test: m_started changes only under m_lifecycleMutex as
        // well, which is held to the end.
        std::lock_guard lock(m_mutex);
        if (m_started)
            return code(ReturnCode::AlreadyStarted);
    }
    BoardSettings settings;
    std::shared_ptr<LineBackend> lines;
    if (const auto rc = read(&settings, &lines))
        return rc;
    QString error;
    // A log file that cannot be opened does not stop the start; the log goes on in stderr alone.
    if (!BoardLog::setFile(settings.logFile, &error))
        qCWarning(lcBoardSettings).noquote() << QStringLiteral("[log] file: %1: %2; o registro segue só em stderr")
                                                    .arg(settings.logFile, error);
    BoardLog::setLevel(settings.logLevel);
    qCInfo(lcBoardSettings).noquote() << QStringLiteral("%1: %2").arg(settings.source, settings.describe());
    qCInfo(lcBoard).noquote() << QStringLiteral("relógio das linhas: prioridade %1").arg(m_lineClock->priority());
    // mkpath() also succeeds when the folder is already there.
    if (!QDir().mkpath(settings.captureFolder))
        return refuse(ReturnCode::CaptureFailed, settings.captureFolder);
    // The last step that can refuse. It runs before the ports exist, so a call that the lines
    // offer meanwhile is turned down by checkPort().
    if (!lines->open(*this, settings.ports, &error))
        return refuse(ReturnCode::LinesUnavailable, error);
    // The beat's work is spread over lanes, and their captures over a thread for every
    // LanesPerSink of them.
    const int lanes = LineClock::lanesFor(settings.ports);
    {
        std::lock_guard sinks(m_sinksMutex);
        for (int i = 0; i < lanes; ++i) {
            // Integer division groups the lanes: if LanesPerSink were 4, lanes 0 to 3 would share
            // sink 0 and lane 4 would take sink 1. Sinks of an earlier start are used again.
            std::unique_ptr<CaptureSink> &sink = m_sinks[std::size_t(i / LanesPerSink)];
            if (!sink)
                sink = std::make_unique<CaptureSink>();
            m_laneWork[std::size_t(i)].captures = sink.get();
        }
    }
    // Comes after the loop above, so that each new lane has its sink before its first tick.
    m_lineClock->addLanes(lanes);
    QString library;
    {
        std::lock_guard lock(m_mutex);
        library = m_libraryPath;
        m_lanes = lanes;
        m_lines = std::move(lines);
        m_settings = settings;
        // The ports are made anew, so no call, play list or record of an earlier run carries over.
        m_ports.clear();
        m_ports.resize(static_cast<std::size_t>(m_settings.ports));
        for (Port &p : m_ports)
            p.line.counts = m_counters.ports;
        // The counts are set outright, whatever the last run left: a board of 8 begins with 8 on
        // hook, none ringing and none off hook.
        m_counters.ports[int(LineState::OnHook)] = m_settings.ports;
        m_counters.ports[int(LineState::Ringing)] = 0;
        m_counters.ports[int(LineState::OffHook)] = 0;
        m_counters.draining = false;
        // Set under the same lock as the ports and lines, so another thread sees either a stopped
        // board or a complete one.
        m_started = true;
    }
    const int monitorPort = settings.monitor ? settings.monitorPort : 0;
    // Queued to the board thread, where the monitor is closed too; start() does not wait for it.
    // Port 0 is passed when the settings turn the monitor off.
    QMetaObject::invokeMethod(m_worker, [this, monitorPort] { m_monitor.open(monitorPort); });
    qCInfo(lcBoard).noquote() << QStringLiteral("biblioteca iniciada em %1: %2 portas, linhas %3, %4 %5 de mídia")
                                     .arg(library).arg(settings.ports).arg(settings.lineBackend).arg(lanes)
                                     .arg(lanes == 1 ? QStringLiteral("thread") : QStringLiteral("threads"));
    return code(ReturnCode::Success);
}

// Applies new settings to a running board. The port count, the backend and the monitor's two
// settings hold until the next start: they keep their running values and their names are given
// back in kept, with those the lines could not change.
bool SoftBoard::Impl::reload(const BoardSettings &settings, QStringList *kept, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    std::lock_guard lifecycle(m_lifecycleMutex);
    BoardSettings now;
    std::shared_ptr<LineBackend> lines;
    {
        // Copies, so that the lines are reconfigured without m_mutex held. The lifecycle lock
        // keeps finish() from closing them meanwhile.
        std::lock_guard lock(m_mutex);
        if (!m_started)
            return fail(returnText(code(ReturnCode::NotStarted)));
        now = m_settings;
        lines = m_lines;
    }
    if (!QDir().mkpath(settings.captureFolder))
        return fail(returnText(code(ReturnCode::CaptureFailed), settings.captureFolder));
    // The lines first: they may still refuse, and then nothing has changed.
    QStringList fixed;
    QString why;
    // The section is that of the backend now running, not of the one the new settings name. When
    // the new settings have no such section, value() gives an empty one.
    if (!lines->reconfigure(settings.lineSections.value(now.lineBackend), &fixed, &why))
        return fail(returnText(code(ReturnCode::SettingsInvalid), QStringLiteral("%1, %2").arg(settings.source, why)));
    BoardSettings next = settings;
    // Puts a fixed setting back and notes its name. With 8 ports running and 16 in the file,
    // next.ports returns to 8 and "[board] ports" is listed. Prepending reverses the order of the
    // four calls below, so the ports come first and the lines' own names last.
    const auto keep = [&](auto BoardSettings::*field, const char *name) {
        if (next.*field != now.*field) {
            next.*field = now.*field;
            fixed.prepend(QString::fromLatin1(name));
        }
    };
    keep(&BoardSettings::monitorPort, "[audio] monitor_port");
    keep(&BoardSettings::monitor, "[audio] monitor");
    keep(&BoardSettings::lineBackend, "[lines] backend");
    keep(&BoardSettings::ports, "[board] ports");
    {
        std::lock_guard lock(m_mutex);
        // beginCapture() reads m_settings for each call, so a new capture folder or length holds
        // from the next answer on.
        m_settings = next;
        // Prompts changed on disk are heard from the next play on; what plays keeps its own.
        m_prompts = std::make_shared<PromptSet>(m_stockSigsPath);
    }
    if (!BoardLog::setFile(next.logFile, &why))
        qCWarning(lcBoardSettings).noquote() << QStringLiteral("[log] file: %1: %2; o registro segue só em stderr")
                                                    .arg(next.logFile, why);
    BoardLog::setLevel(next.logLevel);
    qCInfo(lcBoardSettings).noquote() << QStringLiteral("relido %1: %2").arg(next.source, next.describe());
    if (kept)
        *kept = fixed;
    return true;
}

BoardSettings SoftBoard::Impl::settings() const
{
    std::lock_guard lock(m_mutex);
    return m_settings;
}

std::int16_t SoftBoard::Impl::EndParlorKit()
{
    return reported(Scope::Board, finish(), [] { return QStringLiteral("EndParlorKit()"); });
}

// Stops the ports and clears m_started in one hold of the lock, so no call can be offered in
// between.
std::int16_t SoftBoard::Impl::finish()
{
    std::lock_guard lifecycle(m_lifecycleMutex);
    std::shared_ptr<LineBackend> lines;
    {
        std::lock_guard lock(m_mutex);
        if (!m_started)
            return code(ReturnCode::NotStarted);
        lines = stopAllPorts();
        m_started = false;
    }
    // Closed without m_mutex. A call from the lines' thread then finds the board stopped and is
    // refused instead of blocking the close.
    lines->close();
    QMetaObject::invokeMethod(m_worker, [this] { m_monitor.close(); });
    // A finished library leaves whole captures behind.
    drainCaptures();
    qCInfo(lcBoard) << "biblioteca finalizada";
    return code(ReturnCode::Success);
}

// Each lane reports here after its audio. The watch runs once all the lanes in use have reported,
// on the thread of the last one.
void SoftBoard::Impl::beaten(int lane)
{
    const int lanes = m_lanes.load();
    // A lane beyond the count in use is left out, as its bit would have no place in the mask.
    if (lane >= lanes)
        return;
    // One bit per lane: 3 lanes give (1 << 3) - 1 = 7, binary 111. The case of 64 stands apart
    // because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t all = lanes >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << lanes) - 1;
    std::lock_guard lock(m_beatWatchMutex);
    // A lane that beats twice before the others sets the same bit again and counts once. The mask
    // drops bits left from a run with more lanes.
    m_beaten = (m_beaten | std::uint64_t(1) << lane) & all;
    if (m_beaten != all)
        return;
    m_beaten = 0;
    if (m_beatWatch)
        m_beatWatch();
}

void SoftBoard::Impl::drainCaptures()
{
    std::lock_guard sinks(m_sinksMutex);
    for (const std::unique_ptr<CaptureSink> &sink : m_sinks) {
        if (sink)
            sink->drain();
    }
}

// Ends what every port is doing and hands the lines to the caller, leaving m_lines null. Callers
// hold m_mutex, and close the lines once they have released it.
std::shared_ptr<LineBackend> SoftBoard::Impl::stopAllPorts()
{
    for (std::size_t i = 0; i < m_ports.size(); ++i) {
        // Ports are numbered from 1, so the one at index 0 is port 1.
        const auto n = static_cast<std::int16_t>(i + 1);
        Port &p = m_ports[i];
        if (p.player.playing())
            playEnded(n, QStringLiteral("hangup"));
        endOperations(n, QStringLiteral("hangup"));
        if (p.record.open) {
            // The figures are asked for while the line still carries the call's id, before
            // hangUp() resets the line.
            CallEnd end{CallEnd::By::Board, 0, QStringLiteral("a biblioteca foi finalizada"),
                        m_lines->figures(n, p.line.id)};
            // Comes before endCapture(), because the event takes the capture paths from the
            // player.
            callEnded(n, end);
        }
        p.line.hangUp();
        endCapture(n);
        p.player.playList.clear();
        p.record = {};
    }
    return std::exchange(m_lines, nullptr);
}

std::int16_t SoftBoard::Impl::AnswerCall(std::int16_t port, std::int32_t settleMs)
{
    return reported(Scope::Port, answer(port, settleMs),
                    [&] { return QStringLiteral("AnswerCall(porta %1, %2 ms)").arg(port).arg(settleMs); });
}

// Takes the port off hook, whether or not a call is ringing. With no call, the port is still given
// an id and a capture, but no record is opened.
std::int16_t SoftBoard::Impl::answer(std::int16_t port, std::int32_t settleMs)
{
    std::lock_guard lock(m_mutex);
    if (const auto rc = checkPort(port))
        return rc;
    // Both ends are allowed: 0 and 10000 ms pass, -1 and 10001 are refused.
    if (settleMs < 0 || settleMs > 10'000)
        return refuse(ReturnCode::InvalidArgument, QStringLiteral("tempo de acomodação %1 ms").arg(settleMs));
    PortLine &line = this->port(port).line;
    if (line.state == LineState::OffHook)
        return code(ReturnCode::PortOffHook);
    const qint64 now = LineClock::now();
    // The next id is handed over in case the line has no call. The counter itself moves only in
    // the branch below where farEnd is false, so a call that was offered does not use up a second
    // id.
    line.answer(settleMs, now, m_lastCallId + 1);
    CallRecord &record = this->port(port).record;
    if (!line.farEnd) {
        ++m_lastCallId;
        // An empty record is not open, so callEnded() has nothing to count for this port later.
        record = {};
    } else {
        // A non-zero answeredUs is also what callEnded() looks at to tell an answered call from an
        // unanswered one.
        record.answeredUs = wallClockUs();
        m_counters.answered(BoardCounters::In, record.answeredUs - record.offeredUs);
        post(event(CallEvent::Kind::Answered, port));
    }
    // Begun before the backend is told of the answer, so that the audio that follows finds the
    // capture in place.
    beginCapture(port, now);
    m_lines->answer(port, line.id);
    qCDebug(lcBoardLines).noquote() << QStringLiteral("porta %1: %2, acomodação de %3 ms")
                                          .arg(port)
                                          .arg(line.farEnd ? QStringLiteral("chamada atendida")
                                                           : QStringLiteral("fora do gancho, sem chamada"))
                                          .arg(settleMs);
    return code(ReturnCode::Success);
}

// The lane's writing lock is taken while the caller already holds m_mutex. Code that needs both
// must take them in this order, or two threads can block each other.
void SoftBoard::Impl::endCapture(std::int16_t n)
{
    std::lock_guard writing(m_laneWork[std::size_t(laneOf(n))].writing);
    port(n).player.endCall();
}

void SoftBoard::Impl::beginCapture(std::int16_t n, qint64 nowNs)
{
    std::lock_guard writing(m_laneWork[std::size_t(laneOf(n))].writing);
    // Port 3 gets a name that starts with porta03-, followed by the local date and time. The last
    // argument turns minutes into frames: at 8000 samples a second and 160 a frame, 10 minutes
    // make 30000. Its 64-bit cast comes first so that the product is not computed in int.
    port(n).player.beginCall(captures(n), m_settings.captureFolder,
                             QStringLiteral("porta%1-%2")
                                 .arg(n, 2, 10, QLatin1Char('0'))
                                 .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))),
                             port(n).line.farEnd && m_lines->carriesSilence(), nowNs,
                             std::int64_t(m_settings.captureMaxMinutes) * 60 * Audio::Rate / Audio::FrameSamples);
}

std::int16_t SoftBoard::Impl::HangUp(std::int16_t port)
{
    return reported(Scope::Port, hangUp(port), [&] { return QStringLiteral("HangUp(porta %1)").arg(port); });
}

// Puts the port on hook after ending, in this order, its play, its operations, its call and its
// capture. A port that is only ringing is refused by checkOffHook().
std::int16_t SoftBoard::Impl::hangUp(std::int16_t port)
{
    std::lock_guard lock(m_mutex);
    if (const auto rc = checkOffHook(port))
        return rc;
    Port &p = this->port(port);
    // This and the call id are read first, because the steps below end the play and reset the
    // line.
    const bool playing = p.player.playing();
    const std::uint64_t call = p.line.id;
    if (playing)
        playEnded(port, QStringLiteral("hangup"));
    endOperations(port, QStringLiteral("hangup"));
    // The record is already closed when the far end hung up first, so the call does not end twice.
    if (p.record.open)
        callEnded(port, {CallEnd::By::Board, 0, QStringLiteral("a placa desligou"), m_lines->figures(port, call)});
    // The time from the far end's hang-up to the board's own, in seconds: 2,500,000,000 ns are
    // observed as 2.5. Zero means that the far end had not gone.
    if (p.line.farEndGoneNs)
        m_counters.release.observe(double(LineClock::now() - p.line.farEndGoneNs) / 1e9);
    p.line.hangUp();
    endCapture(port);
    if (call)
        m_lines->hangUp(port, call);
    qCDebug(lcBoardLines).noquote() << QStringLiteral("porta %1: no gancho%2")
                                          .arg(port)
                                          .arg(playing ? QStringLiteral("; o que tocava parou") : QString());
    return code(ReturnCode::Success);
}

// Only stores the folder; read() checks it at the next start or readSettings(). The StockSigs
// folder does not move with it.
void SoftBoard::Impl::LibraryPath(const QString &folder)
{
    {
        std::lock_guard lock(m_mutex);
        m_libraryPath = folder;
    }
    qCDebug(lcBoard).noquote() << QStringLiteral("pasta da biblioteca: %1").arg(folder);
}

void SoftBoard::Impl::StockSigsPath(const QString &folder)
{
    {
        std::lock_guard lock(m_mutex);
        m_stockSigsPath = folder;
        // The same folder keeps the present set of prompts. reload() is what makes a fresh set for
        // an unchanged folder.
        if (m_prompts->folder() != folder)
            m_prompts = std::make_shared<PromptSet>(folder);
    }
    // A missing folder is still accepted, since this method has no code to return; the log is
    // where it shows at once.
    if (QFileInfo(folder).isDir())
        qCInfo(lcBoardAudio).noquote() << QStringLiteral("pasta StockSigs: %1").arg(folder);
    else
        qCWarning(lcBoardAudio).noquote()
            << QStringLiteral("pasta StockSigs não encontrada: %1; a próxima fala falha com o código %2")
                   .arg(folder)
                   .arg(code(ReturnCode::StockSigsFolderMissing));
}

bool SoftBoard::Impl::DriverStarted()
{
    std::lock_guard lock(m_mutex);
    return m_started;
}

// Does not go through reported(), so asking for a text leaves the stored details as they are. A
// number nobody knows still gets a text.
std::int16_t SoftBoard::Impl::GetReturnText(std::int16_t rc, LibraryTextBuffer &buffer)
{
    // The calling thread's own last failure with the code on a port; else the board's.
    QString detail;
    // A port failure without a detail is stored too, so it is found here and wins over a detail
    // the board holds for the same code.
    const auto own = t_failures.last.find({m_serial, rc});
    if (own != t_failures.last.end()) {
        detail = own->second;
    } else {
        std::lock_guard lock(m_detailsMutex);
        const auto board = m_boardDetails.find(rc);
        if (board != m_boardDetails.end())
            detail = board->second;
    }
    buffer.write(returnText(rc, detail));
    return code(ReturnCode::Success);
}

std::int16_t SoftBoard::Impl::GetVersion(LibraryTextBuffer &buffer, std::int16_t kind)
{
    return reported(Scope::Board, version(buffer, kind),
                    [&] { return QStringLiteral("GetVersion(tipo %1)").arg(kind); });
}

// Kind 0 names the board and kind 1 the interface. Any other kind is refused with the buffer
// untouched.
std::int16_t SoftBoard::Impl::version(LibraryTextBuffer &buffer, std::int16_t kind)
{
    switch (kind) {
    case 0:
        buffer.write(QStringLiteral("SoftBoard " FXO_VERSION " (placa de software)"));
        return code(ReturnCode::Success);
    case 1:
        buffer.write(QStringLiteral("TelephonyControl " FXO_VERSION));
        return code(ReturnCode::Success);
    default:
        return code(ReturnCode::InvalidVersionKind);
    }
}

// A number that is no port, or a stopped board, reads as on hook. portFree() is the one that tells
// whether a port can take a call.
LineState SoftBoard::Impl::lineState(std::int16_t port) const
{
    std::lock_guard lock(m_mutex);
    if (checkPort(port))
        return LineState::OnHook;
    return this->port(port).line.state;
}

// Only start() resizes the ports, so the count of the last run remains after finish().
int SoftBoard::Impl::portCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_ports.size());
}

QString SoftBoard::Impl::libraryPath() const
{
    std::lock_guard lock(m_mutex);
    return m_libraryPath;
}

QString SoftBoard::Impl::stockSigsPath() const
{
    std::lock_guard lock(m_mutex);
    return m_stockSigsPath;
}

void SoftBoard::Impl::raisePortValue(std::int16_t port, std::int16_t value)
{
    std::lock_guard lock(m_mutex);
    report(port, value);
}

// Fills in what the kinds of event share; callers hold m_mutex. For a number outside the board,
// which raisePortValue() lets through, the call's fields keep their defaults.
CallEvent SoftBoard::Impl::event(CallEvent::Kind kind, std::int16_t n) const
{
    CallEvent e;
    e.kind = kind;
    e.port = n;
    e.timeUs = wallClockUs();
    if (n >= 1 && n <= static_cast<int>(m_ports.size())) {
        const Port &p = port(n);
        e.call = p.line.id;
        e.outgoing = p.record.outgoing;
    }
    return e;
}

// The listener is called directly from post(), on the thread that caused the event and with
// m_mutex held, so it should be quick. The number returned is what stopListening() takes.
int SoftBoard::listenToCallEvents(CallEventListener listener)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_listeners.emplace(++m_impl->m_lastListener, std::move(listener));
    m_impl->m_eventsWanted = true;
    return m_impl->m_lastListener;
}

// Events go on being built after the last listener leaves, since m_eventsWanted is not cleared
// here.
void SoftBoard::stopListening(int listener)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_listeners.erase(listener);
}

void SoftBoard::Impl::post(CallEvent &&e)
{
    for (const auto &[id, listener] : m_listeners)
        listener(e);
    // The event is moved only after the listeners have read it. A braced list is evaluated left to
    // right, so e.port is read before the move.
    if (m_signalWanted)
        m_pump.post({EventPump::Event::Call, e.port, 0, std::move(e)});
}

// The port value goes to the pump in any case; the CallEvent that repeats it is built only if
// someone wants events.
void SoftBoard::Impl::report(std::int16_t port, std::int16_t value)
{
    m_pump.post({EventPump::Event::PortValue, port, value, {}});
    if (!m_eventsWanted)
        return;
    CallEvent e = event(CallEvent::Kind::Value, port);
    e.value = value;
    post(std::move(e));
}

// Only tells that a play ended. It does not stop the player, which is left to the caller.
void SoftBoard::Impl::playEnded(std::int16_t port, const QString &reason)
{
    if (!m_eventsWanted)
        return;
    CallEvent e = event(CallEvent::Kind::Played, port);
    e.reason = reason;
    post(std::move(e));
}

// Closes the call's record and counts it. The open flag makes a second call for the same record do
// nothing, so inProgress falls once for each call offered.
void SoftBoard::Impl::callEnded(std::int16_t n, const CallEnd &end)
{
    Port &p = port(n);
    if (!p.record.open)
        return;
    p.record.open = false;
    using Outcome = BoardCounters::Outcome;
    // The first test wins: a call never answered is Unanswered whoever ended it. Among answered
    // calls, one the line ended is Failed and the rest are Answered.
    const Outcome outcome = !p.record.answeredUs ? Outcome::Unanswered
        : end.by == CallEnd::By::Line          ? Outcome::Failed
                                               : Outcome::Answered;
    m_counters.ended[int(outcome)][int(end.by)].fetch_add(1, std::memory_order_relaxed);
    m_counters.inProgress.fetch_sub(1, std::memory_order_relaxed);
    if (!m_eventsWanted && !m_endWatch)
        return;
    CallEvent e = event(CallEvent::Kind::Ended, n);
    e.parties = p.record.parties;
    e.end = end;
    e.offeredUs = p.record.offeredUs;
    e.answeredUs = p.record.answeredUs;
    e.keys = p.record.keys;
    e.sentCapture = p.player.capturePaths().first;
    e.receivedCapture = p.player.capturePaths().second;
    // A watch alone is reason enough to build the event; post() then has no listener to call and
    // no signal to feed.
    if (m_endWatch)
        m_endWatch(e);
    post(std::move(e));
}

// One ring of an offered call, run on the board thread by the timer of offerCall(). True asks for
// another ring; false ends the timer, because the offer is stale, the port is gone or the board
// has given up.
bool SoftBoard::Impl::ringTick(std::int16_t port, std::uint64_t call)
{
    {
        std::lock_guard lock(m_mutex);
        if (checkPort(port) != 0)
            return false;
        PortLine &line = this->port(port).line;
        // Read before ring(), which may change the line, because the backend is told to hang up by
        // this id.
        const std::uint64_t id = line.id;
        switch (line.ring(call)) {
        case PortLine::Ring::Stale:
            return false;
        case PortLine::Ring::Sounds:
            m_pump.post({EventPump::Event::Ring, port, 0, {}});
            qCDebug(lcBoardLines).noquote() << QStringLiteral("porta %1: ring").arg(port);
            return true;
        case PortLine::Ring::GivesUp:
            m_lines->hangUp(port, id);
            qCDebug(lcBoardLines).noquote()
                << QStringLiteral("porta %1: ninguém atendeu; a placa desistiu da chamada (%2)")
                       .arg(port)
                       .arg(PortReport::CallerGaveUp);
            report(port, PortReport::CallerGaveUp);
            callEnded(port,
                      {CallEnd::By::Board, 480, QStringLiteral("ninguém atendeu; a placa desistiu da chamada"), {}});
            break;
        }
    }
    return false;
}

// Tells only how things are now. offerCall() tests the state again under its own lock, since the
// port may be taken in between.
bool SoftBoard::Impl::portFree(std::int16_t port) const
{
    std::lock_guard lock(m_mutex);
    return checkPort(port) == 0 && this->port(port).line.state == LineState::OnHook;
}

// Puts a call on a port that is on hook and starts its ringing. Returns the call's id, which
// pressKey(), farEndHangUp() and abandonCall() are given later, or 0 if the port cannot take it.
std::uint64_t SoftBoard::Impl::offerCall(std::int16_t port, int maxRings, const CallParties &parties)
{
    std::uint64_t call = 0;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        if (checkPort(port))
            return 0;
        PortLine &line = this->port(port).line;
        if (line.state != LineState::OnHook)
            return 0;
        id = ++m_lastCallId;
        // Two numbers are in play: the one offer() returns goes to ringTick(), which uses it to
        // know a stale offer, and id names the call to the line side.
        call = line.offer(maxRings, id);
        CallRecord &record = this->port(port).record;
        record = {};
        record.parties = parties;
        record.open = true;
        record.offeredUs = wallClockUs();
        m_counters.calls[BoardCounters::In].fetch_add(1, std::memory_order_relaxed);
        m_counters.inProgress.fetch_add(1, std::memory_order_relaxed);
        if (m_eventsWanted) {
            // This event is made once for each offer, while the pump's ring is posted at every
            // ring that sounds.
            CallEvent e = event(CallEvent::Kind::Ring, port);
            e.parties = parties;
            post(std::move(e));
        }
    }
    qCDebug(lcBoardLines).noquote() << QStringLiteral("porta %1: chamada oferecida, %2")
                                          .arg(port)
                                          .arg(maxRings > 0 ? QStringLiteral("toca até %1 vezes").arg(maxRings)
                                                            : QStringLiteral("toca até ser atendida"));
    // The rings start one whole cadence apart: 1 s on and 4 s off would ring every 5 s.
    const auto period = m_cadence.on + m_cadence.off;
    // A QTimer must be started on the thread it lives in, so it is made there, on the worker.
    QMetaObject::invokeMethod(m_worker, [this, port, call, period] {
        auto *timer = new QTimer(m_worker);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(period);
        // The timer is its own context object, so the function runs on its thread and goes when it
        // goes.
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, port, call] {
            if (!ringTick(port, call))
                timer->deleteLater();
        });
        // The first ring sounds at once and not a period later. The timer starts only if more
        // rings may follow.
        if (ringTick(port, call))
            timer->start();
        else
            timer->deleteLater();
    });
    return id;
}

// The caller gave up while the port rang. After the answer this returns false, and farEndHangUp()
// is the way to end the call. Checking the id keeps a late notice about an earlier call from
// ending the present one.
bool SoftBoard::Impl::abandonCall(std::int16_t port, std::uint64_t call, const CallEnd &end)
{
    {
        std::lock_guard lock(m_mutex);
        if (checkPort(port))
            return false;
        PortLine &line = this->port(port).line;
        if (line.state != LineState::Ringing || !line.carries(call))
            return false;
        report(port, PortReport::CallerGaveUp);
        callEnded(port, end);
        // The line is reset last, because the reports above read the call's id from it.
        line.hangUp();
    }
    qCDebug(lcBoardLines).noquote() << QStringLiteral("porta %1: o chamador desistiu antes do atendimento (%2)")
                                          .arg(port)
                                          .arg(PortReport::CallerGaveUp);
    return true;
}

// Takes a key from the far end. False when the character is no key, the port is not off hook or it
// carries another call.
bool SoftBoard::Impl::pressKey(std::int16_t port, std::uint64_t call, char key, KeySource source)
{
    const auto value = PortReport::fromDtmf(key);
    if (!value)
        return false;
    // The round trip through the port value gives the key in the one form that the stop keys, the
    // record and the events then share. It relies on each value from fromDtmf() having a key back.
    key = *PortReport::toDtmf(*value);
    bool stopped = false;
    {
        std::lock_guard lock(m_mutex);
        if (checkOffHook(port) || !this->port(port).line.carries(call))
            return false;
        Port &p = this->port(port);
        PortPlayer &player = p.player;
        if (player.stopsOn(QChar::fromLatin1(key))) {
            player.stop();
            stopped = true;
        }
        // Collected for the Ended event, which reports the keys of the whole call.
        p.record.keys += QLatin1Char(key);
        if (m_eventsWanted) {
            CallEvent e = event(CallEvent::Kind::Key, port);
            e.key = key;
            e.keySource = source;
            post(std::move(e));
        }
        // The key's own value goes out before PlayFinished, so a program that hears the play end
        // already has the key that stopped it.
        report(port, *value);
        if (stopped) {
            playEnded(port, QStringLiteral("key"));
            report(port, PortReport::PlayFinished);
        }
        // One time serves both operation calls. operationKey() runs first and is told whether this
        // key cut a play short.
        const std::int64_t now = LineClock::now();
        operationKey(port, key, stopped, now);
        if (stopped)
            operationPlayEnded(port, now);
    }
    qCDebug(lcBoardLines).noquote()
        << QStringLiteral("porta %1: tecla %2 (%3)%4")
               .arg(port)
               .arg(QLatin1Char(key))
               .arg(*value)
               .arg(stopped ? QStringLiteral("; interrompe o que tocava (%1)").arg(PortReport::PlayFinished)
                            : QString());
    return true;
}

// Ends the call but leaves the port off hook: only farEnd is cleared, and the program still has to
// call HangUp().
bool SoftBoard::Impl::farEndHangUp(std::int16_t port, std::uint64_t call, const CallEnd &end)
{
    {
        std::lock_guard lock(m_mutex);
        if (checkOffHook(port) || !this->port(port).line.carries(call))
            return false;
        // Nobody is left to hear the port: what it plays stops and its call's captures close.
        Port &p = this->port(port);
        if (p.player.playing())
            playEnded(port, QStringLiteral("hangup"));
        endOperations(port, QStringLiteral("hangup"));
        report(port, PortReport::FarEndHungUp);
        // Before endCapture(), as in stopAllPorts(), since the Ended event takes the capture paths
        // from the player.
        callEnded(port, end);
        p.line.farEnd = false;
        // hangUp() measures the release time from here.
        p.line.farEndGoneNs = LineClock::now();
        endCapture(port);
    }
    qCDebug(lcBoardLines).noquote()
        << QStringLiteral("porta %1: o outro lado desligou (%2)").arg(port).arg(PortReport::FarEndHungUp);
    return true;
}

// Null while the board is stopped. For a backend made by a factory, the returned copy keeps it
// alive even if finish() closes it meanwhile.
std::shared_ptr<LineBackend> SoftBoard::Impl::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}
