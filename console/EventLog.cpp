#include "EventLog.h"

#include "TelephonyControl.h"

#include <QDateTime>
#include <QLocale>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTime>
#include <QTimer>

QString EventLog::timeFormat()
{
    // Qt's long time format names the time zone ("t"); the log shows the time of day only.
    const QString format = QLocale().timeFormat(QLocale::LongFormat);
    QString out;
    bool quoted = false;
    for (QChar c : format) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (!quoted && c == QLatin1Char('t'))
            continue;
        out.append(c);
    }
    out = out.trimmed();
    if (!out.contains(QLatin1Char('s')))
        out = QStringLiteral("HH:mm:ss");
    return out;
}

EventLog::EventLog(QPlainTextEdit &box) : m_box(box) {}

QString EventLog::timestamp()
{
    // The local time is read and formatted once a second, for every line of that second:
    // softboard-serve writes several a call, and takes a thousand calls a second.
    struct Last {
        qint64 second = -1;
        QLocale locale;
        QString text;
    };
    static thread_local Last last;
    const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000;
    const QLocale locale;
    if (second != last.second || locale != last.locale)
        last = {second, locale, locale.toString(QTime::currentTime(), timeFormat())};
    return last.text;
}

QString EventLog::gravaLogLine(const QString &ts, std::int16_t port, const QString &text)
{
    if (port > 0)
        return QStringLiteral("<%1>(Port %2) %3").arg(ts, QString::number(port), text);
    return QStringLiteral("<%1>%2").arg(ts, text);
}

QString EventLog::mostraRetornoLine(const QString &ts, std::int16_t port, const QString &title,
                                     const QString &libraryText)
{
    if (port > 0)
        return QStringLiteral("<%1> - (Porta %2) - %3%4").arg(ts, QString::number(port), title, libraryText);
    return QStringLiteral("<%1> - %2%3").arg(ts, title, libraryText);
}

void EventLog::GravaLog(std::int16_t port, const QString &text)
{
    append(gravaLogLine(timestamp(), port, text));
}

void EventLog::MostraRetorno(TelephonyControl &control, std::int16_t port, std::int16_t rc, const QString &title)
{
    control.GetReturnText(rc, m_returnBuffer);
    append(mostraRetornoLine(timestamp(), port, title, m_returnBuffer.text()));
}

void EventLog::clear()
{
    m_box.clear();
}

void EventLog::append(const QString &line)
{
    // Insert at the end only: the cost of a line does not grow with the log.
    QTextCursor cursor(m_box.document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(line + QLatin1Char('\n'));
    // A caret already at the end moves on with the text; only one the operator moved is set.
    if (!m_box.textCursor().atEnd())
        m_box.setTextCursor(cursor);
    // Scrolling costs more than the insert and grows with the log: do it once per turn of
    // the event loop, before anything is painted, however many lines arrived.
    if (!m_scrollPending) {
        m_scrollPending = true;
        QTimer::singleShot(0, &m_box, [this] {
            m_scrollPending = false;
            QScrollBar *bar = m_box.verticalScrollBar();
            bar->setValue(bar->maximum());
        });
    }
}
