/*
 * Builds the Prometheus page from the counters of the board and its SIP lines, and serves it over
 * HTTP. A scrape runs Collector::Collect() on a thread of the exposer, which builds the families
 * anew: the board's, then those of the SIP lines if there are such lines, then the caller's extra
 * ones. collect() and text() take the same path on the caller's thread, whether or not a port is
 * open. listen() replaces the exposer and keeps the collector. The counters are read one after
 * another, so a page is not a snapshot of a single instant.
 */
#include "MetricsPage.h"

#include "SipCounters.h"
#include "SipLines.h"
#include "SoftBoard.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <sstream>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// The family starts without metrics; the callers append them before they move it into the page.
MetricFamily family(const char *name, const char *help, MetricType type)
{
    return {name, help, type, {}};
}

void add(MetricFamily &f, double value, Labels labels = {})
{
    ClientMetric m;
    m.label = std::move(labels);
    // The value must go into the field that belongs to the family's type. Whatever is not a
    // counter is taken as a gauge here; histograms go through histogramMetric().
    if (f.type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    f.metric.push_back(std::move(m));
}

// Relaxed is enough because each figure stands alone: nothing else is read on the strength of its
// value.
template <typename T>
double load(const std::atomic<T> &a)
{
    return double(a.load(std::memory_order_relaxed));
}

ClientMetric histogramMetric(const Histogram &h, Labels labels = {})
{
    const Histogram::Snapshot s = h.snapshot();
    ClientMetric m;
    m.label = std::move(labels);
    for (std::size_t i = 0; i < s.bounds.size(); ++i)
        m.histogram.bucket.push_back({s.cumulative[i], s.bounds[i]});
    // The format wants a last bucket without limit that equals the sample count, so both take the
    // last cumulative figure. Bounds {1, 2} with cumulative {3, 5, 6} give 3 up to 1, 5 up to 2,
    // and 6 for both infinity and the count.
    m.histogram.bucket.push_back({s.cumulative.back(), std::numeric_limits<double>::infinity()});
    m.histogram.sample_count = s.cumulative.back();
    m.histogram.sample_sum = s.sum;
    return m;
}

MetricFamily histogram(const char *name, const char *help, const Histogram &h)
{
    MetricFamily f = family(name, help, MetricType::Histogram);
    f.metric.push_back(histogramMetric(h));
    return f;
}

const char *stateName(int state)
{
    // There is no default, so a compiler can warn when a state is added without a name. A number
    // outside the enum falls through to "?".
    switch (LineState(state)) {
    case LineState::OnHook: return "on_hook";
    case LineState::Ringing: return "ringing";
    case LineState::OffHook: return "off_hook";
    }
    return "?";
}

const char *outcomeName(int outcome)
{
    switch (BoardCounters::Outcome(outcome)) {
    case BoardCounters::Outcome::Answered: return "answered";
    case BoardCounters::Outcome::Unanswered: return "unanswered";
    case BoardCounters::Outcome::Failed: return "failed";
    }
    return "?";
}

void boardFamilies(const SoftBoard &board, std::vector<MetricFamily> &out)
{
    const BoardCounters &c = board.counters();
    MetricFamily info = family("softboard_build_info", "The board's version.", MetricType::Gauge);
    add(info, 1, {{"version", FXO_VERSION}});
    out.push_back(std::move(info));

    MetricFamily progress =
        family("softboard_calls_in_progress", "Calls begun on a port and not yet ended.", MetricType::Gauge);
    add(progress, load(c.inProgress));
    out.push_back(std::move(progress));
    // Indexed by the counters' first dimension, so the names have to keep the order of those
    // indexes.
    static const char *const directions[] = {"in", "out"};
    MetricFamily calls =
        family("softboard_calls_total", "Calls begun: in, rang a port; out, dialled from one.", MetricType::Counter);
    MetricFamily answered = family("softboard_calls_answered_total",
                                   "Calls answered: in, by the board; out, by the far end.", MetricType::Counter);
    for (int d = 0; d < BoardCounters::Directions; ++d) {
        add(calls, load(c.calls[d]), {{"direction", directions[d]}});
        add(answered, load(c.answeredCalls[d]), {{"direction", directions[d]}});
    }
    out.push_back(std::move(calls));
    out.push_back(std::move(answered));
    MetricFamily ended =
        family("softboard_calls_ended_total",
               "Calls that rang a port and ended, by outcome (answered, unanswered, failed: ended by the line "
               "after the answer) and by who ended them (far_end, board, line).",
               MetricType::Counter);
    // Each pair is written, zeros included: the series then exists before its first call, and a
    // rate sees the step from 0 to 1.
    for (int o = 0; o < BoardCounters::Outcomes; ++o) {
        for (int by = 0; by < BoardCounters::Enders; ++by)
            add(ended, load(c.ended[o][by]), {{"ended_by", callEndName(CallEnd::By(by))}, {"outcome", outcomeName(o)}});
    }
    out.push_back(std::move(ended));
    MetricFamily setup = family("softboard_call_setup_seconds", "From a call's ring (in) or dial (out) to its answer.",
                                MetricType::Histogram);
    // Both directions go into one family, told apart by label, since a metric's name may be
    // declared only once on a page.
    for (int d = 0; d < BoardCounters::Directions; ++d)
        setup.metric.push_back(histogramMetric(c.setup[d], {{"direction", directions[d]}}));
    out.push_back(std::move(setup));
    out.push_back(histogram("softboard_port_release_seconds",
                            "From the far end's hang-up to the port on hook again, free for the next call.",
                            c.release));
    MetricFamily ports = family("softboard_ports", "The board's ports, by state.", MetricType::Gauge);
    // States without ports are written as 0, so a series falls to zero when its last port leaves
    // the state and does not vanish.
    for (int s = 0; s < BoardCounters::States; ++s)
        add(ports, load(c.ports[s]), {{"state", stateName(s)}});
    out.push_back(std::move(ports));
    MetricFamily draining =
        family("softboard_draining", "1 while the board finishes: new calls are refused (503).", MetricType::Gauge);
    add(draining, c.draining ? 1 : 0);
    out.push_back(std::move(draining));

    const SoftBoard::CaptureCounts captures = board.captureCounts();
    MetricFamily created = family("softboard_captures_created_total", "Capture files written.", MetricType::Counter);
    add(created, double(captures.created));
    out.push_back(std::move(created));
    MetricFamily stopped =
        family("softboard_captures_stopped_total",
               "Captures stopped before their call ended (the disk full or too slow).", MetricType::Counter);
    add(stopped, double(captures.stopped));
    out.push_back(std::move(stopped));
}

void sipFamilies(const SipCounters &c, std::vector<MetricFamily> &out)
{
    static const char *const directions[] = {"received", "sent"};
    MetricFamily requests =
        family("softboard_sip_requests_total",
               "SIP requests on the wire, retransmissions included, by direction and method.", MetricType::Counter);
    MetricFamily responses =
        family("softboard_sip_responses_total",
               "SIP responses on the wire, retransmissions included, by direction, the method they answer "
               "and status code.",
               MetricType::Counter);
    for (int d = 0; d < SipCounters::Directions; ++d) {
        for (int m = 0; m < SipCounters::Methods; ++m) {
            add(requests, load(c.requests[d][m]),
                {{"direction", directions[d]}, {"method", SipCounters::methodName(m)}});
            for (int code = 0; code < SipCounters::Codes; ++code) {
                const double n = load(c.responses[d][m][code]);
                // Only codes that occurred are written; otherwise each scrape would carry a series
                // for every direction, method and code. The index is an offset: 0 is MinCode
                // itself, 4 is MinCode + 4.
                if (n > 0)
                    add(responses, n,
                        {{"code", std::to_string(code + SipCounters::MinCode)},
                         {"direction", directions[d]},
                         {"method", SipCounters::methodName(m)}});
            }
        }
    }
    out.push_back(std::move(requests));
    out.push_back(std::move(responses));
    MetricFamily refused =
        family("softboard_calls_refused_total",
               "INVITEs answered with a refusal before any port rang, by why (unauthorized counts each "
               "challenge of a caller's password).",
               MetricType::Counter);
    for (int r = 0; r < SipCounters::Refusals; ++r)
        add(refused, load(c.refused[r]), {{"reason", SipCounters::refusalName(r)}});
    out.push_back(std::move(refused));

    // For the counters without labels: each use appends one finished family to out, so the order
    // of the calls is the order on the page.
    const auto counter = [&](const char *name, const char *help, const std::atomic<std::int64_t> &value) {
        MetricFamily f = family(name, help, MetricType::Counter);
        add(f, load(value));
        out.push_back(std::move(f));
    };
    counter("softboard_rtp_packets_sent_total", "RTP packets the calls sent.", c.rtpSent);
    counter("softboard_rtp_packets_received_total", "RTP packets the calls took in from their far end.", c.rtpReceived);
    counter("softboard_rtp_packets_lost_total",
            "RTP packets missing by their sequence numbers, counted as each call ends.", c.rtpLost);
    counter("softboard_rtp_packets_late_total", "RTP packets that came too late for the jitter buffer.", c.rtpLate);
    MetricFamily refusedRtp =
        family("softboard_rtp_packets_refused_total",
               "RTP packets dropped unread: from a stranger (not the far end's address), of another "
               "SSRC, failing SRTP's authentication, of a type not agreed.",
               MetricType::Counter);
    for (int r = 0; r < SipCounters::RtpRefusals; ++r)
        add(refusedRtp, load(c.rtpRefused[r]), {{"reason", SipCounters::rtpRefusalName(r)}});
    out.push_back(std::move(refusedRtp));
    out.push_back(histogram("softboard_rtp_interval_seconds", "The time between two RTP packets received on a call.",
                            c.interval));
    out.push_back(
        histogram("softboard_rtp_jitter_seconds", "A call's RFC 3550 interarrival jitter, as it ends.", c.jitter));

    MetricFamily registration = family(
        "softboard_sip_registration",
        "1 for the registration's state: none (no registrar), registering, registered, failed.", MetricType::Gauge);
    static const char *const states[] = {"none", "registering", "registered", "failed"};
    // Read once, so that a change during the loop cannot put two states, or none, at 1. With a
    // value of 2, registered is 1 and the other three are 0.
    const auto now = int(c.registration.load());
    for (int s = 0; s < 4; ++s)
        add(registration, s == now ? 1 : 0, {{"state", states[s]}});
    out.push_back(std::move(registration));
}

} // namespace

