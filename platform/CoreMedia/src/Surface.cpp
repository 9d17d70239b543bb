// Shared-memory surfaces (memfd) and the pixel buffers on them.
#include "Objects.h"

#include <algorithm>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

size_t Align(size_t v, size_t a)
{
    return (v + a - 1) / a * a;
}

// The layout is a function of size and format only, so that a receiving process can rebuild it.

// What the maker of a surface seals its memory with, and all a receiver accepts: its size is
// fixed, and no writable mapping can be made after the maker's own.
constexpr int kSurfaceSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE;

// Received surfaces alive in this process, each with a descriptor of its own.
std::atomic<size_t> g_Received{0};

bool Layout(size_t width, size_t height, uint32_t format, std::vector<PlaneLayout>& planes, size_t& total)
{
    planes.clear();
    if (width == 0 || height == 0 || width > 16384 || height > 16384)
        return false;
    switch (format) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange: {
        // Odd sizes round the chroma plane up: its last column and row cover one luma column or
        // row only. The luma plane has room below its last row for a decoder's whole macroblock
        // rows (and the row or two past them that its motion compensation reads), so that a
        // picture can be decoded straight into it; its rows are a multiple of 128 bytes so that
        // the decoder's planar chroma, half as wide, keeps the 64-byte alignment its vector code
        // wants.
        const size_t bpr = Align((width + 1) & ~size_t(1), 128);
        planes.push_back({0, bpr, width, height});
        const size_t chroma = Align(bpr * (Align(height, 32) + 2), 4096);
        planes.push_back({chroma, bpr, (width + 1) / 2, (height + 1) / 2});
        total = chroma + bpr * ((height + 1) / 2);
        break;
    }
    case kCVPixelFormatType_32BGRA: {
        const size_t bpr = Align(width * 4, 64);
        planes.push_back({0, bpr, width, height});
        total = bpr * height;
        break;
    }
    default:
        return false;
    }
    total = Align(total, 4096);
    return true;
}

// Maps `fd`: the maker's writable mapping (`make`, sized here) or a receiver's read-only one.
__IOSurface* MapSurface(int fd, size_t width, size_t height, uint32_t format, bool make)
{
    std::vector<PlaneLayout> planes;
    size_t total = 0;
    if (fd < 0 || !Layout(width, height, format, planes, total))
        return nullptr;
    if (make) {
        if (ftruncate(fd, static_cast<off_t>(total)) != 0)
            return nullptr;
    } else {
        // A failed F_GET_SEALS (not a memfd) answers -1, which has every bit set.
        const int seals = fcntl(fd, F_GET_SEALS);
        struct stat st;
        if (seals < 0 || (seals & kSurfaceSeals) != kSurfaceSeals || fstat(fd, &st) != 0 ||
            !S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<size_t>(st.st_size) < total)
            return nullptr;
    }
    void* base = mmap(nullptr, total, make ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED)
        return nullptr;
    // Sealed once the maker's mapping exists: the maker writes through it, nobody else can.
    if (make && fcntl(fd, F_ADD_SEALS, kSurfaceSeals | F_SEAL_SEAL) != 0) {
        munmap(base, total);
        return nullptr;
    }
    auto* surface = new (std::nothrow) __IOSurface;
    if (!surface) {
        munmap(base, total);
        return nullptr;
    }
    surface->fd = fd;
    surface->base = static_cast<uint8_t*>(base);
    surface->allocSize = total;
    surface->width = width;
    surface->height = height;
    surface->pixelFormat = format;
    surface->planes = std::move(planes);
    return surface;
}

size_t MaxReceived()
{
    // Half the descriptors the process may open, at most 4096: the rest serve everything else.
    static const size_t limit = [] {
        rlimit r{};
        const size_t half = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY
                                ? static_cast<size_t>(r.rlim_cur / 2)
                                : 4096;
        return std::clamp<size_t>(half, 16, 4096);
    }();
    return limit;
}

