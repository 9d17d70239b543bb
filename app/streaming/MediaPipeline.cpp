/*
 * Carries one camera's packets from the network callbacks to the frame observer. A video packet is
 * copied, checked for a new session, scanned for picture records and put into the hold; the
 * receiver's thread or the hold thread then feeds the decoder, whose output callback places the
 * picture on the timeline and reports statistics. Audio skips the hold and gets its latency when
 * the decoded block is placed. Both placements use the clock mapping fed by the probe's replies,
 * so a session change ends the decoders and resets timelines and mapping before the stored
 * description builds new ones.
 */
#include "streaming/MediaPipeline.h"

#include "base/FmtTxt.h"
#include "base/utils_CWLogManager.h"
#include "media/pvtp/PvtpWire.h"
#include "media/pvtp/UDPReceiver.h"
#include "media/sei/SeiReaders.h"

#include <algorithm>
#include <chrono>

namespace streaming {

namespace {

// Readers of the camera's lens and crop records, one set per codec; they keep no state.
struct SSeiReaders
{
    // The order of these members matters: each later reader is given the address of an earlier
    // one. A copy of the set would be left with addresses inside the original.
    FindNalH264 nal264;
    FindNalH265 nal265;
    FindSeiH264 sei264{&nal264};
    FindSeiH265 sei265{&nal265};
    ReadLensSeiH264 lens264{&sei264};
    ReadLensSeiH265 lens265{&sei265};
    ReadCropSeiH264 crop264{&sei264};
    ReadCropSeiH265 crop265{&sei265};
};

const SSeiReaders& Readers()
{
    // Built on first use; the language makes this initialisation safe when several threads arrive
    // at once.
    static const SSeiReaders readers;
    return readers;
}

// The callback lends its frame by reference, but the hold and the decoders keep frames past the
// callback, so they get a shared object of their own. The constructor takes no arrival time, so it
// is set separately; the delay statistics are later computed from it.
std::shared_ptr<CEncodedFrame> SharedCopy(const CEncodedFrame& frame, int64_t receiveNs)
{
    auto copy = std::make_shared<CEncodedFrame>(frame.GetTimestamp(), frame.GetPayload(), frame.IsKeyFrame());
    copy->SetReceiveTime(receiveNs);
    return copy;
}

template <typename Text> void LogText(const Text& text, logrec level = logrec_info)
{
    base::LogRecord(level, text);
}

void Log(const std::string& text, logrec level = logrec_info)
{
    strnlog(level, text.data(), static_cast<unsigned long>(text.size()));
}

} // namespace

CMediaPipeline::CMediaPipeline(const SConfig& config)
    : m_Name(config.name), m_LocalAddress(config.localAddress), m_CameraAddress(config.cameraAddress),
      m_ClockBase(config.clockBase), m_Frames(config.frames), m_Listener(config.listener),
      m_Latency(config.latencyMs), m_Hevc(config.hevc)
{
    // The probe has no input yet and so nothing to ask; Start gives it one.
    m_ClockProbe = std::make_unique<CSynchroPacketsManager>(this);
    // Started in the constructor's body, when the locks, the hold and the atomics that RunHold
    // reads are already built. The thread sleeps until a frame is held.
    m_HoldThread = std::thread([this] { RunHold(); });
}

CMediaPipeline::~CMediaPipeline()
{
    {
        // Set under the lock: otherwise the hold thread could read the flag as false, miss the
        // notification and then sleep for good, and the join below would not return.
        std::lock_guard<std::mutex> lock(m_HoldLock);
        m_HoldStop = true;
    }
    m_HoldWake.notify_one();
    // Joined before the decoders are released, since this thread pushes into the video decoder and
    // uses the hold and its locks.
    m_HoldThread.join();
    ReleaseStreams();
    m_ClockProbe.reset();
}

int CMediaPipeline::Latency() const
{
    return ClampLatency(m_Latency.load());
}

// ---- media start, stop and reset (owner's thread) ----

void CMediaPipeline::Start(uint16_t syncPort, uint32_t syncSessionId, uint16_t pvtpPort)
{
    ResetTimelines();
    const CUDPReceiver::Config config = CUDPReceiver::ConfigForLatency(Latency());
    LogText(base::CFmtTxt<>("[QStreamSession::On_WebSessionStarted]: PVTP port is %0% PVTP latency is %1%")
                .Arg(pvtpPort)
                .Arg(config.frameDelayMs));
    // Reset outside the try block, so a constructor that throws leaves no receiver instead of the
    // previous one, and two receivers do not exist at once.
    m_Receiver.reset();
    try {
        m_Receiver =
            std::make_shared<CUDPReceiver>(this, m_LocalAddress, m_CameraAddress, pvtpPort, "PVTP", config);
    } catch (const std::exception& e) {
        LogText(base::CFmtTxt<>("[QStreamSession::On_WebSessionStarted]: (%0%) no receiver: %1%")
                    .Arg(m_Name)
                    .Arg(e.what()),
                logrec_error);
    }
    // A session that starts anew probes the port it names, not the one of a session before.
    m_ClockProbe->RemoveInput(0);
    // A failure here does not undo the receiver. While the clock mapping is not valid,
    // CaptureHostNs returns c_Unmapped and video frames pass the hold without waiting.
    try {
        m_ClockProbe->AddInput(m_LocalAddress, m_CameraAddress, 0, syncPort, syncSessionId, 0, 12, m_Name);
    } catch (const std::exception& e) {
        LogText(base::CFmtTxt<>("[QStreamSession::On_WebSessionStarted]: (%0%) no clock probe: %1%")
                    .Arg(m_Name)
                    .Arg(e.what()),
                logrec_error);
    }
}

// The sources end before what they feed. With the receiver gone, no packet can refill the hold or
// make new decoders, and the timelines are stopped last, after the decoders that place pictures
// and sound on them have ended.
void CMediaPipeline::Stop()
{
    m_ClockProbe->RemoveInput(0);
    m_Receiver.reset();
    ReleaseDecoders();
    ClearBitrate();
    ResetClock();
    {
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        m_VideoTimeline.Stop();
    }
    std::lock_guard<std::mutex> lock(m_AudioTimelineLock);
    m_AudioTimeline.Stop();
}

void CMediaPipeline::ResetForReconnection()
{
    m_Receiver.reset();
    ClearBitrate();
    m_ClockProbe->RemoveInput(0);
    ReleaseDecoders();
    // No 32-bit session identifier equals -1, so the next video packet is taken as a new session
    // even if the camera keeps its old identifier, and runs all the session steps.
    m_PvtpSessionId = -1;
    ResetTimelines();
    ResetClock();
}

// The receiver goes first: its callbacks can build decoders through ApplyDescription, which would
// leave new ones behind after the release.
void CMediaPipeline::ReleaseStreams()
{
    m_Receiver.reset();
    ReleaseDecoders();
}

// Both values change under one lock, so that TakeBitrate on another thread cannot smooth a fresh
// measurement with the old average.
void CMediaPipeline::ClearBitrate()
{
    std::lock_guard<std::mutex> lock(m_VideoLock);
    m_SmoothedBitrate = 0;
    m_BitRate.Clear();
}

// For callers that do not hold the description lock. The mutex is not recursive, so code that
// already has it must call ReleaseDecodersLocked. Taking it here keeps a receiver thread from
// building decoders halfway through the release.
void CMediaPipeline::ReleaseDecoders()
{
    std::lock_guard<std::mutex> lock(m_DescriptionLock);
    ReleaseDecodersLocked();
}

// The decoders end (their threads joined) outside the locks their pushes take; a decoder's output
// thread takes none of the locks held here.
void CMediaPipeline::ReleaseDecodersLocked()
{
    // Held frames belong to the stream that is ending; left here, they would later be released
    // into the next decoder.
    ClearHold();
    std::shared_ptr<IVideoDecoder> video;
    std::shared_ptr<AudioDecoderAAC2PCMIOS> audio;
    {
        std::lock_guard<std::mutex> lock(m_VideoLock);
        // Swapping under the lock waits for a push in progress and makes later pushes find null,
        // so nothing feeds the old decoder while it ends.
        video.swap(m_VideoDecoder);
    }
    video.reset();
    {
        std::lock_guard<std::mutex> lock(m_AudioLock);
        audio.swap(m_AudioDecoder);
    }
    audio.reset();
}

void CMediaPipeline::ResetTimelines()
{
    {
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        m_VideoTimeline.Restart();
    }
    std::lock_guard<std::mutex> lock(m_AudioTimelineLock);
    m_AudioTimeline.Restart();
}

void CMediaPipeline::ResetClock()
{
    std::lock_guard<std::mutex> lock(m_ClockLock);
    m_ClockFilter.Reset();
}

// ---- the receiver's callbacks ----

void CMediaPipeline::mediaReceiverOnConnect(uint32_t codec, uint32_t videoNumerator,
                                            uint32_t videoDenominator, uint32_t audioNumerator,
                                            uint32_t audioDenominator, uint8_t channels)
{
    LogText(base::CFmtTxt<>("QStreamSession::mediaReceiverOnConnect: video_frame_rate=%0%/%1%, "
                            "audio_sample_rate=%2%/%3%")
                .Arg(videoNumerator)
                .Arg(videoDenominator)
                .Arg(audioNumerator)
                .Arg(audioDenominator));
    SDescription d;
    d.codec = codec;
    d.videoNumerator = videoNumerator;
    d.videoDenominator = videoDenominator;
    d.audioNumerator = audioNumerator;
    d.audioDenominator = audioDenominator;
    d.channels = channels;
    // Zero channels fail first, and StreamTimingFor is then not called, leaving the timing at its
    // defaults. An unusable description is still stored below, so a later session change that
    // reuses it makes no decoders either.
    d.usable = channels > 0 &&
               StreamTimingFor(videoNumerator, videoDenominator, audioNumerator, audioDenominator, d.timing);
    // Held across both storing and applying, so that the video packet path cannot apply another
    // description in between and leave decoders that do not match the stored one.
    std::lock_guard<std::mutex> lock(m_DescriptionLock);
    {
        std::lock_guard<std::mutex> videoLock(m_VideoLock);
        m_Description = d;
    }
    ApplyDescription(d);
}

// The stream-description steps: fresh decoders for the description, the timelines set to its
// rates. The old decoders end first, so that none of them delivers into what is set up here.
void CMediaPipeline::ApplyDescription(const SDescription& d)
{
    const bool knownCodec = d.codec == pvtp::kCodecH264 || d.codec == pvtp::kCodecH265;
    if (!d.usable) {
        LogText(base::CFmtTxt<>("QStreamSession::mediaReceiverOnConnect: unusable stream description "
                                "(video %0%/%1%, audio %2%/%3%, %4% channels): no decoders")
                    .Arg(d.videoNumerator)
                    .Arg(d.videoDenominator)
                    .Arg(d.audioNumerator)
                    .Arg(d.audioDenominator)
                    .Arg(unsigned(d.channels)),
                logrec_error);
        ReleaseDecodersLocked();
        return;
    }

    // With an unknown codec the hold and the video decoder stay as they are, while the timelines
    // and the audio decoder below still follow the new description.
    if (knownCodec) {
        // Frames held for the old decoder would start the new one without their references.
        ClearHold();
        std::shared_ptr<IVideoDecoder> old;
        {
            std::lock_guard<std::mutex> lock(m_VideoLock);
            // From here until a decoder is made below, a video frame that is released finds none
            // and is dropped.
            old.swap(m_VideoDecoder);
        }
        old.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        m_VideoTimeline.Configure(d.timing.videoTickFactor, d.timing.frameDuration);
    }
    // A base of 0 makes this convert a duration instead of an instant: one picture at 30 fps is
    // 32000 ticks of the 960 kHz line, about 33.3 ms. It is atomic because HoldWaitNs reads it
    // without the timeline's lock.
    m_FramePeriodNs = TicksToHostNs(int64_t(d.timing.frameDuration), 0);
    {
        std::lock_guard<std::mutex> lock(m_VideoLock);
        m_BitRate.SetWindow(d.videoNumerator);
        if (d.codec == pvtp::kCodecH265) {
            Log("Video codec = H265");
            m_VideoDecoder =
                std::make_shared<CVideoDecoderH265IOS>(this, d.videoNumerator, d.videoDenominator);
        } else if (d.codec == pvtp::kCodecH264) {
            Log("Video codec = H264");
            m_VideoDecoder =
                std::make_shared<CVideoDecoderH264IOS>(this, d.videoNumerator, d.videoDenominator);
        } else {
            // A decoder made for an earlier description stays.
            Log("ERROR bad video format");
        }
    }

    // The audio decoder is remade whatever the video codec. The old one ends before its timeline
    // is configured, because its output callback places blocks there.
    std::shared_ptr<AudioDecoderAAC2PCMIOS> oldAudio;
    {
        std::lock_guard<std::mutex> lock(m_AudioLock);
        oldAudio.swap(m_AudioDecoder);
    }
    oldAudio.reset();
    {
        std::lock_guard<std::mutex> lock(m_AudioTimelineLock);
        m_AudioTimeline.Configure(d.timing, d.channels);
    }
    {
        std::lock_guard<std::mutex> lock(m_ClockLock);
        // The filter keeps the tolerance that audioDecoderDidDecodeAudioFrame reads together with
        // the mapping, so it has to learn the new rates too.
        m_ClockFilter.SetAudioTiming(d.timing.ticksPerSample, d.timing.tolerance);
    }
    // Made last, when the timeline and the clock filter have the new rates, so that its first
    // block is not placed with the old ones.
    std::lock_guard<std::mutex> lock(m_AudioLock);
    m_AudioDecoder = std::make_shared<AudioDecoderAAC2PCMIOS>(this, d.audioNumerator, d.audioDenominator,
                                                              d.channels, m_Name);
}

// Works on a copy because ApplyDescription takes the video lock itself and would deadlock if it
// were still held. The caller's description lock keeps the stored value from changing meanwhile.
// Before the first description `usable` is false, so this makes no decoders.
void CMediaPipeline::ApplyStoredDescription()
{
    SDescription d;
    {
        std::lock_guard<std::mutex> videoLock(m_VideoLock);
        d = m_Description;
    }
    ApplyDescription(d);
}

void CMediaPipeline::mediaReceiverOnVideoPacket(CEncodedFrame& frame, uint32_t sessionId)
{
    const int64_t now = NowNs();
    frame.SetReceiveTime(now);
    const std::shared_ptr<CEncodedFrame> shared = SharedCopy(frame, now);

    // The exchange stores and compares in one step: going from -1 to 7 runs the block, and the
    // next packet of session 7 skips it. The 64-bit type keeps the largest identifier, 4294967295,
    // apart from -1.
    if (m_PvtpSessionId.exchange(int64_t(sessionId)) != int64_t(sessionId)) {
        LogText(base::CFmtTxt<>("%0% Start session %1%").Arg("mediaReceiverOnVideoPacket").Arg(sessionId));
        std::lock_guard<std::mutex> lock(m_DescriptionLock);
        // The old session's decoders end before its times are reset: none may deliver after.
        ReleaseDecodersLocked();
        ResetTimelines();
        ResetClock();
        ApplyStoredDescription();
        // The decoders have just been rebuilt, so a failure reported by the old ones needs no
        // second rebuild.
        m_RecreateDecoders = false;
    }
    // Set by videoDecoderFailed. The session goes on, so unlike above the clock mapping is not
    // reset.
    if (m_RecreateDecoders.exchange(false)) {
        std::lock_guard<std::mutex> lock(m_DescriptionLock);
        ApplyStoredDescription();
    }

    uint32_t codec;
    {
        std::lock_guard<std::mutex> lock(m_VideoLock);
        codec = m_Description.codec;
    }
    // The H.264 decoder rewrites the payload in place: the records are read before it is pushed.
    const SSeiReaders& r = Readers();
    if (codec == pvtp::kCodecH265 || codec == pvtp::kCodecH264) {
        const bool h265 = codec == pvtp::kCodecH265;
        const uint8_t* data = shared->GetData();
        const size_t size = shared->GetSize();
        const MftLensSei lens = h265 ? r.lens265.Read(data, size) : r.lens264.Read(data, size);
        const Rectf crop = h265 ? r.crop265.Read(data, size) : r.crop264.Read(data, size);
        if (m_Listener)
            m_Listener->OnPictureRecords(lens, crop);
    } else {
        Log("Unable to detect video format", logrec_debug);
    }

    {
        std::lock_guard<std::mutex> lock(m_VideoLock);
        // Counted on arrival, before the hold, so the rate follows what the network delivers and
        // not when frames are decoded, and it includes frames that find no decoder.
        m_BitRate.AddSample(int64_t(shared->GetTimestamp()), shared->GetSize());
    }

    // Worked out before the hold lock is taken, since it takes the clock and timeline locks, which
    // must not be nested inside it.
    const int64_t captureNs = CaptureHostNs(shared->GetTimestamp());
    std::vector<CDecodeHold::FramePtr> due;
    {
        std::lock_guard<std::mutex> lock(m_HoldLock);
        // The time is read again, because the session steps and the wait for the lock may have
        // taken long enough for the frame to be due already.
        m_Hold.Add(shared, captureNs, NowNs(), HoldWaitNs(), due);
        PushHeldLocked(due);
    }
    // The hold thread may sleep toward a later frame than this one.
    m_HoldWake.notify_one();
}

// ---- the video hold ----

int64_t CMediaPipeline::HoldWaitNs() const
{
    // At 200 ms latency, 30 fps and one picture inside the decoder, the lead is 5 periods or 166.7
    // ms, which leaves a wait of 33.3 ms after capture. At 99 ms with none inside, the lead of
    // 133.3 ms exceeds the latency and the wait is negative; as the hold caps the capture instant
    // at now, each new frame is then released at once.
    const int64_t lead = int64_t(c_DecodeLeadPeriods + m_DecoderHeld.load()) * m_FramePeriodNs.load();
    return int64_t(Latency()) * 1000000 - lead;
}

// Scales the stream's timestamp to ticks, maps these from the camera's clock to the host's and
// converts them to nanoseconds. The two locks are taken one after the other, not nested.
int64_t CMediaPipeline::CaptureHostNs(uint64_t timestamp)
{
    SClockMapping mapping;
    {
        std::lock_guard<std::mutex> lock(m_ClockLock);
        mapping = m_ClockFilter.Mapping();
    }
    uint32_t tickFactor;
    {
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        tickFactor = m_VideoTimeline.TickFactor();
    }
    // Without a mapping or a tick factor the frame cannot be timed. The hold answers this value by
    // releasing the frame together with all those before it.
    if (!mapping.valid || tickFactor == 0)
        return CDecodeHold::c_Unmapped;
    return TicksToHostNs(MapCameraTicks(mapping, ToTicks(timestamp, tickFactor)), m_ClockBase);
}

void CMediaPipeline::PushHeldLocked(std::vector<CDecodeHold::FramePtr>& due)
{
    if (due.empty())
        return;
    // One instant serves the whole batch, since these frames reach the decoder together.
    const int64_t now = NowNs();
    std::lock_guard<std::mutex> lock(m_VideoLock);
    for (CDecodeHold::FramePtr& frame : due) {
        // The decode delay is counted from here, not from the arrival.
        frame->SetHeldNs(std::max<int64_t>(0, now - frame->GetReceiveTime()));
        // Without a decoder the frame is dropped here, not kept for a later one.
        if (m_VideoDecoder)
            m_VideoDecoder->PushFrame(frame);
    }
    // RunHold passes the same vector in each round, so a frame left in it would be pushed twice.
    due.clear();
}

void CMediaPipeline::ClearHold()
{
    std::lock_guard<std::mutex> lock(m_HoldLock);
    m_Hold.Clear();
}

// Holds the lock except while it sleeps, so a frame is taken and pushed in one step as seen by the
// receiver's thread.
void CMediaPipeline::RunHold()
{
    std::vector<CDecodeHold::FramePtr> due;
    std::unique_lock<std::mutex> lock(m_HoldLock);
    while (!m_HoldStop) {
        // Recomputed in each round, because the latency, the frame period and the number of
        // pictures inside the decoder can change while the thread sleeps.
        const int64_t wait = HoldWaitNs();
        const int64_t next = m_Hold.NextReleaseNs(wait);
        if (next == INT64_MAX) {
            // With nothing held there is no time to wait for; a new frame or the destructor wakes
            // the thread.
            m_HoldWake.wait(lock);
            continue;
        }
        const int64_t now = NowNs();
        if (next > now) {
            // A timeout, a notification and a spurious wake-up are treated alike: the loop looks
            // at the stop flag and the oldest frame again.
            m_HoldWake.wait_for(lock, std::chrono::nanoseconds(next - now));
            continue;
        }
        // The oldest frame is due at this same `now` and `wait`, so at least one frame leaves and
        // the loop cannot spin without progress.
        m_Hold.TakeDue(now, wait, due);
        PushHeldLocked(due);
    }
}

void CMediaPipeline::mediaReceiverOnAudioPacket(CEncodedFrame& frame, uint32_t sessionId)
{
    const int64_t now = NowNs();
    frame.SetReceiveTime(now);
    const std::shared_ptr<CEncodedFrame> shared = SharedCopy(frame, now);
    const int64_t stored = m_PvtpSessionId.load();
    // Said once per session identifier, not for every packet.
    if (int64_t(sessionId) != stored && m_WrongAudioSession != int64_t(sessionId)) {
        m_WrongAudioSession = sessionId;
        LogText(base::CFmtTxt<>("%0% Wrong session %1%").Arg("mediaReceiverOnAudioPacket").Arg(stored));
    }
    // A packet of another session is logged but still decoded; it is video packets that move the
    // stored identifier and trigger the session steps.
    std::lock_guard<std::mutex> lock(m_AudioLock);
    if (m_AudioDecoder)
        m_AudioDecoder->PushFrame(shared);
}

void CMediaPipeline::mediaReceiverOnDidFailWithError(const std::string&, int32_t code)
{
    LogText(base::CFmtTxt<>("QStreamSession:mediaReceiverOnDidFailWithError code(%0%)").Arg(code),
            logrec_error);
}

void CMediaPipeline::mediaReceiverOnStatistics(const MediaReceiverStatistics* statistics)
{
    // A null report leaves the last count in place.
    if (statistics)
        m_OnPvtp = statistics->videoFramesLost;
}

// ---- the decoders' callbacks ----

void CMediaPipeline::videoDecoderOnStarted(int32_t width, int32_t height, int32_t latency, int32_t)
{
    LogText(base::CFmtTxt<>("videoDecoderOnStarted width=%0% height=%1% latency=%2%")
                .Arg(width)
                .Arg(height)
                .Arg(latency));
}

void CMediaPipeline::videoDecoderDidDecodeVideoFrame(const std::shared_ptr<CDecodedVideoFrameIOS>& frame,
                                                     const std::pair<int64_t, int64_t>& counts)
{
    if (!frame)
        return;
    const int64_t decodeNs = NowNs();
    // Pictures still inside the decoder come out a decode call later each: they lengthen the lead.
    m_DecoderHeld = int(std::clamp<int64_t>(counts.second, 0, 4));
    SClockMapping mapping;
    {
        std::lock_guard<std::mutex> lock(m_ClockLock);
        mapping = m_ClockFilter.Mapping();
    }
    CVideoTimeline::SPicture p;
    {
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        // Placed from copies of the mapping and the latency, so the clock lock is already free
        // when the timeline's is taken.
        p = m_VideoTimeline.Place(frame->GetTimestamp(), decodeNs, mapping, Latency(), m_ClockBase);
    }
    if (p.overlapped)
        LogText(base::CFmtTxt<>("videoDecoderDidDecodeVideoFrame decoded timestamp=%0% last=%1% ")
                    .Arg(uint64_t(frame->GetTimestamp()))
                    .Arg(int64_t(p.expectedTicks)));
    // A picture that is not to be delivered reaches neither the observer nor the delay statistics.
    if (p.action != CVideoTimeline::EAction::Deliver)
        return;
    // The observer writes the drop count into m_OnDriver during this call, so the snapshot below
    // carries the count as of this picture.
    if (m_Frames)
        m_Frames->OnVideoFrame(m_Name, frame->GetPixelBuffer(), p.cameraTicks, p.presentationNs, &m_OnDriver);

    SVideoSnapshot s;
    s.receiveNs = frame->GetReceiveTime();
    {
        // Locked a second time instead of being held across the observer's call. The delays are
        // added and the counters copied in one step, so a ResetCounters from another thread falls
        // wholly before or after it.
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        SVideoCounters& c = m_VideoTimeline.counters;
        c.receiveDelayNs.Add(s.receiveNs - p.hostNs);
        // The time in the hold is taken out: received at 100 ms, pushed at 130 ms and decoded at
        // 142 ms gives a delay of 12 ms, not 42.
        c.decodeDelayNs.Add(decodeNs - s.receiveNs - frame->GetHeldNs());
        s.counters = c;
        s.frameDuration = m_VideoTimeline.FrameDuration();
    }
    s.hevc = m_Hevc.load();
    s.cameraTicks = p.cameraTicks;
    s.hostNs = p.hostNs;
    s.decodeNs = decodeNs;
    s.decoderQueue = counts.first + counts.second;
    s.onPvtp = m_OnPvtp.load();
    s.onDriver = m_OnDriver;
    if (m_Listener)
        m_Listener->OnVideoStatistics(s);
}

void CMediaPipeline::videoDecoderDidDropFrame(int64_t)
{
    Log("DECODER DROP");
    std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
    ++m_VideoTimeline.counters.onDecoder;
}

void CMediaPipeline::videoDecoderFailed()
{
    Log("videoDecoderFailed", logrec_error);
    Log("QStreamSession:videoDecoderFailed ************ Session reconnection due decoder failure "
        "***************",
        logrec_error);
    // Just a flag, because rebuilding joins the decoder's threads and this call comes from one of
    // them. The next video packet does the rebuild on the receiver's thread.
    m_RecreateDecoders = true;
}

void CMediaPipeline::audioDecoderOnStarted()
{
    Log("audioDecoderOnStarted");
}

void CMediaPipeline::audioDecoderFailed(int code)
{
    LogText(base::CFmtTxt<>("audioDecoderFailed code=%0%").Arg(code));
}

void CMediaPipeline::audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>& frame)
{
    if (!frame)
        return;
    const int64_t decodeNs = NowNs();
    SClockMapping mapping;
    uint32_t tolerance;
    {
        std::lock_guard<std::mutex> lock(m_ClockLock);
        mapping = m_ClockFilter.Mapping();
        // Read under the same lock as the mapping, so that both come from the same state of the
        // filter.
        tolerance = m_ClockFilter.Tolerance();
    }
    using Action = CAudioTimeline::EAction;
    CAudioTimeline::SBlock b;
    uint32_t ticksPerSample;
    {
        std::lock_guard<std::mutex> lock(m_AudioTimelineLock);
        b = m_AudioTimeline.Place(reinterpret_cast<const float*>(frame->GetData()), frame->GetSize(),
                                  frame->GetTimestamp(), mapping, tolerance, m_ClockBase);
        ticksPerSample = m_AudioTimeline.TicksPerSample();
    }
    // There are 960 ticks in a millisecond, so an overlap of 480 ticks is logged as 0.5.
    if (b.action == Action::Overlap)
        LogText(base::CFmtTxt<>("audio_overlap_msec=%0%, sample_ticks=%1%, timestamp=%2%")
                    .Arg(b.gapOrOverlapTicks / 960.0)
                    .Arg(ticksPerSample)
                    .Arg(b.cameraTicks));
    else if (b.gap)
        LogText(base::CFmtTxt<>("audio_gap_msec=%0%").Arg(b.gapOrOverlapTicks / 960.0));
    // A gap alone does not stop a block, which is logged and still delivered; these three actions
    // end here, before the observer and the statistics.
    if (b.action == Action::Empty || b.action == Action::Overlap || b.action == Action::Unmapped)
        return;

    // The latency becomes samples at 48 per millisecond, so 200 ms moves the block 9600 samples
    // later. It is added to the sample position alone; the host time is passed without it. Two
    // float channels make 8192 bytes of 1024 frames.
    if (m_Frames)
        m_Frames->OnAudioFrame(m_Name, b.outputPosition + int64_t(Latency()) * 48,
                               uint64_t(m_Clock.NsToTicks(b.outputHostNs)), b.frames, b.samples,
                               b.frames * 2 * sizeof(float));

    SAudioSnapshot s;
    s.cameraTicks = b.cameraTicks;
    s.packetHostNs = TicksToHostNs(b.mappedTicks, m_ClockBase);
    s.receiveNs = frame->GetReceiveTime();
    s.decodeNs = decodeNs;
    s.ticksPerSample = ticksPerSample;
    s.offset = b.offset;
    s.tolerance = b.tolerance;
    {
        std::lock_guard<std::mutex> lock(m_AudioTimelineLock);
        SAudioCounters& c = m_AudioTimeline.counters;
        c.receiveDelayNs.Add(s.receiveNs - s.packetHostNs);
        // Nothing is subtracted for holding, as audio goes to its decoder on arrival.
        c.decodeDelayNs.Add(decodeNs - s.receiveNs);
        s.counters = c;
    }
    if (m_Listener)
        m_Listener->OnAudioStatistics(s);
}