// What the exposer asks at each scrape. It shares ownership of the SIP lines but holds the board
// by reference, so the board must outlive it. extra is called on the exposer's threads, and a
// collect() from elsewhere may overlap that call, so it has to bear both.
struct MetricsPage::Collector : prometheus::Collectable {
    const SoftBoard &board;
    std::shared_ptr<const SipLines> lines;
    Extra extra;

    Collector(const SoftBoard &b, std::shared_ptr<const SipLines> l, Extra e)
        : board(b), lines(std::move(l)), extra(std::move(e))
    {}

    std::vector<MetricFamily> Collect() const override
    {
        std::vector<MetricFamily> out;
        boardFamilies(board, out);
        if (lines)
            sipFamilies(lines->counters(), out);
        // Calling an empty std::function would throw, and extra is optional.
        if (extra) {
            for (MetricFamily &f : extra())
                out.push_back(std::move(f));
        }
        return out;
    }
};

// Opens no port: the page is served only after a listen() with an address.
MetricsPage::MetricsPage(const SoftBoard &board, std::shared_ptr<const SipLines> lines, Extra extra)
    : m_collector(std::make_shared<Collector>(board, std::move(lines), std::move(extra)))
{
}

// Defined here because the header only declares Exposer, and unique_ptr needs the whole type to
// delete it. m_exposer is declared after m_collector, so it is destroyed first.
MetricsPage::~MetricsPage() = default;

