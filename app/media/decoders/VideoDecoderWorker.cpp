/*
 * Decodes H.264 or H.265 access units with VideoToolbox on one worker thread. Push fills a bounded
 * queue; Run takes frames out one at a time, lets a key frame set up description and session
 * through Configure, and passes the frame to Decode. Results arrive in OnOutput, which reports a
 * picture or a drop to the observer. The mutex covers the queue, the stop flag and the skip flag,
 * while session and description are touched by the worker thread alone and need no lock.
 */
#include "media/decoders/VideoDecoderWorker.h"

#include "media/LogStream.h"
#include "media/ThreadName.h"
#include "media/decoders/ParameterSets.h"

#include <algorithm>
#include <iostream>
#include <sstream>

// Per-frame reference handed to the decompression session. Owned by the worker and by the output
// callback; whichever lets go last frees it, so a decode call that fails after its callback ran
// (or without one) is accounted for exactly once.
struct CVideoDecoderWorker::SFrameContext
{
    int64_t receiveTime = 0;
    int64_t heldNs = 0;
    std::atomic<bool> called{false};
    std::atomic<int> owners{2};

    void Release()
    {
        if (--owners == 0)
            delete this;
    }
};

namespace {

size_t QueueBound(uint32_t numerator, uint32_t denominator)
{
    if (numerator == 0 || denominator == 0)
        return 60;
    // Room for about two seconds of frames, kept between 8 and 240. The division drops the
    // fraction: 30000/1001 gives 29 and a bound of 58, 1/1 gives 2 and is raised to 8, 240/1 gives
    // 480 and is cut to 240.
    return std::clamp<size_t>(2 * static_cast<size_t>(numerator / denominator), 8, 240);
}

std::string H264Line(const std::string& text)
{
    return "video decoder" + text + "\n";
}

} // namespace

// Run may start as soon as m_Thread is initialized, so whatever it reads has to be initialized
// before that. The time stamp is held by reference and has to outlive the worker.
CVideoDecoderWorker::CVideoDecoderWorker(ECodec codec, IVideoDecoderObserver* observer,
                                         std::atomic<uint64_t>& lastDecoded, uint32_t frameRateNumerator,
                                         uint32_t frameRateDenominator, std::string threadName)
    : m_Codec(codec), m_Observer(observer), m_LastDecoded(lastDecoded),
      m_FrameRateNumerator(frameRateNumerator),
      m_MaxQueued(QueueBound(frameRateNumerator, frameRateDenominator)), m_ThreadName(std::move(threadName)),
      m_Thread(&CVideoDecoderWorker::Run, this)
{
}

CVideoDecoderWorker::~CVideoDecoderWorker()
{
    {
        // The flag changes under the mutex so that Run cannot miss it between testing its
        // condition and going to sleep. Frames still queued are discarded without a drop report.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_one();
    m_Thread.join();
    m_Queue.clear();
}

void CVideoDecoderWorker::Push(const std::shared_ptr<CEncodedFrame>& frame)
{
    if (!frame)
        return;
    std::deque<std::shared_ptr<CEncodedFrame>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // With a bound of 60 and 60 frames waiting, a key frame drops those 60 and is queued
        // alone, while another frame is dropped along with them, 61 in all. Later frames are
        // refused too until a key frame arrives, since they may refer to pictures that were given
        // up.
        if (m_Queue.size() >= m_MaxQueued) {
            // The worker is far behind: give up the backlog and resume at a key frame.
            dropped.swap(m_Queue);
            m_Queued -= static_cast<int32_t>(dropped.size());
            m_SkipToKeyFrame = true;
        }
        if (frame->IsKeyFrame())
            m_SkipToKeyFrame = false;
        if (m_SkipToKeyFrame) {
            dropped.push_back(frame);
        } else {
            m_Queue.push_back(frame);
            ++m_Queued;
        }
    }
    m_Wake.notify_one();
    // Reported on the pushing thread after the mutex is released, so an observer that pushes again
    // from this call does not deadlock on it.
    for (const auto& lost : dropped)
        m_Observer->videoDecoderDidDropFrame(static_cast<int64_t>(lost->GetTimestamp()));
}

