/*
 * Wraps decoded pixel buffers as picture objects and gives each codec a decoder that passes its
 * frames to a worker of its own. The worker's thread starts while the decoder is being constructed
 * and calls the observer directly, so the observer has to outlive the decoder. Decoder and worker
 * share the last time stamp, which lives in the base class and therefore outlasts m_Worker.
 */
#include "media/decoders/VideoDecoder.h"
#include "media/decoders/VideoDecoderWorker.h"

// Takes a reference of its own to the buffer, given back in the destructor.
CDecodedVideoFrameIOS::CDecodedVideoFrameIOS(uint64_t timestamp, int32_t timescale, uint32_t duration,
                                             CVPixelBufferRef pixelBuffer)
    : IDecodedVideoFrame(timestamp), m_PixelBuffer(CVPixelBufferRetain(pixelBuffer)),
      m_Width(CVPixelBufferGetWidth(pixelBuffer)), m_Height(CVPixelBufferGetHeight(pixelBuffer)),
      m_Timescale(timescale), m_Duration(duration)
{
}

CDecodedVideoFrameIOS::~CDecodedVideoFrameIOS()
{
    CVPixelBufferRelease(m_PixelBuffer);
}

CVideoDecoderH264IOS::CVideoDecoderH264IOS(IVideoDecoderObserver* observer, uint32_t frameRateNumerator,
                                           uint32_t frameRateDenominator)
    : VideoDecoderH264(observer, frameRateNumerator, frameRateDenominator),
      m_Worker(new CVideoDecoderWorker(CVideoDecoderWorker::ECodec::H264, observer, m_LastDecodedTimestamp,
                                       frameRateNumerator, frameRateDenominator,
                                       std::string("VideoDecoderH264IOSThread (") + "unique_key" + ")"))
{
}

// Defaulted here, where CVideoDecoderWorker is a complete type, as unique_ptr needs to delete it.
// Deleting the worker blocks until its thread has ended.
CVideoDecoderH264IOS::~CVideoDecoderH264IOS() = default;

void CVideoDecoderH264IOS::PushFrame(const std::shared_ptr<CEncodedFrame>& frame)
{
    m_Worker->Push(frame);
}

CVideoDecoderH265IOS::CVideoDecoderH265IOS(IVideoDecoderObserver* observer, uint32_t frameRateNumerator,
                                           uint32_t frameRateDenominator)
    : IVideoDecoder(observer), m_FrameRateNumerator(frameRateNumerator),
      m_FrameRateDenominator(frameRateDenominator),
      m_Worker(new CVideoDecoderWorker(CVideoDecoderWorker::ECodec::H265, observer, m_LastDecodedTimestamp,
                                       frameRateNumerator, frameRateDenominator,
                                       "VideoDecoderH265IOSThread ()"))
{
}

CVideoDecoderH265IOS::~CVideoDecoderH265IOS() = default;

void CVideoDecoderH265IOS::PushFrame(const std::shared_ptr<CEncodedFrame>& frame)
{
    m_Worker->Push(frame);
}
