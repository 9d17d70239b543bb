/*
 * Defines one pixel buffer attribute key as a constant CFString.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>

const CFStringRef kCVPixelBufferIOSurfaceCoreAnimationCompatibilityKey =
    CFSTR("IOSurfaceCoreAnimationCompatibility");
