#pragma once

#include "LibraryTextBuffer.h"

#include <QString>

#include <cstdint>

class QPlainTextEdit;
class TelephonyControl;

// The log box memLog: timestamped lines appended at its end, newest last.
class EventLog
{
public:
    explicit EventLog(QPlainTextEdit &box);

    // "<time>(Port n) text", or "<time>text" for a port of 0 or less.
    void GravaLog(std::int16_t port, const QString &text);
    // "<time> - (Porta n) - title" or "<time> - title", then the library's text of rc.
    void MostraRetorno(TelephonyControl &control, std::int16_t port, std::int16_t rc, const QString &title);
    void clear();

    static QString gravaLogLine(const QString &timestamp, std::int16_t port, const QString &text);
    static QString mostraRetornoLine(const QString &timestamp, std::int16_t port, const QString &title,
                                      const QString &libraryText);
    // The locale's long time format without its time-zone name.
    static QString timeFormat();
    // The time of day in that format.
    static QString timestamp();

private:
    void append(const QString &line);

    QPlainTextEdit &m_box;
    LibraryTextBuffer m_returnBuffer;
    bool m_scrollPending = false;
};