const PlaneLayout* Plane(IOSurfaceRef surface, size_t index)
{
    if (!surface)
        return nullptr;
    // Non-planar surfaces answer plane 0 like the platform's planar calls do.
    if (index >= surface->planes.size())
        return nullptr;
    return &surface->planes[index];
}

} // namespace

__IOSurface::~__IOSurface()
{
    if (base)
        munmap(base, allocSize);
    if (fd >= 0)
        close(fd);
    if (received)
        g_Received.fetch_sub(1, std::memory_order_relaxed);
}

size_t IOSurfaceGetWidth(IOSurfaceRef s)
{
    return s ? s->width : 0;
}
size_t IOSurfaceGetHeight(IOSurfaceRef s)
{
    return s ? s->height : 0;
}
uint32_t IOSurfaceGetPixelFormat(IOSurfaceRef s)
{
    return s ? s->pixelFormat : 0;
}
size_t IOSurfaceGetAllocSize(IOSurfaceRef s)
{
    return s ? s->allocSize : 0;
}
void* IOSurfaceGetBaseAddress(IOSurfaceRef s)
{
    return s ? s->base : nullptr;
}
size_t IOSurfaceGetPlaneCount(IOSurfaceRef s)
{
    return (s && s->planes.size() > 1) ? s->planes.size() : 0;
}

void* IOSurfaceGetBaseAddressOfPlane(IOSurfaceRef s, size_t i)
{
    const PlaneLayout* p = Plane(s, i);
    return p ? s->base + p->offset : nullptr;
}

size_t IOSurfaceGetBytesPerRowOfPlane(IOSurfaceRef s, size_t i)
{
    const PlaneLayout* p = Plane(s, i);
    return p ? p->bytesPerRow : 0;
}

size_t IOSurfaceGetWidthOfPlane(IOSurfaceRef s, size_t i)
{
    const PlaneLayout* p = Plane(s, i);
    return p ? p->width : 0;
}

size_t IOSurfaceGetHeightOfPlane(IOSurfaceRef s, size_t i)
{
    const PlaneLayout* p = Plane(s, i);
    return p ? p->height : 0;
}

// Shared memory is always mapped; locking only tells the platform's callers what they expect.
int IOSurfaceLock(IOSurfaceRef s, IOSurfaceLockOptions, uint32_t*)
{
    return s ? 0 : -1;
}
int IOSurfaceUnlock(IOSurfaceRef s, IOSurfaceLockOptions, uint32_t*)
{
    return s ? 0 : -1;
}

void IOSurfaceIncrementUseCount(IOSurfaceRef s)
{
    if (s)
        s->useCount.fetch_add(1, std::memory_order_acq_rel);
}

void IOSurfaceDecrementUseCount(IOSurfaceRef s)
{
    if (!s)
        return;
    // Never below zero, whoever miscounts.
    int32_t n = s->useCount.load(std::memory_order_acquire);
    while (n > 0 && !s->useCount.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel))
        ;
    if (n == 1 && s->idle)
        s->idle();
}

int32_t IOSurfaceGetUseCount(IOSurfaceRef s)
{
    return s ? s->useCount.load(std::memory_order_acquire) : 0;
}

Boolean IOSurfaceIsInUse(IOSurfaceRef s)
{
    return IOSurfaceGetUseCount(s) > 0;
}

void IOSurfaceSetIdleHandler(IOSurfaceRef s, std::function<void()> handler)
{
    if (s)
        s->idle = std::move(handler);
}

size_t IOSurfaceMaxReceived()
{
    return MaxReceived();
}

int IOSurfaceGetFileDescriptor(IOSurfaceRef s)
{
    return s ? s->fd : -1;
}

