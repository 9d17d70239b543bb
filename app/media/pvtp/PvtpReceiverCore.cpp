/*
 * Turns the camera's datagrams into protocol state and, at the end of each pass, into feedback for
 * the camera. ParseDatagram splits a datagram into records, widens their truncated packet numbers
 * against one shared reference and routes each record by type: media to the assembler of its
 * stream, control records to the session, feedback or resend handling. The first acceptable
 * session description fixes the field widths by which everything after it is decoded. The caller
 * parses the datagrams of a pass and then calls EndPass.
 */
#include "media/pvtp/PvtpReceiverCore.h"

#include "media/LogStream.h"

namespace pvtp {

// Video gets 56 MiB of the 64 MiB for pending frames, audio the other 8. The assemblers must stand
// in the order of the EStream values that index the array, and the members passed to them and to
// m_Feedback must stay declared before them.
CReceiverCore::CReceiverCore(const SConfig& config, std::string logPrefix, IListener* listener,
                             IFrameListener* frames, int64_t nowNs)
    : m_Config(config), m_Prefix(std::move(logPrefix)), m_Listener(listener),
      m_Assemblers{CFrameAssembler(kVideo, m_Config, m_Widths, kMaxPendingBytes - kMaxPendingAudioBytes,
                                   *frames, m_Prefix),
                   CFrameAssembler(kAudio, m_Config, m_Widths, kMaxPendingAudioBytes, *frames, m_Prefix)},
      m_Feedback(m_Config, m_Widths, m_Tracker, nowNs)
{
}

void CReceiverCore::ParseDatagram(const uint8_t* data, size_t size, int64_t now)
{
    CRecordIterator records(data, size, m_Widths);
    SRecord rec;
    while (records.Next(rec)) {
        bool recovered = false;
        uint64_t packet = 0;
        if (rec.hasPacketNumber) {
            packet = m_PacketRef.Widen(rec.rawPacketNumber, WidthMask(m_Widths.packet));
            // A number far from the stream would have every number between asked for again.
            if (!m_PacketRef.Leapt())
                recovered = m_Tracker.OnDataPacket(packet, now);
        }
        switch (rec.type) {
        case kSessionDescription:
            OnSessionDescription(rec.payload, rec.length);
            // The iterator holds its own copy of the widths; without this, records after the
            // description in the same datagram would be split with the old packet width.
            records.SetWidths(m_Widths);
            break;
        case kSessionStart:
            OnSessionStart(rec);
            break;
        case kFrameFlags:
            OnFrameFlags(rec, now);
            break;
        case kConfirmation:
            OnConfirmation(rec, now);
            break;
        case kVideoHead:
        case kVideoKeyHead:
            m_VideoBytes += m_Assemblers[kVideo].CollectFrameHead(
                rec.payload, rec.length, rec.selector, packet, recovered, rec.type == kVideoKeyHead, now);
            break;
        case kAudioHead:
            m_AudioBytes += m_Assemblers[kAudio].CollectFrameHead(rec.payload, rec.length, rec.selector,
                                                                  packet, recovered, false, now);
            break;
        case kVideoFragment:
            m_VideoBytes += m_Assemblers[kVideo].CollectFragment(rec.payload, rec.length, recovered);
            break;
        case kAudioFragment:
            m_AudioBytes += m_Assemblers[kAudio].CollectFragment(rec.payload, rec.length, recovered);
            break;
        default:
            break;
        }
    }
}

void CReceiverCore::OnSessionDescription(const uint8_t* payload, size_t length)
{
    // Once connected, widths and clock rates stay fixed, since a change would misread counters
    // already in use. A repeat is not even parsed.
    if (m_Connected) {
        m_Listener->OnDescriptionRepeated();
        return;
    }
    SSessionDescription d;
    switch (ParseSessionDescription(payload, length, d)) {
    case EDescriptionResult::Ok:
        break;
    case EDescriptionResult::BadMagic: {
        uint32_t magic = 0;
        if (length >= 8)
            magic = uint32_t(ReadLE(payload + 4, 4));
        CoreLogError("%s:: Invalid PyxaUDP version %X", m_Prefix.c_str(), magic);
        return;
    }
    case EDescriptionResult::Short:
        CoreLogError("%s:: Session description shorter than its flags announce", m_Prefix.c_str());
        return;
    case EDescriptionResult::BadWidth:
        CoreLogError("%s:: Session description with a counter wider than 8 bytes", m_Prefix.c_str());
        return;
    case EDescriptionResult::ZeroRate:
        CoreLogError("%s:: Session description with a clock rate of 0", m_Prefix.c_str());
        return;
    }
    // Without the widths flag the defaults stay: 8 bytes for timestamps, 4 for the other counters.
    if (d.hasWidths)
        m_Widths = d.widths;
    m_Variant = d.variant;
    m_StatisticsWanted = d.statisticsWanted;
    m_Assemblers[kVideo].SetClockRate(d.videoRateNumerator);
    m_Assemblers[kAudio].SetClockRate(d.audioRateNumerator);
    // Set before the callback, so that the listener already sees Connected() as true.
    m_Connected = true;
    m_Listener->OnDescriptionAccepted(d);
}

void CReceiverCore::OnSessionStart(const SRecord& rec)
{
    // The exact length lets the two reads below go unchecked. With 4-byte packet numbers it is 16
    // bytes, of which the first 8 are read and the rest ignored.
    if (rec.length != size_t(m_Widths.packet) + 12)
        return;
    CReader r(rec.payload, rec.length);
    uint64_t start = 0;
    uint32_t id = 0;
    r.Read(m_Widths.packet, start);
    r.Read32(id);
    // Shares its reference with the data packets; a start that precedes every numbered record
    // seeds it.
    start = m_PacketRef.Widen(start, WidthMask(m_Widths.packet));
    if (m_PacketRef.Leapt())
        return; // the camera repeats a start until it is echoed
    m_Feedback.NoteSessionStart(id, rec.selector);
    m_Assemblers[rec.selector == 0 ? kVideo : kAudio].SessionStart(start, id);
}

void CReceiverCore::OnFrameFlags(const SRecord& rec, int64_t now)
{
    if (rec.selector != 0)
        return;
    CReader r(rec.payload, rec.length);
    uint16_t id = 0;
    if (!r.Read16(id) || !m_Feedback.NoteReport(id, now))
        return;
    uint64_t frame = 0;
    uint16_t flags = 0;
    // Only whole pairs are read: with 4-byte frame numbers a pair takes 6 bytes, so a 14-byte
    // payload holds the id and two pairs.
    while (r.Has(size_t(m_Widths.frame) + 2)) {
        r.Read(m_Widths.frame, frame);
        r.Read16(flags);
        m_Assemblers[kVideo].NoteFrameFlags(frame, flags);
    }
}

// Variant and selector choose among three layouts: numbers no longer waited for, 16-bit ids of
// acknowledged records, and runs of resent packets behind a report id. The order of the tests
// matters, because the last part relies on the first two having returned.
void CReceiverCore::OnConfirmation(const SRecord& rec, int64_t now)
{
    CReader r(rec.payload, rec.length);
    if (m_Variant != 1 && rec.selector == 0) {
        uint64_t v = 0;
        while (r.Read(m_Widths.frame, v))
            m_Tracker.ForgetRequested32(uint32_t(v));
        return;
    }
    if (rec.selector == 1 || m_Variant != 1) {
        uint16_t id = 0;
        while (r.Read16(id))
            m_Tracker.Acknowledge(id);
        return;
    }
    // Variant 1, selectors 0, 2, 3: the camera's report of what it resent.
    uint16_t id = 0;
    if (!r.Read16(id) || !m_Feedback.NoteReport(id, now))
        return;
    uint64_t first = 0, count = 0;
    // A run is a first packet number and a one-byte count, so it covers at most 255 packets. A run
    // whose start is an unconfirmed leap is skipped alone; the runs after it are still read.
    while (r.Has(size_t(m_Widths.packet) + 1)) {
        r.Read(m_Widths.packet, first);
        r.Read(1, count);
        first = m_PacketRef.Widen(first, WidthMask(m_Widths.packet));
        if (!m_PacketRef.Leapt())
            m_Tracker.OnResentRun(first, count);
    }
}

uint64_t CReceiverCore::PendingBytes() const
{
    return m_Assemblers[kVideo].Load().pendingBytes + m_Assemblers[kAudio].Load().pendingBytes;
}

SProtocolStatistics CReceiverCore::Statistics() const
{
    const SPacketCounters& packets = m_Tracker.Counters();
    // The version field keeps its default of 63.
    SProtocolStatistics s;
    s.packetsReceived = packets.received;
    s.packetsLost = packets.lost;
    s.packetsRecovered = packets.recovered;
    s.packetsRequested = packets.requested;
    s.audioBytes = m_AudioBytes;
    s.videoBytes = m_VideoBytes;
    return s;
}

size_t CReceiverCore::BuildFeedback(uint8_t* buffer, int64_t now)
{
    return m_Feedback.Build(buffer, m_Variant, m_StatisticsWanted, Statistics(), now);
}

// The feedback is built before the housekeeping ages anything out, so packets counted as lost at
// the end of this pass first show in the statistics of a later one.
size_t CReceiverCore::EndPass(uint8_t* buffer, int64_t now)
{
    OutputFrames(kVideo, now);
    OutputFrames(kAudio, now);
    const size_t size = BuildFeedback(buffer, now);
    Housekeeping(now);
    return size;
}

void CReceiverCore::Housekeeping(int64_t now)
{
    for (CFrameAssembler& assembler : m_Assemblers)
        assembler.Trim();
    // One limit serves both: a longer frame delay also keeps missing packets tracked longer before
    // they count as lost.
    const int64_t maxAge = m_Config.frameDelayMs;
    m_Tracker.Age(now, maxAge);
    m_Feedback.Age(now, maxAge);
}

} // namespace pvtp