void CVideoDecoderWorker::Run()
{
    SetCurrentThreadName(m_ThreadName);
    for (;;) {
        std::shared_ptr<CEncodedFrame> frame;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_Wake.wait(lock, [this] { return m_Stop || !m_Queue.empty(); });
            if (m_Stop)
                break;
            frame = std::move(m_Queue.front());
            m_Queue.pop_front();
            --m_Queued;
        }
        // Taken before Configure, which can replace the session or clear its valid flag; it tells
        // whether frames could be decoded up to now.
        const bool decoding = m_SessionValid && m_Session && m_Format;
        if (frame->IsKeyFrame()) {
            // Configured can also mean that no session could be created; the test further down
            // then skips the frame.
            const EConfigured configured = Configure(*frame);
            // A key frame that carries no parameter sets decodes with the session's; one whose
            // sets are unusable is lost, and reported once pictures were coming.
            if (configured == EConfigured::Unusable ||
                (configured == EConfigured::NoParameterSets && !decoding)) {
                if (decoding)
                    m_Observer->videoDecoderDidDropFrame(static_cast<int64_t>(frame->GetTimestamp()));
                continue;
            }
        }
        // Without a session, or without a description to build samples with, nothing decodes.
        if (!m_SessionValid || !m_Session || !m_Format)
            continue;
        const uint64_t last = m_LastDecoded.load();
        // A frame older than the last picture given out would make time run backwards: with last
        // at 100, 98 is dropped and 100 still passes. Key frames are exempt, which lets a stream
        // restart at a lower time stamp.
        if (m_Codec == ECodec::H265 && !frame->IsKeyFrame() && frame->GetTimestamp() < last) {
            const float rate = static_cast<float>(m_FrameRateNumerator);
            CoreLogInfo("Drop previous FRAME prev_packet_ts:[%lld], prev_packet_time:[%f], packet_ts:[%lld], "
                        "packet_time:[%f]",
                        static_cast<long long>(last), static_cast<double>(static_cast<float>(last) / rate),
                        static_cast<long long>(frame->GetTimestamp()),
                        static_cast<double>(static_cast<float>(frame->GetTimestamp()) / rate));
            m_Observer->videoDecoderDidDropFrame(static_cast<int64_t>(frame->GetTimestamp()));
            continue;
        }
        Decode(frame);
    }
    // The session calls back with this object as its argument, so it has to be gone before the
    // thread ends and the destructor goes on.
    EndSession();
    if (m_Format) {
        CFRelease(m_Format);
        m_Format = nullptr;
    }
}

// Builds a description from the key frame's parameter sets, keeps the session if it can take that
// description and otherwise replaces it. Once created, the description is either released here or
// handed to m_Format, which then owns it.
CVideoDecoderWorker::EConfigured CVideoDecoderWorker::Configure(const CEncodedFrame& frame)
{
    const uint8_t* data = frame.GetData();
    const size_t size = frame.GetSize();
    SParameterSetLocation found[3];
    size_t count = 0;
    if (m_Codec == ECodec::H264) {
        SH264ParameterSets sets = H264FindParameterSets(data, size);
        found[0] = sets.sps;
        found[1] = sets.pps;
        count = 2;
    } else {
        SH265ParameterSets sets = H265FindParameterSets(data, size);
        found[0] = sets.vps;
        found[1] = sets.sps;
        found[2] = sets.pps;
        count = 3;
    }
    const uint8_t* pointers[3] = {};
    size_t sizes[3] = {};
    for (size_t i = 0; i < count; ++i) {
        if (found[i].length == 0)
            return EConfigured::NoParameterSets;
        // Own copies, so that the description never points into the frame.
        m_ParameterSets[i].assign(data + found[i].offset, data + found[i].offset + found[i].length);
        pointers[i] = m_ParameterSets[i].data();
        sizes[i] = m_ParameterSets[i].size();
    }
    CMFormatDescriptionRef description = nullptr;
    // The 4 is the size of the length in front of each unit and has to match the lengths that
    // Decode has written in place of start codes.
    const OSStatus status = m_Codec == ECodec::H264
                                ? CMVideoFormatDescriptionCreateFromH264ParameterSets(
                                      kCFAllocatorDefault, 2, pointers, sizes, 4, &description)
                                : CMVideoFormatDescriptionCreateFromHEVCParameterSets(
                                      kCFAllocatorDefault, 3, pointers, sizes, 4, nullptr, &description);
    if (status != noErr || !description)
        return EConfigured::Unusable;

    if (m_Session && !CMFormatDescriptionEqual(description, m_Format) &&
        !VTDecompressionSessionCanAcceptFormatDescription(m_Session, description)) {
        CoreLogInfo("Restart decompression session due to changed videoFormatDescription");
        // Only the flag is cleared; the old session stays until CreateSession ends it and lets its
        // held-back pictures out.
        m_SessionValid = false;
    }
    if (m_SessionValid && m_Session) {
        if (m_Format) {
            CFRelease(description);
        } else {
            // The description was given up after a parameter error; the session takes the new one.
            m_Format = description;
        }
        return EConfigured::Configured;
    }
    if (m_Format) {
        CFRelease(m_Format);
        m_Format = nullptr;
    }
    CreateSession(description);
    if (!m_Session) {
        CFRelease(description);
        m_SessionValid = false;
        return EConfigured::Configured;
    }
    const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(description);
    // Sent for each session made here; one that Decode rebuilds after an error is not announced
    // again.
    m_Observer->videoDecoderOnStarted(dims.width, dims.height, 0, 0);
    m_SessionValid = true;
    m_Format = description;
    return EConfigured::Configured;
}

