/*
 * Implements the virtual sound devices of a CoreAudio server plug-in: an output device that writes
 * the mixed audio into a ring buffer and a microphone device that reads from one. The input device
 * creates its ring from an anchor host time and the output device is handed one, so the two can
 * share both audio and clock. Constructors fill a table of properties under CoreAudio's
 * four-character selectors. A client must be added before it can read; the first StartIO and the
 * last StopIO switch the device, and DoIOOperation carries the audio in between. The lock guards
 * the client map and the running state.
 */
#include "CDevice.h"

#include "DriverLog.h"

#include <CoreFoundation/CoreFoundation.h>
#include <mach/mach_time.h>

namespace {

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;
// A statistics line per client every 16 s of frames.
constexpr SInt64 kStatisticsFrames = 768000;

// The host clock in nanoseconds (the platform's uptime clock).
SInt64 NowNs()
{
    // The preset 1/1 makes ticks count as nanoseconds should the call fail. Dividing before
    // multiplying keeps the product small but drops the remainder: with 125/3, 100 ticks give 33 x
    // 125 = 4125 ns.
    mach_timebase_info_data_t timebase{1, 1};
    mach_timebase_info(&timebase);
    return static_cast<SInt64>(mach_absolute_time() / timebase.denom * timebase.numer);
}

SInt64 TicksToNs(SInt64 ticks)
{
    // Converts in the same order as NowNs, so that an anchor in ticks and the current time can be
    // subtracted from each other.
    mach_timebase_info_data_t timebase{1, 1};
    mach_timebase_info(&timebase);
    return ticks / timebase.denom * timebase.numer;
}

} // namespace

// previousEnd is a position in the stream, not a statistic, so it survives while the sums, counts
// and extremes start afresh for the next interval.
void CDevice::CClientState::Reset()
{
    const SInt64 end = previousEnd;
    *this = CClientState();
    previousEnd = end;
}

// The fields depend on each other: two interleaved channels of 32-bit floats make 8 bytes per
// frame, and linear PCM has one frame per packet. Changing one means changing the others.
AudioStreamBasicDescription CDevice::BasicDescription()
{
    AudioStreamBasicDescription d{};
    d.mSampleRate = kSampleRate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    d.mBytesPerPacket = 8;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 8;
    d.mChannelsPerFrame = 2;
    d.mBitsPerChannel = 32;
    return d;
}

// The lowest and highest rates are equal, so the host is offered a single sample rate and no range
// to choose from.
AudioStreamRangedDescription CDevice::RangedDescription()
{
    return AudioStreamRangedDescription{BasicDescription(), AudioValueRange{kSampleRate, kSampleRate}};
}

// Sets what both kinds of device have in common. The derived constructors run afterwards and add
// the properties that depend on the stream, which does not exist yet at this point.
CDevice::CDevice(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host, AudioObjectID objectID,
                 const std::string& identifier, const std::string& name, CFURLRef icon, UInt32 kind,
                 std::shared_ptr<CRingBuffer> ring, CObject* owner)
    : CObject(driver, host, objectID, kAudioDeviceClassID, owner), m_Kind(kind), m_Identifier(identifier),
      m_RingBuffer(std::move(ring))
{
    SetProperty('lnam', Property(name, true));
    SetProperty('lmak', Property(std::string("Pyxa Inc."), true));
    SetProperty('muid', Property(std::string("Pyxa"), true));
    SetProperty('tran', Property(UInt32{kAudioDeviceTransportTypeVirtual}, true));
    SetProperty('akin', Property(ListRelatedDevices(), true));
    SetProperty('clkd', Property(0, true));
    SetProperty('livn', Property(1, true));
    SetProperty('goin', Property(UInt32{0}, true));
    SetProperty('ctrl', Property(ListControls(), true));
    SetProperty('nsrt', Property(static_cast<double>(m_SampleRate), true));
    SetProperty('nsr#', Property(SampleRates(), true));
    // This selector is the distance in frames between two zero time stamps, so it has to agree
    // with the spacing of those that the ring hands out in GetZeroTimeStamp.
    SetProperty('ring', Property(UInt32{CRingBuffer::kFrames}, true));
    SetProperty('icon', Property(static_cast<const void*>(icon), true));
    SetProperty('dch2', Property(ChannelStereoMapping(), true));
    SetProperty('srnd', Property(ChannelLayout(), true));
    // The host asks for latency and safety offset per direction, so the zeros are stored under
    // each scope, not just the global one.
    for (AudioObjectPropertyScope scope : {kGlobal, kOutput, kInput}) {
        SetProperty('ltnc', Property(UInt32{0}, true), scope);
        SetProperty('saft', Property(UInt32{0}, true), scope);
    }
}