// ---- the clock probe's callbacks ----

void CMediaPipeline::onSynchroInputError(uint16_t, int) {}

void CMediaPipeline::onSynchroInputDisconnected(uint16_t inputId)
{
    std::lock_guard<std::mutex> lock(m_ClockLock);
    LogText(base::CFmtTxt<>("onSynchroInputDisconnected %0%").Arg(inputId), logrec_debug);
    // Replies from before the break must not shape the mapping made after it.
    m_ClockFilter.Reset();
}

void CMediaPipeline::onSynchroPacketReady(uint16_t, uint64_t cameraTimestamp, const uint64_t& requestNs,
                                          const uint64_t& arrivalNs)
{
    CClockFilter::SReplyResult result;
    {
        std::lock_guard<std::mutex> lock(m_ClockLock);
        result = m_ClockFilter.OnReply(int64_t(cameraTimestamp), int64_t(requestNs), int64_t(arrivalNs),
                                       m_ClockBase);
    }
    // Logged from the returned result, after the clock lock is released.
    if (result.wentBackwards)
        LogText(base::CFmtTxt<>("QStreamSession::onSynchroPacketReady: timestamp go backwards - current=%0%, "
                                "previous=%1%")
                    .Arg(int64_t(cameraTimestamp))
                    .Arg(result.previousCameraTicks));
    result.snapshot.nowNs = NowNs();
    if (m_Listener)
        m_Listener->OnSyncStatistics(result.snapshot);
}

