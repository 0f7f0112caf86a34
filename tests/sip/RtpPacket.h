#pragma once

#include <QByteArray>
#include <QtGlobal>

// An RTP packet (RFC 3550, version 2, no CSRC or extension) of payload type pt.
inline QByteArray rtpPacket(int pt, quint16 seq, quint32 ts, quint32 ssrc, const QByteArray &payload,
                            bool marker = false)
{
    QByteArray p(12, '\0');
    p[0] = char(0x80);
    p[1] = char((marker ? 0x80 : 0) | pt);
    p[2] = char(seq >> 8);
    p[3] = char(seq);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = char(ts >> (24 - 8 * i));
        p[8 + i] = char(ssrc >> (24 - 8 * i));
    }
    return p + payload;
}