CDevice::~CDevice() = default;

// The device owns the stream through the shared pointer, while the child list gets a bare pointer
// to it. Derived constructors must call this before they store ListChilds() or ListStreams();
// otherwise those lists would be taken without the stream.
void CDevice::SetStream(std::shared_ptr<CStream> stream)
{
    m_Stream = std::move(stream);
    AddChild(m_Stream.get());
}

std::vector<CObject*> CDevice::ListChilds() const
{
    return Children();
}

std::vector<CObject*> CDevice::ListStreams() const
{
    return {m_Stream.get()};
}

// The device names only itself as related, so the host is not told of a link between an input
// device and an output device.
std::vector<CObject*> CDevice::ListRelatedDevices()
{
    return {this};
}

std::vector<AudioValueRange> CDevice::SampleRates() const
{
    return {AudioValueRange{static_cast<Float64>(m_SampleRate), static_cast<Float64>(m_SampleRate)}};
}

// The tag says that the channels are described one by one, so the count must match the filled
// entries: left first, then right, in the order of the interleaved samples.
SChannelLayout CDevice::ChannelLayout() const
{
    SChannelLayout layout{};
    layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    layout.mNumberChannelDescriptions = 2;
    layout.mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Left;
    layout.mChannelDescriptions[1].mChannelLabel = kAudioChannelLabel_Right;
    return layout;
}

// Adding a known ID again leaves its statistics untouched and still reports success; only the log
// shows new=NO. Logging waits until the lock is released, which is why the results are copied out.
OSStatus CDevice::AddClient(UInt32 clientID)
{
    bool inserted;
    size_t total;
    {
        utils::CAutoLock lock(m_Lock);
        inserted = m_Clients.emplace(clientID, CClientState()).second;
        total = m_Clients.size();
    }
    LOG_INFO("new client: ID=%lu, new=%s, total_clients=%u", static_cast<unsigned long>(clientID),
             inserted ? "YES" : "NO", static_cast<unsigned>(total));
    return kAudioHardwareNoError;
}

// An unknown ID is harmless and logs erased=0. Only the statistics entry goes here; the set of
// running clients is changed by StartIO and StopIO.
void CDevice::RemoveClient(UInt32 clientID)
{
    size_t erased, total;
    {
        utils::CAutoLock lock(m_Lock);
        erased = m_Clients.erase(clientID);
        total = m_Clients.size();
    }
    LOG_INFO("remove client: ID=%lu (erased=%u), total_clients=%u", static_cast<unsigned long>(clientID),
             static_cast<unsigned>(erased), static_cast<unsigned>(total));
}

// Running clients form a set, so a client that starts twice counts once. If A and B start and A
// stops, the device keeps running until B stops too. Only the call that finds the device idle goes
// on to notify the host and start the ring.
OSStatus CDevice::StartIO(UInt32 clientID)
{
    bool wasRunning;
    {
        utils::CAutoLock lock(m_Lock);
        wasRunning = m_Running;
        m_RunningClients.insert(clientID);
        m_Running = true;
    }
    if (wasRunning)
        return kAudioHardwareNoError;
    LOG_INFO("");
    // The new value is stored before the change is announced, since the host may read the property
    // as soon as it hears of it. The lock has been released by then, so the notification runs
    // outside it.
    SetProperty('goin', Property(UInt32{1}, true));
    const AudioObjectPropertyAddress running = Address('goin');
    PropertiesChanged(1, &running);
    if (m_RingBuffer)
        m_RingBuffer->StartIO(m_Kind);
    LOG_INFO("...");
    return kAudioHardwareNoError;
}

