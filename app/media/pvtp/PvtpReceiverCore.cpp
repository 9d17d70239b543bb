#include "media/pvtp/PvtpReceiverCore.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/FmtTxt.h"
#include "media/LogStream.h"

namespace pvtp {

namespace {

int64_t Saturate(__int128 v)
{
    if (v > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

} // namespace

// ---- media clock ----

void CReceiverCore::MediaSession::AddSample(uint64_t t, int64_t a)
{
    timestampRef.SetReference(t);
    if (!hasSample) {
        hasSample = true;
        firstTimestamp = t;
        firstArrival = a;
    } else if (samples.size() >= kMaxSamples) {
        sumMedia -= samples.front().first;
        sumLocal -= samples.front().second;
        samples.pop_front();
    }
    // Hostile timestamps may be anywhere in 64 bits: compute wide and saturate.
    const int64_t localMs = Saturate((__int128(a) - firstArrival) / 1000000);
    const int64_t mediaMs = Saturate((__int128(int64_t(t - firstTimestamp))) * 1000 / clockRate);
    samples.emplace_back(mediaMs, localMs);
    sumMedia += mediaMs;
    sumLocal += localMs;
}

int64_t CReceiverCore::MediaSession::EstimateTimestamp(int64_t x) const
{
    if (samples.empty() || clockRate == 0)
        return -1;
    const __int128 n = __int128(samples.size());
    __int128 avgLocal, avgMedia;
    if (samples.size() == kMaxSamples) {
        avgLocal = sumLocal >> 10;
        avgMedia = sumMedia >> 10;
    } else {
        avgLocal = sumLocal / n;
        avgMedia = sumMedia / n;
    }
    const __int128 ms = (__int128(x) - firstArrival) / 1000000 - avgLocal + avgMedia;
    return Saturate(__int128(int64_t(firstTimestamp)) + __int128(clockRate) * ms / 1000);
}

// ---- construction and parsing ----

CReceiverCore::CReceiverCore(const SConfig& config, std::string logPrefix, IListener* listener, int64_t nowNs)
    : m_Config(config), m_Prefix(std::move(logPrefix)), m_Listener(listener), m_LastConfirmation(nowNs),
      m_LastStatistics(nowNs)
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
            recovered = OnDataPacket(packet, now);
        }
        switch (rec.type) {
        case kSessionDescription:
            OnSessionDescription(rec.payload, rec.length);
            records.SetWidths(m_Widths);
            break;
        case kSessionStart: {
            if (rec.length != size_t(m_Widths.packet) + 12)
                break;
            CReader r(rec.payload, rec.length);
            uint64_t start = 0;
            uint32_t id = 0;
            r.Read(m_Widths.packet, start);
            r.Read32(id);
            start = m_PacketRef.Widen(start, WidthMask(m_Widths.packet));
            m_Echoes.emplace(id, rec.selector);
            SessionStart(rec.selector == 0 ? kVideo : kAudio, start, id);
            break;
        }
        case kFrameFlags:
            OnFrameFlags(rec, now);
            break;
        case kConfirmation:
            OnConfirmation(rec, now);
            break;
        case kVideoHead:
        case kVideoKeyHead:
            m_Stats[6] += CollectFrameHead(kVideo, rec.payload, rec.length, rec.selector, packet, recovered,
                                           rec.type == kVideoKeyHead, now);
            break;
        case kAudioHead:
            m_Stats[5] += CollectFrameHead(kAudio, rec.payload, rec.length, rec.selector, packet, recovered,
                                           false, now);
            break;
        case kVideoFragment:
            m_Stats[6] += CollectFragment(kVideo, rec.payload, rec.length, recovered);
            break;
        case kAudioFragment:
            m_Stats[5] += CollectFragment(kAudio, rec.payload, rec.length, recovered);
            break;
        default:
            break;
        }
    }
}

void CReceiverCore::OnSessionDescription(const uint8_t* payload, size_t length)
{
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
    if (d.hasWidths)
        m_Widths = d.widths;
    m_Variant = d.variant;
    m_StatisticsWanted = d.statisticsWanted;
    m_Streams[kVideo].clockRate = d.videoRateNumerator;
    m_Streams[kAudio].clockRate = d.audioRateNumerator;
    m_Connected = true;
    m_Listener->OnDescriptionAccepted(d);
}

