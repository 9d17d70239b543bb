// The stream session's media side: the receiver and decoders while the camera streams, the clock
// probe's replies, and the placing of decoded pictures and sound on the host's time line.

#include "streaming/QStreamSession.h"

#include "base/FmtTxt.h"
#include "media/pvtp/PvtpWire.h"
#include "media/pvtp/UDPReceiver.h"
#include "media/sei/SeiReaders.h"

#include <QDebug>

namespace {

// Readers of the camera's lens and crop records, one set per codec; they keep no state.
struct SSeiReaders
{
    // Declaration order matters here: each SEI finder takes the address of a NAL finder declared
    // above it, and each lens or crop reader the address of an SEI finder. The pointers refer to
    // members of the same object, so a copy of the struct would still point into the original; use
    // it by reference, as Readers() hands it out.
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
    // Built at the first call; the language makes that initialisation happen once even when
    // several threads call together.
    static const SSeiReaders readers;
    return readers;
}

// Makes the frame object that goes to a decoder, held by shared pointer so that it can outlast the
// receiver's callback. The constructor takes no receive time, so that is set separately; the delay
// statistics are computed from receive times.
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

} // namespace

// ---- media start, stop and reset (main thread) ----

void QStreamSession::StartMedia(ushort syncPort, uint syncSessionId, ushort pvtpPort)
{
    // The timelines restart before the new receiver exists, so nothing it delivers can be placed
    // against positions left from the stream before.
    ResetTimelines();
    const CUDPReceiver::Config config = CUDPReceiver::ConfigForLatency(Latency());
    Log(QStringLiteral("[QStreamSession::%1]: PVTP port is %2 PVTP latency is %3")
            .arg(QStringLiteral("On_WebSessionStarted"))
            .arg(pvtpPort)
            .arg(config.frameDelayMs));
    const std::string local = m_LocalAddress.toString().toStdString();
    const std::string camera = m_CameraAddress.toString().toStdString();
    // The old receiver is let go before the next is made. If the constructor below throws, the
    // pointer stays null, the failure is logged and the clock probe is still set up.
    m_Receiver.reset();
    try {
        m_Receiver = std::make_shared<CUDPReceiver>(this, local, camera, pvtpPort, "PVTP", config);
    } catch (const std::exception& e) {
        Log(QStringLiteral("[QStreamSession::%1]: (%2) no receiver: %3")
                .arg(QStringLiteral("On_WebSessionStarted"), m_Name, QString::fromUtf8(e.what())),
            logrec_error);
    }
    // A session that starts anew probes the port it names, not the one of a session before.
    m_ClockProbe->RemoveInput(0);
    // A failure here leaves the receiver in place. Without probe replies, OnReply is not called
    // and the clock filter gets nothing to map camera time from.
    try {
        m_ClockProbe->AddInput(local, camera, 0, syncPort, syncSessionId, 0, 12, m_NameStd);
    } catch (const std::exception& e) {
        Log(QStringLiteral("[QStreamSession::%1]: (%2) no clock probe: %3")
                .arg(QStringLiteral("On_WebSessionStarted"), m_Name, QString::fromUtf8(e.what())),
            logrec_error);
    }
}

// Shuts down from the sources inwards: probe, receiver, decoders, then the measurements. The
// receiver must go before the decoders, because a video packet with a new session identifier, or
// one that finds a rebuild requested, creates decoders again through ApplyDescription.
void QStreamSession::StopMedia()
{
    m_ClockProbe->RemoveInput(0);
    m_Receiver.reset();
    ReleaseDecoders();
    {
        // The bit rate shares the video lock because the receiver's thread adds samples to it
        // while the main thread reads and clears it.
        std::lock_guard<std::mutex> lock(m_VideoLock);
        m_SmoothedBitrate = 0;
        m_BitRate.Clear();
    }
    ResetClock();
    {
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        m_VideoTimeline.Stop();
    }
    std::lock_guard<std::mutex> lock(m_AudioTimelineLock);
    m_AudioTimeline.Stop();
}

