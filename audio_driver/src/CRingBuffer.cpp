#include "CRingBuffer.h"

#include "DriverLog.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr size_t kFrameBytes = sizeof(float) * CRingBuffer::kChannels;

size_t IndexOf(SInt64 frame)
{
    SInt64 i = frame % CRingBuffer::kFrames;
    if (i < 0)
        i += CRingBuffer::kFrames;
    return static_cast<size_t>(i);
}

// Calls fn(ring index, offset into the block, count) for the one or two pieces that frames
// [start, start + count) occupy in the ring.
template <class Fn> void ForEachPiece(SInt64 start, SInt64 count, Fn fn)
{
    SInt64 done = 0;
    while (done < count) {
        const size_t index = IndexOf(start + done);
        const SInt64 piece =
            std::min<SInt64>(count - done, CRingBuffer::kFrames - static_cast<SInt64>(index));
        fn(index, done, piece);
        done += piece;
    }
}

} // namespace

SInt64 FrameFromSampleTime(Float64 sampleTime)
{
    if (std::isnan(sampleTime))
        return 0;
    if (sampleTime >= 9.2e18)
        return INT64_MAX / 2;
    if (sampleTime <= -9.2e18)
        return INT64_MIN / 2;
    return static_cast<SInt64>(sampleTime);
}

CRingBuffer::CRingBuffer(UInt64 anchorHostTime) : m_Anchor(anchorHostTime) {}

double CRingBuffer::GetHostTicksPerRingBuf()
{
    mach_timebase_info_data_t timebase{1, 1};
    mach_timebase_info(&timebase);
    return static_cast<double>(timebase.denom) / timebase.numer * 1000000000.0 / kSampleRate * kFrames;
}

OSStatus CRingBuffer::Write(UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo,
                            const void* mainBuffer, const void*)
{
    if (!cycleInfo || !mainBuffer)
        return kAudioHardwareNoError;
    // The mix is what the host plays at the cycle's output time: filed there, the microphone that
    // reads the same clock hands it on with the time it was meant for. (Filed at the cycle's
    // current time it came out one cycle early.)
    const SInt64 s = FrameFromSampleTime(cycleInfo->mOutputTime.mSampleTime);
    const SInt64 n = frameCount;
    utils::CAutoLock lock(m_DataLock);
    if (cycleInfo->mIOCycleCounter == 1) {
        m_WriteEnd = s; // a fresh start
    } else if (m_WriteEnd > s) {
        LOG_INFO("overlapping data dicarded: sample_time=%lld + %lu, prev_sample_time=%lld",
                 static_cast<long long>(s), static_cast<unsigned long>(n),
                 static_cast<long long>(m_WriteEnd));
        return kAudioHardwareNoError;
    } else if (m_WriteEnd < s) {
        LOG_INFO("data gap: sample_time=%lld + %lu, prev_sample_time=%lld", static_cast<long long>(s),
                 static_cast<unsigned long>(n), static_cast<long long>(m_WriteEnd));
    }
    // Only the newest ring's worth of a long block is kept.
    const SInt64 start = n > kFrames ? s + (n - kFrames) : s;
    const SInt64 count = std::min(n, kFrames);
    const auto* source = static_cast<const float*>(mainBuffer) + (n - count) * kChannels;

    // Silence for the frames never written just before the block, at most what the block leaves.
    const SInt64 zeros = std::min(std::max<SInt64>(start - m_WriteEnd, 0), kFrames - count);
    ForEachPiece(start - zeros, zeros, [&](size_t index, SInt64, SInt64 piece) {
        std::memset(&m_Samples[index * kChannels], 0, static_cast<size_t>(piece) * kFrameBytes);
    });
    ForEachPiece(start, count, [&](size_t index, SInt64 offset, SInt64 piece) {
        std::memcpy(&m_Samples[index * kChannels], source + offset * kChannels,
                    static_cast<size_t>(piece) * kFrameBytes);
    });
    m_WriteEnd = start + count;
    return kAudioHardwareNoError;
}