void CReceiverCore::SessionStart(EStream stream, uint64_t startPacket, uint32_t sessionId)
{
    StreamState& s = m_Streams[stream];
    if (s.mediaSessions.count(startPacket))
        return;
    // Keep a few sessions: expire the oldest one except the one the latest frame came in.
    if (s.mediaSessions.size() >= kMaxMediaSessions) {
        auto victim = s.mediaSessions.end();
        for (auto it = s.mediaSessions.begin(); it != s.mediaSessions.end(); ++it) {
            if (it->first == s.lastUsedSession)
                continue;
            if (victim == s.mediaSessions.end() || it->second.created < victim->second.created)
                victim = it;
        }
        s.mediaSessions.erase(victim);
    }
    MediaSession& m = s.mediaSessions[startPacket];
    m.sessionId = sessionId;
    m.clockRate = s.clockRate;
    m.created = ++m_SessionsCreated;
}

const CReceiverCore::MediaSession* CReceiverCore::FindSession(EStream stream, uint64_t packet) const
{
    const auto& sessions = m_Streams[stream].mediaSessions;
    auto it = sessions.upper_bound(packet);
    if (it == sessions.begin())
        return nullptr;
    return &std::prev(it)->second;
}

CReceiverCore::MediaSession* CReceiverCore::FindSession(EStream stream, uint64_t packet)
{
    return const_cast<MediaSession*>(static_cast<const CReceiverCore*>(this)->FindSession(stream, packet));
}

// ---- reassembly ----

uint64_t CReceiverCore::CollectFrameHead(EStream stream, const uint8_t* payload, size_t length,
                                         uint8_t selector, uint64_t packet, bool recovered, bool keyHead,
                                         int64_t now)
{
    StreamState& s = m_Streams[stream];
    const unsigned sizeWidth = unsigned(selector & 3) + 1;
    if (length < size_t(m_Widths.frame) + m_Widths.timestamp + sizeWidth + m_Widths.fragment)
        return 0;
    MediaSession* session = FindSession(stream, packet);
    if (!session) {
        CoreLogError("%s: CollectFrameHead: Invalid session", m_Prefix.c_str());
        return 0;
    }
    s.lastUsedSession = std::prev(s.mediaSessions.upper_bound(packet))->first;
    // A session announced before the description learns the rate once it is known.
    if (session->clockRate == 0)
        session->clockRate = s.clockRate;
    if (session->clockRate == 0)
        return 0;
    CReader r(payload, length);
    uint64_t frame = 0, ts = 0, size = 0, fragment = 0;
    r.Read(m_Widths.frame, frame);
    r.Read(m_Widths.timestamp, ts);
    r.Read(sizeWidth, size);
    r.Read(m_Widths.fragment, fragment);
    frame = s.frameRef.Widen(frame, WidthMask(m_Widths.frame));
    ts = session->timestampRef.Widen(ts, WidthMask(m_Widths.timestamp));
    fragment = s.fragmentRef.Widen(fragment, WidthMask(m_Widths.fragment));

    if (!s.seenFragments.insert(fragment).second)
        return 0;
    if (s.pendingFrames.count(frame)) {
        CoreLogError("%s: CollectFrameHead: Frame already exists", m_Prefix.c_str());
        return 0;
    }
    const uint64_t cap = stream == kVideo ? kMaxVideoFrameBytes : kMaxAudioFrameBytes;
    if (size > cap || PendingBytes() + size > kMaxPendingBytes) {
        CoreLogError("%s: CollectFrameHead: Frame size %llu refused", m_Prefix.c_str(),
                     static_cast<unsigned long long>(size));
        return 0;
    }
    session->AddSample(ts, now);

    auto f = std::make_shared<FrameInfo>();
    f->data = std::make_shared<std::vector<uint8_t>>(size_t(size));
    f->headPacket = packet;
    f->timestamp = ts;
    f->nextFragment = fragment + 1;
    f->recovered = recovered;
    f->keyFrame = keyHead;
    const uint64_t copied = std::min<uint64_t>(r.Remaining(), size);
    if (copied)
        std::memcpy(f->data->data(), r.Here(), size_t(copied));
    f->filled = copied;
    auto flags = s.frameFlags.find(frame);
    if (flags != s.frameFlags.end())
        f->keyFrame = flags->second & 1;
    TakeWaitingFragments(s, *f);

    if (copied == size && frame == s.nextFrame) {
        s.ready.push_back(f);
        s.nextFrame = frame + 1;
    } else {
        s.pendingFrames.emplace(frame, f);
        s.pendingBytes += size;
    }
    return copied;
}

