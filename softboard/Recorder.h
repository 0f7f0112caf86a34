#pragma once

#include <QString>

#include <cstdint>

// Decides when a recording of what the far end says ends: after maxSeconds, after
// silenceSeconds of audio under silenceDbov, or at a terminator key. It is fed the call's
// frames as they come (none: silence) and counts them; writing them is its holder's.
class Recorder
{
public:
    static constexpr int MaxSeconds = 3600;

    struct Options {
        QString path;                 // the file; empty: one beside the call's captures
        int maxSeconds = 60;
        double silenceSeconds = 5;    // 0: silence never ends it
        // A frame is silence when its level (the RMS of its 20 ms, in dB below a full-scale
        // sine: dBov) is under this.
        double silenceDbov = -40;
        QString terminators = QStringLiteral("#");
        bool beep = true;             // a short tone before it starts, so the caller knows when to speak
    };

    // Empty when the options can be used; otherwise why not, in Portuguese.
    static QString check(const Options &options);
    explicit Recorder(const Options &options) : m_options(options) {}

    // One frame of the far end's audio (count samples at 8 kHz), or nullptr when nothing came.
    // The reason it ends with this frame (max, silence), or empty while it goes on.
    QString frame(const std::int16_t *samples, int count);
    // A key: "key" when it is a terminator, else empty.
    QString key(char key) const;
    double seconds() const;

    // The level of samples in dBov; -100 for digital silence.
    static double levelDbov(const std::int16_t *samples, int count);

private:
    Options m_options;
    std::int64_t m_samples = 0;
    std::int64_t m_silentSamples = 0;   // at the end, in a row
};
