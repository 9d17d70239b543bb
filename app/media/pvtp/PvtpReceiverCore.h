// The receiver's protocol state without I/O: datagram parsing, frame reassembly and playout,
// loss tracking and the feedback datagram. Time is given by the caller (steady-clock
// nanoseconds), so that tests drive it in simulated time. One thread uses it at a time.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media/pvtp/PvtpWire.h"

namespace pvtp {

class CReceiverCore
{
public:
    enum EStream
    {
        kVideo = 0,
        kAudio = 1
    };

    // Bounds on what the camera may announce: one frame, and all frames under reassembly.
    static constexpr uint64_t kMaxVideoFrameBytes = 16u << 20;
    static constexpr uint64_t kMaxAudioFrameBytes = 1u << 20;
    static constexpr uint64_t kMaxPendingBytes = 64u << 20;
    static constexpr size_t kMaxMediaSessions = 8;
    // Outstanding requested packet numbers; beyond it no new requests until some age out.
    static constexpr size_t kMaxRequestedPackets = 4096;
    // A complete frame this far behind the next frame means the stream position leapt (a forged
    // or stale far-ahead number): the stream resynchronises on it instead of dropping it.
    static constexpr uint64_t kResyncFrameGap = 256;

    struct FrameInfo
    {
        std::shared_ptr<std::vector<uint8_t>> data;
        uint64_t headPacket = 0;
        uint64_t timestamp = 0;
        uint64_t nextFragment = 0;
        uint64_t filled = 0;
        bool recovered = false;
        bool keyFrame = false;

        bool Full() const { return filled >= data->size(); }
    };
    using FrameInfoPtr = std::shared_ptr<FrameInfo>;

    struct MediaSession
    {
        static constexpr size_t kMaxSamples = 1024;

        uint32_t sessionId = 0;
        uint32_t clockRate = 0;
        uint64_t created = 0; // creation order, for expiry
        bool hasSample = false;
        int64_t firstArrival = 0;
        uint64_t firstTimestamp = 0;
        CWidener timestampRef;
        std::list<std::pair<int64_t, int64_t>> samples; // (media ms, local ms)
        __int128 sumMedia = 0;
        __int128 sumLocal = 0;

        void AddSample(uint64_t timestamp, int64_t arrivalNs);
        // Estimated media timestamp at local time x (ns); -1 without a sample.
        int64_t EstimateTimestamp(int64_t xNs) const;
    };

    struct StreamState
    {
        uint32_t clockRate = 0;
        CWidener frameRef;
        CWidener fragmentRef;
        uint64_t nextFrame = 0;
        uint32_t framesLost = 0;
        uint32_t framesRecovered = 0;
        std::map<uint64_t, std::vector<uint8_t>> waitingFragments;
        std::map<uint64_t, FrameInfoPtr> pendingFrames;
        std::map<uint64_t, uint16_t> frameFlags;
        std::list<FrameInfoPtr> ready;
        std::set<uint64_t> seenFragments;
        std::set<uint64_t> recoveredFragments;
        std::map<uint64_t, MediaSession> mediaSessions;
        uint64_t pendingBytes = 0;
        uint64_t lastUsedSession = 0; // start packet of the session of the latest head
    };

    struct RequestEntry
    {
        std::shared_ptr<std::vector<uint8_t>> bytes;
        int64_t created = 0;
        int64_t lastSent = 0;
    };

    // What the core cannot do itself.
    class IListener
    {
    public:
        // The first acceptable session description; widths, variant and rates are in effect.
        virtual void OnDescriptionAccepted(const SSessionDescription& description) = 0;
        // Any later session description: the camera wants the two-byte answer again.
        virtual void OnDescriptionRepeated() = 0;

    protected:
        ~IListener() = default;
    };

    CReceiverCore(const SConfig& config, std::string logPrefix, IListener* listener, int64_t nowNs);

    // One received datagram, taken at `nowNs`.
    void ParseDatagram(const uint8_t* data, size_t size, int64_t nowNs);
    // The output pass of one stream.
    void OutputFrames(EStream stream, int64_t nowNs);
    // Builds the feedback datagram of one pass into `buffer` (kMaxFeedback bytes); returns its size.
    size_t BuildFeedback(uint8_t* buffer, int64_t nowNs);
    void Housekeeping(int64_t nowNs);

