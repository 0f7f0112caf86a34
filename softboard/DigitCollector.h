#pragma once

#include <QRegularExpression>
#include <QString>

#include <cstdint>

// Collects the keys a caller presses for one question: up to maxDigits, ended early by a
// terminator, or by a timeout (for the first key, then between keys). An attempt whose digits
// are fewer than minDigits, or do not match the pattern wholly, is invalid, and another try
// follows while tries are left. Knows nothing of ports or prompts: whoever holds it plays the
// prompt, tells it when the prompt ended, hands it keys and the time, and acts on its steps.
class DigitCollector
{
public:
    static constexpr int MaxDigits = 128;
    static constexpr int MaxTimeoutMs = 600'000;
    static constexpr int MaxTries = 10;

    struct Options {
        int maxDigits = 1;
        int minDigits = 1;
        QString terminators = QStringLiteral("#");   // keys that end the attempt; not among the digits
        int firstTimeoutMs = 5000;    // for the first key, counted once the prompt ended
        int interTimeoutMs = 3000;    // between keys
        int tries = 1;
        QString pattern;              // a regular expression the digits must match wholly; empty: any
    };
    // Why an attempt ended: max, terminator, timeout; or the call's own end: hangup, stopped.
    struct Result {
        QString digits;
        QString reason;
        bool valid = false;
    };
    enum class Step { Wait, Retry, Done };

    // Empty when the options can be used; otherwise why not, in Portuguese.
    static QString check(const Options &options);
    explicit DigitCollector(const Options &options);

    // An attempt begins at nowNs. While prompting, its first timeout waits for promptEnded.
    void begin(std::int64_t nowNs, bool prompting);
    void promptEnded(std::int64_t nowNs);
    bool prompting() const { return m_prompting; }
    // A key, '0'..'9', '*', '#', 'A'..'D'. Retry: the attempt was invalid and another follows
    // (begin it); Done: result() holds the outcome.
    Step key(char key, std::int64_t nowNs);
    // The time passes.
    Step tick(std::int64_t nowNs);
    // The call ends under it, or it is stopped: Done, with that reason.
    void end(const QString &reason);
    const Result &result() const { return m_result; }

private:
    Step finish(const QString &reason);

    Options m_options;
    QRegularExpression m_pattern;
    int m_triesLeft = 0;
    bool m_prompting = false;
    std::int64_t m_deadlineNs = 0;   // 0: none running
    Result m_result;
};
