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
    // "<time> - (Porta n) - title" or "<time> - title", then the library's text of nRet.
    void MostraRetorno(TelephonyControl &control, std::int16_t nPorta, std::int16_t nRet, const QString &sTitulo);
    void limpa();

    static QString linhaGravaLog(const QString &timestamp, std::int16_t port, const QString &text);
    static QString linhaMostraRetorno(const QString &timestamp, std::int16_t nPorta, const QString &sTitulo,
                                      const QString &libraryText);
    // The locale's long time format without its time-zone name.
    static QString timeFormat();
    // The time of day in that format.
    static QString timestamp();

    LibraryTextBuffer &bRetorno() { return m_bRetorno; }

private:
    void acrescenta(const QString &line);
    QString agora() const;

    QPlainTextEdit &m_box;
    LibraryTextBuffer m_bRetorno;
    bool m_scrollPending = false;
    const QString m_timeFormat;   // the locale does not change while the window lives
};
