/*
 * Lets callers keep one code path when no working telephony control exists, because they use the
 * same TelephonyControl interface either way. The operations that return a code ignore their
 * arguments and go through fail(). The class holds no state of its own, so the order and number of
 * calls make no difference.
 */
#pragma once

#include "TelephonyControl.h"

// Stands in for a control that could not be created: every operation fails with
// ReturnCode, the library never counts as started, and no event is raised.
class UnavailableControl : public TelephonyControl
{
    Q_OBJECT
public:
    // Must stay nonzero, because callers take 0 as success and anything else as a failure.
    static constexpr std::int16_t ReturnCode = 10;
    // The text GetReturnText gives for ReturnCode.
    static QString returnText();

    using TelephonyControl::TelephonyControl;

    std::int16_t StartParlorKit() override { return fail(); }
    std::int16_t EndParlorKit() override { return fail(); }
    std::int16_t AnswerCall(std::int16_t, std::int32_t) override { return fail(); }
    std::int16_t HangUp(std::int16_t) override { return fail(); }
    // The two path setters return nothing, so dropping the path gives no sign here; the caller
    // sees the failure at StartParlorKit.
    void LibraryPath(const QString &) override {}
    void StockSigsPath(const QString &) override {}
    std::int16_t PlayListAdd(std::int16_t, std::int16_t, const QString &, const QString &, std::int32_t) override
    {
        return fail();
    }
    std::int16_t PlayListClear(std::int16_t) override { return fail(); }
    std::int16_t PlayListPlay(std::int16_t, const QString &) override { return fail(); }
    std::int16_t PlayCurrency(std::int16_t, const QString &, const QString &, std::int32_t) override { return fail(); }
    std::int16_t PlayNumber(std::int16_t, const QString &, const QString &, std::int32_t) override { return fail(); }
    std::int16_t PlayCardinal(std::int16_t, const QString &, const QString &, std::int32_t) override { return fail(); }
    std::int16_t PlayTime(std::int16_t, const QString &, const QString &, std::int32_t) override { return fail(); }
    std::int16_t PlayDate(std::int16_t, const QString &, const QString &, const QString &, std::int32_t) override
    {
        return fail();
    }
    bool DriverStarted() override { return false; }
    std::int16_t GetReturnText(std::int16_t &rc, LibraryTextBuffer &buffer) override;
    // The buffer is left as the caller passed it, so the code has to be checked before its content
    // is read.
    std::int16_t GetVersion(LibraryTextBuffer &, std::int16_t) override { return fail(); }

private:
    static std::int16_t fail() { return ReturnCode; }
};
