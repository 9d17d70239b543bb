// Pictures across processes without copies: a surface's memfd is sent once, with its layout, and
// later messages name it by an id. Each sender keeps the surfaces it has sent alive (at most its
// capacity; the least recently sent go first, and those that no one holds any more: their
// owner let them go and no receiver holds them) and tells the receiver, in its next message,
// which ids it may forget. One sender and one receiver belong to one connection.
//
// Who writes. Only the process that made a surface writes to it: CVPixelBufferCreate seals its
// memory against shrinking, growing and any later writable mapping, and a receiver maps nothing
// else, and maps it read-only. So a reader cannot change what the others see, and a sender
// cannot make a reader fault by shrinking the memory under it.
//
// Uses across processes. A sender holds one use of a surface (IOSurfaceIncrementUseCount) for
// its receiver from the first message that names it until the receiver reports that its process
// uses the surface no more: when the last use there ends, the receiver sends kSurfacesReleased
// with the newest message that named the surface, and the sender ends its use unless it has named
// the surface again since. So the process that made a surface knows when no process holds its
// picture any more (its pool then reuses it), while no reader writes to it.
//
// Bounds. A sender names at most its capacity of surfaces to the receiver and holds uses of at
// most twice as many; beyond that it ends the oldest use (that receiver may then see the memory
// reused, and nobody else). A receiver maps at most kMaxSurfaces of one peer: a peer that sends
// more has broken these rules, and its connection is closed. A process keeps at most
// IOSurfaceMaxReceived() received surfaces alive (IOSurface/IOSurface.h).
#pragma once

#include <ipc/Connection.h>
#include <ipc/Message.h>

#include <IOSurface/IOSurface.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace pyxa_ipc {

// The notification of a receiver's releases: {ids: [id...], seqs: [newest message...]}.
constexpr uint32_t kSurfacesReleased = 0xFFFF5201;

class SurfaceSender
{
public:
    explicit SurfaceSender(size_t capacity = 64) : m_Capacity(capacity ? capacity : 1) {}
    // Ends every use it holds.
    ~SurfaceSender();
    SurfaceSender(const SurfaceSender&) = delete;
    SurfaceSender& operator=(const SurfaceSender&) = delete;

    // Adds to `body` the keys that name `surface`, and the first time its layout, with its
    // descriptor appended to `fds` (which must stay open until the message is sent). The receiver
    // holds the surface from this message on (see above).
    bool Attach(IOSurfaceRef surface, CFMutableDictionaryRef body, std::vector<int>& fds);
    // Says whether the message with what was attached since the last call went out; what did not
    // is as if it had never been attached. Attaching and sending, then this, are one step under
    // the caller's lock.
    void Sent(bool delivered);
    // The receiver's report (the body of a kSurfacesReleased notification).
    void Released(CFDictionaryRef body);
    // Forgets every surface and ends every use held, as after a new connection.
    void Reset();
    // Hands the receiver's reports on `connection` to `sender` (held weakly).
    static Connection::ListenerId ListenForReleases(const std::shared_ptr<SurfaceSender>& sender,
                                                    Connection& connection);
    // Surfaces held for the receiver, for tests.
    size_t Held();

private:
    struct Entry
    {
        IOSurfaceRef surface; // retained
        uint64_t id;
    };
    struct Hold
    {
        IOSurfaceRef surface = nullptr; // retained, with one use
        uint64_t sent = 0;              // the newest message that named it
    };
    struct Attached
    {
        uint64_t id, previous;
        bool first, newHold;
    };
    void EndHolds(std::vector<IOSurfaceRef>& ended, size_t keep);

    std::mutex m_Mutex;
    const size_t m_Capacity;
    std::list<Entry> m_Recent; // most recently sent first
    std::unordered_map<IOSurfaceRef, std::list<Entry>::iterator> m_BySurface;
    std::vector<uint64_t> m_Forget;
    std::map<uint64_t, Hold> m_Holds; // by id, oldest first
    std::vector<Attached> m_Attached; // since the last Sent
    std::vector<uint64_t> m_ForgetSent;
    uint64_t m_NextId = 1, m_NextSequence = 1;
};

class SurfaceReceiver
{
public:
    static constexpr size_t kMaxSurfaces = 128;
    // Reports the releases over `connection` (of which it is one end).
    explicit SurfaceReceiver(std::weak_ptr<Connection> connection = {});
    ~SurfaceReceiver();
    SurfaceReceiver(const SurfaceReceiver&) = delete;
    SurfaceReceiver& operator=(const SurfaceReceiver&) = delete;

    void ReportTo(std::weak_ptr<Connection> connection);
    // The surface that `body` names, owned by the caller, mapped from the descriptor it came with
    // the first time. Null when the body names none, names an id never received, carries a layout
    // that does not fit its memory or memory that is not sealed, or is one surface too many (the
    // connection is then closed). The caller takes over the message's use of the surface and ends
    // it (IOSurfaceDecrementUseCount) once it holds the picture otherwise.
    IOSurfaceRef Take(CFDictionaryRef body, const std::vector<Fd>& fds);
    // Only forgets what `body` says to forget, for a message whose surface is not taken.
    void Forget(CFDictionaryRef body);
    size_t Count();

    struct Shared;

private:
    std::shared_ptr<Shared> m_Shared;
};

} // namespace pyxa_ipc
