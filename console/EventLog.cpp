#include "EventLog.h"

#include "TelephonyControl.h"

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

EventLog::EventLog(QPlainTextEdit &box) : m_box(box), m_timeFormat(timeFormat()) {}

QString EventLog::timestamp()
{
    return QLocale().toString(QTime::currentTime(), timeFormat());
}

QString EventLog::agora() const
{
    return QLocale().toString(QTime::currentTime(), m_timeFormat);
}

QString EventLog::linhaGravaLog(const QString &ts, std::int16_t port, const QString &text)
{
    if (port > 0)
        return QStringLiteral("<%1>(Port %2) %3").arg(ts, QString::number(port), text);
    return QStringLiteral("<%1>%2").arg(ts, text);
}

QString EventLog::linhaMostraRetorno(const QString &ts, std::int16_t nPorta, const QString &sTitulo,
                                     const QString &libraryText)
{
    if (nPorta > 0)
        return QStringLiteral("<%1> - (Porta %2) - %3%4").arg(ts, QString::number(nPorta), sTitulo, libraryText);
    return QStringLiteral("<%1> - %2%3").arg(ts, sTitulo, libraryText);
}

void EventLog::GravaLog(std::int16_t port, const QString &text)
{
    acrescenta(linhaGravaLog(agora(), port, text));
}

void EventLog::MostraRetorno(TelephonyControl &control, std::int16_t nPorta, std::int16_t nRet, const QString &sTitulo)
{
    control.GetReturnText(nRet, m_bRetorno);
    acrescenta(linhaMostraRetorno(agora(), nPorta, sTitulo, m_bRetorno.text()));
}

void EventLog::limpa()
{
    m_box.clear();
}

void EventLog::acrescenta(const QString &line)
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
