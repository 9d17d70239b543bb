// Picture memory that can cross processes: each surface is a memfd mapping. The file descriptor
// can be passed to another process (SCM_RIGHTS), which maps the same pages with
// IOSurfaceCreateFromFileDescriptor.
#pragma once

#include <CoreMedia/CMBase.h>

typedef struct __IOSurface* IOSurfaceRef;
typedef uint32_t IOSurfaceLockOptions;

enum : IOSurfaceLockOptions
{
    kIOSurfaceLockReadOnly = 1u << 0,
};

size_t IOSurfaceGetWidth(IOSurfaceRef surface);
size_t IOSurfaceGetHeight(IOSurfaceRef surface);
uint32_t IOSurfaceGetPixelFormat(IOSurfaceRef surface);
size_t IOSurfaceGetAllocSize(IOSurfaceRef surface);
void* IOSurfaceGetBaseAddress(IOSurfaceRef surface);
size_t IOSurfaceGetPlaneCount(IOSurfaceRef surface);
void* IOSurfaceGetBaseAddressOfPlane(IOSurfaceRef surface, size_t planeIndex);
size_t IOSurfaceGetBytesPerRowOfPlane(IOSurfaceRef surface, size_t planeIndex);
size_t IOSurfaceGetWidthOfPlane(IOSurfaceRef surface, size_t planeIndex);
size_t IOSurfaceGetHeightOfPlane(IOSurfaceRef surface, size_t planeIndex);
int IOSurfaceLock(IOSurfaceRef surface, IOSurfaceLockOptions options, uint32_t* seed);
int IOSurfaceUnlock(IOSurfaceRef surface, IOSurfaceLockOptions options, uint32_t* seed);

// How many holders use the surface's memory, counted across every process that maps it. Each
// pixel buffer on a surface counts one for its lifetime; a pool reuses a surface only when its
// own buffer is the one use left. The count never goes below zero.
void IOSurfaceIncrementUseCount(IOSurfaceRef surface);
void IOSurfaceDecrementUseCount(IOSurfaceRef surface);
int32_t IOSurfaceGetUseCount(IOSurfaceRef surface);
Boolean IOSurfaceIsInUse(IOSurfaceRef surface);

// Stand-in extensions for crossing processes. The descriptor stays owned by the surface.
int IOSurfaceGetFileDescriptor(IOSurfaceRef surface);
// Maps a surface received from another process; the descriptor is duplicated. Fails (NULL) when
// the format is unknown or the memory is smaller than the layout of that size needs.
IOSurfaceRef IOSurfaceCreateFromFileDescriptor(int fd, size_t width, size_t height, uint32_t pixelFormat);