void CReceiverCore::TakeWaitingFragments(StreamState& s, FrameInfo& f)
{
    while (!f.Full()) {
        auto w = s.waitingFragments.find(f.nextFragment);
        if (w == s.waitingFragments.end())
            break;
        if (s.recoveredFragments.count(f.nextFragment))
            f.recovered = true;
        const uint64_t n = std::min<uint64_t>(w->second.size(), f.data->size() - f.filled);
        if (n)
            std::memcpy(f.data->data() + f.filled, w->second.data(), size_t(n));
        f.filled += n;
        ++f.nextFragment;
        s.waitingFragments.erase(w);
    }
}

uint64_t CReceiverCore::CollectFragment(EStream stream, const uint8_t* payload, size_t length, bool recovered)
{
    StreamState& s = m_Streams[stream];
    if (length < m_Widths.fragment) {
        base::LogRecord(base::CFmtTxt<>("%0%: Invalid Tail size").Arg(m_Prefix), logrec_error);
        return 0;
    }
    uint64_t fragment = ReadLE(payload, m_Widths.fragment);
    fragment = s.fragmentRef.Widen(fragment, WidthMask(m_Widths.fragment));
    if (!s.seenFragments.insert(fragment).second)
        return 0;
    const uint8_t* bytes = payload + m_Widths.fragment;
    const size_t n = length - m_Widths.fragment;
    for (auto& entry : s.pendingFrames) {
        FrameInfo& f = *entry.second;
        if (f.nextFragment != fragment)
            continue;
        if (f.Full())
            return 0;
        const uint64_t take = std::min<uint64_t>(n, f.data->size() - f.filled);
        if (take)
            std::memcpy(f.data->data() + f.filled, bytes, size_t(take));
        f.filled += take;
        ++f.nextFragment;
        if (recovered)
            f.recovered = true;
        if (!f.Full())
            TakeWaitingFragments(s, f);
        return 0;
    }
    s.waitingFragments[fragment].assign(bytes, bytes + n);
    if (recovered)
        s.recoveredFragments.insert(fragment);
    return n;
}

void CReceiverCore::RemovePending(StreamState& s, std::map<uint64_t, FrameInfoPtr>::iterator it)
{
    s.pendingBytes -= std::min<uint64_t>(s.pendingBytes, it->second->data->size());
    s.pendingFrames.erase(it);
}

void CReceiverCore::AddLost(StreamState& s, uint64_t n)
{
    const uint64_t room = std::numeric_limits<uint32_t>::max() - s.framesLost;
    s.framesLost += uint32_t(std::min(n, room));
}

void CReceiverCore::OutputFrames(EStream stream, int64_t now)
{
    StreamState& s = m_Streams[stream];
    for (auto it = s.pendingFrames.begin(); it != s.pendingFrames.end();) {
        const uint64_t number = it->first;
        FrameInfo& f = *it->second;
        const MediaSession* session = FindSession(stream, f.headPacket);
        if (!session) {
            ++it;
            continue;
        }
        auto flags = s.frameFlags.find(number);
        if (flags != s.frameFlags.end())
            f.keyFrame = flags->second & 1;
        const uint32_t delayMs = f.keyFrame ? m_Config.keyFrameDelayMs : m_Config.frameDelayMs;
        const int64_t deadline =
            session->EstimateTimestamp(Saturate(__int128(now) - __int128(delayMs) * 1000000));
        const bool due = int64_t(f.timestamp) < deadline;
        if (f.Full()) {
            if (number == s.nextFrame || (number < s.nextFrame && s.nextFrame - number > kResyncFrameGap)) {
                s.ready.push_back(it->second);
                if (f.recovered && s.framesRecovered != std::numeric_limits<uint32_t>::max())
                    ++s.framesRecovered;
                s.nextFrame = number + 1;
            } else if (number > s.nextFrame) {
                if (!due)
                    break;
                AddLost(s, number - s.nextFrame);
                s.ready.push_back(it->second);
                s.nextFrame = number + 1;
            }
            // else: a late frame just below the next one; dropped
        } else {
            if (!due || std::next(it) == s.pendingFrames.end())
                break;
            // Frames behind the position were counted when it moved past them.
            if (number >= s.nextFrame) {
                s.nextFrame = number + 1;
                AddLost(s, 1);
            }
        }
        auto gone = it++;
        RemovePending(s, gone);
    }
}

