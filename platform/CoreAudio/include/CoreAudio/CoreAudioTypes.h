/*
 * Lays out the plain values that cross the boundary between clients, server and drivers. Time
 * stamps say when a cycle happens, ranged descriptions say which formats a stream offers, and
 * channel layouts say which speaker a channel feeds. The assertions at the end stop the build if a
 * size drifts.
 */
#pragma once

// The audio value types shared by the client calls and the driver interface: time stamps,
// stream formats and channel layouts (buffers and stream descriptions come from
// CoreAudioTypes/CoreAudioTypes.h), with the platform's layouts and sizes.

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreFoundation/CFBase.h>

typedef SInt32 OSStatus;

struct SMPTETime
{
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
};

typedef UInt32 AudioTimeStampFlags;
enum : AudioTimeStampFlags
{
    kAudioTimeStampNothingValid = 0,
    kAudioTimeStampSampleTimeValid = 1u << 0,
    kAudioTimeStampHostTimeValid = 1u << 1,
    kAudioTimeStampRateScalarValid = 1u << 2,
    kAudioTimeStampWordClockTimeValid = 1u << 3,
    kAudioTimeStampSMPTETimeValid = 1u << 4,
    kAudioTimeStampSampleHostTimeValid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid,
};

// A field counts only if its bit in mFlags is set; the others may hold anything. A stamp with
// sample and host time has flags 1 | 2 = 3.
struct AudioTimeStamp
{
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    AudioTimeStampFlags mFlags;
    UInt32 mReserved;
};

struct AudioValueRange
{
    Float64 mMinimum;
    Float64 mMaximum;
};

enum : AudioFormatFlags
{
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    // Leaves out the big-endian bit, so it describes little-endian samples.
    kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
};

struct AudioStreamRangedDescription
{
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};

typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelLayoutTag;
enum : AudioChannelLabel
{
    kAudioChannelLabel_Unknown = 0xFFFFFFFF,
    kAudioChannelLabel_Unused = 0,
    kAudioChannelLabel_Left = 1,
    kAudioChannelLabel_Right = 2,
};
enum : AudioChannelLayoutTag
{
    kAudioChannelLayoutTag_UseChannelDescriptions = 0,
};

struct AudioChannelDescription
{
    AudioChannelLabel mChannelLabel;
    UInt32 mChannelFlags;
    Float32 mCoordinates[3];
};

// A header of 12 bytes followed by as many descriptions as mNumberChannelDescriptions says; the
// array of one only marks where they begin. Stereo needs 12 + 2 * 20 = 52 bytes, while sizeof
// gives 32, so allocate and copy by the count.
struct AudioChannelLayout
{
    AudioChannelLayoutTag mChannelLayoutTag;
    UInt32 mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    AudioChannelDescription mChannelDescriptions[1];
};

static_assert(sizeof(SMPTETime) == 24, "SMPTETime layout");
// Four 8-byte fields, 24 bytes of SMPTE time and two 4-byte fields make 64; mReserved fills the
// last four bytes explicitly.
static_assert(sizeof(AudioTimeStamp) == 64, "AudioTimeStamp layout");
static_assert(sizeof(AudioStreamBasicDescription) == 40, "AudioStreamBasicDescription layout");
static_assert(sizeof(AudioStreamRangedDescription) == 56, "AudioStreamRangedDescription layout");
static_assert(sizeof(AudioChannelDescription) == 20, "AudioChannelDescription layout");
static_assert(sizeof(AudioValueRange) == 16, "AudioValueRange layout");
