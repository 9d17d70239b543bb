/*
 * Records what the receiver delivers and passes it to the decoders, whose pictures, drops and
 * sound come back through the observer methods and are recorded too. The mutex m guards the
 * recorded state, and cv wakes the waiting test. m is never held while the feed is called: a
 * decoder may report from inside the call, and that report takes m.
 */
#include "DecodingSink.h"

#include "camera_sim/media/MediaEncoder.h"

#include <gtest/gtest.h>

namespace test_support {

void CDecodingSink::mediaReceiverOnConnect(uint32_t codec, uint32_t videoNum, uint32_t videoDen,
                                           uint32_t audioNum, uint32_t audioDen, uint8_t channels)
{
    m_Feed.Connect(codec, videoNum, videoDen, audioNum, audioDen, channels);
    std::lock_guard<std::mutex> lock(m);
    this->codec = codec;
}

void CDecodingSink::mediaReceiverOnVideoPacket(CEncodedFrame& frame, uint32_t)
{
    {
        // Recorded before the push, so a decoded picture's time stamp is already in videoReceived.
        std::lock_guard<std::mutex> lock(m);
        videoReceived.push_back(frame.GetTimestamp());
    }
    cv.notify_all();
    m_Feed.PushVideo(frame);
}

void CDecodingSink::mediaReceiverOnAudioPacket(CEncodedFrame& frame, uint32_t)
{
    {
        std::lock_guard<std::mutex> lock(m);
        audioReceived.push_back(frame.GetTimestamp());
    }
    m_Feed.PushAudio(frame);
}

void CDecodingSink::mediaReceiverOnDidFailWithError(const std::string& text, int32_t code)
{
    // A non-fatal failure: the test is marked failed but runs on.
    ADD_FAILURE() << "receiver failed: " << text << " " << code;
}

void CDecodingSink::videoDecoderOnStarted(int32_t width, int32_t height, int32_t, int32_t)
{
    std::lock_guard<std::mutex> lock(m);
    started.emplace_back(width, height);
}

void CDecodingSink::videoDecoderDidDecodeVideoFrame(const std::shared_ptr<CDecodedVideoFrameIOS>& frame,
                                                    const std::pair<int64_t, int64_t>&)
{
    CVPixelBufferRef buffer = frame->GetPixelBuffer();
    // Read before m is taken, so the scan does not hold up other threads. Rows may be padded, so
    // the stride is passed apart from the width.
    const int64_t counter = camera_sim::media::ReadFrameCounter(
        static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)),
        static_cast<int>(CVPixelBufferGetWidth(buffer)), static_cast<int>(CVPixelBufferGetHeight(buffer)));
    std::lock_guard<std::mutex> lock(m);
    pictures.emplace_back(frame->GetTimestamp(), counter);
    cv.notify_all();
}

void CDecodingSink::videoDecoderDidDropFrame(int64_t timestamp)
{
    std::lock_guard<std::mutex> lock(m);
    videoDropped.push_back(timestamp);
    cv.notify_all();
}

void CDecodingSink::audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>& frame)
{
    const float* s = reinterpret_cast<const float*>(frame->GetData());
    std::lock_guard<std::mutex> lock(m);
    // The size is in bytes: 8192 bytes give 2048 samples. A second frame with the same time stamp
    // replaces the first.
    sound[frame->GetTimestamp()].assign(s, s + frame->GetSize() / sizeof(float));
    cv.notify_all();
}

bool CDecodingSink::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, timeout, done);
}

// Each new result starts the quiet time afresh. The bound is checked only between waits, so the
// call may overrun it by up to one quiet time. If nothing arrives at all, that counts as settled.
bool CDecodingSink::WaitUntilSettled(std::chrono::milliseconds quiet, std::chrono::milliseconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> lock(m);
    auto count = [this] { return pictures.size() + videoDropped.size() + sound.size(); };
    while (std::chrono::steady_clock::now() < end) {
        const size_t before = count();
        if (!cv.wait_for(lock, quiet, [&] { return count() != before; }))
            return true;
    }
    return false;
}

// Takes no lock, so it can be used inside a WaitFor predicate; elsewhere the caller holds m or has
// ended the decoders. Time stamp 30030 needs counter 30.
size_t CDecodingSink::ReadablePictures() const
{
    size_t readable = 0;
    for (const auto& picture : pictures)
        // The camera's time stamp carries the frame's number (1001 ticks a frame).
        readable +=
            picture.second >= 0 && picture.second == static_cast<int64_t>(picture.first / 1001) ? 1 : 0;
    return readable;
}

} // namespace test_support
