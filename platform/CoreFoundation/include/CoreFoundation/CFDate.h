#pragma once

#include <CoreFoundation/CFBase.h>

typedef double CFTimeInterval;
// Seconds since 2001-01-01 00:00:00 UTC, on the wall clock.
typedef CFTimeInterval CFAbsoluteTime;

#define kCFAbsoluteTimeIntervalSince1970 978307200.0

extern "C" {
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);
}
