// The receiver's protocol state without I/O: it reads each datagram's records and hands them to
// its pieces, a frame assembler per stream, the loss tracker and the feedback builder. Time is
// given by the caller (host-clock nanoseconds), so that tests drive it in simulated time. One
// thread uses it at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "media/pvtp/PvtpFeedback.h"
#include "media/pvtp/PvtpFrameAssembler.h"
#include "media/pvtp/PvtpLossTracker.h"
#include "media/pvtp/PvtpWire.h"

namespace pvtp {

class CReceiverCore
{
public:
    // Bytes of all frames under reassembly, both streams together, and the audio stream's part:
    // each stream makes room in its own part, so that neither can starve the other.
    static constexpr uint64_t kMaxPendingBytes = 64u << 20;
    static constexpr uint64_t kMaxPendingAudioBytes = 8u << 20;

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

    // Finished frames go to `frames`, session descriptions to `listener`; both must outlive the core.
    CReceiverCore(const SConfig& config, std::string logPrefix, IListener* listener, IFrameListener* frames,
                  int64_t nowNs);
    CReceiverCore(const CReceiverCore&) = delete;
    CReceiverCore& operator=(const CReceiverCore&) = delete;

    // One received datagram, taken at `nowNs`.
    void ParseDatagram(const uint8_t* data, size_t size, int64_t nowNs);
    // The output pass of one stream.
    void OutputFrames(EStream stream, int64_t nowNs) { m_Assemblers[stream].OutputFrames(nowNs); }
    // Builds the feedback datagram of one pass into `buffer` (kMaxFeedback bytes); returns its size.
    size_t BuildFeedback(uint8_t* buffer, int64_t nowNs);
    // After each pass: bounds and ages, by the frame delay.
    void Housekeeping(int64_t nowNs);
    // The end of one pass of the receiver's loop, after its datagrams: the output of both
    // streams, the feedback built into `buffer` (its size returned, to be sent), the housekeeping.
    size_t EndPass(uint8_t* buffer, int64_t nowNs);

    bool Connected() const { return m_Connected; }
    const SWidths& Widths() const { return m_Widths; }
    uint32_t Variant() const { return m_Variant; }
    SProtocolStatistics Statistics() const;
    SFrameCounters FrameCounters(EStream stream) const { return m_Assemblers[stream].Counters(); }
    const CFrameAssembler& Assembler(EStream stream) const { return m_Assemblers[stream]; }
    uint64_t PendingBytes() const;

private:
    void OnSessionDescription(const uint8_t* payload, size_t length);
    void OnSessionStart(const SRecord& record);
    void OnFrameFlags(const SRecord& record, int64_t nowNs);
    void OnConfirmation(const SRecord& record, int64_t nowNs);

    SConfig m_Config;
    std::string m_Prefix;
    IListener* m_Listener;

    bool m_Connected = false;
    SWidths m_Widths;
    uint32_t m_Variant = 0;
    bool m_StatisticsWanted = false;
    CWidener m_PacketRef;
    uint64_t m_AudioBytes = 0;
    uint64_t m_VideoBytes = 0;

    std::array<CFrameAssembler, 2> m_Assemblers;
    CLossTracker m_Tracker;
    CFeedbackBuilder m_Feedback;
};

} // namespace pvtp
