// A media receiver of one camera stream and the observer that takes its frames.
#pragma once

#include <cstdint>
#include <string>

#include "media/LogEntity.h"
#include "media/MediaFrames.h"

// Counted since the receiver was created.
struct MediaReceiverStatistics
{
    uint64_t audioFramesLost = 0;
    uint64_t videoFramesLost = 0;
    uint64_t audioFramesRecovered = 0;
    uint64_t videoFramesRecovered = 0;
    uint64_t receivedKbitsPerSecond = 0;
};

// Implemented by the stream session; called from the receiver thread (connect, errors) and the
// notifier thread (frames, statistics).
class IMediaReceiverObserver
{
public:
    virtual void mediaReceiverOnConnect(uint32_t codec, uint32_t videoRateNumerator,
                                        uint32_t videoRateDenominator, uint32_t audioRateNumerator,
                                        uint32_t audioRateDenominator, uint8_t channels) = 0;
    virtual void mediaReceiverOnVideoPacket(CEncodedFrame& frame, uint32_t sessionId) = 0;
    virtual void mediaReceiverOnAudioPacket(CEncodedFrame& frame, uint32_t sessionId) = 0;
    virtual void mediaReceiverOnDidFailWithError(const std::string& text, int32_t code) = 0;
    virtual void mediaReceiverOnStatistics(const MediaReceiverStatistics* statistics) = 0;

protected:
    ~IMediaReceiverObserver() = default;
};

class IMediaReceiver : private ILogEntity
{
public:
    virtual ~IMediaReceiver() = default;
    virtual void OnSessionDescription(uint32_t codec, uint32_t videoRateNumerator,
                                      uint32_t videoRateDenominator, uint32_t audioRateNumerator,
                                      uint32_t audioRateDenominator, uint8_t channels) = 0;

protected:
    IMediaReceiver(const std::string& name, const std::string& kind) : ILogEntity(name, kind) {}
    using ILogEntity::GetName;
    using ILogEntity::GetPrefix;
};
