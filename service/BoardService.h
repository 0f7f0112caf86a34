#pragma once

#include "CallRecords.h"
#include "MetricsPage.h"
#include "ServiceSettings.h"
#include "SystemdNotify.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>

class SoftBoard;

// What runs a started board as a service an operator keeps: its metrics page ([metrics]),
// its call records ([cdr]), what systemd hears of it (ready, status, reload, stop, the
// watchdog from the line clock's beat), and board.ini read again on SIGHUP. For a program's
// main, once the board has started; it lives on the main thread.
class BoardService : public QObject
{
    Q_OBJECT
public:
    struct Options {
        QString metricsListen;   // given on the command line: wins over [metrics] listen, a reload included
    };

    BoardService(SoftBoard &board, Options options);
    ~BoardService() override;

    // Takes the board's settings of its start: the metrics page and the call records open,
    // systemd hears READY=1. False, with the reason, when a section is not valid or the page
    // cannot listen: the program then finishes the board.
    bool start(QString *error);
    // SIGHUP: board.ini and the files it names read again, and taken without ending a call;
    // the call records' file opened anew (after logrotate). An invalid file changes nothing,
    // and the log says why.
    void reload();
    // The drain began: systemd hears STOPPING=1.
    void draining();

    // What a start would read, checked as it checks it, for --check-config: the board's
    // settings, its lines' sections and the service's own. Nothing, with the reason.
    static std::optional<BoardSettings> checkSettings(const SoftBoard &board, QString *error);

    MetricsPage &metrics() { return *m_metrics; }
    CallRecords &records() { return m_records; }

private:
    bool take(const ServiceSettings &settings, QString *error);
    QString status() const;

    SoftBoard &m_board;
    const Options m_options;
    CallRecords m_records;
    SystemdNotify m_notify;
    std::unique_ptr<MetricsPage> m_metrics;   // after what it reads: its threads stop first
    QTimer m_statusTimer;
    QString m_lastStatus;
    bool m_draining = false;
    std::atomic<std::int64_t> m_reloads{0}, m_reloadsRefused{0};
};
