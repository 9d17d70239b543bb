/*
 * Rebuilds the frames of one stream from packets and hands them to the listener in order of frame
 * number. CollectFrameHead opens a frame, CollectFragment extends it or sets the bytes aside until
 * their turn comes, and OutputFrames delivers or gives up pending frames as time passes. The
 * session in which a head arrived supplies a media clock that relates timestamps to arrival times;
 * it decides which heads are believable and when a frame is due. m_Position, shared by these
 * paths, holds the next number to deliver. SessionStart has to come before the heads of its
 * session.
 */
#include "media/pvtp/PvtpFrameAssembler.h"

#include <algorithm>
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

namespace {

// Hostile timestamps may be anywhere in 64 bits: compute wide and saturate.
int64_t LocalMs(const MediaSession& m, int64_t arrival)
{
    return Saturate((__int128(arrival) - m.firstArrival) / 1000000);
}

int64_t MediaMs(const MediaSession& m, uint64_t timestamp)
{
    // The unsigned difference is read as signed, so a timestamp before the first gives negative
    // time: 3000 ticks earlier at rate 90000 is -33 ms. clockRate must not be zero.
    return Saturate((__int128(int64_t(timestamp - m.firstTimestamp))) * 1000 / m.clockRate);
}

} // namespace

uint32_t MediaSession::RateBetween(const SHead& from, const SHead& to)
{
    if (to.arrivalNs <= from.arrivalNs || to.timestamp <= from.timestamp)
        return 0;
    // Ticks per second, rounded to the nearest by adding half the divisor: 45000 ticks in 500 ms
    // give 90000. A result of 0 means that no usable rate was measured.
    const __int128 rate =
        (__int128(to.timestamp - from.timestamp) * 1000000000 + (to.arrivalNs - from.arrivalNs) / 2) /
        (to.arrivalNs - from.arrivalNs);
    return rate > 0 && rate <= std::numeric_limits<uint32_t>::max() ? uint32_t(rate) : 0;
}

bool MediaSession::Contradicts(uint32_t rate, int64_t tolerancePercent) const
{
    const __int128 difference = __int128(rate) - clockRate;
    // Multiplying both sides avoids a rounding division. With clockRate 90000 and a tolerance of
    // 10, a rate of 100000 contradicts (1000000 > 900000) and 98000 does not.
    return (difference < 0 ? -difference : difference) * 100 > __int128(clockRate) * tolerancePercent;
}

// Drops the samples and the origin but keeps clockRate and the pace fields. The next AddSample
// then sets a new origin, as samples in milliseconds from the old one cannot be mixed with new
// ones.
void MediaSession::Restart()
{
    offClock = 0;
    hasSample = false;
    samples.clear();
    sumMedia = sumLocal = 0;
}

MediaSession::EAdmission MediaSession::Admit(uint64_t t, int64_t a)
{
    // Without samples there is nothing to compare with, so the head is accepted; this also keeps
    // the division below from dividing by zero.
    if (!hasSample || !clockRate || samples.empty())
        return EAdmission::Admitted;
    // The offset is how far media time runs ahead of arrival time. If the samples average 20 ms
    // and this head is at media 500, local 460, its offset is 40 and it deviates by 20.
    const __int128 offset = __int128(MediaMs(*this, t)) - LocalMs(*this, a);
    const __int128 mean = (sumMedia - sumLocal) / __int128(samples.size());
    const auto far = [](__int128 d) { return d > kMaxOffsetMs || d < -kMaxOffsetMs; };
    if (!far(offset - mean)) {
        offClock = 0;
        return EAdmission::Admitted;
    }
    // A run goes on with time; a head from before its last starts a run of its own.
    if (offClock && t > runLast.timestamp && a >= runLast.arrivalNs) {
        ++offClock;
        runLast = {t, a};
        // Each head is compared with the offset of the run's first one. A stream that jumped to a
        // new position keeps one offset throughout, while stray timestamps scatter.
        runAgrees = runAgrees && !far(offset - offClockOffset);
    } else {
        offClock = 1;
        runFirst = runLast = {t, a};
        offClockOffset = offset;
        runAgrees = true;
    }
    // Both a number of heads and a span of time are required, so a quick burst cannot move the
    // clock.
    if (offClock < kNewOffsetSamples || runLast.arrivalNs - runFirst.arrivalNs < kMinRunNs)
        return EAdmission::Refused;
    // The rate is tested before the agreement of offsets, because restarting at a wrong rate would
    // only let the clock drift off again. The run's first head stays as the anchor from which
    // AddSample measures more precisely.
    const uint32_t own = RateBetween(runFirst, runLast);
    if (own && Contradicts(own, kRateTolerancePercent)) {
        clockRate = own;
        paced = true;
        paceAnchor = runFirst;
        paceSpanNs = runLast.arrivalNs - runFirst.arrivalNs;
        Restart();
        return EAdmission::RateTaken;
    }
    if (runAgrees) {
        Restart();
        return EAdmission::ClockRestarted;
    }
    // The rate fits but the offsets scatter, so this is no new clock; the next head off the clock
    // begins a new run.
    offClock = 0;
    return EAdmission::Refused;
}

