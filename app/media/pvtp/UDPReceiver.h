// Receives one camera's media stream over UDP: greets the camera, reassembles frames, sends
// feedback, and hands due frames to the observer from a second thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "media/MachClock.h"
#include "media/RateMeters.h"
#include "media/Socket.h"
#include "media/pvtp/MediaReceiver.h"
#include "media/pvtp/PvtpReceiverCore.h"

class CUDPReceiver : public IMediaReceiver,
                     private pvtp::CReceiverCore::IListener,
                     private pvtp::IFrameListener
{
public:
    using Config = pvtp::SConfig;
    using FrameInfo = pvtp::FrameInfo;
    using MediaSession = pvtp::MediaSession;

    // Bounds of the playout delay derived from the latency setting.
    static constexpr uint32_t kMinFrameDelayMs = 20;
    static constexpr uint32_t kMaxFrameDelayMs = 5000;

    // Fills the fields that only the camera reads (8 to 13).
    static void InitConfigDefaults(Config& config);
    // The configuration for a latency setting: L = latency - 66.7333 ms, clamped to
    // [kMinFrameDelayMs, kMaxFrameDelayMs] so that a small setting cannot wrap around.
    static Config ConfigForLatency(double latencyMs);

    // Throws std::runtime_error when the socket cannot be created, connected or made non-blocking.
    CUDPReceiver(IMediaReceiverObserver* observer, const std::string& localAddress,
                 const std::string& remoteAddress, uint16_t remotePort, const std::string& logName,
                 const Config& config);
    ~CUDPReceiver() override;

    void OnSessionDescription(uint32_t codec, uint32_t videoRateNumerator, uint32_t videoRateDenominator,
                              uint32_t audioRateNumerator, uint32_t audioRateDenominator,
                              uint8_t channels) override;

    bool IsConnected() const { return m_Connected.load(); }
    // The local port the socket got (for tests and tools).
    uint16_t GetLocalPort() const;

private:
    using Queue = std::list<std::pair<uint32_t, std::shared_ptr<FrameInfo>>>;

    void OnDescriptionAccepted(const pvtp::SSessionDescription& description) override;
    void OnDescriptionRepeated() override;
    void OnFrame(pvtp::EStream stream, uint32_t sessionId, const pvtp::FrameInfoPtr& frame) override;

    void ReceiverThread();
    void NotifierThread();
    void HandOff();
    bool SendFeedback(const uint8_t* data, size_t size);
    // Waits up to `timeoutMs` for input; false on a fatal error (reported).
    bool WaitReadable(int timeoutMs, const char* what, bool& readable);
    void Fail(const char* what, int error);

    IMediaReceiverObserver* m_Observer;
    UDPSocket m_Socket;
    MediaReceiverStatistics m_Statistics;
    CMachClock m_Clock; // the host clock: the core's time, and the statistics' cadence
    uint64_t m_LastReportNs = 0;
    CBitRateMeter m_BitRate;
    Config m_Config;

    uint32_t m_Codec = 0;
    uint32_t m_VideoRateNumerator = 0;
    uint32_t m_VideoRateDenominator = 0;
    uint32_t m_AudioRateNumerator = 0;
    uint32_t m_AudioRateDenominator = 0;
    uint8_t m_Channels = 0;

    std::unique_ptr<pvtp::CReceiverCore> m_Core; // receiver thread only
    Queue m_AudioReady;                          // receiver thread only: frames of this pass
    Queue m_VideoReady;
    Queue m_AudioQueue;
    Queue m_VideoQueue;
    std::mutex m_Mutex;
    std::condition_variable m_WakeUp;
    std::atomic<bool> m_Connected{false};
    std::atomic<bool> m_Stop{false};
    std::thread m_ReceiverThread;
    std::thread m_NotifierThread;
};