void CDevice::StopIO(UInt32 clientID)
{
    {
        utils::CAutoLock lock(m_Lock);
        // A client that did not start the device, or others still running, leave it running.
        if (!m_RunningClients.erase(clientID) || !m_RunningClients.empty())
            return;
        m_Running = false;
    }
    LOG_INFO("");
    // The ring stops before the property changes, the reverse of StartIO, so by the time the host
    // is told of the stop the ring has already been told.
    if (m_RingBuffer)
        m_RingBuffer->StopIO(m_Kind);
    SetProperty('goin', Property(UInt32{0}, true));
    const AudioObjectPropertyAddress running = Address('goin');
    PropertiesChanged(1, &running);
}

// The time line belongs to the ring rather than to the device, so devices on the same ring take
// their clock from the same source.
OSStatus CDevice::GetZeroTimeStamp(UInt32 clientID, Float64* sampleTime, UInt64* hostTime, UInt64* seed)
{
    if (m_RingBuffer)
        m_RingBuffer->GetZeroTimeStamp(clientID, sampleTime, hostTime, seed);
    return kAudioHardwareNoError;
}

// No preparation or clean-up surrounds an operation; the work is done in DoIOOperation, so this
// and EndIOOperation merely report success.
OSStatus CDevice::BeginIOOperation(UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*)
{
    return kAudioHardwareNoError;
}

OSStatus CDevice::EndIOOperation(UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*)
{
    return kAudioHardwareNoError;
}

OSStatus CDevice::WriteMix(UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer,
                           void* secondaryBuffer)
{
    return m_RingBuffer ? m_RingBuffer->Write(frameCount, cycleInfo, mainBuffer, secondaryBuffer)
                        : kAudioHardwareUnspecifiedError;
}

// Copies frames from the ring for one client and then updates that client's statistics, comparing
// the position of this read with the end of the last one. Overlaps and gaps are only counted: they
// neither change the audio nor fail the call.
OSStatus CDevice::ReadInput(AudioObjectID, UInt32 clientID, UInt32, UInt32 frameCount,
                            const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer,
                            void* secondaryBuffer)
{
    // Taken before the lock, so the measured duration includes the time spent waiting for it.
    const SInt64 start = NowNs();
    // Held until the method returns, because state refers into the client map and RemoveClient
    // must not erase that entry meanwhile. Readers can share the lock with each other.
    utils::CAutoLockShared lock(m_Lock);
    const auto found = m_Clients.find(clientID);
    if (found == m_Clients.end()) {
        LOG_INFO("No client");
        return kAudioHardwareUnspecifiedError;
    }
    CClientState& state = found->second;
    if (!m_RingBuffer) {
        LOG_INFO("No Ring Buffer");
        return kAudioHardwareUnspecifiedError;
    }
    const AudioTimeStamp& output = cycleInfo->mOutputTime;
    if (!(output.mFlags & kAudioTimeStampSampleTimeValid)) {
        LOG_INFO("NO INPUT TIMESTAMP (flags=%u), client_ID=%lu, size=%lu, prev_sample_time=%lld",
                 output.mFlags, static_cast<unsigned long>(clientID), static_cast<unsigned long>(frameCount),
                 static_cast<long long>(state.previousEnd));
        return kAudioDeviceUnsupportedFormatError;
    }
    // The position comes from the cycle's output time, even though this is an input read. That is
    // the time stamp whose validity was checked above.
    const SInt64 position = FrameFromSampleTime(output.mSampleTime);
    UInt32 lost = 0, missing = 0;
    SInt64 reserve = 0;
    m_RingBuffer->Read(frameCount, cycleInfo, mainBuffer, secondaryBuffer, &lost, &missing, &reserve);
    state.lost += lost;
    state.missing += missing;
    state.reserve.Add(reserve);

    // How far the end of the read trails the host clock, on the pair's time line.
    SInt64 ioStart = 0, anchor = 0;
    m_RingBuffer->GetSyncTimes(&ioStart, &anchor);
    // The anchor plus the length of the stream up to the end of this read. For position 47488 and
    // 512 frames that is 48000 frames, or exactly one second after the anchor at 48 kHz. The
    // product is formed in double because frames times 1e9 would overflow 64-bit integers after
    // some 53 hours.
    const SInt64 readEndNs =
        TicksToNs(anchor) +
        static_cast<SInt64>(static_cast<double>(position + frameCount) * 1e9 / m_SampleRate);
    // Positive when the end of the read already lies in the past: a start 1.010 s after the anchor
    // and an end at 1.000 s add 10 ms.
    state.hostTime.Add(start - readEndNs);

    SInt64 gap = 0;
    if (state.previousEnd > position) {
        // The overlap cannot exceed the block. With a previous end of 1024, 512 frames at 768
        // overlap by 256, while 512 frames at 0 overlap by 512 and not 1024.
        const SInt64 overlap = std::min<SInt64>(state.previousEnd - position, frameCount);
        LOG_INFO("client_ID=%lu, sample_time=%lld (flags=%u), size=%lu, prev_sample_time=%lld, OVERLAP "
                 "samples = %lld",
                 static_cast<unsigned long>(clientID), static_cast<long long>(position), output.mFlags,
                 static_cast<unsigned long>(frameCount), static_cast<long long>(state.previousEnd),
                 static_cast<long long>(overlap));
        state.overlaps += overlap;
    } else if (state.previousEnd < position) {
        gap = position - state.previousEnd;
        state.gaps += gap;
    }
    // Added on each successful read, with 0 when there was no gap, so the average is per read and
    // not per gap.
    state.gap.Add(gap);
    state.total += frameCount;
    state.packet.Add(static_cast<SInt32>(frameCount));
    // Recorded before the statistics are written out, so the cost of that log line stays out of
    // the figure.
    state.duration.Add(NowNs() - start);
    // The sum of packet sizes doubles as the interval counter. With 512 frames per read the line
    // appears after 1500 reads, and the reset starts the count again.
    if (state.packet.sum >= kStatisticsFrames) {
        LogStatistics(clientID, position, frameCount, *cycleInfo, state);
        state.Reset();
    }
    // The error returns above skip this, so after a failed read the next good one counts the
    // missed frames as a gap.
    state.previousEnd = position + frameCount;
    return kAudioHardwareNoError;
}

