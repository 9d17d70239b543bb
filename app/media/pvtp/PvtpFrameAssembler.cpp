#include "media/pvtp/PvtpFrameAssembler.h"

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

void MediaSession::AddSample(uint64_t t, int64_t a)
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

int64_t MediaSession::EstimateTimestamp(int64_t x) const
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

// ---- sessions ----

CFrameAssembler::CFrameAssembler(EStream stream, const SConfig& config, const SWidths& widths,
                                 SPendingBudget& budget, IFrameListener& listener, std::string logPrefix)
    : m_Stream(stream), m_MaxFrameBytes(stream == kVideo ? kMaxVideoFrameBytes : kMaxAudioFrameBytes),
      m_Config(config), m_Widths(widths), m_Budget(budget), m_Listener(listener),
      m_Prefix(std::move(logPrefix))
{
}

void CFrameAssembler::SessionStart(uint64_t startPacket, uint32_t sessionId)
{
    if (m_MediaSessions.count(startPacket))
        return;
    // Keep a few sessions: expire the oldest one except the one the latest frame came in.
    if (m_MediaSessions.size() >= kMaxMediaSessions) {
        auto victim = m_MediaSessions.end();
        for (auto it = m_MediaSessions.begin(); it != m_MediaSessions.end(); ++it) {
            if (it->first == m_LastUsedSession)
                continue;
            if (victim == m_MediaSessions.end() || it->second.created < victim->second.created)
                victim = it;
        }
        m_MediaSessions.erase(victim);
    }
    MediaSession& m = m_MediaSessions[startPacket];
    m.sessionId = sessionId;
    m.clockRate = m_ClockRate;
    m.created = ++m_SessionsCreated;
}

const MediaSession* CFrameAssembler::FindSession(uint64_t packet) const
{
    auto it = m_MediaSessions.upper_bound(packet);
    if (it == m_MediaSessions.begin())
        return nullptr;
    return &std::prev(it)->second;
}

MediaSession* CFrameAssembler::FindSession(uint64_t packet)
{
    return const_cast<MediaSession*>(static_cast<const CFrameAssembler*>(this)->FindSession(packet));
}

// ---- reassembly ----

