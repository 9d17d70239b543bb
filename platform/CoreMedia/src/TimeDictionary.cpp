/*
 * Converts a CMTime to a dictionary of four numbers and back. Both directions use the same keys
 * and pass values as long long, so that the reader can check ranges before narrowing them.
 */
#include <CoreMedia/CMTime.h>

namespace {

void Put(CFMutableDictionaryRef d, CFStringRef key, long long value)
{
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberLongLongType, &value);
    CFDictionarySetValue(d, key, n);
    // The dictionary's value callbacks retained the number, so this drops only our own reference.
    CFRelease(n);
}

bool Get(CFDictionaryRef d, CFStringRef key, long long& out)
{
    CFTypeRef v = CFDictionaryGetValue(d, key);
    return v && CFGetTypeID(v) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberLongLongType, &out);
}

} // namespace

// The caller owns the result and releases it.
CFDictionaryRef CMTimeCopyAsDictionary(CMTime time, CFAllocatorRef allocator)
{
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(allocator, 4, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    Put(d, CFSTR("value"), time.value);
    Put(d, CFSTR("timescale"), time.timescale);
    Put(d, CFSTR("flags"), time.flags);
    Put(d, CFSTR("epoch"), time.epoch);
    return d;
}

// A missing, mistyped or out-of-range value, timescale or flags gives kCMTimeInvalid. The epoch is
// optional and stays 0 when absent.
CMTime CMTimeMakeFromDictionary(CFDictionaryRef d)
{
    long long value = 0, timescale = 0, flags = 0, epoch = 0;
    if (!d || CFGetTypeID(d) != CFDictionaryGetTypeID() || !Get(d, CFSTR("value"), value) ||
        !Get(d, CFSTR("timescale"), timescale) || !Get(d, CFSTR("flags"), flags) || timescale < 0 ||
        timescale > INT32_MAX || flags < 0 || flags > UINT32_MAX)
        return kCMTimeInvalid;
    Get(d, CFSTR("epoch"), epoch);
    return CMTime{value, static_cast<CMTimeScale>(timescale), static_cast<CMTimeFlags>(flags), epoch};
}