void CVideoDecoderWorker::EndSession()
{
    if (!m_Session)
        return;
    // Pictures the decoder still holds back (a stream with B-frames) come out before it goes.
    VTDecompressionSessionFinishDelayedFrames(m_Session);
    VTDecompressionSessionWaitForAsynchronousFrames(m_Session);
    VTDecompressionSessionInvalidate(m_Session);
    CFRelease(m_Session);
    m_Session = nullptr;
}

// Tries a hardware decoder first. m_Session is null when both attempts fail, and the callers set
// m_SessionValid from that. The description stays owned by the caller.
void CVideoDecoderWorker::CreateSession(CMFormatDescriptionRef description)
{
    EndSession();
    const void* keys[] = {kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder};
    const void* values[] = {kCFBooleanTrue};
    CFDictionaryRef decoderRequirements =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    const VTDecompressionOutputCallbackRecord callback{&CVideoDecoderWorker::OnOutput, this};
    OSStatus status = VTDecompressionSessionCreate(kCFAllocatorDefault, description, decoderRequirements,
                                                   nullptr, &callback, &m_Session);
    if (decoderRequirements)
        CFRelease(decoderRequirements);
    if (status != noErr) {
        // Any decoder the system has will do.
        m_Session = nullptr;
        status = VTDecompressionSessionCreate(kCFAllocatorDefault, description, nullptr, nullptr, &callback,
                                              &m_Session);
        if (status != noErr)
            m_Session = nullptr;
    }
}

void CVideoDecoderWorker::Decode(const std::shared_ptr<CEncodedFrame>& given)
{
    std::shared_ptr<CEncodedFrame> frame = given;
    if (m_Codec == ECodec::H264) {
        // In place when every start code has 4 bytes; a copy when 3-byte codes need room.
        if (!H264AnnexBToLengthPrefixed(frame->GetMutableData(), frame->GetSize()))
            frame = H265AnnexBToLengthPrefixed(frame);
    } else {
        frame = H265AnnexBToLengthPrefixed(frame);
    }
    const bool h264 = m_Codec == ECodec::H264;

    CMBlockBufferRef block = nullptr;
    OSStatus status =
        CMBlockBufferCreateWithMemoryBlock(kCFAllocatorDefault, frame->GetMutableData(), frame->GetSize(),
                                           nullptr, nullptr, 0, frame->GetSize(), 0, &block);
    if (status != noErr || !block) {
        if (h264)
            std::cerr << H264Line(" Couldn't create CMBlockBufferRef, " + std::to_string(status));
        else
            CoreLogError("Couldn't create CMBlockBufferRef, %d ", static_cast<int>(status));
        return;
    }
    // The frame's time stamp counts in units of 1/numerator second: 90 at a numerator of 30 is 3
    // seconds. OnOutput reads it back from presentationTime.value, so it has to go in unscaled.
    CMSampleTimingInfo timing{
        kCMTimeInvalid,
        CMTimeMake(static_cast<int64_t>(frame->GetTimestamp()), static_cast<int32_t>(m_FrameRateNumerator)),
        kCMTimeInvalid};
    const size_t sampleSize = frame->GetSize();
    CMSampleBufferRef sample = nullptr;
    status = CMSampleBufferCreate(kCFAllocatorDefault, block, true, nullptr, nullptr, m_Format, 1, 1, &timing,
                                  1, &sampleSize, &sample);
    if (status != noErr || !sample) {
        CFRelease(block);
        if (h264)
            std::cerr << H264Line(" Couldn't create CMSampleBufferRef, " + std::to_string(status));
        else
            CoreLogError(" Couldn't create CMSampleBufferRef, %d ", static_cast<int>(status));
        return;
    }

    // Counted before the decode call, because the callback may run before that call returns and
    // would otherwise take the count below zero.
    ++m_InFlight;
    auto* context = new SFrameContext;
    // Taken from the frame as pushed, since a converted copy is built from time stamp, payload and
    // key-frame flag alone.
    context->receiveTime = given->GetReceiveTime();
    context->heldNs = given->GetHeldNs();
    VTDecodeInfoFlags infoFlags = 0;
    status = VTDecompressionSessionDecodeFrame(m_Session, sample, 0, context, &infoFlags);
    if (status != noErr) {
        // No callback will come for this frame unless one already did: undo its count here.
        if (!context->called.exchange(true)) {
            // This gives up the callback's share of the context, taking the owners from two to
            // one; the worker's own share goes at the end of the method.
            --m_InFlight;
            context->Release();
        }
        if (h264)
            std::cerr << H264Line(" VTDecompressionSessionDecodeFrame error: " + std::to_string(status));
        else
            CoreLogError(" VTDecompressionSessionDecodeFrame error:  %d ", static_cast<int>(status));
        // The session is rebuilt from the current description and the failed frame is not sent
        // again. If rebuilding fails, Run skips frames until a key frame with parameter sets
        // brings up a new session.
        if (status == kVTVideoDecoderMalfunctionErr || status == kVTInvalidSessionErr) {
            CreateSession(m_Format);
            m_SessionValid = m_Session != nullptr;
        } else if (!h264 && status == kVTParameterErr) {
            // The session stays, but without a description Run lets nothing through until a key
            // frame with parameter sets supplies one through Configure.
            CFRelease(m_Format);
            m_Format = nullptr;
        }
    }
    context->Release();
    CFRelease(block);
    CFRelease(sample);
}