// ---- loss tracking: records from the camera ----

bool CReceiverCore::OnDataPacket(uint64_t packet, int64_t now)
{
    if (m_Received.insert(packet).second)
        ++m_Stats[1];
    m_ToConfirm.insert(packet);
    m_Tracked.emplace(packet, now);
    if (m_Requested.count(packet)) {
        ++m_Stats[3];
        return true;
    }
    return false;
}

void CReceiverCore::OnFrameFlags(const SRecord& rec, int64_t now)
{
    if (rec.selector != 0)
        return;
    CReader r(rec.payload, rec.length);
    uint16_t id = 0;
    if (!r.Read16(id))
        return;
    m_Acknowledgements.insert(id);
    if (!m_ReportTimes.emplace(id, now).second)
        return;
    StreamState& video = m_Streams[kVideo];
    uint64_t frame = 0;
    uint16_t flags = 0;
    while (r.Has(size_t(m_Widths.frame) + 2)) {
        r.Read(m_Widths.frame, frame);
        r.Read16(flags);
        frame = video.frameRef.Widen(frame, WidthMask(m_Widths.frame));
        if (video.frameFlags.emplace(frame, flags).second && video.frameFlags.size() > 512)
            video.frameFlags.erase(video.frameFlags.begin());
        auto pending = video.pendingFrames.find(frame);
        if (pending != video.pendingFrames.end())
            pending->second->keyFrame = flags & 1;
    }
}

void CReceiverCore::OnConfirmation(const SRecord& rec, int64_t now)
{
    CReader r(rec.payload, rec.length);
    if (m_Variant != 1 && rec.selector == 0) {
        uint64_t v = 0;
        while (r.Read(m_Widths.frame, v)) {
            for (auto it = m_Requested.begin(); it != m_Requested.end();) {
                if (uint32_t(*it) == uint32_t(v))
                    it = m_Requested.erase(it);
                else
                    ++it;
            }
        }
        return;
    }
    if (rec.selector == 1 || m_Variant != 1) {
        uint16_t id = 0;
        while (r.Read16(id))
            m_PendingRequests.erase(id);
        return;
    }
    // Variant 1, selectors 0, 2, 3: the camera's report of what it resent.
    uint16_t id = 0;
    if (!r.Read16(id))
        return;
    m_Acknowledgements.insert(id);
    if (!m_ReportTimes.emplace(id, now).second)
        return;
    uint64_t first = 0, count = 0;
    while (r.Has(size_t(m_Widths.packet) + 1)) {
        r.Read(m_Widths.packet, first);
        r.Read(1, count);
        first = m_PacketRef.Widen(first, WidthMask(m_Widths.packet));
        for (uint64_t i = 0; i <= count; ++i)
            if (!m_Received.count(first + i))
                m_Requested.erase(first + i);
    }
}

// ---- feedback ----

std::vector<uint64_t> CReceiverCore::MissingPackets() const
{
    std::vector<uint64_t> out;
    if (m_Received.size() < 2)
        return out;
    auto req = m_Requested.begin();
    for (auto it = m_Received.begin(), next = std::next(it); next != m_Received.end(); it = next++) {
        uint64_t x = *it + 1;
        req = m_Requested.lower_bound(x);
        while (x < *next && out.size() < 1024) {
            if (req != m_Requested.end() && *req == x) {
                ++x;
                ++req;
                continue;
            }
            out.push_back(x++);
        }
        if (out.size() >= 1024)
            break;
    }
    return out;
}