// Clears the same state as StopMedia, but restarts the timelines instead of stopping them and
// forgets the session identifier, so that the stream can resume after the control connection
// returns.
void QStreamSession::ResetMediaForReconnection()
{
    m_Receiver.reset();
    {
        std::lock_guard<std::mutex> lock(m_VideoLock);
        m_SmoothedBitrate = 0;
        m_BitRate.Clear();
    }
    m_ClockProbe->RemoveInput(0);
    ReleaseDecoders();
    // Identifiers are 32-bit unsigned values widened to 64 bits, so none can equal -1: even
    // 4294967295 stays positive. The next video packet therefore counts as the start of a new
    // session, even if the camera uses the same identifier again.
    m_PvtpSessionId = -1;
    ResetTimelines();
    ResetClock();
}

void QStreamSession::ReleaseDecoders()
{
    // This lock keeps a release on the main thread from interleaving with ApplyDescription on a
    // receiver callback. It is the outermost lock: the video, audio, timeline and clock locks are
    // taken inside it, one at a time, and must not be held when asking for it.
    std::lock_guard<std::mutex> lock(m_DescriptionLock);
    ReleaseDecodersLocked();
}

// The decoders end (their threads joined) outside the locks their pushes take; a decoder's output
// thread takes none of the locks held here.
void QStreamSession::ReleaseDecodersLocked()
{
    std::shared_ptr<IVideoDecoder> video;
    std::shared_ptr<AudioDecoderAAC2PCMIOS> audio;
    {
        std::lock_guard<std::mutex> lock(m_VideoLock);
        // The swap leaves the member null, so a packet that arrives while the old decoder is
        // ending finds no decoder and is not pushed.
        video.swap(m_VideoDecoder);
    }
    video.reset();
    {
        std::lock_guard<std::mutex> lock(m_AudioLock);
        audio.swap(m_AudioDecoder);
    }
    audio.reset();
}

// The two locks are taken one after the other, not together, so the video timeline can already be
// in use again while the audio one is still to be restarted.
void QStreamSession::ResetTimelines()
{
    {
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        m_VideoTimeline.Restart();
    }
    std::lock_guard<std::mutex> lock(m_AudioTimelineLock);
    m_AudioTimeline.Restart();
}

void QStreamSession::ResetClock()
{
    std::lock_guard<std::mutex> lock(m_ClockLock);
    m_ClockFilter.Reset();
}

// ---- the receiver's callbacks ----

void QStreamSession::mediaReceiverOnConnect(uint32_t codec, uint32_t videoNumerator,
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
    // With zero channels the && stops before StreamTimingFor is called, so d.timing keeps its
    // initial value. ApplyDescription must check usable before it reads the timing.
    d.usable = channels > 0 && streaming::StreamTimingFor(videoNumerator, videoDenominator, audioNumerator,
                                                          audioDenominator, d.timing);
    // Held over both storing and applying, so that no other thread can apply a different
    // description in between. The stored copy also needs the video lock, because the packet
    // handler reads the codec under that lock alone.
    std::lock_guard<std::mutex> lock(m_DescriptionLock);
    {
        std::lock_guard<std::mutex> videoLock(m_VideoLock);
        // Stored even when unusable: a later session change or decoder rebuild applies it again
        // and again ends without decoders.
        m_Description = d;
    }
    ApplyDescription(d);
}

