/*
 * Moves text in and out of a fixed buffer of zero-terminated Windows-1252 bytes.
 */
#include "LibraryTextBuffer.h"

#include "AnsiText.h"

#include <algorithm>
#include <cstring>

QString LibraryTextBuffer::text() const
{
    const auto end = std::find(m_bytes.begin(), m_bytes.end(), '\0');
    return AnsiText::decode(QByteArrayView(m_bytes.data(), end - m_bytes.begin()));
}

void LibraryTextBuffer::write(const QString &text)
{
    const QByteArray bytes = AnsiText::encode(text);
    // At most 255 bytes of text, so that index 255 is left for the zero.
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), Size - 1);
    std::memcpy(m_bytes.data(), bytes.constData(), n);
    m_bytes[n] = '\0';
}