void CReceiverCore::StoreRequest(const uint8_t* bytes, size_t size, int64_t now)
{
    if (!m_PendingRequests.count(m_RequestId)) {
        RequestEntry e;
        e.bytes = std::make_shared<std::vector<uint8_t>>(bytes, bytes + size);
        e.created = now;
        e.lastSent = now;
        m_PendingRequests.emplace(m_RequestId, std::move(e));
    }
    ++m_RequestId;
}

void CReceiverCore::AddResendRequests(uint8_t* buf, size_t& pos, int64_t now)
{
    const size_t w2 = m_Widths.packet;
    while (pos <= 1441 && !m_Received.empty() && m_Requested.size() < kMaxRequestedPackets) {
        const std::vector<uint64_t> missing = MissingPackets();
        if (missing.empty())
            return;
        if (kMaxFeedback - pos < w2 + (m_Variant == 0 ? 6 : 5))
            return;
        const size_t start = pos;
        buf[pos] = 0x07;
        WriteLE(buf + pos + 2, m_RequestId, 2);
        pos += 4;
        std::vector<uint64_t> written;
        if (m_Variant == 0) {
            const uint64_t first = missing[0];
            WriteLE(buf + pos, first, unsigned(w2));
            pos += w2;
            written.push_back(first);
            for (size_t i = 1; i < missing.size(); ++i) {
                const uint64_t d = missing[i] - first;
                if (d > 255 || pos - start - 2 + 1 > 255 || pos >= kMaxFeedback)
                    break;
                buf[pos++] = uint8_t(d);
                written.push_back(missing[i]);
            }
        } else {
            size_t i = 0;
            while (i < missing.size()) {
                if (pos - start - 2 + w2 + 1 > 255 || pos + w2 + 1 > kMaxFeedback)
                    break;
                size_t run = 1;
                while (i + run < missing.size() && run < 256 && missing[i + run] == missing[i] + run)
                    ++run;
                WriteLE(buf + pos, missing[i], unsigned(w2));
                buf[pos + w2] = uint8_t(run - 1);
                pos += w2 + 1;
                written.insert(written.end(), missing.begin() + long(i), missing.begin() + long(i + run));
                i += run;
            }
        }
        for (uint64_t n : written) {
            m_Requested.insert(n);
            if (m_Tracked.emplace(n, now).second && m_Variant == 1)
                ++m_Stats[4];
        }
        buf[start + 1] = uint8_t(pos - start - 2);
        StoreRequest(buf + start, pos - start, now);
    }
}

void CReceiverCore::AddAcknowledgements(uint8_t* buf, size_t& pos)
{
    if (m_Acknowledgements.empty() || pos >= 1449)
        return;
    const size_t start = pos;
    buf[pos] = 0x28;
    pos += 2;
    while (!m_Acknowledgements.empty() && pos <= 1450 && pos - start - 2 + 2 <= 255) {
        WriteLE(buf + pos, *m_Acknowledgements.begin(), 2);
        pos += 2;
        m_Acknowledgements.erase(m_Acknowledgements.begin());
    }
    buf[start + 1] = uint8_t(pos - start - 2);
}

void CReceiverCore::AddConfirmations(uint8_t* buf, size_t& pos, int64_t now)
{
    if (pos == 0 && ElapsedMs(now, m_LastConfirmation) < int64_t(m_Config.confirmIntervalMs))
        return;
    const size_t w2 = m_Widths.packet;
    while (pos <= 1443 && !m_ToConfirm.empty() && kMaxFeedback - pos >= w2 + 5) {
        const size_t start = pos;
        buf[pos] = 0x08;
        WriteLE(buf + pos + 2, m_RequestId, 2);
        pos += 4;
        while (!m_ToConfirm.empty() && pos - start - 2 + w2 + 1 <= 255 && pos + w2 + 1 <= kMaxFeedback) {
            const uint64_t first = *m_ToConfirm.begin();
            size_t run = 0;
            auto it = m_ToConfirm.begin();
            while (it != m_ToConfirm.end() && run < 256 && *it == first + run) {
                it = m_ToConfirm.erase(it);
                ++run;
            }
            WriteLE(buf + pos, first, unsigned(w2));
            buf[pos + w2] = uint8_t(run - 1);
            pos += w2 + 1;
        }
        buf[start + 1] = uint8_t(pos - start - 2);
        StoreRequest(buf + start, pos - start, now);
        if (pos >= 1444)
            break;
    }
    if (m_ToConfirm.empty())
        m_LastConfirmation = now;
}

