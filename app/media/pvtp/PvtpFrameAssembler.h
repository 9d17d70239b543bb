// Frame reassembly and playout of one PVTP stream (video or audio): frame heads and fragments
// become frames, each camera session keeps a media clock that maps its timestamps to local time,
// and finished frames leave in frame-number order, once due, through a listener. No I/O; time is
// given by the caller (host-clock nanoseconds). One thread uses it at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media/pvtp/PvtpFramePosition.h"
#include "media/pvtp/PvtpWire.h"

namespace pvtp {

enum EStream
{
    kVideo = 0,
    kAudio = 1
};

// One frame under reassembly; shared with the listener that receives it.
struct FrameInfo
{
    // The bytes received so far; they grow to `size` as they come, so that a head that only
    // claims a large frame costs nothing until its bytes arrive.
    std::shared_ptr<std::vector<uint8_t>> data;
    uint64_t size = 0; // as the head announced it
    uint64_t headPacket = 0;
    uint64_t timestamp = 0;
    uint64_t nextFragment = 0;
    uint64_t filled = 0;
    int64_t arrival = 0;  // host-clock time of the head
    bool clocked = false; // its head is a sample of the media clock already
    bool recovered = false;
    bool keyFrame = false;

    bool Full() const { return filled >= size; }
    // Appends what fits of n bytes; the number taken.
    uint64_t Append(const uint8_t* bytes, uint64_t n)
    {
        const uint64_t take = std::min(n, size - filled);
        data->insert(data->end(), bytes, bytes + take);
        filled += take;
        return take;
    }
};
using FrameInfoPtr = std::shared_ptr<FrameInfo>;

// One camera session of one stream, with its media clock.
struct MediaSession
{
    static constexpr size_t kMaxSamples = 1024;
    // A head whose timestamp lies further off the clock than this is forged or stray, and takes
    // no part; unless a run of heads in a row off the clock shows that the clock is wrong.
    static constexpr int64_t kMaxOffsetMs = 10000;
    // Such a run is judged once it has this many heads over at least this long: when their own
    // spacing contradicts the clock rate, the stream's rate is taken (a description may declare a
    // rate its timestamps do not keep); when they agree on a new offset, the camera's clock
    // jumped. Either way the clock starts anew from them.
    static constexpr uint32_t kNewOffsetSamples = 8;
    static constexpr int64_t kMinRunNs = 200000000;
    static constexpr int64_t kRateTolerancePercent = 25;
    // A rate taken from the stream is measured again over each span this many times longer than
    // the last, until one this long, as the heads it spans show it more exactly.
    static constexpr int64_t kRefineFactor = 4;
    static constexpr int64_t kRefinedSpanNs = 64000000000;

    enum class EAdmission
    {
        Admitted,
        Refused,        // off the clock: takes no part
        ClockRestarted, // a run agreeing on a new offset starts the clock anew
        RateTaken,      // the clock runs at the rate of the stream's own spacing from now on
    };

    struct SHead
    {
        uint64_t timestamp = 0;
        int64_t arrivalNs = 0;
    };

    uint32_t sessionId = 0;
    uint32_t clockRate = 0;
    uint64_t created = 0; // creation order, for expiry
    bool hasSample = false;
    int64_t firstArrival = 0;
    uint64_t firstTimestamp = 0;
    CWidener timestampRef{0};
    std::list<std::pair<int64_t, int64_t>> samples; // (media ms, local ms)
    __int128 sumMedia = 0;
    __int128 sumLocal = 0;
    // The heads in a row off the clock, each later than the one before.
    uint32_t offClock = 0;
    SHead runFirst, runLast;
    __int128 offClockOffset = 0; // of the run's first head
    bool runAgrees = true;       // on that offset
    // The rate was taken from the stream, measured from `paceAnchor` over `paceSpanNs`.
    bool paced = false;
    SHead paceAnchor;
    int64_t paceSpanNs = 0;