// The stream-description steps: fresh decoders for the description, the timelines set to its
// rates. The old decoders end first, so that none of them delivers into what is set up here.
void QStreamSession::ApplyDescription(const SDescription& d)
{
    // The caller must hold m_DescriptionLock and none of the locks taken below, since std::mutex
    // cannot be locked twice by one thread. An unknown codec does not touch the current video
    // decoder, but the timelines and the audio decoder are still renewed.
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

    if (knownCodec) {
        std::shared_ptr<IVideoDecoder> old;
        {
            std::lock_guard<std::mutex> lock(m_VideoLock);
            old.swap(m_VideoDecoder);
        }
        old.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        // Set between the end of the old decoder and the creation of the new one, so the first
        // picture of the new decoder is already placed with the new rates.
        m_VideoTimeline.Configure(d.timing.videoTickFactor, d.timing.frameDuration);
    }
    {
        std::lock_guard<std::mutex> lock(m_VideoLock);
        m_BitRate.SetWindow(d.videoNumerator);
        if (d.codec == pvtp::kCodecH265) {
            Log(QStringLiteral("Video codec = H265"));
            m_VideoDecoder =
                std::make_shared<CVideoDecoderH265IOS>(this, d.videoNumerator, d.videoDenominator);
        } else if (d.codec == pvtp::kCodecH264) {
            Log(QStringLiteral("Video codec = H264"));
            m_VideoDecoder =
                std::make_shared<CVideoDecoderH264IOS>(this, d.videoNumerator, d.videoDenominator);
        } else {
            // A decoder made for an earlier description stays.
            Log(QStringLiteral("ERROR bad video format"));
        }
    }

    // The audio side keeps the same order as the video side: end the old decoder outside its lock,
    // set the rates, then create the new one. It does not depend on the video codec.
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
        // The audio callback takes its tolerance from the clock filter, not from the audio
        // timeline, so the filter must know the audio rates too. On a session change this runs
        // after ResetClock, so the reset cannot undo it.
        m_ClockFilter.SetAudioTiming(d.timing.ticksPerSample, d.timing.tolerance);
    }
    std::lock_guard<std::mutex> lock(m_AudioLock);
    m_AudioDecoder = std::make_shared<AudioDecoderAAC2PCMIOS>(this, d.audioNumerator, d.audioDenominator,
                                                              d.channels, m_NameStd);
}

void QStreamSession::mediaReceiverOnVideoPacket(CEncodedFrame& frame, uint32_t sessionId)
{
    // Read once, before any lock or decoder rebuild, so that the frame and its copy carry the same
    // time and waiting here does not count as network delay.
    const int64_t now = NowNs();
    frame.SetReceiveTime(now);
    const std::shared_ptr<CEncodedFrame> shared = SharedCopy(frame, now);

    // Storing and comparing are one atomic step. With -1 stored, a packet of session 7 gets -1
    // back and enters the block; the next one gets 7 back and skips it. Only video packets change
    // the identifier; audio packets are merely compared with it.
    if (m_PvtpSessionId.exchange(int64_t(sessionId)) != int64_t(sessionId)) {
        LogText(base::CFmtTxt<>("%0% Start session %1%").Arg("mediaReceiverOnVideoPacket").Arg(sessionId));
        std::lock_guard<std::mutex> lock(m_DescriptionLock);
        // The old session's decoders end before its times are reset: none may deliver after.
        ReleaseDecodersLocked();
        ResetTimelines();
        ResetClock();
        SDescription d;
        {
            // Copied out and the lock released before the call below, because ApplyDescription
            // takes m_VideoLock itself and would deadlock if it were still held.
            std::lock_guard<std::mutex> videoLock(m_VideoLock);
            d = m_Description;
        }
        ApplyDescription(d);
        // The decoders were just made anew, so a rebuild requested by one of the old ones is
        // already met and would otherwise be done a second time.
        m_RecreateDecoders = false;
    }
    // Takes up the request left by videoDecoderFailed, once. Both decoders are replaced, but
    // unlike a session change this resets neither the session identifier nor the clock.
    if (m_RecreateDecoders.exchange(false)) {
        std::lock_guard<std::mutex> lock(m_DescriptionLock);
        SDescription d;
        {
            std::lock_guard<std::mutex> videoLock(m_VideoLock);
            d = m_Description;
        }
        ApplyDescription(d);
    }

    uint32_t codec;
    {
        // Only the codec is copied under the lock, so that searching the payload for records does
        // not hold up the main thread's bit rate query.
        std::lock_guard<std::mutex> lock(m_VideoLock);
        codec = m_Description.codec;
    }
    // The H.264 decoder rewrites the payload in place: the records are read before it is pushed.
    const SSeiReaders& r = Readers();
    if (codec == pvtp::kCodecH265 || codec == pvtp::kCodecH264) {
        const bool h265 = codec == pvtp::kCodecH265;
        const uint8_t* data = shared->GetData();
        const size_t size = shared->GetSize();
        // Emitted with no session lock held, so a directly connected slot may call back into the
        // session without deadlock.
        emit lensDataArrived(h265 ? r.lens265.Read(data, size) : r.lens264.Read(data, size));
        emit cropDataArrived(h265 ? r.crop265.Read(data, size) : r.crop264.Read(data, size));
    } else {
        qDebug() << "Unable to detect video format";
    }

    // Held through PushFrame: a release has to take this lock to swap the decoder out, so the
    // decoder cannot be destroyed in the middle of a push. The sample counts towards the bit rate
    // even when there is no decoder.
    std::lock_guard<std::mutex> lock(m_VideoLock);
    m_BitRate.AddSample(int64_t(shared->GetTimestamp()), shared->GetSize());
    if (m_VideoDecoder)
        m_VideoDecoder->PushFrame(shared);
}