void CRingBuffer::Read(UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo, void* buffer, void*,
                       UInt32* lost, UInt32* missing, SInt64* reserve)
{
    const SInt64 r = FrameFromSampleTime(cycleInfo->mOutputTime.mSampleTime);
    const SInt64 n = frameCount;
    const SInt64 end = r + n;
    auto* out = static_cast<float*>(buffer);
    SInt64 lostFrames = 0, missingFrames = 0, writeEnd;
    {
        utils::CAutoLockShared lock(m_DataLock);
        const SInt64 e = m_WriteEnd;
        const SInt64 oldest = std::max<SInt64>(e, kFrames) - kFrames;
        if (r < oldest)
            lostFrames = end <= oldest ? n : oldest - r;
        if (end > e)
            missingFrames = e >= r ? end - e : n;
        // A read wholly before the oldest frame is all lost, one wholly after the end all missing;
        // a ring shorter than the read can make the two overlap, and lost frames then win.
        missingFrames = std::min(missingFrames, n - lostFrames);
        const SInt64 copyStart = r + lostFrames;
        const SInt64 copyCount = n - lostFrames - missingFrames;
        ForEachPiece(copyStart, copyCount, [&](size_t index, SInt64 offset, SInt64 piece) {
            std::memcpy(out + (lostFrames + offset) * kChannels, &m_Samples[index * kChannels],
                        static_cast<size_t>(piece) * kFrameBytes);
        });
        writeEnd = m_WriteEnd;
    }
    if (lostFrames)
        std::memset(out, 0, static_cast<size_t>(lostFrames) * kFrameBytes);
    if (missingFrames)
        std::memset(out + (n - missingFrames) * kChannels, 0,
                    static_cast<size_t>(missingFrames) * kFrameBytes);
    if (lost)
        *lost = static_cast<UInt32>(lostFrames);
    if (missing)
        *missing = static_cast<UInt32>(missingFrames);
    if (reserve)
        *reserve = writeEnd - end;
}

OSStatus CRingBuffer::StartIO(UInt32 kind)
{
    bool partnerRunning;
    {
        utils::CAutoLock lock(m_StartedLock);
        partnerRunning = !m_Started.empty() && !(m_Started.size() == 1 && m_Started.count(kind));
        m_Started.insert(kind);
    }
    const UInt64 now = mach_absolute_time();
    utils::CAutoLock lock(m_ClockLock);
    // The clock resumes at the current period, so the first zero time stamp is recent; while the
    // other device of the pair runs, its time line stays as it is and never moves back.
    if (!partnerRunning && now > m_Anchor) {
        const auto current =
            static_cast<SInt64>(static_cast<double>(now - m_Anchor) / GetHostTicksPerRingBuf());
        m_PeriodCount = std::max(m_PeriodCount, current);
    }
    m_IOStartTime = static_cast<SInt64>(now);
    return kAudioHardwareNoError;
}

OSStatus CRingBuffer::StopIO(UInt32 kind)
{
    bool empty;
    {
        utils::CAutoLock lock(m_StartedLock);
        m_Started.erase(kind);
        empty = m_Started.empty();
    }
    if (empty) {
        utils::CAutoLock lock(m_ClockLock);
        m_IOStartTime = -1;
    }
    return kAudioHardwareNoError;
}

OSStatus CRingBuffer::GetZeroTimeStamp(UInt32, Float64* sampleTime, UInt64* hostTime, UInt64* seed)
{
    const double ticks = GetHostTicksPerRingBuf();
    utils::CAutoLock lock(m_ClockLock);
    const UInt64 now = mach_absolute_time();
    if (m_Anchor + static_cast<UInt64>(ticks * static_cast<double>(m_PeriodCount + 1)) <= now)
        ++m_PeriodCount;
    if (sampleTime)
        *sampleTime = static_cast<Float64>(m_PeriodCount * kFrames);
    if (hostTime)
        *hostTime = m_Anchor + static_cast<UInt64>(static_cast<double>(m_PeriodCount) * ticks);
    if (seed)
        *seed = 1;
    return kAudioHardwareNoError;
}

void CRingBuffer::GetSyncTimes(SInt64* ioStartTime, SInt64* anchor)
{
    utils::CAutoLockShared lock(m_ClockLock);
    if (ioStartTime)
        *ioStartTime = m_IOStartTime;
    if (anchor)
        *anchor = static_cast<SInt64>(m_Anchor);
}