void CReceiverCore::RepeatRequests(uint8_t* buf, size_t& pos, int64_t now)
{
    for (auto& entry : m_PendingRequests) {
        RequestEntry& e = entry.second;
        if (ElapsedMs(now, e.lastSent) < int64_t(m_Config.repeatIntervalMs))
            continue;
        if (pos + e.bytes->size() > kMaxFeedback)
            continue;
        std::memcpy(buf + pos, e.bytes->data(), e.bytes->size());
        pos += e.bytes->size();
        e.lastSent = now;
    }
}

void CReceiverCore::AddStatistics(uint8_t* buf, size_t& pos, int64_t now)
{
    if (pos > 1394 || ElapsedMs(now, m_LastStatistics) < int64_t(m_Config.statisticsIntervalMs))
        return;
    const auto rec = BuildStatistics(m_Stats);
    std::memcpy(buf + pos, rec.data(), rec.size());
    pos += rec.size();
    m_LastStatistics = now;
}

size_t CReceiverCore::BuildFeedback(uint8_t* buf, int64_t now)
{
    std::memset(buf, 0, kMaxFeedback);
    size_t pos = 0;
    while (!m_Echoes.empty()) {
        const size_t at = pos;
        const auto echo = BuildSessionStartEcho(m_Echoes.begin()->first, m_Echoes.begin()->second);
        std::memcpy(buf + pos, echo.data(), echo.size());
        pos += echo.size();
        m_Echoes.erase(m_Echoes.begin());
        if (at >= 1440)
            break;
    }
    if (m_Variant == 0) {
        AddResendRequests(buf, pos, now);
        RepeatRequests(buf, pos, now);
    } else if (m_Variant == 1) {
        AddResendRequests(buf, pos, now);
        AddAcknowledgements(buf, pos);
        AddConfirmations(buf, pos, now);
        RepeatRequests(buf, pos, now);
        if (m_StatisticsWanted)
            AddStatistics(buf, pos, now);
    }
    return pos;
}

void CReceiverCore::Housekeeping(int64_t now)
{
    for (StreamState& s : m_Streams) {
        while (s.pendingFrames.size() > 32)
            RemovePending(s, s.pendingFrames.begin());
        while (s.waitingFragments.size() > 256)
            s.waitingFragments.erase(s.waitingFragments.begin());
        while (s.seenFragments.size() > 256)
            s.seenFragments.erase(s.seenFragments.begin());
        while (s.recoveredFragments.size() > 256)
            s.recoveredFragments.erase(s.recoveredFragments.begin());
    }
    const int64_t maxAge = m_Config.frameDelayMs;
    for (auto it = m_PendingRequests.begin(); it != m_PendingRequests.end();) {
        if (ElapsedMs(now, it->second.created) > maxAge)
            it = m_PendingRequests.erase(it);
        else
            ++it;
    }
    while (!m_Tracked.empty() && ElapsedMs(now, m_Tracked.begin()->second) > maxAge) {
        const uint64_t n = m_Tracked.begin()->first;
        m_Requested.erase(n);
        if (!m_Received.erase(n))
            ++m_Stats[2];
        m_ToConfirm.erase(n);
        m_Tracked.erase(m_Tracked.begin());
    }
    while (!m_ReportTimes.empty() && ElapsedMs(now, m_ReportTimes.begin()->second) > 4 * maxAge)
        m_ReportTimes.erase(m_ReportTimes.begin());
    while (m_Echoes.size() > 512)
        m_Echoes.erase(m_Echoes.begin());
}

} // namespace pvtp
