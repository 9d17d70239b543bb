/*
 * Holds one audio stream description together with the common PCM format worked out from it, and
 * answers read-only queries about the pair. The constructor is private, so a format comes from one
 * of the two static init functions, and no public setter changes it afterwards. That lets buffers
 * keep a reference to a format instead of a copy of the description.
 */
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreMedia/CMBase.h>

typedef uint32_t AVAudioFrameCount;
typedef uint32_t AVAudioPacketCount;
typedef uint32_t AVAudioChannelCount;

enum AVAudioCommonFormat : unsigned long
{
    AVAudioOtherFormat = 0,
    AVAudioPCMFormatFloat32 = 1,
    AVAudioPCMFormatFloat64 = 2,
    AVAudioPCMFormatInt16 = 3,
    AVAudioPCMFormatInt32 = 4,
};

// An audio format: a stream description. Created through the init functions, which give nil for
// a description they cannot hold (no rate, no channels).
class AVAudioFormat : public NSObject
{
public:
    static NSRef<AVAudioFormat> initWithStreamDescription(const AudioStreamBasicDescription* asbd);
    static NSRef<AVAudioFormat> initWithCommonFormat(AVAudioCommonFormat format, double sampleRate,
                                                     AVAudioChannelCount channels, bool interleaved);

    const AudioStreamBasicDescription* streamDescription() const { return &m_Asbd; }
    double sampleRate() const { return m_Asbd.mSampleRate; }
    AVAudioChannelCount channelCount() const { return m_Asbd.mChannelsPerFrame; }
    bool isInterleaved() const { return !(m_Asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved); }
    AVAudioCommonFormat commonFormat() const { return m_Common; }

    CFTypeID typeID() const override;
    const char* className() const override { return "AVAudioFormat"; }
    std::string descriptionText() const override;

private:
    AVAudioFormat() = default;
    AudioStreamBasicDescription m_Asbd{};
    // Stays AVAudioOtherFormat for compressed audio and for PCM widths with no common format, such
    // as 24-bit integers.
    AVAudioCommonFormat m_Common = AVAudioOtherFormat;
};