void CDevice::LogStatistics(UInt32 clientID, SInt64 position, UInt32 frameCount,
                            const AudioServerPlugInIOCycleInfo& info, const CClientState& s) const
{
    // The reserve is measured in frames, the host time and duration in nanoseconds; these factors
    // print all three in milliseconds. At 48 kHz a reserve of 480 frames prints as 10.000. Results
    // are cast to double because %f does not accept a long double.
    const long double msPerFrame = 1000.0L / m_SampleRate;
    const long double msPerNs = 0.000001L;
    LOG_INFO(
        "client_ID=%lu, packet=%lld+%lu (in_flags=%u, out_flags=%u, cur_flags=%u),\n"
        "\tMasterHostTicksPerFrame=%f, DeviceHostTicksPerFrame=%f\n"
        "\ttotal=%llu, overlaps=%llu, gaps=%llu, overrun=%llu, underrun=%llu,\n"
        "\treserved data (msec): avg=%.3f (count=%u), min=%.3f, max=%.3f,\n"
        "\treserved host time (msec): avg=%.3f (count=%u), min=%.3f, max=%.3f,\n"
        "\tpacket (samples): avg=%.3f (count=%u), min=%lu, max=%lu\n"
        "\tgap (samples): avg=%.3f (count=%u), min=%lld, max=%lld,\n"
        "\tprocessing duration (msec): avg=%.3f (count=%u), min=%.3f, max=%.3f",
        static_cast<unsigned long>(clientID), static_cast<long long>(position),
        static_cast<unsigned long>(frameCount), info.mInputTime.mFlags, info.mOutputTime.mFlags,
        info.mCurrentTime.mFlags, info.mMainHostTicksPerFrame, info.mDeviceHostTicksPerFrame,
        static_cast<unsigned long long>(s.total), static_cast<unsigned long long>(s.overlaps),
        static_cast<unsigned long long>(s.gaps), static_cast<unsigned long long>(s.missing),
        static_cast<unsigned long long>(s.lost), static_cast<double>(s.reserve.Average() * msPerFrame),
        s.reserve.count, static_cast<double>(s.reserve.minimum * msPerFrame),
        static_cast<double>(s.reserve.maximum * msPerFrame),
        static_cast<double>(s.hostTime.Average() * msPerNs), s.hostTime.count,
        static_cast<double>(s.hostTime.minimum * msPerNs), static_cast<double>(s.hostTime.maximum * msPerNs),
        static_cast<double>(s.packet.Average()), s.packet.count, static_cast<unsigned long>(s.packet.minimum),
        static_cast<unsigned long>(s.packet.maximum), static_cast<double>(s.gap.Average()), s.gap.count,
        static_cast<long long>(s.gap.minimum), static_cast<long long>(s.gap.maximum),
        static_cast<double>(s.duration.Average() * msPerNs), s.duration.count,
        static_cast<double>(s.duration.minimum * msPerNs), static_cast<double>(s.duration.maximum * msPerNs));
}

