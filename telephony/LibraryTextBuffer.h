#pragma once

#include <QString>

#include <array>
#include <cstddef>

// 256 bytes the caller owns and the control fills with ANSI text. Zero-filled when made;
// never cleared by the control, so a call that writes nothing leaves the last text in place.
class LibraryTextBuffer
{
public:
    static constexpr std::size_t Size = 256;

    // The text from byte 0 up to the first zero byte, or all 256 bytes when there is none.
    QString text() const;

    // Writes the text as ANSI bytes followed by a zero byte, cut to fit the 256 bytes.
    void write(const QString &text);

    std::array<char, Size> &bytes() { return m_bytes; }
    const std::array<char, Size> &bytes() const { return m_bytes; }

private:
    std::array<char, Size> m_bytes{};
};
