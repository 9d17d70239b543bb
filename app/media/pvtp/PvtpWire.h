// Records of the camera's UDP media transport: layouts, truncated counters, and the receiver's
// configuration record. No I/O here; every read is bounded by the datagram it comes from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pvtp {

constexpr size_t kMaxDatagram = 2048; // receive buffer
constexpr size_t kMaxFeedback = 1452; // one feedback datagram
constexpr size_t kHelloSize = 70;
constexpr size_t kStatisticsSize = 58;
constexpr size_t kEchoSize = 6;
constexpr uint32_t kMagicUDP1 = 0x31504455; // "UDP1" read little-endian
constexpr uint32_t kCodecH264 = 0x34363248; // "H264"
constexpr uint32_t kCodecH265 = 0x35363248; // "H265"
constexpr uint32_t kHelloFlags = 0x0001FFF7;

enum ERecordType : uint8_t
{
    kHello = 0,
    kSessionDescription = 1,
    kSessionStart = 4,
    kFrameFlags = 5, // camera to application
    kStatistics = 5, // application to camera
    kResendRequest = 7,
    kConfirmation = 8,
    kVideoHead = 9,
    kVideoFragment = 10,
    kAudioHead = 11,
    kAudioFragment = 12,
    kVideoKeyHead = 13,
};

// The four counter widths in bytes (1 to 8).
struct SWidths
{
    uint8_t timestamp = 8; // W1
    uint8_t packet = 4;    // W2
    uint8_t fragment = 4;  // W3
    uint8_t frame = 4;     // W4
};

inline uint64_t WidthMask(unsigned width)
{
    return width >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * width)) - 1;
}

// Little-endian field of `width` bytes (at most 8).
uint64_t ReadLE(const uint8_t* p, unsigned width);
void WriteLE(uint8_t* p, uint64_t value, unsigned width);

// Widens truncated counter values against the highest value accepted so far. The reference is
// seeded by the first value seen, so that a counter starting in the upper half of its range is
// not widened backwards when it wraps. A value further from the reference than the counter moves
// between records of one stream, ahead or behind, is a leap: it is widened, but moves the
// reference only once the next value, just after it, confirms it. One forged or stray record then
// cannot drag the genuine values that follow into another range, while a stream that really
// leapt is followed from its second record on. Until then the caller is told (Leapt) and may
// refuse the record. The reference a confirmed leap replaced is kept: a value near it again takes
// it back, so that a forged pair cannot pull the stream away either.
class CWidener
{
public:
    // Farthest a counter moves, ahead or behind, between records of one stream (a quarter of the
    // range for counters of a byte or two).
    static constexpr uint64_t kMaxStep = 1u << 16;

    // `maxStep` 0: no leaps; the widening rule alone.
    explicit CWidener(uint64_t maxStep = kMaxStep) : m_MaxStep(maxStep) {}

    uint64_t Widen(uint64_t raw, uint64_t mask);
    // Whether the last value widened was a leap not confirmed yet.
    bool Leapt() const { return m_Leapt; }
    uint64_t Reference() const { return m_Reference; }
    bool Seeded() const { return m_Seeded; }
    void SetReference(uint64_t r)
    {
        m_Reference = r;
        m_Seeded = true;
        m_HasLeap = m_HasFormer = false;
    }

private:
    uint64_t m_MaxStep;
    uint64_t m_Reference = 0;
    bool m_Seeded = false;
    uint64_t m_Leap = 0; // the last leap, not confirmed yet
    bool m_HasLeap = false;
    uint64_t m_Former = 0; // the reference the last confirmed leap replaced
    bool m_HasFormer = false;
    bool m_Leapt = false;
};

// The widening rule itself, with reference r updated in place.
uint64_t WidenCounter(uint64_t& reference, uint64_t raw, uint64_t mask);

// Bounded little-endian reader over one record's payload.
class CReader
{
public:
    CReader(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}

    bool Has(size_t n) const { return m_Size - m_Pos >= n; }
    size_t Remaining() const { return m_Size - m_Pos; }
    const uint8_t* Here() const { return m_Data + m_Pos; }
    // Reads `width` bytes; false (and nothing consumed) when fewer remain.
    bool Read(unsigned width, uint64_t& out);
    bool Read32(uint32_t& out);
    bool Read16(uint16_t& out);
    void Skip(size_t n) { m_Pos += n < Remaining() ? n : Remaining(); }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_Pos = 0;
};

// One record of a datagram.
struct SRecord
{
    uint8_t type = 0;
    uint8_t selector = 0;
    bool hasPacketNumber = false;
    uint64_t rawPacketNumber = 0;
    const uint8_t* payload = nullptr;
    size_t length = 0;
};

