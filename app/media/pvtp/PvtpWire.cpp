/*
 * Converts between the bytes of the media transport and plain values, in both directions. A
 * received datagram is split into records, whose payloads a bounded reader decodes field by field;
 * truncated counters are widened to 64 bits in a separate step that remembers a reference between
 * calls. The builders of the hello, the statistics and the session description write the same
 * field order that their parsers read, so each pair has to change together. The raw little-endian
 * helpers check no buffer size and rely on their callers for it.
 */
#include "media/pvtp/PvtpWire.h"

#include <algorithm>

namespace pvtp {

// The lowest byte comes first: 34 12 (hex) gives 0x1234. A width of 0 gives 0, and bytes past the
// eighth are not read.
uint64_t ReadLE(const uint8_t* p, unsigned width)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < width && i < 8; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

void WriteLE(uint8_t* p, uint64_t value, unsigned width)
{
    // A value too large for the width loses its high bytes: 0x12345 in 2 bytes becomes 45 23.
    // Bytes past the eighth are written as 0, because a shift by 64 or more is undefined.
    for (unsigned i = 0; i < width; ++i)
        p[i] = i < 8 ? uint8_t(value >> (8 * i)) : 0;
}

// Picks the full value with low bits v that lies within half a counter range of r, and raises r
// when that value is higher. With m 0xFFFF and r 0x1FFF0, v 0x0005 gives 0x20005 and moves r
// there, while v 0xFFE0 gives 0x1FFE0, an older number, and leaves r alone.
uint64_t WidenCounter(uint64_t& r, uint64_t v, uint64_t m)
{
    if (m == ~uint64_t(0)) {
        if (v > r)
            r = v;
        return v;
    }
    v &= m;
    const uint64_t half = (m + 1) / 2;
    const uint64_t lo = r < half ? 0 : r - half;
    // Both bounds saturate, so that a reference near 0 or near the 64-bit maximum does not wrap
    // around.
    const uint64_t hi = r > ~uint64_t(0) - half ? ~uint64_t(0) : r + half;
    const uint64_t base = r & ~m;
    // The candidates carry v in the range of r, the one above and the one below. When r is still
    // in the lowest range there is none below, and c1 simply stands in twice.
    const uint64_t c0 = base | v;
    const uint64_t c1 = (base + m + 1) | v;
    const uint64_t c2 = r > m ? ((base - (m + 1)) | v) : c1;
    for (uint64_t c : {c0, c1, c2}) {
        if (c >= r && c <= hi) {
            r = c;
            return c;
        }
        if (c >= lo && c < r)
            return c;
    }
    // No candidate fits, for example v 0xFFF0 with r 5 and m 0xFFFF: it is too far ahead, and no
    // earlier range exists. The value is returned unwidened and r stays.
    return v;
}

uint64_t CWidener::Widen(uint64_t raw, uint64_t mask)
{
    m_Leapt = false;
    if (!m_Seeded) {
        m_Seeded = true;
        m_Reference = raw & mask;
        return m_Reference;
    }
    // Widening works on a copy, so a value that turns out to be a leap has not moved m_Reference
    // yet.
    uint64_t reference = m_Reference;
    const uint64_t value = WidenCounter(reference, raw, mask);
    if (m_MaxStep == 0) {
        m_Reference = reference;
        return value;
    }
    // With the default maximum step of 65536, counters of 3 bytes or more may move 65536, 2-byte
    // ones 16384 and 1-byte ones 64. The cap at a quarter of the range keeps the step below the
    // half range within which widening works.
    const uint64_t step = mask >= (m_MaxStep << 2) - 1 ? m_MaxStep : (mask + 1) / 4;
    const auto near = [step](uint64_t a, uint64_t b) { return (a >= b ? a - b : b - a) <= step; };
    if (near(value, m_Reference)) {
        m_Reference = reference;
        return value;
    }
    if (m_HasFormer) {
        // Back near the reference a confirmed leap replaced: the leap was a stray pair.
        uint64_t former = m_Former;
        // The raw value is widened afresh against the former reference, since the current one may
        // lie in another range and give a different result. WidenCounter may raise the local copy,
        // so the distance is measured from m_Former.
        const uint64_t back = WidenCounter(former, raw, mask);
        if (near(back, m_Former)) {
            m_Reference = former;
            m_HasFormer = m_HasLeap = false;
            return back;
        }
    }
    // A repeat of the leapt number does not confirm it; the value must be higher. With 4-byte
    // counters and reference 1000, 5000000 is a leap and a following 5000001 confirms it. If 1001
    // comes next, it is near the former reference 1000 and takes the stream back.
    if (m_HasLeap && value > m_Leap && value - m_Leap <= step) {
        m_Former = m_Reference;
        m_HasFormer = true;
        m_Reference = value;
        m_HasLeap = false;
    } else {
        m_Leap = value;
        m_HasLeap = true;
        m_Leapt = true;
    }
    return value;
}

// On failure neither the position nor the output changes, so loops can simply read until this
// returns false.
bool CReader::Read(unsigned width, uint64_t& out)
{
    if (width > 8 || !Has(width))
        return false;
    out = ReadLE(m_Data + m_Pos, width);
    m_Pos += width;
    return true;
}

bool CReader::Read32(uint32_t& out)
{
    uint64_t v;
    if (!Read(4, v))
        return false;
    out = uint32_t(v);
    return true;
}

bool CReader::Read16(uint16_t& out)
{
    uint64_t v;
    if (!Read(2, v))
        return false;
    out = uint16_t(v);
    return true;
}

bool CRecordIterator::Next(SRecord& out)
{
    // A single leftover byte ends the walk without marking the datagram as truncated. The
    // subtraction cannot wrap, as m_Pos never passes m_Size.
    if (m_Size - m_Pos < 2)
        return false;
    const uint8_t* p = m_Data + m_Pos;
    size_t left = m_Size - m_Pos;
    const uint8_t h = p[0];
    out = SRecord{};
    // The low five bits are the type, the next two the selector, and the top bit selects a
    // two-byte length. 0x2A is thus type 10, selector 1, with a one-byte length.
    out.type = h & 31;
    out.selector = (h >> 5) & 3;
    size_t used = 1;
    if (out.type >= 9) {
        if (left - used < m_Widths.packet) {
            m_Truncated = true;
            return false;
        }
        out.hasPacketNumber = true;
        out.rawPacketNumber = ReadLE(p + used, m_Widths.packet);
        used += m_Widths.packet;
    }
    const unsigned lengthWidth = (h & 0x80) ? 2 : 1;
    if (left - used < lengthWidth) {
        m_Truncated = true;
        return false;
    }
    out.length = size_t(ReadLE(p + used, lengthWidth));
    used += lengthWidth;
    // Comparing with what is left, instead of adding the length to a position, avoids overflow.
    if (left - used < out.length) {
        m_Truncated = true;
        return false;
    }
    // The payload points into the datagram and is valid only as long as that buffer. m_Pos moves
    // only past a complete record, so calling again after a failure fails again.
    out.payload = p + used;
    m_Pos += used + out.length;
    return true;
}

// Reads the fields in the order of their flag bits and fills `out` only on success. The magic is
// checked first, so a foreign payload is reported as BadMagic rather than by its later fields.
EDescriptionResult ParseSessionDescription(const uint8_t* payload, size_t length, SSessionDescription& out)
{
    CReader r(payload, length);
    SSessionDescription d;
    if (!r.Read32(d.flags) || !r.Read32(d.magic))
        return EDescriptionResult::Short;
    if (d.magic != kMagicUDP1)
        return EDescriptionResult::BadMagic;
    uint32_t v = 0;
    // A field whose bit is clear takes no bytes and keeps its default.
    auto field = [&](uint32_t bit, uint32_t& target) {
        if (!(d.flags & bit))
            return true;
        return r.Read32(target);
    };
    if (d.flags & 0x2) {
        if (!r.Read32(v))
            return EDescriptionResult::Short;
        // Each width is stored less one in four bits: 0x3337 means 8, 4, 4 and 4 bytes. Four bits
        // could express up to 16, hence the check below.
        const unsigned w1 = (v & 0xF) + 1, w2 = ((v >> 4) & 0xF) + 1, w3 = ((v >> 8) & 0xF) + 1,
                       w4 = ((v >> 12) & 0xF) + 1;
        if (w1 > 8 || w2 > 8 || w3 > 8 || w4 > 8)
            return EDescriptionResult::BadWidth;
        d.hasWidths = true;
        d.widths = SWidths{uint8_t(w1), uint8_t(w2), uint8_t(w3), uint8_t(w4)};
    }
    uint32_t unused = 0, channels = d.channels, stats = 0;
    // The calls must stay in wire order, as each one moves the reader. The word of bit 0x20 is
    // read and dropped, so that the fields behind it stay aligned.
    if (!field(0x4, d.codec) || !field(0x8, d.videoRateNumerator) || !field(0x10, d.videoRateDenominator) ||
        !field(0x20, unused) || !field(0x40, d.audioRateNumerator) || !field(0x80, d.audioRateDenominator) ||
        !field(0x100, channels) || !field(0x200, d.variant) || !field(0x400, stats))
        return EDescriptionResult::Short;
    d.channels = uint8_t(channels);
    d.statisticsWanted = stats != 0;
    if (d.videoRateNumerator == 0 || d.audioRateNumerator == 0)
        return EDescriptionResult::ZeroRate;
    out = d;
    return EDescriptionResult::Ok;
}

std::vector<uint8_t> BuildSessionDescriptionPayload(const SSessionDescription& d)
{
    std::vector<uint8_t> out;
    auto put = [&](uint32_t v) {
        uint8_t b[4];
        WriteLE(b, v, 4);
        out.insert(out.end(), b, b + 4);
    };
    put(d.flags);
    put(d.magic);
    // Only the flag bits decide what is written; hasWidths is not consulted. The caller has to set
    // flags and magic itself.
    if (d.flags & 0x2)
        put(uint32_t((d.widths.timestamp - 1) & 0xF) | uint32_t(((d.widths.packet - 1) & 0xF) << 4) |
            uint32_t(((d.widths.fragment - 1) & 0xF) << 8) | uint32_t(((d.widths.frame - 1) & 0xF) << 12));
    const uint32_t fields[] = {d.codec,
                               d.videoRateNumerator,
                               d.videoRateDenominator,
                               0,
                               d.audioRateNumerator,
                               d.audioRateDenominator,
                               d.channels,
                               d.variant,
                               d.statisticsWanted ? 1u : 0u};
    // Bit 0x4 shifted by the index matches the parser's bits, from 0x4 for the codec to 0x400 for
    // the statistics wish.
    for (unsigned i = 0; i < 9; ++i)
        if (d.flags & (0x4u << i))
            put(fields[i]);
    return out;
}

std::array<uint8_t, kHelloSize> BuildHello(uint32_t session, const SConfig& c)
{
    std::array<uint8_t, kHelloSize> h{};
    h[0] = 0x00;
    // 0x44 is 68, the payload length of the seventeen 32-bit words below.
    h[1] = 0x44;
    const uint32_t words[] = {kHelloFlags,
                              kMagicUDP1,
                              session,
                              c.frameDelayMs,
                              1,
                              c.peerParam6,
                              c.peerParam2,
                              c.peerParam3,
                              c.repeatIntervalMs,
                              c.keyFrameDelayMs,
                              c.peerParam8,
                              c.peerParam9,
                              c.peerParam10,
                              c.peerParam11,
                              c.peerParam12,
                              c.peerParam13,
                              1};
    for (size_t i = 0; i < sizeof(words) / sizeof(words[0]); ++i)
        WriteLE(h.data() + 2 + 4 * i, words[i], 4);
    return h;
}

// The confirm and statistics intervals are not part of a hello, so `c` keeps the caller's values
// for them. The constant words 4 and 16 are not checked.
bool ParseHello(const uint8_t* data, size_t size, uint32_t& session, SConfig& c)
{
    if (size != kHelloSize || data[0] != 0x00 || data[1] != 0x44)
        return false;
    auto w = [&](size_t i) { return uint32_t(ReadLE(data + 2 + 4 * i, 4)); };
    if (w(0) != kHelloFlags || w(1) != kMagicUDP1)
        return false;
    session = w(2);
    c.frameDelayMs = w(3);
    c.peerParam6 = w(5);
    c.peerParam2 = w(6);
    c.peerParam3 = w(7);
    c.repeatIntervalMs = w(8);
    c.keyFrameDelayMs = w(9);
    c.peerParam8 = w(10);
    c.peerParam9 = w(11);
    c.peerParam10 = w(12);
    c.peerParam11 = w(13);
    c.peerParam12 = w(14);
    c.peerParam13 = w(15);
    return true;
}

std::array<uint8_t, kEchoSize> BuildSessionStartEcho(uint32_t sessionId, uint8_t selector)
{
    std::array<uint8_t, kEchoSize> e{};
    // The selector sits above the five type bits, so selector 1 gives 32 + 4 = 36.
    e[0] = uint8_t((selector & 3) * 32 + kSessionStart);
    e[1] = 4;
    WriteLE(e.data() + 2, sessionId, 4);
    return e;
}

namespace {

// The statistics in their wire order.
std::array<uint64_t SProtocolStatistics::*, 7> StatisticsFields()
{
    // Comparing, building and parsing all walk this one list, so a change of order here changes
    // the wire format on both sides.
    return {&SProtocolStatistics::version,          &SProtocolStatistics::packetsReceived,
            &SProtocolStatistics::packetsLost,      &SProtocolStatistics::packetsRecovered,
            &SProtocolStatistics::packetsRequested, &SProtocolStatistics::audioBytes,
            &SProtocolStatistics::videoBytes};
}

} // namespace

bool SProtocolStatistics::operator==(const SProtocolStatistics& o) const
{
    for (auto field : StatisticsFields())
        if (this->*field != o.*field)
            return false;
    return true;
}

std::array<uint8_t, kStatisticsSize> BuildStatistics(const SProtocolStatistics& statistics)
{
    std::array<uint8_t, kStatisticsSize> s{};
    s[0] = 0x05;
    // 0x38 is 56, the length of seven 8-byte values; with the two header bytes that makes
    // kStatisticsSize.
    s[1] = 0x38;
    size_t at = 2;
    for (auto field : StatisticsFields()) {
        WriteLE(s.data() + at, statistics.*field, 8);
        at += 8;
    }
    return s;
}

bool ParseStatistics(const uint8_t* payload, size_t length, SProtocolStatistics& statistics)
{
    if (length != kStatisticsSize - 2)
        return false;
    for (auto field : StatisticsFields()) {
        statistics.*field = ReadLE(payload, 8);
        payload += 8;
    }
    return true;
}

void AppendRecord(std::vector<uint8_t>& out, uint8_t type, uint8_t selector, const SWidths& widths,
                  uint64_t packet, const uint8_t* payload, size_t length)
{
    // 255 bytes still fit the short form; 256 is written as 00 01. A payload must not exceed 65535
    // bytes, the most that the long form can express.
    const bool wide = length > 255;
    out.push_back(Header(type, selector, wide));
    // Holds either field in turn, so the packet width must not exceed 8.
    uint8_t b[8];
    if (type >= 9) {
        WriteLE(b, packet, widths.packet);
        out.insert(out.end(), b, b + widths.packet);
    }
    WriteLE(b, length, wide ? 2 : 1);
    out.insert(out.end(), b, b + (wide ? 2 : 1));
    // An empty record never touches the payload pointer, which may then be null.
    if (length)
        out.insert(out.end(), payload, payload + length);
}

} // namespace pvtp