void MediaSession::AddSample(uint64_t t, int64_t a)
{
    // A rate taken from a short run is measured again over a longer one.
    if (paced && paceSpanNs < kRefinedSpanNs && a - paceAnchor.arrivalNs >= paceSpanNs * kRefineFactor) {
        // Measured from the same anchor each time, so the span grows by at least kRefineFactor per
        // step and refinement ends once it reaches kRefinedSpanNs. A changed rate restarts the
        // clock, and the current frame becomes its first sample.
        const uint32_t own = RateBetween(paceAnchor, {t, a});
        if (own) {
            paceSpanNs = a - paceAnchor.arrivalNs;
            if (own != clockRate) {
                clockRate = own;
                Restart();
            }
        }
    }
    if (!hasSample) {
        hasSample = true;
        firstTimestamp = t;
        firstArrival = a;
    } else if (samples.size() >= kMaxSamples) {
        // The sums always cover exactly the stored samples, so the averages need no pass over the
        // deque.
        sumMedia -= samples.front().first;
        sumLocal -= samples.front().second;
        samples.pop_front();
    }
    // Must follow the origin being set above; the first sample is therefore 0, 0.
    const int64_t local = LocalMs(*this, a), media = MediaMs(*this, t);
    samples.emplace_back(media, local);
    sumMedia += media;
    sumLocal += local;
}

int64_t MediaSession::EstimateTimestamp(int64_t x) const
{
    if (samples.empty() || clockRate == 0)
        return -1;
    const __int128 n = __int128(samples.size());
    __int128 avgLocal, avgMedia;
    if (samples.size() == kMaxSamples) {
        // The shift divides by 1024, so it and kMaxSamples must change together.
        avgLocal = sumLocal >> 10;
        avgMedia = sumMedia >> 10;
    } else {
        avgLocal = sumLocal / n;
        avgMedia = sumMedia / n;
    }
    // Local time is moved to media time by the average offset. With averages of 200 local and 210
    // media, 500 ms after the first arrival is media time 510; at rate 90000 and a first timestamp
    // of 1000 the result is 1000 + 45900 = 46900.
    const __int128 ms = (__int128(x) - firstArrival) / 1000000 - avgLocal + avgMedia;
    return Saturate(__int128(int64_t(firstTimestamp)) + __int128(clockRate) * ms / 1000);
}

// ---- sessions ----

CFrameAssembler::CFrameAssembler(EStream stream, const SConfig& config, const SWidths& widths,
                                 uint64_t pendingLimit, IFrameListener& listener, std::string logPrefix)
    : m_Stream(stream), m_MaxFrameBytes(stream == kVideo ? kMaxVideoFrameBytes : kMaxAudioFrameBytes),
      m_PendingLimit(pendingLimit), m_Config(config), m_Widths(widths), m_Listener(listener),
      m_Prefix(std::move(logPrefix))
{
}

void CFrameAssembler::SessionStart(uint64_t startPacket, uint32_t sessionId)
{
    // A repeated announcement must not replace the session, which would lose its clock and
    // samples.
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
        // A victim exists only if kMaxMediaSessions is at least 2, since the last used session is
        // never chosen.
        m_MediaSessions.erase(victim);
    }
    MediaSession& m = m_MediaSessions[startPacket];
    m.sessionId = sessionId;
    m.clockRate = m_ClockRate;
    m.created = ++m_SessionsCreated;
}

