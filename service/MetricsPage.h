#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class SipLines;
class SoftBoard;
namespace prometheus {
class Exposer;
struct MetricFamily;
}

// The board's figures in Prometheus' text format at GET /metrics, served by threads of their
// own (prometheus-cpp's exposer). A scrape reads the counters the board and its lines keep
// with atomics: it takes none of their locks and holds no call.
class MetricsPage
{
public:
    // What the program around the board adds to the page (its call records, its reloads).
    using Extra = std::function<std::vector<prometheus::MetricFamily>()>;

    // lines: the board's SIP lines, or null when its lines are others.
    MetricsPage(const SoftBoard &board, std::shared_ptr<const SipLines> lines, Extra extra = {});
    ~MetricsPage();

    // Serves at listen ("127.0.0.1:9464") from now on, or nowhere when empty. False, with the
    // reason, when it cannot listen there: the page stays where it was.
    bool listen(const QString &listen, QString *error);
    QString listening() const { return m_listen; }
    // The port it serves on, once listening (the one the system chose for port 0); 0: none.
    int port() const;

    // The page's families, as a scrape reads them; the page's text.
    std::vector<prometheus::MetricFamily> collect() const;
    std::string text() const;

private:
    struct Collector;
    std::shared_ptr<Collector> m_collector;
    std::unique_ptr<prometheus::Exposer> m_exposer;
    QString m_listen;
};
