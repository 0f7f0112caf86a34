#pragma once

#include "LibraryTextBuffer.h"

#include <QObject>
#include <QString>

#include <cstdint>

// Dispatch ids of the control's operations and of the two events the console handles, as
// the board's control publishes them. Documentation only: nothing here calls by id (the
// interface below is typed C++), but these are the numbers a trace of the control, or a
// bridge to it, shows for each operation, and they are kept here so that one place says so.
enum class DispatchId : int {
    StartParlorKit = 1,
    EndParlorKit = 2,
    AnswerCall = 3,
    HangUp = 4,
    LibraryPath = 7,
    StockSigsPath = 8,
    PlayListAdd = 64,
    PlayListClear = 65,
    PlayListPlay = 68,
    PlayCurrency = 69,
    PlayNumber = 70,
    PlayCardinal = 71,
    PlayTime = 72,
    PlayDate = 73,
    DriverStarted = 155,
    GetReturnText = 224,
    GetVersion = 252,
    OnRing = 913,
    OnPortValue = 921,
};

// Item types of a play list.
enum class PlayListItemType : std::int16_t {
    SoundFile = 0,
    Money = 1,
    Date = 2,
    Time = 3,
    Cardinal = 4,
    Number = 5,
};

// The telephony board library as the console sees it. Every call is synchronous and
// returns a return code (0 success) unless said otherwise. Events are emitted on the
// thread the control object lives in, whatever thread the board raised them on.
class TelephonyControl : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~TelephonyControl() override = default;

    // Starts the library from the folder last given to LibraryPath.
    virtual std::int16_t StartParlorKit() = 0;
    // Finishes a started library; non-zero when it was not started.
    virtual std::int16_t EndParlorKit() = 0;
    // Takes the port off hook; the second argument is the board's settling time (ms).
    virtual std::int16_t AnswerCall(std::int16_t port, std::int32_t settleMs) = 0;
    // Puts the port back on hook.
    virtual std::int16_t HangUp(std::int16_t port) = 0;

    // Folder of the library's own files, read at the next start.
    virtual void LibraryPath(const QString &folder) = 0;
    // Folder of the prompts the board speaks with.
    virtual void StockSigsPath(const QString &folder) = 0;

    virtual std::int16_t PlayListAdd(std::int16_t port, std::int16_t itemType, const QString &value,
                                     const QString &format, std::int32_t reserved) = 0;
    virtual std::int16_t PlayListClear(std::int16_t port) = 0;
    virtual std::int16_t PlayListPlay(std::int16_t port, const QString &stopKeys) = 0;

    virtual std::int16_t PlayCurrency(std::int16_t port, const QString &value, const QString &stopKeys,
                                      std::int32_t pauseMs) = 0;
    virtual std::int16_t PlayNumber(std::int16_t port, const QString &value, const QString &stopKeys,
                                    std::int32_t pauseMs) = 0;
    virtual std::int16_t PlayCardinal(std::int16_t port, const QString &value, const QString &stopKeys,
                                      std::int32_t pauseMs) = 0;
    virtual std::int16_t PlayTime(std::int16_t port, const QString &value, const QString &stopKeys,
                                  std::int32_t pauseMs) = 0;
    virtual std::int16_t PlayDate(std::int16_t port, const QString &value, const QString &format,
                                  const QString &stopKeys, std::int32_t pauseMs) = 0;

    // True between a successful start and the next finish.
    virtual bool DriverStarted() = 0;
    // Writes the text of a return code into the buffer.
    virtual std::int16_t GetReturnText(std::int16_t &code, LibraryTextBuffer &buffer) = 0;
    // Writes the version of the library (kind 0) or of the control (kind 1) into the buffer.
    virtual std::int16_t GetVersion(LibraryTextBuffer &buffer, std::int16_t kind) = 0;

signals:
    void OnRing(qint16 port);
    void OnPortValue(qint16 port, qint16 value);
};