const MediaSession* CFrameAssembler::FindSession(uint64_t packet) const
{
    // A session covers the packets from its start up to the next session's start. With starts at
    // 100 and 500, packet 300 belongs to 100, packet 500 to 500, and packet 99 to none.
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
    // The two low bits choose a size field of 1 to 4 bytes; selector 2 means 3 bytes.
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
    const bool frameLeapt = m_FrameRef.Leapt();
    ts = session->timestampRef.Widen(ts, WidthMask(m_Widths.timestamp));
    fragment = m_FragmentRef.Widen(fragment, WidthMask(m_Widths.fragment));
    if (frameLeapt || m_FragmentRef.Leapt()) {
        CoreLogError("%s: CollectFrameHead: Number far ahead of the stream", m_Prefix.c_str());
        return 0;
    }

    if (m_SeenFragments.count(fragment))
        return 0;
    if (m_PendingFrames.count(frame)) {
        CoreLogError("%s: CollectFrameHead: Frame already exists", m_Prefix.c_str());
        return 0;
    }
    // Checked before MakeRoom, which would otherwise throw out pending frames to fit a size that
    // is only claimed.
    if (size > m_MaxFrameBytes) {
        CoreLogError("%s: CollectFrameHead: Frame size %llu refused", m_Prefix.c_str(),
                     static_cast<unsigned long long>(size));
        return 0;
    }
    // A frame that could only play out hours from now (or long ago) is no frame of this stream.
    const uint32_t declaredRate = session->clockRate;
    // Admit may replace clockRate, which is why the old rate was saved for the log. After a
    // restart or a new rate the samples are gone, so this head becomes the first sample below.
    switch (session->Admit(ts, now)) {
    case MediaSession::EAdmission::Admitted:
    case MediaSession::EAdmission::ClockRestarted:
        break;
    case MediaSession::EAdmission::Refused:
        if (m_OffClock != std::numeric_limits<uint32_t>::max())
            ++m_OffClock;
        CoreLogError("%s: CollectFrameHead: Timestamp off the media clock", m_Prefix.c_str());
        return 0;
    case MediaSession::EAdmission::RateTaken:
        CoreLogInfo("%s: CollectFrameHead: Clock rate %u contradicted by the timestamps; %u taken from the "
                    "stream",
                    m_Prefix.c_str(), declaredRate, session->clockRate);
        break;
    }
    // Reached only by accepted heads, so a refused timestamp does not become the reference for
    // widening later ones.
    session->timestampRef.SetReference(ts);
    // The clock learns from the frames that come out, so that heads of frames that never
    // complete (forged ones among them) cannot move it; the first head starts it.
    const bool clocked = !session->hasSample;
    if (clocked)
        session->AddSample(ts, now);
    // Recorded only after every check has passed; a refused head that comes again is judged anew
    // instead of being dropped as a duplicate.
    m_SeenFragments.insert(fragment);
    if (!m_Position.Started())
        m_Position.Start(frame);
    // Runs before the new frame is inserted, so the frame cannot be evicted to make room for
    // itself.
    MakeRoom(size);

    auto f = std::make_shared<FrameInfo>();
    f->data = std::make_shared<std::vector<uint8_t>>();
    f->size = size;
    f->headPacket = packet;
    f->timestamp = ts;
    f->nextFragment = fragment + 1;
    f->arrival = now;
    // Tells Deliver that this frame is already in the clock, so that it is not sampled twice.
    f->clocked = clocked;
    f->recovered = recovered;
    f->keyFrame = keyHead;
    const uint64_t copied = f->Append(r.Here(), r.Remaining());
    // Flags can arrive before the head; when they did, they override the key mark passed in with
    // it.
    auto flags = m_FrameFlags.find(frame);
    if (flags != m_FrameFlags.end())
        f->keyFrame = flags->second & 1;
    TakeWaitingFragments(*f);

    // Only a frame held whole by its head packet and next in order skips the queue. One completed
    // by waiting fragments has copied less than its size here and goes out through OutputFrames.
    if (copied == size && frame == m_Position.Next()) {
        Deliver(frame, *session, f);
    } else {
        m_PendingFrames.emplace(frame, f);
        m_PendingBytes += size;
    }
    return copied;
}