// Ends each call in one report to the observer, a picture or a drop. The buffer is checked before
// the picture object is made, because that object reads its width and height from it.
void CVideoDecoderWorker::OnOutput(void* decoder, void* frameContext, OSStatus status,
                                   VTDecodeInfoFlags infoFlags, CVImageBufferRef imageBuffer,
                                   CMTime presentationTime, CMTime presentationDuration)
{
    auto* self = static_cast<CVideoDecoderWorker*>(decoder);
    auto* context = static_cast<SFrameContext*>(frameContext);
    int64_t receiveTime = 0, heldNs = 0;
    if (context) {
        // Copied out first, because Release may free the context.
        receiveTime = context->receiveTime;
        heldNs = context->heldNs;
        if (!context->called.exchange(true)) {
            // Lowered before the observer is called, so the counts passed on do not include this
            // picture.
            --self->m_InFlight;
            context->Release();
        }
    }
    const bool h264 = self->m_Codec == ECodec::H264;
    const double seconds = static_cast<float>(CMTimeGetSeconds(presentationTime));
    if (status != noErr) {
        self->m_Observer->videoDecoderDidDropFrame(presentationTime.value);
        if (h264) {
            std::ostringstream line;
            line << ":: Error decompresssing frame at time:[" << static_cast<float>(seconds) << "] frame_ts:["
                 << presentationTime.value << "] error: " << status << " infoFlags:" << infoFlags;
            std::cerr << H264Line(line.str());
        } else {
            CoreLogError("Error decompresssing frame at time:[%f] frame_ts:[%d] error: %d infoFlags: %d",
                         seconds, static_cast<int>(presentationTime.value), static_cast<int>(status),
                         static_cast<int>(infoFlags));
        }
        return;
    }
    if (!imageBuffer) {
        self->m_Observer->videoDecoderDidDropFrame(presentationTime.value);
        if (h264)
            std::cerr << H264Line("pixel buffer == NULL");
        else
            CoreLogError("Frame Decompressed BUT pivelBuffer IS EMPTY at time:[%f] frame_ts:[%lld]", seconds,
                         static_cast<long long>(presentationTime.value));
        return;
    }
    if (!CMTIME_IS_VALID(presentationTime)) {
        self->m_Observer->videoDecoderDidDropFrame(presentationTime.value);
        if (h264) {
            std::ostringstream line;
            line << ":: Not a valid time: " << static_cast<float>(seconds);
            std::cerr << H264Line(line.str());
        } else {
            CoreLogError("Not a valid time: %lld", static_cast<long long>(presentationTime.value));
        }
        return;
    }
    // The picture object retains the pixel buffer, so the observer can keep it after this callback
    // returns.
    auto frame = std::make_shared<CDecodedVideoFrameIOS>(
        static_cast<uint64_t>(presentationTime.value), presentationTime.timescale,
        static_cast<uint32_t>(presentationDuration.value), imageBuffer);
    frame->SetReceiveTime(receiveTime);
    frame->SetHeldNs(heldNs);
    const std::pair<int64_t, int64_t> counts(self->m_Queued.load(), self->m_InFlight.load());
    self->m_Observer->videoDecoderDidDecodeVideoFrame(frame, counts);
    // Run compares time stamps for H.265 only. The store comes after the observer has returned, so
    // a frame checked in the meantime is still compared with the picture before this one.
    if (!h264)
        self->m_LastDecoded.store(static_cast<uint64_t>(presentationTime.value));
}
