// Camera-side record payloads for the receiver tests.
#pragma once

#include <cstdint>
#include <vector>

#include "media/pvtp/PvtpReceiverCore.h"
#include "media/pvtp/PvtpWire.h"

namespace pvtptest {

using Bytes = std::vector<uint8_t>;

// The scratch buffer holds eight bytes, so width must not exceed 8. The low byte goes first: v =
// 0x0102 with width 2 appends 02 01.
inline void Put(Bytes& b, uint64_t v, unsigned width)
{
    uint8_t t[8];
    pvtp::WriteLE(t, v, width);
    b.insert(b.end(), t, t + width);
}

inline Bytes Record(uint8_t type, uint8_t selector, const pvtp::SWidths& w, uint64_t packet,
                    const Bytes& payload)
{
    Bytes out;
    pvtp::AppendRecord(out, type, selector, w, packet, payload.data(), payload.size());
    return out;
}

// Joins the parts in list order, with nothing between them, so several records can travel in one
// datagram.
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The declared size is written as given and never compared with bytes.size(). A caller that wants
// a frame complete in its head record has to pass matching values, such as size 3 with three
// bytes.
inline Bytes HeadPayload(const pvtp::SWidths& w, uint64_t frame, uint64_t ts, uint64_t size,
                         uint64_t fragment, const Bytes& bytes, unsigned sizeWidth = 4)
{
    Bytes p;
    Put(p, frame, w.frame);
    Put(p, ts, w.timestamp);
    Put(p, size, sizeWidth);
    Put(p, fragment, w.fragment);
    p.insert(p.end(), bytes.begin(), bytes.end());
    return p;
}

inline Bytes FragmentPayload(const pvtp::SWidths& w, uint64_t fragment, const Bytes& bytes)
{
    Bytes p;
    Put(p, fragment, w.fragment);
    p.insert(p.end(), bytes.begin(), bytes.end());
    return p;
}

inline Bytes StartPayload(const pvtp::SWidths& w, uint64_t startPacket, uint32_t id)
{
    Bytes p;
    Put(p, startPacket, w.packet);
    Put(p, id, 4);
    Put(p, 0, 8);
    return p;
}

inline Bytes DescriptionRecord(const pvtp::SSessionDescription& d)
{
    return Record(pvtp::kSessionDescription, 0, d.widths, 0, pvtp::BuildSessionDescriptionPayload(d));
}

// A description with every optional field present.
inline pvtp::SSessionDescription FullDescription(const pvtp::SWidths& w, uint32_t variant, bool statistics)
{
    pvtp::SSessionDescription d;
    // 0x7FE sets bits 1 to 10, one for each of ten optional four-byte fields. With the flags and
    // magic that makes 8 + 40 = 48 bytes of payload, the size PvtpWireTest expects.
    d.flags = 0x7FE;
    d.magic = pvtp::kMagicUDP1;
    d.widths = w;
    d.variant = variant;
    d.statisticsWanted = statistics;
    return d;
}

} // namespace pvtptest