bool MetricsPage::listen(const QString &listen, QString *error)
{
    // The same address again keeps the running exposer, so a reload does not interrupt the page.
    // Without an exposer it is tried anew, unless the address is empty and there is nothing to
    // open.
    if (listen == m_listen && (m_exposer || listen.isEmpty()))
        return true;
    // The exposer's constructor throws when it cannot bind, which becomes null here. It keeps only
    // a weak pointer to what is registered, so m_collector has to hold the collector.
    const auto serve = [this](const QString &where) -> std::unique_ptr<prometheus::Exposer> {
        try {
            auto exposer = std::make_unique<prometheus::Exposer>(where.toStdString(), 2);
            exposer->RegisterCollectable(m_collector);
            return exposer;
        } catch (const std::exception &) {
            return nullptr;
        }
    };
    std::unique_ptr<prometheus::Exposer> next;
    if (!listen.isEmpty()) {
        // Tried while the old page still serves: if this fails and the port is a different one,
        // nothing has changed.
        next = serve(listen);
        // The old page may hold the port the new one wants (127.0.0.1:9464 to 0.0.0.0:9464).
        const int was = port();
        // What follows the last colon is the port, for [::1]:9464 as well, whose address has
        // colons of its own.
        const QString wanted = listen.mid(listen.lastIndexOf(QLatin1Char(':')) + 1);
        if (!next && was && wanted == QString::number(was)) {
            m_exposer.reset();
            next = serve(listen);
            if (!next)
                m_exposer = serve(m_listen.left(m_listen.lastIndexOf(QLatin1Char(':')) + 1) + QString::number(was));
        }
        if (!next) {
            if (error)
                *error = QStringLiteral("não foi possível escutar em %1 (endereço em uso, ou não desta máquina)")
                             .arg(listen);
            return false;
        }
    }
    // An old exposer that is still there ends here. For an empty address next is null, which
    // closes the page. m_listen changes only now, so after a refusal listening() still gives the
    // earlier address.
    m_exposer = std::move(next);
    m_listen = listen;
    return true;
}

int MetricsPage::port() const
{
    if (!m_exposer)
        return 0;
    // Asked of the exposer and not read from m_listen, whose port may be 0.
    const std::vector<int> ports = m_exposer->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

std::vector<MetricFamily> MetricsPage::collect() const { return m_collector->Collect(); }

std::string MetricsPage::text() const
{
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, collect());
    return out.str();
}