    // Whether a head belongs on this clock, and what it changed.
    EAdmission Admit(uint64_t timestamp, int64_t arrivalNs);
    void AddSample(uint64_t timestamp, int64_t arrivalNs);
    // Estimated media timestamp at local time x (ns); -1 without a sample.
    int64_t EstimateTimestamp(int64_t xNs) const;

private:
    void Restart();
    // Timestamp ticks a second between two heads; 0 when they show none.
    static uint32_t RateBetween(const SHead& from, const SHead& to);
    bool Contradicts(uint32_t rate, int64_t tolerancePercent) const;
};

// Takes the finished frames.
class IFrameListener
{
public:
    // A complete frame, in frame-number order, with the id the camera gave its session.
    virtual void OnFrame(EStream stream, uint32_t sessionId, const FrameInfoPtr& frame) = 0;

protected:
    ~IFrameListener() = default;
};

// Frames given up and frames that needed a resent packet, as the receiver reports them, and the
// heads refused.
struct SFrameCounters
{
    uint32_t lost = 0;
    uint32_t recovered = 0;
    uint32_t offClock = 0; // heads refused as off the media clock
};

// How much the assembler holds, for checks of its bounds.
struct SAssemblerLoad
{
    size_t pendingFrames = 0;
    size_t waitingFragments = 0;
    size_t seenFragments = 0;
    size_t mediaSessions = 0;
    uint64_t pendingBytes = 0;
};

class CFrameAssembler
{
public:
    // Bounds on what the camera may announce.
    static constexpr uint64_t kMaxVideoFrameBytes = 16u << 20;
    static constexpr uint64_t kMaxAudioFrameBytes = 1u << 20;
    static constexpr size_t kMaxMediaSessions = 8;
    // Frames on time behind the position, that it never passed, that move it back to them.
    static constexpr size_t kFramesBelowToMoveBack = 3;
    // What the housekeeping keeps.
    static constexpr size_t kKeptPendingFrames = 32;
    static constexpr size_t kKeptFragmentNumbers = 256;
    static constexpr size_t kKeptFrameFlags = 512;

    // `config` gives the playout delays and must outlive the assembler, as must `listener` and
    // the widths. The frames under reassembly hold at most `pendingLimit` bytes.
    CFrameAssembler(EStream stream, const SConfig& config, const SWidths& widths, uint64_t pendingLimit,
                    IFrameListener& listener, std::string logPrefix);

    // Timestamp ticks per second, from the session description; sessions learn it when they
    // have none yet.
    void SetClockRate(uint32_t rate) { m_ClockRate = rate; }
    void SessionStart(uint64_t startPacket, uint32_t sessionId);
    // A frame head (type 9, 11 or 13 with selector s) or a fragment; each returns the bytes it
    // took (head) or kept waiting (fragment).
    uint64_t CollectFrameHead(const uint8_t* payload, size_t length, uint8_t selector, uint64_t packet,
                              bool recovered, bool keyHead, int64_t nowNs);
    uint64_t CollectFragment(const uint8_t* payload, size_t length, bool recovered);
    // The camera's key-frame flags of a frame (its number as it came).
    void NoteFrameFlags(uint64_t rawFrame, uint16_t flags);
    // Delivers the frames that are complete and due, gives up the overdue incomplete ones.
    void OutputFrames(int64_t nowNs);
    // Cuts the pending frames and the fragment records back to their bounds, oldest first.
    void Trim();

    // The session a packet belongs to: the one with the greatest start packet not above it.
    const MediaSession* FindSession(uint64_t packet) const;
    SFrameCounters Counters() const;
    SAssemblerLoad Load() const;
    // Number of the next frame to deliver.
    uint64_t Position() const { return m_Position.Next(); }

private:
    using Pending = std::map<uint64_t, FrameInfoPtr>;

    MediaSession* FindSession(uint64_t packet);
    void TakeWaitingFragments(FrameInfo& f);
    // Whether a pending frame is due for playout; it takes the key-frame flag of its report.
    bool Due(uint64_t number, FrameInfo& f, const MediaSession& session, int64_t nowNs,
             bool& waitedLong) const;
    // Evicts the pending frames that came first until `size` more bytes fit the limit.
    void MakeRoom(uint64_t size);
    void RemovePending(Pending::iterator it);
    // The frame at the position leaves for the listener.
    void Deliver(uint64_t number, MediaSession& session, const FrameInfoPtr& frame);

    const EStream m_Stream;
    const uint64_t m_MaxFrameBytes;
    const uint64_t m_PendingLimit;
    const SConfig& m_Config;
    const SWidths& m_Widths;
    IFrameListener& m_Listener;
    const std::string m_Prefix;

    uint32_t m_ClockRate = 0;
    CWidener m_FrameRef;
    CWidener m_FragmentRef;
    CFramePosition m_Position; // set by the first head
    uint32_t m_Recovered = 0;
    uint32_t m_OffClock = 0;
    std::map<uint64_t, std::vector<uint8_t>> m_WaitingFragments;
    Pending m_PendingFrames;
    uint64_t m_PendingBytes = 0;
    std::map<uint64_t, uint16_t> m_FrameFlags;
    std::set<uint64_t> m_SeenFragments;
    std::set<uint64_t> m_RecoveredFragments;
    std::map<uint64_t, MediaSession> m_MediaSessions;
    uint64_t m_SessionsCreated = 0;
    uint64_t m_LastUsedSession = 0; // start packet of the session of the latest head
};

} // namespace pvtp