void QStreamSession::mediaReceiverOnAudioPacket(CEncodedFrame& frame, uint32_t sessionId)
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
    std::lock_guard<std::mutex> lock(m_AudioLock);
    if (m_AudioDecoder)
        m_AudioDecoder->PushFrame(shared);
}

void QStreamSession::mediaReceiverOnDidFailWithError(const std::string&, int32_t code)
{
    // Only logged: the receiver and the decoders stay as they are.
    Log(QStringLiteral("QStreamSession:%1 code(%2)")
            .arg(QStringLiteral("mediaReceiverOnDidFailWithError"))
            .arg(code),
        logrec_error);
}

void QStreamSession::mediaReceiverOnStatistics(const MediaReceiverStatistics* statistics)
{
    // The reported number replaces the stored one and is not added to it; a null report keeps the
    // last value.
    if (statistics)
        m_OnPvtp = statistics->videoFramesLost;
}

// ---- the decoders' callbacks ----

void QStreamSession::videoDecoderOnStarted(int32_t width, int32_t height, int32_t latency, int32_t)
{
    Log(QStringLiteral("%1 width=%2 height=%3 latency=%4")
            .arg(QStringLiteral("videoDecoderOnStarted"))
            .arg(width)
            .arg(height)
            .arg(latency));
}

void QStreamSession::videoDecoderDidDecodeVideoFrame(const std::shared_ptr<CDecodedVideoFrameIOS>& frame,
                                                     const std::pair<int64_t, int64_t>& counts)
{
    if (!frame)
        return;
    // Taken before the locks, so that waiting for them does not appear as decoding time.
    const int64_t decodeNs = NowNs();
    streaming::SClockMapping mapping;
    {
        std::lock_guard<std::mutex> lock(m_ClockLock);
        // The mapping is copied out so that the clock lock is free before the timeline lock is
        // taken. The callbacks do not nest these two, which leaves no lock order between them to
        // respect.
        mapping = m_ClockFilter.Mapping();
    }
    streaming::CVideoTimeline::SPicture p;
    {
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        p = m_VideoTimeline.Place(frame->GetTimestamp(), decodeNs, mapping, Latency(), m_ClockBase);
    }
    // An overlap is only logged here; whether the picture goes out depends on the action alone.
    if (p.overlapped)
        Log(QStringLiteral("%1 decoded timestamp=%2 last=%3 ")
                .arg(QStringLiteral("videoDecoderDidDecodeVideoFrame"))
                .arg(qulonglong(frame->GetTimestamp()))
                .arg(qlonglong(p.expectedTicks)));
    if (p.action != streaming::CVideoTimeline::EAction::Deliver)
        return;
    // Called with no lock held, so a slow observer does not block the clock, the timelines or the
    // packet handlers. It also gets the address of m_OnDriver, whose value is read into the
    // statistics below.
    if (m_FrameObserver)
        m_FrameObserver->OnVideoFrame(m_NameStd, frame->GetPixelBuffer(), p.cameraTicks, p.presentationNs,
                                      &m_OnDriver);

    streaming::SVideoSnapshot s;
    s.receiveNs = frame->GetReceiveTime();
    {
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        streaming::SVideoCounters& c = m_VideoTimeline.counters;
        // Receive delay runs from the picture's host time to its arrival, decode delay from
        // arrival to this callback. With a host time of 10 ms, arrival at 50 ms and decoding done
        // at 58 ms, they are 40 ms and 8 ms. Pictures that were not delivered do not get this far
        // and are not counted in either.
        c.receiveDelayNs.Add(s.receiveNs - p.hostNs);
        c.decodeDelayNs.Add(decodeNs - s.receiveNs);
        // Copied under the lock, so that the text can be formatted and emitted after it is
        // released.
        s.counters = c;
        s.frameDuration = m_VideoTimeline.FrameDuration();
    }
    s.hevc = IsHevc();
    s.cameraTicks = p.cameraTicks;
    s.hostNs = p.hostNs;
    s.decodeNs = decodeNs;
    s.decoderQueue = counts.first + counts.second;
    s.onPvtp = m_OnPvtp.load();
    s.onDriver = m_OnDriver;
    emit sessionVideoStats(m_Name, streaming::VideoText(s));
}