void CFrameAssembler::MakeRoom(uint64_t size)
{
    // Evicts by arrival time, not by number. With a limit of 10, pending sizes 6 (oldest) and 3
    // and a new frame of 4, the 6 goes and 7 remain.
    while (!m_PendingFrames.empty() && m_PendingBytes + size > m_PendingLimit) {
        auto oldest = m_PendingFrames.begin();
        for (auto it = m_PendingFrames.begin(); it != m_PendingFrames.end(); ++it)
            if (it->second->arrival < oldest->second->arrival)
                oldest = it;
        RemovePending(oldest);
    }
}

void CFrameAssembler::TakeWaitingFragments(FrameInfo& f)
{
    // Takes an unbroken chain only. If 11 is next and 11, 12 and 14 are waiting, it takes 11 and
    // 12 and leaves the frame expecting 13.
    while (!f.Full()) {
        auto w = m_WaitingFragments.find(f.nextFragment);
        if (w == m_WaitingFragments.end())
            break;
        if (m_RecoveredFragments.count(f.nextFragment))
            f.recovered = true;
        f.Append(w->second.data(), w->second.size());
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
    // A fragment that arrives both normally and resent counts once. The order of the tests keeps a
    // number that leapt out of the seen set.
    if (m_FragmentRef.Leapt() || !m_SeenFragments.insert(fragment).second)
        return 0;
    const uint8_t* bytes = payload + m_Widths.fragment;
    const size_t n = length - m_Widths.fragment;
    for (auto& entry : m_PendingFrames) {
        FrameInfo& f = *entry.second;
        // Bytes are appended strictly in order, so a fragment fits only the frame that expects
        // exactly this number.
        if (f.nextFragment != fragment)
            continue;
        if (f.Full())
            return 0;
        f.Append(bytes, n);
        ++f.nextFragment;
        if (recovered)
            f.recovered = true;
        if (!f.Full())
            TakeWaitingFragments(f);
        return 0;
    }
    m_WaitingFragments[fragment].assign(bytes, bytes + n);
    // Remembers the origin of the bytes, so the frame that takes them later is still counted as
    // recovered.
    if (recovered)
        m_RecoveredFragments.insert(fragment);
    // Nonzero only for bytes set aside; a fragment appended to a frame returns 0 like a dropped
    // one.
    return n;
}

void CFrameAssembler::NoteFrameFlags(uint64_t rawFrame, uint16_t flags)
{
    const uint64_t frame = m_FrameRef.Widen(rawFrame, WidthMask(m_Widths.frame));
    if (m_FrameRef.Leapt())
        return;
    // Bit 0 marks a key frame. The map is ordered, so the lowest frame number is forgotten first.
    if (m_FrameFlags.emplace(frame, flags).second && m_FrameFlags.size() > kKeptFrameFlags)
        m_FrameFlags.erase(m_FrameFlags.begin());
    auto pending = m_PendingFrames.find(frame);
    if (pending != m_PendingFrames.end())
        pending->second->keyFrame = flags & 1;
}

// ---- playout ----

void CFrameAssembler::RemovePending(Pending::iterator it)
{
    m_PendingBytes -= std::min<uint64_t>(m_PendingBytes, it->second->size);
    m_PendingFrames.erase(it);
}

void CFrameAssembler::Deliver(uint64_t number, MediaSession& session, const FrameInfoPtr& frame)
{
    // The sample uses the arrival of the frame's head, not the time of delivery, so waiting in the
    // queue does not distort the clock.
    if (!frame->clocked)
        session.AddSample(frame->timestamp, frame->arrival);
    if (frame->recovered && m_Recovered != std::numeric_limits<uint32_t>::max())
        ++m_Recovered;
    m_Position.Deliver(number);
    m_Listener.OnFrame(m_Stream, session.sessionId, frame);
}

bool CFrameAssembler::Due(uint64_t number, FrameInfo& f, const MediaSession& session, int64_t now,
                          bool& waitedLong) const
{
    auto flags = m_FrameFlags.find(number);
    if (flags != m_FrameFlags.end())
        f.keyFrame = flags->second & 1;
    const uint32_t delayMs = f.keyFrame ? m_Config.keyFrameDelayMs : m_Config.frameDelayMs;
    // Asks which timestamp was current one delay ago; older frames are due. If the estimate is
    // 46900, a frame at 46000 is due and one at 47000 is not.
    const int64_t deadline = session.EstimateTimestamp(Saturate(__int128(now) - __int128(delayMs) * 1000000));
    // No genuine frame waits longer than its delay plus the delay of a key frame, whatever its
    // timestamp says: by then it is due.
    const int64_t maxWait = (int64_t(m_Config.frameDelayMs) + m_Config.keyFrameDelayMs) * 1000000;
    waitedLong = now - f.arrival >= maxWait;
    return waitedLong || int64_t(f.timestamp) < deadline;
}

void CFrameAssembler::OutputFrames(int64_t now)
{
    // Frames on time behind the position that it never passed: the stream goes on below a
    // position set by a stray frame. Enough of them move it back to the first.
    size_t below = 0;
    for (auto it = m_PendingFrames.begin(); it != m_PendingFrames.end() && it->first < m_Position.Next();
         ++it) {
        const MediaSession* session = FindSession(it->second->headPacket);
        bool waitedLong = false;
        // The count is raised last, so it covers only frames that have a session, are not due and
        // were never given up.
        if (session && !Due(it->first, *it->second, *session, now, waitedLong) &&
            !m_Position.GaveUp(it->first) && ++below == kFramesBelowToMoveBack) {
            m_Position.MoveBackTo(m_PendingFrames.begin()->first);
            break;
        }
    }
    // Walks in ascending order and stops at the first frame that has to wait, so no later one
    // overtakes it. With 10 next and a full 12 pending, 12 waits until it is due; then 10 and 11
    // are given up and 12 is delivered.
    for (auto it = m_PendingFrames.begin(); it != m_PendingFrames.end();) {
        const uint64_t number = it->first;
        // This copy keeps the frame alive after RemovePending erases its entry; `f` refers to it.
        const FrameInfoPtr frame = it->second;
        FrameInfo& f = *frame;
        MediaSession* session = FindSession(f.headPacket);
        if (!session) {
            ++it;
            continue;
        }
        bool waitedLong = false;
        const bool due = Due(number, f, *session, now, waitedLong);
        bool deliver = false;
        if (number < m_Position.Next()) {
            // Given up, but on time after all: not late. The position had leapt past the stream
            // (a forged or stray frame), and the stream takes it back.
            if (!due && m_Position.GaveUp(number)) {
                m_Position.MoveBackTo(number);
            } else if (!due) {
                ++it;
                continue;
            }
        }
        // Compared again because MoveBackTo may have lowered the position just above.
        if (number < m_Position.Next()) {
            // late: its number was passed already
        } else if (f.Full()) {
            if (number > m_Position.Next()) {
                if (!due)
                    break;
                m_Position.PassTo(number);
            }
            deliver = true;
        } else {
            // The newest frame may still complete, unless it waited too long.
            if (!due || (!waitedLong && std::next(it) == m_PendingFrames.end()))
                break;
            // One past the number, since this incomplete frame is itself given up.
            m_Position.PassTo(number + 1);
        }
        // The iterator moves on before its entry is erased. Removal also comes before delivery, so
        // the listener runs with the frame no longer pending.
        auto gone = it++;
        RemovePending(gone);
        if (deliver)
            Deliver(number, *session, frame);
    }
}

void CFrameAssembler::Trim()
{
    while (m_PendingFrames.size() > kKeptPendingFrames)
        RemovePending(m_PendingFrames.begin());
    while (m_WaitingFragments.size() > kKeptFragmentNumbers)
        m_WaitingFragments.erase(m_WaitingFragments.begin());
    // A duplicate is recognised only while its number is kept, so kKeptFragmentNumbers has to
    // cover the span over which packets may be resent.
    while (m_SeenFragments.size() > kKeptFragmentNumbers)
        m_SeenFragments.erase(m_SeenFragments.begin());
    while (m_RecoveredFragments.size() > kKeptFragmentNumbers)
        m_RecoveredFragments.erase(m_RecoveredFragments.begin());
}

SFrameCounters CFrameAssembler::Counters() const
{
    // The lost count is capped at the 32-bit maximum instead of wrapping; the other two are capped
    // where they are raised.
    return {uint32_t(std::min<uint64_t>(m_Position.Lost(), std::numeric_limits<uint32_t>::max())),
            m_Recovered, m_OffClock};
}

SAssemblerLoad CFrameAssembler::Load() const
{
    return {m_PendingFrames.size(), m_WaitingFragments.size(), m_SeenFragments.size(), m_MediaSessions.size(),
            m_PendingBytes};
}

} // namespace pvtp