uint64_t CFrameAssembler::CollectFrameHead(const uint8_t* payload, size_t length, uint8_t selector,
                                           uint64_t packet, bool recovered, bool keyHead, int64_t now)
{
    const unsigned sizeWidth = unsigned(selector & 3) + 1;
    if (length < size_t(m_Widths.frame) + m_Widths.timestamp + sizeWidth + m_Widths.fragment)
        return 0;
    MediaSession* session = FindSession(packet);
    if (!session) {
        CoreLogError("%s: CollectFrameHead: Invalid session", m_Prefix.c_str());
        return 0;
    }
    m_LastUsedSession = std::prev(m_MediaSessions.upper_bound(packet))->first;
    // A session announced before the description learns the rate once it is known.
    if (session->clockRate == 0)
        session->clockRate = m_ClockRate;
    if (session->clockRate == 0)
        return 0;
    CReader r(payload, length);
    uint64_t frame = 0, ts = 0, size = 0, fragment = 0;
    r.Read(m_Widths.frame, frame);
    r.Read(m_Widths.timestamp, ts);
    r.Read(sizeWidth, size);
    r.Read(m_Widths.fragment, fragment);
    frame = m_FrameRef.Widen(frame, WidthMask(m_Widths.frame));
    ts = session->timestampRef.Widen(ts, WidthMask(m_Widths.timestamp));
    fragment = m_FragmentRef.Widen(fragment, WidthMask(m_Widths.fragment));

    if (!m_SeenFragments.insert(fragment).second)
        return 0;
    if (m_PendingFrames.count(frame)) {
        CoreLogError("%s: CollectFrameHead: Frame already exists", m_Prefix.c_str());
        return 0;
    }
    if (size > m_MaxFrameBytes || m_Budget.used + size > m_Budget.limit) {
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
    auto flags = m_FrameFlags.find(frame);
    if (flags != m_FrameFlags.end())
        f->keyFrame = flags->second & 1;
    TakeWaitingFragments(*f);

    if (copied == size && frame == m_NextFrame) {
        m_NextFrame = frame + 1;
        m_Listener.OnFrame(m_Stream, session->sessionId, f);
    } else {
        m_PendingFrames.emplace(frame, f);
        m_PendingBytes += size;
        m_Budget.used += size;
    }
    return copied;
}

void CFrameAssembler::TakeWaitingFragments(FrameInfo& f)
{
    while (!f.Full()) {
        auto w = m_WaitingFragments.find(f.nextFragment);
        if (w == m_WaitingFragments.end())
            break;
        if (m_RecoveredFragments.count(f.nextFragment))
            f.recovered = true;
        const uint64_t n = std::min<uint64_t>(w->second.size(), f.data->size() - f.filled);
        if (n)
            std::memcpy(f.data->data() + f.filled, w->second.data(), size_t(n));
        f.filled += n;
        ++f.nextFragment;
        m_WaitingFragments.erase(w);
    }
}

uint64_t CFrameAssembler::CollectFragment(const uint8_t* payload, size_t length, bool recovered)
{
    if (length < m_Widths.fragment) {
        base::LogRecord(base::CFmtTxt<>("%0%: Invalid Tail size").Arg(m_Prefix), logrec_error);
        return 0;
    }
    uint64_t fragment = ReadLE(payload, m_Widths.fragment);
    fragment = m_FragmentRef.Widen(fragment, WidthMask(m_Widths.fragment));
    if (!m_SeenFragments.insert(fragment).second)
        return 0;
    const uint8_t* bytes = payload + m_Widths.fragment;
    const size_t n = length - m_Widths.fragment;
    for (auto& entry : m_PendingFrames) {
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
            TakeWaitingFragments(f);
        return 0;
    }
    m_WaitingFragments[fragment].assign(bytes, bytes + n);
    if (recovered)
        m_RecoveredFragments.insert(fragment);
    return n;
}

void CFrameAssembler::NoteFrameFlags(uint64_t rawFrame, uint16_t flags)
{
    const uint64_t frame = m_FrameRef.Widen(rawFrame, WidthMask(m_Widths.frame));
    if (m_FrameFlags.emplace(frame, flags).second && m_FrameFlags.size() > kKeptFrameFlags)
        m_FrameFlags.erase(m_FrameFlags.begin());
    auto pending = m_PendingFrames.find(frame);
    if (pending != m_PendingFrames.end())
        pending->second->keyFrame = flags & 1;
}

// ---- playout ----

void CFrameAssembler::RemovePending(Pending::iterator it)
{
    const uint64_t size = std::min<uint64_t>(m_PendingBytes, it->second->data->size());
    m_PendingBytes -= size;
    m_Budget.used -= std::min(m_Budget.used, size);
    m_PendingFrames.erase(it);
}

void CFrameAssembler::AddLost(uint64_t n)
{
    const uint64_t room = std::numeric_limits<uint32_t>::max() - m_Counters.lost;
    m_Counters.lost += uint32_t(std::min(n, room));
}

void CFrameAssembler::OutputFrames(int64_t now)
{
    for (auto it = m_PendingFrames.begin(); it != m_PendingFrames.end();) {
        const uint64_t number = it->first;
        const FrameInfoPtr frame = it->second;
        FrameInfo& f = *frame;
        const MediaSession* session = FindSession(f.headPacket);
        if (!session) {
            ++it;
            continue;
        }
        auto flags = m_FrameFlags.find(number);
        if (flags != m_FrameFlags.end())
            f.keyFrame = flags->second & 1;
        const uint32_t delayMs = f.keyFrame ? m_Config.keyFrameDelayMs : m_Config.frameDelayMs;
        const int64_t deadline =
            session->EstimateTimestamp(Saturate(__int128(now) - __int128(delayMs) * 1000000));
        const bool due = int64_t(f.timestamp) < deadline;
        bool deliver = false;
        if (f.Full()) {
            if (number == m_NextFrame || (number < m_NextFrame && m_NextFrame - number > kResyncFrameGap)) {
                deliver = true;
                if (f.recovered && m_Counters.recovered != std::numeric_limits<uint32_t>::max())
                    ++m_Counters.recovered;
                m_NextFrame = number + 1;
            } else if (number > m_NextFrame) {
                if (!due)
                    break;
                AddLost(number - m_NextFrame);
                deliver = true;
                m_NextFrame = number + 1;
            }
            // else: a late frame just below the next one; dropped
        } else {
            if (!due || std::next(it) == m_PendingFrames.end())
                break;
            // Frames behind the position were counted when it moved past them.
            if (number >= m_NextFrame) {
                m_NextFrame = number + 1;
                AddLost(1);
            }
        }
        const uint32_t sessionId = session->sessionId;
        auto gone = it++;
        RemovePending(gone);
        if (deliver)
            m_Listener.OnFrame(m_Stream, sessionId, frame);
    }
}

void CFrameAssembler::Trim()
{
    while (m_PendingFrames.size() > kKeptPendingFrames)
        RemovePending(m_PendingFrames.begin());
    while (m_WaitingFragments.size() > kKeptFragmentNumbers)
        m_WaitingFragments.erase(m_WaitingFragments.begin());
    while (m_SeenFragments.size() > kKeptFragmentNumbers)
        m_SeenFragments.erase(m_SeenFragments.begin());
    while (m_RecoveredFragments.size() > kKeptFragmentNumbers)
        m_RecoveredFragments.erase(m_RecoveredFragments.begin());
}

SAssemblerLoad CFrameAssembler::Load() const
{
    return {m_PendingFrames.size(), m_WaitingFragments.size(), m_SeenFragments.size(), m_MediaSessions.size(),
            m_PendingBytes};
}

} // namespace pvtp
