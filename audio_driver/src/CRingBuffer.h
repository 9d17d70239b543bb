#pragma once

// The loop between the two devices of a pair, and the pair's clock. The hidden output device
// writes the application's sound at the sample times of its IO cycles; the microphone reads at
// the sample times of its own. The last 16384 frames of interleaved stereo 32-bit floats are
// kept, frame f at index f modulo 16384. Both devices answer the host's zero-time-stamp question
// from here, so they share one clock: sample time 0 is the pair's creation (the anchor), and one
// ring period of 16384 frames lasts T host ticks.

#include "utils_CShareableLock.h"

#include <CoreAudio/AudioServerPlugIn.h>

#include <set>

class CRingBuffer
{
public:
    static constexpr SInt64 kFrames = 16384;
    static constexpr UInt32 kChannels = 2;
    static constexpr double kSampleRate = 48000.0;

    explicit CRingBuffer(UInt64 anchorHostTime);
    CRingBuffer(const CRingBuffer&) = delete;
    CRingBuffer& operator=(const CRingBuffer&) = delete;

    // Stores the frames at the cycle's output sample time, the time they are played for. Always 0.
    OSStatus Write(UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo, const void* mainBuffer,
                   const void* secondaryBuffer);
    // Fills the frames from the cycle's output sample time; frames no longer held (lost) or not
    // yet written (missing) are zero. `reserve` is how far the written data reaches past the read.
    void Read(UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo, void* buffer,
              void* secondaryBuffer, UInt32* lost, UInt32* missing, SInt64* reserve);

    // `kind`: 1 the microphone, 2 the hidden output device.
    OSStatus StartIO(UInt32 kind);
    OSStatus StopIO(UInt32 kind);
    OSStatus GetZeroTimeStamp(UInt32 clientID, Float64* sampleTime, UInt64* hostTime, UInt64* seed);
    void GetSyncTimes(SInt64* ioStartTime, SInt64* anchor);

    // Host ticks per ring period.
    static double GetHostTicksPerRingBuf();

private:
    utils::CShareableLock m_DataLock;
    float m_Samples[kFrames * kChannels] = {};
    SInt64 m_WriteEnd = 0;
    SInt64 m_PeriodCount = 0;
    utils::CShareableLock m_StartedLock;
    std::set<UInt32> m_Started;
    utils::CShareableLock m_ClockLock;
    SInt64 m_IOStartTime = 0;
    const UInt64 m_Anchor;
};

// A sample time of the host as a frame number; values beyond what 64 bits hold are clamped and
// NaN is 0.
SInt64 FrameFromSampleTime(Float64 sampleTime);