// Creates the ring that fixes the time line through anchorHostTime. The stream is set first, since
// the property lists below store pointers to it.
CInputDevice::CInputDevice(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host,
                           AudioObjectID objectID, const std::string& identifier, const std::string& name,
                           UInt64 anchorHostTime, CFURLRef icon, CObject* owner)
    : CDevice(driver, host, objectID, identifier, name, icon, kKindMicrophone,
              std::make_shared<CRingBuffer>(anchorHostTime), owner)
{
    SetStream(std::make_shared<CStream>(driver, host, NextObjectID(), true, this));
    const std::vector<CObject*> none;
    // Both device classes build the UID in the same way, so a pair needs two different identifiers
    // to stay distinguishable to the host.
    SetProperty('uid ', Property("aud_" + identifier, true));
    SetProperty('hidn', Property(UInt32{0}, true));
    SetProperty('ownd', Property(ListChilds(), true));
    SetProperty('stm#', Property(ListStreams(), true));
    SetProperty('dflt', Property(UInt32{1}, true));
    SetProperty('sflt', Property(UInt32{1}, true));
    for (AudioObjectPropertyScope scope : {kInput, kOutput}) {
        SetProperty('tran', Property(UInt32{kAudioDeviceTransportTypeVirtual}, true), scope);
        SetProperty('clkd', Property(0, true), scope);
        SetProperty('nsrt', Property(static_cast<double>(kSampleRate), true), scope);
        SetProperty('ring', Property(UInt32{CRingBuffer::kFrames}, true), scope);
    }
    SetProperty('hidn', Property(UInt32{0}, true), kInput);
    // Input and output are answered separately: the input side is visible, has the stream and may
    // be a default device, while the output side is hidden and has an empty stream list. The host
    // thus sees a pure microphone.
    SetProperty('hidn', Property(UInt32{1}, true), kOutput);
    SetProperty('stm#', Property(ListStreams(), true), kInput);
    SetProperty('stm#', Property(none, true), kOutput);
    SetProperty('dflt', Property(UInt32{1}, true), kInput);
    SetProperty('sflt', Property(UInt32{1}, true), kInput);
    LOG_INFO("done");
}

// The host asks this for each kind of operation, and only those answered with true are sent to
// DoIOOperation. For this device that is reading input, so the two methods must name the same
// operation. Either result pointer may be null.
OSStatus CInputDevice::WillDoIOOperation(UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                                         Boolean* outWillDoInPlace)
{
    LOG_INFO("client %u", clientID);
    if (outWillDo)
        *outWillDo = operationID == kAudioServerPlugInIOOperationReadInput;
    if (outWillDoInPlace)
        *outWillDoInPlace = true;
    return kAudioHardwareNoError;
}

OSStatus CInputDevice::DoIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operationID,
                                     UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo,
                                     void* mainBuffer, void* secondaryBuffer)
{
    if (operationID == kAudioServerPlugInIOOperationReadInput)
        return ReadInput(streamID, clientID, operationID, frameCount, cycleInfo, mainBuffer, secondaryBuffer);
    LOG_ERROR("Illegal Operation %d", static_cast<int>(operationID));
    return kAudioHardwareIllegalOperationError;
}