IOSurfaceRef IOSurfaceCreateFromFileDescriptor(int fd, size_t width, size_t height, uint32_t pixelFormat)
{
    if (fd < 0)
        return nullptr;
    if (g_Received.fetch_add(1, std::memory_order_relaxed) >= MaxReceived()) {
        g_Received.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    __IOSurface* surface = own < 0 ? nullptr : MapSurface(own, width, height, pixelFormat, false);
    if (!surface) {
        if (own >= 0)
            close(own);
        g_Received.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    surface->received = true;
    return surface;
}

__CVBuffer::~__CVBuffer()
{
    if (surface) {
        IOSurfaceDecrementUseCount(surface);
        CFRelease(surface);
    }
}

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef, CVPixelBufferRef* pixelBufferOut)
{
    if (!pixelBufferOut)
        return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    std::vector<PlaneLayout> planes;
    size_t total = 0;
    if (!Layout(width, height, pixelFormatType, planes, total))
        return (pixelFormatType == kCVPixelFormatType_32BGRA ||
                pixelFormatType == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
                pixelFormatType == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange)
                   ? kCVReturnInvalidSize
                   : kCVReturnInvalidPixelFormat;
    int fd = memfd_create("pyxa-pixelbuffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return kCVReturnAllocationFailed;
    __IOSurface* surface = MapSurface(fd, width, height, pixelFormatType, true);
    if (!surface) {
        close(fd);
        return kCVReturnAllocationFailed;
    }
    auto* buffer = new (std::nothrow) __CVBuffer;
    if (!buffer) {
        CFRelease(surface);
        return kCVReturnAllocationFailed;
    }
    buffer->surface = surface;
    IOSurfaceIncrementUseCount(surface);
    *pixelBufferOut = buffer;
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreateWithIOSurface(CFAllocatorRef, IOSurfaceRef surface, CFDictionaryRef,
                                          CVPixelBufferRef* pixelBufferOut)
{
    if (!pixelBufferOut || !surface)
        return kCVReturnInvalidArgument;
    auto* buffer = new (std::nothrow) __CVBuffer;
    if (!buffer)
        return kCVReturnAllocationFailed;
    CFRetain(surface);
    buffer->surface = surface;
    IOSurfaceIncrementUseCount(surface);
    *pixelBufferOut = buffer;
    return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer)
{
    if (buffer)
        CFRetain(buffer);
    return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer)
{
    if (buffer)
        CFRelease(buffer);
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef b)
{
    return b ? b->surface->width : 0;
}
size_t CVPixelBufferGetHeight(CVPixelBufferRef b)
{
    return b ? b->surface->height : 0;
}
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef b)
{
    return b ? b->surface->pixelFormat : 0;
}
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef b)
{
    return b && b->surface->planes.size() > 1;
}
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef b)
{
    return b ? IOSurfaceGetPlaneCount(b->surface) : 0;
}

size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef b, size_t i)
{
    return CVPixelBufferIsPlanar(b) ? IOSurfaceGetWidthOfPlane(b->surface, i) : 0;
}

size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef b, size_t i)
{
    return CVPixelBufferIsPlanar(b) ? IOSurfaceGetHeightOfPlane(b->surface, i) : 0;
}

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef b, size_t i)
{
    return CVPixelBufferIsPlanar(b) ? IOSurfaceGetBaseAddressOfPlane(b->surface, i) : nullptr;
}

size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef b, size_t i)
{
    return CVPixelBufferIsPlanar(b) ? IOSurfaceGetBytesPerRowOfPlane(b->surface, i) : 0;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef b)
{
    return b ? b->surface->base : nullptr;
}

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef b)
{
    return b ? b->surface->planes[0].bytesPerRow : 0;
}

size_t CVPixelBufferGetDataSize(CVPixelBufferRef b)
{
    return b ? b->surface->allocSize : 0;
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef b, CVOptionFlags)
{
    return b ? kCVReturnSuccess : kCVReturnInvalidArgument;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef b, CVOptionFlags)
{
    return b ? kCVReturnSuccess : kCVReturnInvalidArgument;
}

IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef b)
{
    return b ? b->surface : nullptr;
}
