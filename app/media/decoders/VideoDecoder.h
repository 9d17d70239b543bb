// Video decoders: encoded access units in, decoded pictures (pixel buffers) out, on a worker
// thread of each decoder.
#pragma once

#include "media/MediaFrames.h"

#include <CoreVideo/CoreVideo.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

// A decoded picture. Holds a reference to its pixel buffer for as long as it lives.
class CDecodedVideoFrameIOS : public IDecodedVideoFrame
{
public:
    CDecodedVideoFrameIOS(uint64_t timestamp, int32_t timescale, uint32_t duration,
                          CVPixelBufferRef pixelBuffer);
    ~CDecodedVideoFrameIOS() override;
    CDecodedVideoFrameIOS(const CDecodedVideoFrameIOS&) = delete;
    CDecodedVideoFrameIOS& operator=(const CDecodedVideoFrameIOS&) = delete;

    CVPixelBufferRef GetPixelBuffer() const { return m_PixelBuffer; }
    size_t GetWidth() const { return m_Width; }
    size_t GetHeight() const { return m_Height; }
    int32_t GetTimescale() const { return m_Timescale; }
    uint32_t GetDuration() const { return m_Duration; }

private:
    CVPixelBufferRef m_PixelBuffer;
    size_t m_Width;
    size_t m_Height;
    int32_t m_Timescale;
    uint32_t m_Duration;
};

// Told about the decoder's pictures. Called on the decoder's worker thread and on the thread that
// delivers decoded pictures; implementations must accept both.
class IVideoDecoderObserver
{
public:
    virtual ~IVideoDecoderObserver() = default;
    // The latency argument and the last one are always 0 from these decoders.
    virtual void videoDecoderOnStarted(int32_t width, int32_t height, int32_t latency, int32_t reserved) = 0;
    // counts: frames queued and frames inside the decoder at the moment of the call.
    virtual void videoDecoderDidDecodeVideoFrame(const std::shared_ptr<CDecodedVideoFrameIOS>& frame,
                                                 const std::pair<int64_t, int64_t>& counts) = 0;
    virtual void videoDecoderDidDropFrame(int64_t timestamp) = 0;
    virtual void videoDecoderFailed() = 0;
};

class IVideoDecoder
{
public:
    explicit IVideoDecoder(IVideoDecoderObserver* observer) : m_Observer(observer) {}
    virtual ~IVideoDecoder() = default;
    IVideoDecoder(const IVideoDecoder&) = delete;
    IVideoDecoder& operator=(const IVideoDecoder&) = delete;

    // Queues the frame for the worker; never blocks on decoding. The H.264 decoder rewrites the
    // frame's payload in place, so read anything else out of it (SEI records) before pushing.
    virtual void PushFrame(const std::shared_ptr<CEncodedFrame>& frame) = 0;

protected:
    IVideoDecoderObserver* const m_Observer;
    // Time stamp of the last picture handed to the observer (kept by the H.265 decoder); written
    // on the output thread, read on the worker.
    std::atomic<uint64_t> m_LastDecodedTimestamp{0};
};

class VideoDecoderH264 : public IVideoDecoder
{
public:
    VideoDecoderH264(IVideoDecoderObserver* observer, uint32_t frameRateNumerator,
                     uint32_t frameRateDenominator)
        : IVideoDecoder(observer), m_FrameRateNumerator(frameRateNumerator),
          m_FrameRateDenominator(frameRateDenominator)
    {
    }

protected:
    const uint32_t m_FrameRateNumerator;
    const uint32_t m_FrameRateDenominator;
};

class CVideoDecoderWorker;

class CVideoDecoderH264IOS : public VideoDecoderH264
{
public:
    CVideoDecoderH264IOS(IVideoDecoderObserver* observer, uint32_t frameRateNumerator,
                         uint32_t frameRateDenominator);
    ~CVideoDecoderH264IOS() override;
    void PushFrame(const std::shared_ptr<CEncodedFrame>& frame) override;

private:
    std::unique_ptr<CVideoDecoderWorker> m_Worker;
};

class CVideoDecoderH265IOS : public IVideoDecoder
{
public:
    CVideoDecoderH265IOS(IVideoDecoderObserver* observer, uint32_t frameRateNumerator,
                         uint32_t frameRateDenominator);
    ~CVideoDecoderH265IOS() override;
    void PushFrame(const std::shared_ptr<CEncodedFrame>& frame) override;

private:
    const uint32_t m_FrameRateNumerator;
    const uint32_t m_FrameRateDenominator;
    std::unique_ptr<CVideoDecoderWorker> m_Worker;
};