// Walks the records of one datagram. Stops at the end, and at a record whose fields or payload
// claim more bytes than the datagram holds (the rest of that datagram is not read).
class CRecordIterator
{
public:
    CRecordIterator(const uint8_t* data, size_t size, const SWidths& widths)
        : m_Data(data), m_Size(size), m_Widths(widths)
    {
    }
    bool Next(SRecord& out);
    bool Truncated() const { return m_Truncated; }
    // The packet width can change while a datagram is read (a session description).
    void SetWidths(const SWidths& widths) { m_Widths = widths; }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_Pos = 0;
    SWidths m_Widths;
    bool m_Truncated = false;
};

// The camera's session description.
struct SSessionDescription
{
    uint32_t flags = 0;
    uint32_t magic = 0;
    bool hasWidths = false;
    SWidths widths;
    uint32_t codec = kCodecH264;
    uint32_t videoRateNumerator = 30000;
    uint32_t videoRateDenominator = 1001;
    uint32_t audioRateNumerator = 48000;
    uint32_t audioRateDenominator = 1;
    uint8_t channels = 2;
    uint32_t variant = 0;
    bool statisticsWanted = false;
};

enum class EDescriptionResult
{
    Ok,
    Short,    // shorter than its flags announce
    BadMagic, // magic is not "UDP1"
    BadWidth, // a width above 8 bytes
    ZeroRate, // a clock rate of 0 (timestamps could not be mapped)
};

EDescriptionResult ParseSessionDescription(const uint8_t* payload, size_t length, SSessionDescription& out);
// Camera side: the payload for `desc` with the given flag bits (magic and flags included).
std::vector<uint8_t> BuildSessionDescriptionPayload(const SSessionDescription& desc);

// Fourteen 32-bit fields: the receiver's timing, and values the camera reads from the hello.
struct SConfig
{
    uint32_t frameDelayMs = 0;
    uint32_t keyFrameDelayMs = 0;
    uint32_t peerParam2 = 0;
    uint32_t peerParam3 = 0;
    uint32_t confirmIntervalMs = 50;
    uint32_t repeatIntervalMs = 50;
    uint32_t peerParam6 = 0;
    uint32_t statisticsIntervalMs = 250;
    uint32_t peerParam8 = 0;
    uint32_t peerParam9 = 0;
    uint32_t peerParam10 = 0;
    uint32_t peerParam11 = 0;
    uint32_t peerParam12 = 0;
    uint32_t peerParam13 = 0;
};

std::array<uint8_t, kHelloSize> BuildHello(uint32_t clientSessionNumber, const SConfig& config);
// Camera side: reads a hello back; false unless it is a 70-byte hello with the right flags and magic.
bool ParseHello(const uint8_t* data, size_t size, uint32_t& clientSessionNumber, SConfig& config);
std::array<uint8_t, kEchoSize> BuildSessionStartEcho(uint32_t sessionId, uint8_t selector);
// The receiver's protocol statistics, the seven 64-bit values of the statistics record in their
// order on the wire.
struct SProtocolStatistics
{
    uint64_t version = 63;
    uint64_t packetsReceived = 0;
    uint64_t packetsLost = 0;      // tracked packets that aged out without arriving
    uint64_t packetsRecovered = 0; // received after they had been requested
    uint64_t packetsRequested = 0; // variant 1: numbers requested for the first time
    uint64_t audioBytes = 0;       // frame bytes taken from audio heads and early fragments
    uint64_t videoBytes = 0;       // the same for video

    bool operator==(const SProtocolStatistics& o) const;
};

std::array<uint8_t, kStatisticsSize> BuildStatistics(const SProtocolStatistics& statistics);
// Camera side: the values of a statistics record's payload; false unless it holds exactly seven.
bool ParseStatistics(const uint8_t* payload, size_t length, SProtocolStatistics& statistics);

// Header byte of a record; `twoByteLength` selects the 2-byte length field.
inline uint8_t Header(uint8_t type, uint8_t selector, bool twoByteLength = false)
{
    return uint8_t((type & 31) | ((selector & 3) << 5) | (twoByteLength ? 0x80 : 0));
}

// Appends one record to `out`: the packet number (width W2) for types 9 and above, a one-byte
// length up to 255 bytes of payload, else a two-byte one.
void AppendRecord(std::vector<uint8_t>& out, uint8_t type, uint8_t selector, const SWidths& widths,
                  uint64_t packet, const uint8_t* payload, size_t length);

} // namespace pvtp