    // Record handlers, also used directly by tests.
    uint64_t CollectFrameHead(EStream stream, const uint8_t* payload, size_t length, uint8_t selector,
                              uint64_t packet, bool recovered, bool keyHead, int64_t nowNs);
    uint64_t CollectFragment(EStream stream, const uint8_t* payload, size_t length, bool recovered);
    void SessionStart(EStream stream, uint64_t startPacket, uint32_t sessionId);
    // A data packet; true when it had been requested (it came in a resend).
    bool OnDataPacket(uint64_t packet, int64_t nowNs);

    const MediaSession* FindSession(EStream stream, uint64_t packet) const;

    bool Connected() const { return m_Connected; }
    const SWidths& Widths() const { return m_Widths; }
    uint32_t Variant() const { return m_Variant; }
    StreamState& Stream(EStream s) { return m_Streams[s]; }
    const StreamState& Stream(EStream s) const { return m_Streams[s]; }
    const std::array<uint64_t, 7>& ProtocolStatistics() const { return m_Stats; }
    const std::set<uint64_t>& RequestedPackets() const { return m_Requested; }
    const std::set<uint64_t>& ReceivedPackets() const { return m_Received; }
    const std::map<uint64_t, int64_t>& TrackedPackets() const { return m_Tracked; }
    const std::map<uint16_t, RequestEntry>& PendingRequests() const { return m_PendingRequests; }
    size_t EchoQueueSize() const { return m_Echoes.size(); }
    uint64_t PendingBytes() const { return m_Streams[0].pendingBytes + m_Streams[1].pendingBytes; }

private:
    MediaSession* FindSession(EStream stream, uint64_t packet);
    void OnSessionDescription(const uint8_t* payload, size_t length);
    void OnFrameFlags(const SRecord& record, int64_t nowNs);
    void OnConfirmation(const SRecord& record, int64_t nowNs);
    void TakeWaitingFragments(StreamState& s, FrameInfo& f);
    void RemovePending(StreamState& s, std::map<uint64_t, FrameInfoPtr>::iterator it);
    void AddLost(StreamState& s, uint64_t n);

    std::vector<uint64_t> MissingPackets() const;
    void AddResendRequests(uint8_t* buf, size_t& pos, int64_t nowNs);
    void AddAcknowledgements(uint8_t* buf, size_t& pos);
    void AddConfirmations(uint8_t* buf, size_t& pos, int64_t nowNs);
    void RepeatRequests(uint8_t* buf, size_t& pos, int64_t nowNs);
    void AddStatistics(uint8_t* buf, size_t& pos, int64_t nowNs);
    void StoreRequest(const uint8_t* bytes, size_t size, int64_t nowNs);

    static int64_t ElapsedMs(int64_t now, int64_t then) { return (now - then) / 1000000; }

    SConfig m_Config;
    std::string m_Prefix;
    IListener* m_Listener;

    bool m_Connected = false;
    SWidths m_Widths;
    uint32_t m_Variant = 0;
    bool m_StatisticsWanted = false;
    uint64_t m_SessionsCreated = 0;
    std::array<StreamState, 2> m_Streams;

    CWidener m_PacketRef;
    std::set<uint64_t> m_Received;
    std::set<uint64_t> m_ToConfirm;
    std::set<uint64_t> m_Requested;
    std::map<uint64_t, int64_t> m_Tracked;
    std::map<uint16_t, RequestEntry> m_PendingRequests;
    uint16_t m_RequestId = 0;
    std::set<std::pair<uint32_t, uint8_t>> m_Echoes;
    std::set<uint16_t> m_Acknowledgements;
    std::map<uint16_t, int64_t> m_ReportTimes;
    int64_t m_LastConfirmation;
    int64_t m_LastStatistics;
    std::array<uint64_t, 7> m_Stats{63, 0, 0, 0, 0, 0, 0};
};

} // namespace pvtp