// Takes over a ring made elsewhere instead of creating one. Without a ring the device can still be
// built, but WriteMix then returns an error.
COutputDevice::COutputDevice(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host,
                             AudioObjectID objectID, const std::string& identifier, const std::string& name,
                             CFURLRef icon, std::shared_ptr<CRingBuffer> ring, CObject* owner)
    : CDevice(driver, host, objectID, identifier, name, icon, kKindOutput, std::move(ring), owner)
{
    SetStream(std::make_shared<CStream>(driver, host, NextObjectID(), false, this));
    const std::vector<CObject*> none;
    SetProperty('uid ', Property("aud_" + identifier, true));
    // Hidden, and barred from being a default device further down, so it is not offered to users
    // like an ordinary output; a program has to address it by its UID.
    SetProperty('hidn', Property(UInt32{1}, true));
    SetProperty('ownd', Property(ListChilds(), true));
    SetProperty('stm#', Property(ListStreams(), true));
    SetProperty('dflt', Property(UInt32{0}, true));
    SetProperty('sflt', Property(UInt32{0}, true));
    SetProperty('tran', Property(UInt32{kAudioDeviceTransportTypeVirtual}, true), kOutput);
    SetProperty('clkd', Property(0, true), kOutput);
    SetProperty('nsrt', Property(static_cast<double>(kSampleRate), true), kOutput);
    SetProperty('hidn', Property(UInt32{1}, true), kOutput);
    SetProperty('ring', Property(UInt32{CRingBuffer::kFrames}, true), kOutput);
    // The mirror image of the input device: the input side has an empty stream list and the stream
    // appears under the output scope.
    SetProperty('stm#', Property(none, true), kInput);
    SetProperty('stm#', Property(ListStreams(), true), kOutput);
    SetProperty('dflt', Property(UInt32{0}, true), kOutput);
    SetProperty('sflt', Property(UInt32{0}, true), kOutput);
    LOG_INFO("done");
}

// The counterpart of the input device's answer: writing the final mix is the one operation
// accepted here, matching the test in DoIOOperation.
OSStatus COutputDevice::WillDoIOOperation(UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                                          Boolean* outWillDoInPlace)
{
    LOG_INFO("client %u", clientID);
    if (outWillDo)
        *outWillDo = operationID == kAudioServerPlugInIOOperationWriteMix;
    if (outWillDoInPlace)
        *outWillDoInPlace = true;
    return kAudioHardwareNoError;
}

// The client ID goes unused because the mix already combines all clients. Writes therefore need no
// entry in the client map, and the per-client statistics cover reads alone.
OSStatus COutputDevice::DoIOOperation(AudioObjectID, UInt32, UInt32 operationID, UInt32 frameCount,
                                      const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer,
                                      void* secondaryBuffer)
{
    if (operationID == kAudioServerPlugInIOOperationWriteMix)
        return WriteMix(frameCount, cycleInfo, mainBuffer, secondaryBuffer);
    LOG_ERROR("Illegal Operation %d", static_cast<int>(operationID));
    return kAudioHardwareIllegalOperationError;
}

// One class serves both directions, and isInput decides the terminal type, name and direction. A
// stream owns no further objects, hence the empty list.
CStream::CStream(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host, AudioObjectID objectID,
                 bool isInput, CObject* device)
    : CObject(driver, host, objectID, kAudioStreamClassID, device)
{
    const std::vector<CObject*> none;
    SetProperty('ownd', Property(none, true));
    SetProperty('sact', Property(UInt32{0}, true));
    SetProperty('term', Property(UInt32{isInput ? kAudioStreamTerminalTypeMicrophone
                                                : kAudioStreamTerminalTypeDigitalAudioInterface},
                                 true));
    SetProperty('lnam', Property(std::string(isInput ? "Stream 1" : "Stream 0"), true));
    // CoreAudio uses 1 for input and 0 for output, which the numbers in the stream names follow.
    SetProperty('sdir', Property(UInt32{isInput ? 1u : 0u}, false));
    // Channel numbers start at 1, so this stereo stream covers the device's channels 1 and 2.
    SetProperty('schn', Property(UInt32{1}, true));
    SetProperty('ltnc', Property(UInt32{0}, true));
    // The format clients see and the physical one are the same, so no conversion lies between
    // them. Both must also appear in the lists of available formats below, which hold this single
    // entry.
    SetProperty('sfmt', Property(CDevice::BasicDescription(), true));
    SetProperty('pft ', Property(CDevice::BasicDescription(), true));
    const std::vector<AudioStreamRangedDescription> formats = {CDevice::RangedDescription()};
    SetProperty('sfma', Property(formats, true));
    SetProperty('pfta', Property(formats, true));
}
