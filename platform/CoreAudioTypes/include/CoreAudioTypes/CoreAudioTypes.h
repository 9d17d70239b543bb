// Audio stream descriptions and buffers, shared by Core Audio (CoreAudio/CoreAudioTypes.h adds
// time stamps, ranges and channel layouts) and the media layers.
#pragma once

#include <cstdint>

typedef uint32_t AudioFormatID;
typedef uint32_t AudioFormatFlags;

struct AudioStreamBasicDescription
{
    double mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};

struct AudioBuffer
{
    uint32_t mNumberChannels;
    uint32_t mDataByteSize;
    void* mData;
};

struct AudioBufferList
{
    uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};

enum : AudioFormatID
{
    kAudioFormatLinearPCM = 0x6C70636D, // 'lpcm'
};

enum : AudioFormatFlags
{
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

struct AudioStreamPacketDescription
{
    int64_t mStartOffset;
    uint32_t mVariableFramesInPacket;
    uint32_t mDataByteSize;
};

struct AudioChannelLayout;

// A translation asked of an object's property (a bundle identifier or device UID to an object):
// both pointers are the caller's; the record itself is the property's data (32 bytes).
struct AudioValueTranslation
{
    void* mInputData;
    uint32_t mInputDataSize;
    void* mOutputData;
    uint32_t mOutputDataSize;
};

enum : AudioFormatID
{
    kAudioFormatMPEG4AAC = 0x61616320, // 'aac '
};

enum : AudioFormatFlags
{
    kMPEG4Object_AAC_LC = 2,
};
