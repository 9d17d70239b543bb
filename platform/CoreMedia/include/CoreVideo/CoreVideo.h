// Pixel buffers on shared-memory surfaces.
#pragma once

#include <CoreMedia/CMBase.h>
#include <IOSurface/IOSurface.h>

typedef int32_t CVReturn;
typedef uint64_t CVOptionFlags;
typedef struct __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;

enum : CVReturn
{
    kCVReturnSuccess = 0,
    kCVReturnError = -6660,
    kCVReturnInvalidArgument = -6661,
    kCVReturnAllocationFailed = -6662,
    kCVReturnInvalidPixelFormat = -6680,
    kCVReturnInvalidSize = -6681,
};

enum : uint32_t
{
    kCVPixelFormatType_32BGRA = 0x42475241,                       // 'BGRA'
    kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 0x34323076, // '420v'
    kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = 0x34323066,  // '420f'
};

enum : CVOptionFlags
{
    kCVPixelBufferLock_ReadOnly = 1,
};

// Supported formats: '420f', '420v' (bi-planar 4:2:0; of an odd width or height the chroma plane
// has the size rounded up) and 'BGRA'.
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut);
CVReturn CVPixelBufferCreateWithIOSurface(CFAllocatorRef allocator, IOSurfaceRef surface,
                                          CFDictionaryRef pixelBufferAttributes,
                                          CVPixelBufferRef* pixelBufferOut);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);

size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef buffer);
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer);
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, size_t planeIndex);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, size_t planeIndex);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, size_t planeIndex);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, size_t planeIndex);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer);
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags unlockFlags);
IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef buffer);

// Pixel-buffer attribute keys. Every buffer here lies on a surface that can cross processes, so
// the compatibility key is accepted and changes nothing.
extern const CFStringRef kCVPixelBufferIOSurfaceCoreAnimationCompatibilityKey;
