/*
 * Surrounds a running board with what it needs as a service: a metrics page, a file of call
 * records and notices of its state. The constructor hooks into the board's beat and call ends, and
 * the destructor unhooks them, so the board must outlive this object. Both start and reload read
 * the service's own settings from the board's and apply them through take, which keeps the metrics
 * address and the records file independent of each other. A timer, running once start succeeds,
 * sends the status when its text changes, and draining changes that text for the shutdown.
 */
#include "BoardService.h"

#include "ServiceLog.h"
#include "ServiceSettings.h"
#include "SipLines.h"
#include "SoftBoard.h"

#include <prometheus/metric_family.h>

Q_LOGGING_CATEGORY(lcService, "fxo.board.service", QtInfoMsg)

namespace {

// Builds the families afresh from the current counts on each call; the reload counters come by
// reference so that their latest values are loaded here.
std::vector<prometheus::MetricFamily> serviceFamilies(const CallRecords &records,
                                                      const std::atomic<std::int64_t> &reloads,
                                                      const std::atomic<std::int64_t> &refused)
{
    using prometheus::MetricType;
    // Makes one family with a metric for each pair, told apart by the label's value, as in
    // softboard_reloads_total with result="applied" and result="refused".
    const auto counter = [](const char *name, const char *help, std::vector<std::pair<const char *, double>> values,
                            const char *label) {
        prometheus::MetricFamily f{name, help, MetricType::Counter, {}};
        for (const auto &[value, n] : values) {
            prometheus::ClientMetric m;
            m.label = {{label, value}};
            m.counter.value = n;
            f.metric.push_back(m);
        }
        return f;
    };
    return {counter("softboard_call_records_total",
                    "Call records written to the [cdr] file, and those lost (the disk refused).",
                    {{"written", double(records.written())}, {"failed", double(records.failed())}}, "result"),
            counter("softboard_reloads_total",
                    "Reloads of board.ini (SIGHUP): applied, or refused for a file not valid.",
                    {{"applied", double(reloads.load())}, {"refused", double(refused.load())}}, "result")};
}

} // namespace

BoardService::BoardService(SoftBoard &board, Options options) : m_board(board), m_options(std::move(options))
{
    // The lines are kept with the page, which reads their counters after the board finished.
    const std::shared_ptr<LineBackend> lines = board.lines();
    // Null when the lines are of another kind; the page then gets a null pointer in place of the
    // SIP lines.
    const auto *sip = dynamic_cast<const SipLines *>(lines.get());
    // The shared_ptr made from lines and sip points at the SipLines but shares ownership with
    // lines, so the page keeps the whole backend alive.
    m_metrics =
        std::make_unique<MetricsPage>(board, sip ? std::shared_ptr<const SipLines>(lines, sip) : nullptr,
                                      [this] { return serviceFamilies(m_records, m_reloads, m_reloadsRefused); });
    // Only set up here: the timer starts in start, after the settings are in force.
    m_statusTimer.setInterval(1000);
    connect(&m_statusTimer, &QTimer::timeout, this, [this] {
        const QString now = status();
        if (now != m_lastStatus)
            m_notify.status(m_lastStatus = now);
    });
    board.setBeatWatch([this] { m_notify.beat(); });
    // The records need only the ends, handed over where they happen: no other event is made.
    board.setCallEndWatch([this](const CallEvent &ended) { m_records.add(ended); });
}

// Both watches capture this, so they are taken off the board before the members they use are
// destroyed.
BoardService::~BoardService()
{
    m_board.setCallEndWatch({});
    m_board.setBeatWatch({});
}

// One call takes the singular, and zero the plural: "0 chamadas em curso". While draining, the
// same text follows "terminando; ".
QString BoardService::status() const
{
    const auto calls = m_board.counters().inProgress.load();
    const QString inProgress =
        calls == 1 ? QStringLiteral("1 chamada em curso") : QStringLiteral("%1 chamadas em curso").arg(calls);
    return m_draining ? QStringLiteral("terminando; %1").arg(inProgress) : inProgress;
}

