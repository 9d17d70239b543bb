#pragma once

#include <CoreMedia/CMBase.h>

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef int64_t CMTimeEpoch;
typedef uint32_t CMTimeFlags;

enum : CMTimeFlags
{
    kCMTimeFlags_Valid = 1u << 0,
    kCMTimeFlags_HasBeenRounded = 1u << 1,
    kCMTimeFlags_PositiveInfinity = 1u << 2,
    kCMTimeFlags_NegativeInfinity = 1u << 3,
    kCMTimeFlags_Indefinite = 1u << 4,
};

struct CMTime
{
    CMTimeValue value;
    CMTimeScale timescale;
    CMTimeFlags flags;
    CMTimeEpoch epoch;
};

extern const CMTime kCMTimeInvalid;
extern const CMTime kCMTimeZero;

// A valid time of value/timescale seconds; a timescale of 0 or below gives an invalid time.
CMTime CMTimeMake(int64_t value, int32_t timescale);
Float64 CMTimeGetSeconds(CMTime time);

// A time as a dictionary ("value", "timescale", "flags", "epoch"), owned by the caller, and back;
// a dictionary without those numbers gives kCMTimeInvalid.
CFDictionaryRef CMTimeCopyAsDictionary(CMTime time, CFAllocatorRef allocator);
CMTime CMTimeMakeFromDictionary(CFDictionaryRef dictionaryRepresentation);

#define CMTIME_IS_VALID(time) ((((time).flags) & kCMTimeFlags_Valid) != 0)
#define CMTIME_IS_INVALID(time) (!CMTIME_IS_VALID(time))
