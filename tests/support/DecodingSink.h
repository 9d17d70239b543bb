#pragma once

// The stream session's media side as the end-to-end tests need it: the receiver's frames go to
// decoders of the announced codec, and what arrives and what is decoded is recorded, with the
// frame counter read back from every picture.

#include "DecoderFeed.h"

#include "media/decoders/AudioDecoder.h"
#include "media/decoders/VideoDecoder.h"
#include "media/pvtp/MediaReceiver.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class CDecodingSink : public IMediaReceiverObserver,
                      public IVideoDecoderObserver,
                      public IAudioDecoderObserver
{
public:
    explicit CDecodingSink(std::string logName) : m_Feed(this, this, std::move(logName)) {}
    // The decoders end before what they report to.
    ~CDecodingSink() { m_Feed.Reset(); }

    void mediaReceiverOnConnect(uint32_t codec, uint32_t videoNum, uint32_t videoDen, uint32_t audioNum,
                                uint32_t audioDen, uint8_t channels) override;
    void mediaReceiverOnVideoPacket(CEncodedFrame& frame, uint32_t sessionId) override;
    void mediaReceiverOnAudioPacket(CEncodedFrame& frame, uint32_t sessionId) override;
    void mediaReceiverOnDidFailWithError(const std::string& text, int32_t code) override;
    void mediaReceiverOnStatistics(const MediaReceiverStatistics*) override {}

    void videoDecoderOnStarted(int32_t width, int32_t height, int32_t, int32_t) override;
    void videoDecoderDidDecodeVideoFrame(const std::shared_ptr<CDecodedVideoFrameIOS>& frame,
                                         const std::pair<int64_t, int64_t>&) override;
    void videoDecoderDidDropFrame(int64_t timestamp) override;
    void videoDecoderFailed() override {}

    void audioDecoderOnStarted() override {}
    void audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>& frame) override;
    void audioDecoderFailed(int) override {}

    // Waits, bounded, until the predicate over the recorded state holds (called with m held).
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Waits, bounded, until the decoders have handed over what they were given: nothing new was
    // decoded or dropped for `quiet`. False when that did not happen within `bound`.
    bool WaitUntilSettled(std::chrono::milliseconds quiet, std::chrono::milliseconds bound);
    // Pictures whose counter is the number of the frame they were decoded from.
    size_t ReadablePictures() const;

    std::mutex m;
    std::condition_variable cv;
    uint32_t codec = 0;
    std::vector<uint64_t> videoReceived, audioReceived; // time stamps
    std::vector<std::pair<int32_t, int32_t>> started;   // picture sizes
    std::vector<std::pair<uint64_t, int64_t>> pictures; // time stamp, counter read (-1: unreadable)
    std::vector<int64_t> videoDropped;
    std::map<uint64_t, std::vector<float>> sound; // samples by time stamp

private:
    CDecoderFeed m_Feed;
};

} // namespace test_support
