// Picture memory that can cross processes: each surface is a memfd mapping. The file descriptor
// can be passed to another process (SCM_RIGHTS), which maps the same pages with
// IOSurfaceCreateFromFileDescriptor. Only the process that made a surface writes to it: its
// memory is sealed against shrinking, growing and writable mappings other than the maker's own,
// and other processes map it read-only.
#pragma once

#include <CoreMedia/CMBase.h>

#include <functional>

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

// How many holders use the surface's memory. Each pixel buffer on a surface counts one use for
// its lifetime; a pool reuses a surface only when its own buffer is the one use left. The count is
// this process's: another process that holds the picture counts as one use held by the message
// layer that sent it there (platform/ipc/Surfaces.h), until that process's last use ends. The
// count never goes below zero.
void IOSurfaceIncrementUseCount(IOSurfaceRef surface);
void IOSurfaceDecrementUseCount(IOSurfaceRef surface);
int32_t IOSurfaceGetUseCount(IOSurfaceRef surface);
Boolean IOSurfaceIsInUse(IOSurfaceRef surface);

// Stand-in extensions for crossing processes. The descriptor stays owned by the surface.
int IOSurfaceGetFileDescriptor(IOSurfaceRef surface);
// Maps a surface received from another process, read-only; the descriptor is duplicated. Fails
// (NULL) when the format is unknown, the descriptor is not a memfd sealed as the maker seals it
// (against shrinking, growing and writable mappings), its memory is smaller than the layout of
// that size needs, or IOSurfaceMaxReceived() received surfaces are alive in this process already.
IOSurfaceRef IOSurfaceCreateFromFileDescriptor(int fd, size_t width, size_t height, uint32_t pixelFormat);
size_t IOSurfaceMaxReceived();
// Runs `handler` each time the last use of the surface in this process ends, on the thread that
// ends it. Set once, before the surface is used.
void IOSurfaceSetIdleHandler(IOSurfaceRef surface, std::function<void()> handler);