// ---- counters (any thread) ----

void CMediaPipeline::ResetCounters()
{
    {
        std::lock_guard<std::mutex> lock(m_ClockLock);
        m_ClockFilter.ResetCounters();
    }
    {
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        const int64_t initial = m_VideoTimeline.counters.initial;
        // Assigning a fresh object clears the counters added later too; `initial` is carried
        // across because this would zero it.
        m_VideoTimeline.counters = SVideoCounters();
        m_VideoTimeline.counters.initial = initial;
    }
    m_OnPvtp = 0;
    std::lock_guard<std::mutex> lock(m_AudioTimelineLock);
    m_AudioTimeline.counters = SAudioCounters();
}

double CMediaPipeline::TakeBitrate()
{
    std::lock_guard<std::mutex> lock(m_VideoLock);
    // Reading and clearing under one lock makes each call cover the time since the one before, so
    // two regular callers would split the measurement between them. The smoothed value is kept in
    // bits per second: 2500000 is returned as 2500.0.
    const int64_t measured = m_BitRate.GetBitsPerSecond();
    m_BitRate.Clear();
    m_SmoothedBitrate = SmoothBitrate(m_SmoothedBitrate, measured);
    return static_cast<double>(m_SmoothedBitrate) / 1000.0;
}

// Each part is read under its own lock, one after another, so the result is not a picture of a
// single instant: a decoder may go while the hold is being counted.
CMediaPipeline::SState CMediaPipeline::State()
{
    SState state;
    state.receiver = m_Receiver != nullptr;
    {
        std::lock_guard<std::mutex> lock(m_VideoLock);
        state.videoDecoder = m_VideoDecoder != nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_AudioLock);
        state.audioDecoder = m_AudioDecoder != nullptr;
    }
    state.pvtpSessionId = m_PvtpSessionId.load();
    {
        std::lock_guard<std::mutex> lock(m_HoldLock);
        state.heldVideoFrames = m_Hold.Size();
    }
    std::lock_guard<std::mutex> lock(m_ClockLock);
    state.sync = m_ClockFilter.Counters();
    state.audioTolerance = m_ClockFilter.Tolerance();
    return state;
}

} // namespace streaming