void QStreamSession::videoDecoderDidDropFrame(int64_t)
{
    Log(QStringLiteral("DECODER DROP"));
    // The counters live in the timeline and share its lock, because ResetDebugInfo replaces them
    // as a whole from the main thread.
    std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
    ++m_VideoTimeline.counters.onDecoder;
}

void QStreamSession::videoDecoderFailed()
{
    Log(QStringLiteral("videoDecoderFailed"), logrec_error);
    Log(QStringLiteral(
            "QStreamSession:%1 ************ Session reconnection due decoder failure ***************")
            .arg(QStringLiteral("videoDecoderFailed")),
        logrec_error);
    // Only a flag is set, because ending a decoder joins its threads, which must not be tried from
    // its own callback. The next video packet does the rebuild; until one arrives, nothing
    // changes.
    m_RecreateDecoders = true;
}

void QStreamSession::audioDecoderOnStarted()
{
    Log(QStringLiteral("audioDecoderOnStarted"));
}

void QStreamSession::audioDecoderFailed(int code)
{
    Log(QStringLiteral("audioDecoderFailed code=%1").arg(code));
}

void QStreamSession::audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>& frame)
{
    if (!frame)
        return;
    const int64_t decodeNs = NowNs();
    streaming::SClockMapping mapping;
    uint32_t tolerance;
    {
        std::lock_guard<std::mutex> lock(m_ClockLock);
        // Mapping and tolerance are read under one lock, so both belong to the same state of the
        // filter.
        mapping = m_ClockFilter.Mapping();
        tolerance = m_ClockFilter.Tolerance();
    }
    using Action = streaming::CAudioTimeline::EAction;
    streaming::CAudioTimeline::SBlock b;
    uint32_t ticksPerSample;
    {
        std::lock_guard<std::mutex> lock(m_AudioTimelineLock);
        b = m_AudioTimeline.Place(reinterpret_cast<const float*>(frame->GetData()), frame->GetSize(),
                                  frame->GetTimestamp(), mapping, tolerance, m_ClockBase);
        // Read under the same lock as the placing, since a new description could change the rate
        // between the two.
        ticksPerSample = m_AudioTimeline.TicksPerSample();
    }
    // The camera's line has 960 ticks per millisecond, so 1920 ticks are logged as 2 ms.
    if (b.action == Action::Overlap)
        LogText(base::CFmtTxt<>("audio_overlap_msec=%0%, sample_ticks=%1%, timestamp=%2%")
                    .Arg(b.gapOrOverlapTicks / 960.0)
                    .Arg(ticksPerSample)
                    .Arg(b.cameraTicks));
    else if (b.gap)
        LogText(base::CFmtTxt<>("audio_gap_msec=%0%").Arg(b.gapOrOverlapTicks / 960.0));
    // Overlapping, empty and unmapped blocks end here and do not reach the observer or the delay
    // counters. A block after a gap still goes out.
    if (b.action == Action::Empty || b.action == Action::Overlap || b.action == Action::Unmapped)
        return;

    // The latency is added here as output frames, 48 per millisecond: 100 ms moves the block 4800
    // frames later. The video path instead hands the latency to Place. The last argument is a size
    // in bytes for two float channels, so 1024 frames make 8192.
    if (m_FrameObserver)
        m_FrameObserver->OnAudioFrame(m_NameStd, b.outputPosition + int64_t(Latency()) * 48,
                                      uint64_t(m_Clock.NsToTicks(b.outputHostNs)), b.frames, b.samples,
                                      b.frames * 2 * sizeof(float));

    streaming::SAudioSnapshot s;
    s.cameraTicks = b.cameraTicks;
    // Computed from the packet's own mapped time, not from the output position, so that the
    // receive delay below excludes the playing latency.
    s.packetHostNs = streaming::TicksToHostNs(b.mappedTicks, m_ClockBase);
    s.receiveNs = frame->GetReceiveTime();
    s.decodeNs = decodeNs;
    s.ticksPerSample = ticksPerSample;
    s.offset = b.offset;
    s.tolerance = b.tolerance;
    {
        std::lock_guard<std::mutex> lock(m_AudioTimelineLock);
        streaming::SAudioCounters& c = m_AudioTimeline.counters;
        c.receiveDelayNs.Add(s.receiveNs - s.packetHostNs);
        c.decodeDelayNs.Add(decodeNs - s.receiveNs);
        s.counters = c;
    }
    emit sessionAudioStats(m_Name, streaming::AudioText(s));
}

