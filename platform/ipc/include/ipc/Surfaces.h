// Pictures across processes without copies: a surface's memfd is sent once, with its layout, and
// later messages name it by an id. Each sender keeps the surfaces it has sent alive (at most its
// capacity; the least recently sent go first, and those that no one else holds any more) and
// tells the receiver, in its next message, which ids it may forget. One sender and one receiver
// belong to one connection.
#pragma once

#include <ipc/Message.h>

#include <IOSurface/IOSurface.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace pyxa_ipc {

class SurfaceSender
{
public:
    explicit SurfaceSender(size_t capacity = 64) : m_Capacity(capacity ? capacity : 1) {}
    ~SurfaceSender();
    SurfaceSender(const SurfaceSender&) = delete;
    SurfaceSender& operator=(const SurfaceSender&) = delete;

    // Adds to `body` the keys that name `surface`, and the first time its layout, with its
    // descriptor appended to `fds` (which must stay open until the message is sent). The message
    // holds one use of the surface (IOSurfaceIncrementUseCount), which its receiver ends.
    bool Attach(IOSurfaceRef surface, CFMutableDictionaryRef body, std::vector<int>& fds);
    // Forgets every surface, as after a new connection.
    void Reset();

private:
    struct Entry
    {
        IOSurfaceRef surface; // retained
        uint64_t id;
    };
    std::mutex m_Mutex;
    const size_t m_Capacity;
    std::list<Entry> m_Recent; // most recently sent first
    std::unordered_map<IOSurfaceRef, std::list<Entry>::iterator> m_BySurface;
    std::vector<uint64_t> m_Forget;
    uint64_t m_NextId = 1;
};

class SurfaceReceiver
{
public:
    static constexpr size_t kMaxSurfaces = 256;
    SurfaceReceiver() = default;
    ~SurfaceReceiver();
    SurfaceReceiver(const SurfaceReceiver&) = delete;
    SurfaceReceiver& operator=(const SurfaceReceiver&) = delete;

    // The surface that `body` names, owned by the caller, mapped from the descriptor it came with
    // the first time. Null when the body names none, names an id never received, or carries a
    // layout that does not fit its memory. The caller takes over the message's use of the
    // surface and ends it (IOSurfaceDecrementUseCount) once it holds the picture otherwise.
    IOSurfaceRef Take(CFDictionaryRef body, const std::vector<Fd>& fds);
    size_t Count();

private:
    std::mutex m_Mutex;
    std::unordered_map<uint64_t, IOSurfaceRef> m_ById; // retained
    std::list<uint64_t> m_Order;                       // arrival order, for the bound
};

} // namespace pyxa_ipc
