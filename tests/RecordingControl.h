/*
 * Turns calls on the telephony interface into text lines that a test can compare with an expected
 * list. The overrides hand their name and arguments to record(), which appends a line to calls and
 * looks up the answer in results. A test therefore fills in the answers before it runs the code
 * under test and reads calls afterwards. Starting and finishing also move the started flag, while
 * ring and portValue work the other way and raise the control's events.
 */
#pragma once

#include "TelephonyControl.h"

#include <QByteArray>
#include <QHash>
#include <QStringList>

#include <optional>

// A telephony control that records every call, in order, and answers what it is told to.
class RecordingControl : public TelephonyControl
{
    Q_OBJECT
public:
    QStringList calls;
    // The key is the bare name without arguments, so one entry answers every call of that
    // operation: 22 under "PlayListAdd" fails all the adds of a list.
    QHash<QString, std::int16_t> results;   // by operation name; 0 when absent
    bool started = false;
    // Bytes GetReturnText and GetVersion copy into the buffer; nothing when unset.
    std::optional<QByteArray> returnTextBytes;
    // Keyed by the kind passed to GetVersion. A kind without an entry leaves the buffer as it was,
    // so text from an earlier call stays readable.
    QHash<std::int16_t, QByteArray> versionBytes;
    // An entry here wins over the one in results, so kinds 0 and 1 can give different codes.
    QHash<std::int16_t, std::int16_t> versionResults;   // by kind

    std::int16_t StartParlorKit() override
    {
        const auto rc = record(QStringLiteral("StartParlorKit"), {});
        // Only a 0 answer moves the flag, so a refused start or finish leaves DriverStarted
        // answering as before.
        if (rc == 0)
            started = true;
        return rc;
    }
    std::int16_t EndParlorKit() override
    {
        const auto rc = record(QStringLiteral("EndParlorKit"), {});
        if (rc == 0)
            started = false;
        return rc;
    }
    std::int16_t AnswerCall(std::int16_t port, std::int32_t settle) override
    {
        return record(QStringLiteral("AnswerCall"), {n(port), n(settle)});
    }
    std::int16_t HangUp(std::int16_t port) override { return record(QStringLiteral("HangUp"), {n(port)}); }
    void LibraryPath(const QString &folder) override { record(QStringLiteral("LibraryPath"), {folder}); }
    void StockSigsPath(const QString &folder) override { record(QStringLiteral("StockSigsPath"), {folder}); }
    std::int16_t PlayListAdd(std::int16_t port, std::int16_t type, const QString &value, const QString &format,
                             std::int32_t reserved) override
    {
        return record(QStringLiteral("PlayListAdd"), {n(port), n(type), value, format, n(reserved)});
    }
    std::int16_t PlayListClear(std::int16_t port) override
    {
        return record(QStringLiteral("PlayListClear"), {n(port)});
    }
    std::int16_t PlayListPlay(std::int16_t port, const QString &keys) override
    {
        return record(QStringLiteral("PlayListPlay"), {n(port), keys});
    }
    std::int16_t PlayCurrency(std::int16_t port, const QString &v, const QString &k, std::int32_t i) override
    {
        return record(QStringLiteral("PlayCurrency"), {n(port), v, k, n(i)});
    }
    std::int16_t PlayNumber(std::int16_t port, const QString &v, const QString &k, std::int32_t i) override
    {
        return record(QStringLiteral("PlayNumber"), {n(port), v, k, n(i)});
    }
    std::int16_t PlayCardinal(std::int16_t port, const QString &v, const QString &k, std::int32_t i) override
    {
        return record(QStringLiteral("PlayCardinal"), {n(port), v, k, n(i)});
    }
    std::int16_t PlayTime(std::int16_t port, const QString &v, const QString &k, std::int32_t i) override
    {
        return record(QStringLiteral("PlayTime"), {n(port), v, k, n(i)});
    }
    std::int16_t PlayDate(std::int16_t port, const QString &v, const QString &f, const QString &k,
                          std::int32_t i) override
    {
        return record(QStringLiteral("PlayDate"), {n(port), v, f, k, n(i)});
    }
    bool DriverStarted() override
    {
        // The question is recorded too, so a test can tell which commands ask it before they act.
        calls << QStringLiteral("DriverStarted");
        return started;
    }
    std::int16_t GetReturnText(std::int16_t &rc, LibraryTextBuffer &buffer) override
    {
        if (returnTextBytes)
            copy(*returnTextBytes, buffer);
        return record(QStringLiteral("GetReturnText"), {n(rc)});
    }
    std::int16_t GetVersion(LibraryTextBuffer &buffer, std::int16_t kind) override
    {
        if (versionBytes.contains(kind))
            copy(versionBytes.value(kind), buffer);
        const auto rc = record(QStringLiteral("GetVersion"), {n(kind)});
        return versionResults.value(kind, rc);
    }

    void ring(qint16 port) { emit OnRing(port); }
    void portValue(qint16 port, qint16 value) { emit OnPortValue(port, value); }

    // Calls whose names start with the prefix.
    QStringList named(const QString &prefix) const
    {
        QStringList out;
        for (const QString &c : calls)
            if (c.startsWith(prefix))
                out << c;
        return out;
    }

private:
    static QString n(qint64 v) { return QString::number(v); }
    static void copy(const QByteArray &bytes, LibraryTextBuffer &buffer)
    {
        // Stops at the buffer's size and adds no closing zero. Bytes beyond a short input keep
        // their old values, so a test that wants a terminator includes it in its bytes.
        for (qsizetype i = 0; i < bytes.size() && i < qsizetype(LibraryTextBuffer::Size); ++i)
            buffer.bytes()[static_cast<std::size_t>(i)] = bytes[i];
    }
    std::int16_t record(const QString &name, const QStringList &args)
    {
        // Gives AnswerCall(1|100) for two arguments and the bare name for none. Empty arguments
        // still show: PlayListPlay on port 1 without keys becomes PlayListPlay(1|).
        calls << (args.isEmpty() ? name : name + QLatin1Char('(') + args.join(QLatin1Char('|')) + QLatin1Char(')'));
        return results.value(name, 0);
    }
};