// Applies both parts even if the first fails, and returns false if either did, with the reasons
// joined by "; ". Callers pass an error string that is still empty, since text already in it would
// be kept in front of a [cdr] reason.
bool BoardService::take(const ServiceSettings &settings, QString *error)
{
    // An address from the command line wins over the one in the file, on a reload too.
    const QString listen = m_options.metricsListen.isEmpty() ? settings.metricsListen : m_options.metricsListen;
    QString why;
    bool ok = true;
    // An unchanged address is left alone, so a reload does not disturb a page already listening
    // there.
    if (listen != m_metrics->listening()) {
        if (m_metrics->listen(listen, &why)) {
            // An empty address turns the page off. Otherwise the logged host is what precedes the
            // last colon, so [::1]:9100 gives [::1], and the port is asked of the page itself.
            if (listen.isEmpty())
                qCInfo(lcService) << "métricas desligadas";
            else
                qCInfo(lcService).noquote() << QStringLiteral("métricas em http://%1:%2/metrics")
                                                   .arg(listen.left(listen.lastIndexOf(QLatin1Char(':'))))
                                                   .arg(m_metrics->port());
        } else {
            ok = false;
            *error = QStringLiteral("[metrics] listen: %1").arg(why);
        }
    }
    // The same file is opened anew as well: logrotate moved it away.
    const QString before = m_records.path();
    // The earlier path was saved before this call so that the log can tell records turned off,
    // reopened or moved to a new file; no file before and none now logs nothing.
    if (m_records.open(settings.cdrFile, &why)) {
        if (settings.cdrFile.isEmpty() && !before.isEmpty())
            qCInfo(lcService) << "registros de chamadas desligados";
        else if (!settings.cdrFile.isEmpty())
            qCInfo(lcService).noquote() << (settings.cdrFile == before
                                                ? QStringLiteral("registros de chamadas reabertos: %1")
                                                : QStringLiteral("registros de chamadas em %1"))
                                               .arg(settings.cdrFile);
    } else {
        ok = false;
        *error =
            (error->isEmpty() ? QString() : *error + QStringLiteral("; ")) + QStringLiteral("[cdr] file: %1").arg(why);
    }
    return ok;
}

// Ready is announced only after both the metrics address and the records file were taken; any
// failure returns false with the reason, the timer not started.
bool BoardService::start(QString *error)
{
    QString why;
    const auto settings = ServiceSettings::read(m_board.settings(), &why);
    if (!settings || !take(*settings, &why)) {
        *error = why;
        return false;
    }
    m_statusTimer.start();
    // Remembering the text sent here keeps the timer's first tick from repeating it.
    m_notify.ready(m_lastStatus = status());
    return true;
}

// Reads and checks the whole file, the board's part and the service's own, before changing either.
// Both ways out end with a ready notice, which closes the reloading one sent first.
void BoardService::reload()
{
    m_notify.reloading();
    QString why;
    std::optional<ServiceSettings> own;
    std::optional<BoardSettings> settings = m_board.readSettings(&why);
    if (settings)
        own = ServiceSettings::read(*settings, &why);
    QStringList kept;
    // The order matters: own is set only if settings was read, so the board's reload runs, and
    // settings is dereferenced, only when both parts are valid.
    if (!own || !m_board.reload(*settings, &kept, &why)) {
        ++m_reloadsRefused;
        qCWarning(lcService).noquote() << QStringLiteral("SIGHUP: nada mudou: %1").arg(why);
        m_notify.ready(status());
        return;
    }
    // Counted as applied once the board has taken the file; a metrics or records failure after
    // this is only logged.
    ++m_reloads;
    QString failed;
    if (!take(*own, &failed))
        qCWarning(lcService).noquote() << QStringLiteral("SIGHUP: %1; segue como estava").arg(failed);
    if (!kept.isEmpty())
        qCWarning(lcService).noquote() << QStringLiteral(
                                              "SIGHUP: não mudam com a placa iniciada e seguem como estavam: %1")
                                              .arg(kept.join(QStringLiteral(", ")));
    // Logged only when the file names an address that differs from the command line's, which stays
    // in force.
    if (!m_options.metricsListen.isEmpty() && own->metricsListen != m_options.metricsListen
        && !own->metricsListen.isEmpty())
        qCInfo(lcService).noquote() << QStringLiteral(
                                           "SIGHUP: [metrics] listen segue o --metrics %1 da linha de comando")
                                           .arg(m_options.metricsListen);
    qCInfo(lcService) << "SIGHUP: board.ini relido; as chamadas em curso seguem";
    m_notify.ready(status());
}

// The flag is set before status is called, so that the notice already begins with "terminando".
void BoardService::draining()
{
    m_draining = true;
    m_notify.stopping(m_lastStatus = status());
}

// Reads and checks both parts as reload does but applies neither; nothing is returned if either is
// refused, with the reason in error.
std::optional<BoardSettings> BoardService::checkSettings(const SoftBoard &board, QString *error)
{
    auto settings = board.readSettings(error);
    if (settings && !ServiceSettings::read(*settings, error))
        return std::nullopt;
    return settings;
}