// ---- the clock probe's callbacks ----

void QStreamSession::onSynchroInputError(uint16_t, int) {}

void QStreamSession::onSynchroInputDisconnected(uint16_t inputId)
{
    std::lock_guard<std::mutex> lock(m_ClockLock);
    qDebug() << "onSynchroInputDisconnected" << inputId;
    // The identifier is not checked, since the session gives the probe a single input. The mapping
    // is dropped because it rested on that input's replies.
    m_ClockFilter.Reset();
}

void QStreamSession::onSynchroPacketReady(uint16_t, uint64_t cameraTimestamp, const uint64_t& requestNs,
                                          const uint64_t& arrivalNs)
{
    // The result is filled under the lock and used after it, so logging and the signal do not hold
    // up callbacks that need the mapping.
    streaming::CClockFilter::SReplyResult result;
    {
        std::lock_guard<std::mutex> lock(m_ClockLock);
        result = m_ClockFilter.OnReply(int64_t(cameraTimestamp), int64_t(requestNs), int64_t(arrivalNs),
                                       m_ClockBase);
    }
    if (result.wentBackwards)
        LogText(base::CFmtTxt<>("QStreamSession::onSynchroPacketReady: timestamp go backwards - current=%0%, "
                                "previous=%1%")
                    .Arg(int64_t(cameraTimestamp))
                    .Arg(result.previousCameraTicks));
    result.snapshot.nowNs = NowNs();
    emit sessionSyncStats(m_Name, streaming::SyncText(result.snapshot));
}

// ---- statistics (main thread) ----

void QStreamSession::ResetDebugInfo()
{
    {
        // Resets the counters alone. The mapping and the timeline positions stay, so the
        // statistics can be cleared while the stream plays without a jump in picture or sound.
        std::lock_guard<std::mutex> lock(m_ClockLock);
        m_ClockFilter.ResetCounters();
    }
    {
        std::lock_guard<std::mutex> lock(m_VideoTimelineLock);
        // This one counter is carried over the reset; the others start again from their defaults.
        const int64_t initial = m_VideoTimeline.counters.initial;
        m_VideoTimeline.counters = streaming::SVideoCounters();
        m_VideoTimeline.counters.initial = initial;
    }
    m_OnPvtp = 0;
    std::lock_guard<std::mutex> lock(m_AudioTimelineLock);
    m_AudioTimeline.counters = streaming::SAudioCounters();
}

double QStreamSession::GetVideoBitrate()
{
    std::lock_guard<std::mutex> lock(m_VideoLock);
    // Measuring and clearing happen under one lock, so no sample is lost between them and each
    // call covers what arrived since the one before. Because of the clearing, a second regular
    // caller would shorten the period that both measure.
    const int64_t measured = m_BitRate.GetBitsPerSecond();
    m_BitRate.Clear();
    m_SmoothedBitrate = streaming::SmoothBitrate(m_SmoothedBitrate, measured);
    // The smoothed value is kept in bits per second and divided only for the result: 12345678 is
    // returned as 12345.678.
    return static_cast<double>(m_SmoothedBitrate) / 1000.0;
}

QStreamSession::SMediaState QStreamSession::MediaState()
{
    SMediaState state;
    // The receiver pointer is read without a lock because the media start, stop and reset steps
    // that change it run on the main thread, as this does. The other parts are read under their
    // own locks in turn, so they may come from slightly different moments.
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
    std::lock_guard<std::mutex> lock(m_ClockLock);
    state.sync = m_ClockFilter.Counters();
    state.audioTolerance = m_ClockFilter.Tolerance();
    return state;
}
