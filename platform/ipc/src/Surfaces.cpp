/*
 * Shares IOSurfaces with another process, sending a surface's descriptor and size just with the
 * first message that names it and a short id after that. Attach fills in a message and Sent must
 * follow with its outcome, as it settles or undoes what Attach recorded. Take turns the message
 * back into a surface, and when its last use ends the receiver reports the id and sequence back,
 * which reaches Released. Until then the sender keeps a hold, a retain plus a use count, apart
 * from its list of recently sent surfaces. Each side guards its state with its own mutex, while
 * the count of naming retains is shared by the senders of the process.
 */
#include <ipc/Surfaces.h>

#include <os/log.h>

#include <algorithm>
#include <unordered_map>

namespace pyxa_ipc {
namespace {

const CFStringRef kId = CFSTR("pyxa.surface");
const CFStringRef kSequence = CFSTR("pyxa.surface.seq");
const CFStringRef kFd = CFSTR("pyxa.surface.fd");
const CFStringRef kWidth = CFSTR("pyxa.surface.width");
const CFStringRef kHeight = CFSTR("pyxa.surface.height");
const CFStringRef kFormat = CFSTR("pyxa.surface.format");
const CFStringRef kForget = CFSTR("pyxa.surface.forget");
// Keys of the release report: two parallel arrays, where the sequence at an index belongs to the
// id at the same index.
const CFStringRef kIds = CFSTR("ids");
const CFStringRef kSequences = CFSTR("seqs");

os_log_t Log()
{
    static os_log_t log = os_log_create("pyxa.ipc", "surfaces");
    return log;
}

void SetNumber(CFMutableDictionaryRef d, CFStringRef key, long long value)
{
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberLongLongType, &value);
    CFDictionarySetValue(d, key, n);
    CFRelease(n);
}

// Dictionary values come from the peer, so a missing value or one of another type gives false
// instead of reaching CFNumberGetValue.
bool GetNumber(CFTypeRef value, long long& out)
{
    return value && CFGetTypeID(value) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberLongLongType, &out);
}

// The caller owns the array. Values go through a signed type and are cast back on reading, which
// keeps all 64 bits: the largest uint64_t travels as -1.
CFMutableArrayRef NumberArray(const std::vector<uint64_t>& values)
{
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (uint64_t value : values) {
        long long v = static_cast<long long>(value);
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberLongLongType, &v);
        CFArrayAppendValue(a, n);
        CFRelease(n);
    }
    return a;
}

// The retains senders hold only so that the surfaces they sent keep their ids: one per sender,
// and a process has a sender per reader. A surface that nothing else retains is of no further use,
// however many senders still name it.
struct SNamed
{
    std::mutex mutex;
    std::unordered_map<IOSurfaceRef, int> count;
};

// Never destroyed: senders owned by other threads may still go while the process exits.
SNamed& Named()
{
    static SNamed* named = new SNamed;
    return *named;
}

void Name(IOSurfaceRef s)
{
    // Retained before it is counted, so that in between the retain count is the larger one and
    // OnlyNamed answers false.
    CFRetain(s);
    SNamed& named = Named();
    std::lock_guard<std::mutex> lock(named.mutex);
    ++named.count[s];
}

void Unname(IOSurfaceRef s)
{
    {
        // The reverse order of Name: the count drops first and the retain goes last. The map's key
        // is a bare pointer, and this way the entry is gone before the surface can be freed.
        SNamed& named = Named();
        std::lock_guard<std::mutex> lock(named.mutex);
        auto it = named.count.find(s);
        if (it != named.count.end() && --it->second == 0)
            named.count.erase(it);
    }
    CFRelease(s);
}

// Retained by senders only, and no process uses it. A retain being taken or given up meanwhile
// makes the count differ, which keeps the surface: never the other way round.
bool OnlyNamed(IOSurfaceRef s)
{
    if (IOSurfaceGetUseCount(s) != 0)
        return false;
    SNamed& named = Named();
    std::lock_guard<std::mutex> lock(named.mutex);
    auto it = named.count.find(s);
    // With two senders naming a surface and its owner still holding it, the retain count is 3
    // against 2 and it is kept; once the owner lets go, 2 equals 2. A sender's hold adds a retain
    // too, so a held surface does not pass either.
    return it != named.count.end() && CFGetRetainCount(s) == it->second;
}

} // namespace

// ---- sender ----

SurfaceSender::~SurfaceSender()
{
    Reset();
}

// Adds the surface's keys to body and, on first use, its descriptor to fds. When it returns false,
// both are unchanged, though ids queued in m_Forget stay there for the next message.
bool SurfaceSender::Attach(IOSurfaceRef surface, CFMutableDictionaryRef body, std::vector<int>& fds)
{
    if (!surface || !body || IOSurfaceGetFileDescriptor(surface) < 0)
        return false;
    // Holds that end are collected under the lock and let go after it, so that whatever the last
    // release sets off does not run with m_Mutex held.
    std::vector<IOSurfaceRef> ended;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Surfaces that no one but senders hold any more (their owner let them go, and no
        // receiver holds them) are of no further use: the receiver is told to forget them, so
        // their memory goes, also when senders to other readers still name them.
        for (auto old = m_Recent.begin(); old != m_Recent.end();) {
            if (old->surface != surface && OnlyNamed(old->surface)) {
                m_Forget.push_back(old->id);
                m_BySurface.erase(old->surface);
                Unname(old->surface);
                old = m_Recent.erase(old);
            } else {
                ++old;
            }
        }
        auto it = m_BySurface.find(surface);
        bool first = false;
        uint64_t id;
        if (it != m_BySurface.end()) {
            // Moves the entry to the front as the most recently used. Splicing keeps list
            // iterators valid, so the one stored in m_BySurface still fits.
            m_Recent.splice(m_Recent.begin(), m_Recent, it->second);
            id = it->second->id;
        } else {
            // Checked before anything is evicted or named, so a refused surface leaves no entry
            // behind.
            if (fds.size() >= kMaxDescriptors)
                return false;
            // Evicts from the back, the least recently used. With a capacity of 3 and A, B, C in
            // the list, C being last, attaching D queues C's id to be forgotten. If C is attached
            // later it gets a new id and its descriptor is sent again. A hold on C is separate and
            // stays.
            while (m_Recent.size() >= m_Capacity) {
                const Entry& old = m_Recent.back();
                m_Forget.push_back(old.id);
                m_BySurface.erase(old.surface);
                Unname(old.surface);
                m_Recent.pop_back();
            }
            Name(surface);
            id = m_NextId++;
            m_Recent.push_front(Entry{surface, id});
            m_BySurface[surface] = m_Recent.begin();
            first = true;
            // The index is the descriptor's position in fds, so it has to be read before the push
            // below: with two descriptors already there, it is 2.
            SetNumber(body, kFd, static_cast<long long>(fds.size()));
            SetNumber(body, kWidth, static_cast<long long>(IOSurfaceGetWidth(surface)));
            SetNumber(body, kHeight, static_cast<long long>(IOSurfaceGetHeight(surface)));
            SetNumber(body, kFormat, static_cast<long long>(IOSurfaceGetPixelFormat(surface)));
            fds.push_back(IOSurfaceGetFileDescriptor(surface));
        }
        // The receiver holds the surface from this message on, until it says it no longer does.
        const uint64_t sequence = m_NextSequence++;
        Hold& hold = m_Holds[id];
        // The lookup above creates an empty entry for an unknown id, and the null surface tells
        // that case apart. A surface sent again keeps its one retain and one use count.
        const bool newHold = hold.surface == nullptr;
        if (newHold) {
            hold.surface = static_cast<IOSurfaceRef>(const_cast<void*>(CFRetain(surface)));
            IOSurfaceIncrementUseCount(surface);
        }
        // Keeps what Sent needs to undo this step, so it must come before hold.sent is
        // overwritten.
        m_Attached.push_back(Attached{id, hold.sent, first, newHold});
        hold.sent = sequence;
        SetNumber(body, kId, static_cast<long long>(id));
        SetNumber(body, kSequence, static_cast<long long>(sequence));
        if (!m_Forget.empty()) {
            CFMutableArrayRef forget = NumberArray(m_Forget);
            CFDictionarySetValue(body, kForget, forget);
            CFRelease(forget);
            // Kept until the outcome is known: if the message is not delivered, Sent queues these
            // ids again.
            m_ForgetSent.insert(m_ForgetSent.end(), m_Forget.begin(), m_Forget.end());
            m_Forget.clear();
        }
        // Limits what a receiver that does not report can keep alive: with a capacity of 8, the
        // 17th hold ends the oldest one.
        EndHolds(ended, 2 * m_Capacity);
    }
    for (IOSurfaceRef s : ended) {
        IOSurfaceDecrementUseCount(s);
        CFRelease(s);
    }
    return true;
}

// Runs with m_Mutex held and only removes the holds; the caller gives up the use count and retain
// of what lands in ended. Holds of the current message are skipped, so more than keep can remain.
void SurfaceSender::EndHolds(std::vector<IOSurfaceRef>& ended, size_t keep)
{
    // The oldest ids first; none of the message being built.
    for (auto it = m_Holds.begin(); it != m_Holds.end() && m_Holds.size() > keep;) {
        const bool attached = std::any_of(m_Attached.begin(), m_Attached.end(),
                                          [&](const Attached& a) { return a.id == it->first; });
        if (attached) {
            ++it;
            continue;
        }
        os_log_error(Log(), "ipc: a receiver holds more than %zu surfaces; the oldest is let go", keep);
        ended.push_back(it->second.surface);
        it = m_Holds.erase(it);
    }
}

// Closes the round that Attach began. A delivered message just clears the records; a failed one
// has holds, names and forget requests put back first.
void SurfaceSender::Sent(bool delivered)
{
    std::vector<IOSurfaceRef> ended;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!delivered) {
            // Newest first, because an id may have been attached twice. If it was last sent at 10
            // and then attached at 11 and 12, the records hold 10 and 11; going backwards restores
            // 11, then 10, while going forwards would end at 11.
            for (auto a = m_Attached.rbegin(); a != m_Attached.rend(); ++a) {
                auto hold = m_Holds.find(a->id);
                if (hold != m_Holds.end()) {
                    hold->second.sent = a->previous;
                    if (a->newHold) {
                        ended.push_back(hold->second.surface);
                        m_Holds.erase(hold);
                    }
                }
                if (!a->first)
                    continue;
                // The receiver never learnt this id: the next message carries the descriptor again.
                auto entry = std::find_if(m_Recent.begin(), m_Recent.end(),
                                          [&](const Entry& e) { return e.id == a->id; });
                if (entry != m_Recent.end()) {
                    m_BySurface.erase(entry->surface);
                    Unname(entry->surface);
                    m_Recent.erase(entry);
                }
            }
            // Put in front, so that older requests stay ahead of those queued since.
            m_Forget.insert(m_Forget.begin(), m_ForgetSent.begin(), m_ForgetSent.end());
        }
        m_Attached.clear();
        m_ForgetSent.clear();
    }
    for (IOSurfaceRef s : ended) {
        IOSurfaceDecrementUseCount(s);
        CFRelease(s);
    }
}

// Handles the receiver's report that its uses ended. A body without both arrays is ignored, and a
// bad pair is skipped without losing the others.
void SurfaceSender::Released(CFDictionaryRef body)
{
    CFTypeRef ids = body ? CFDictionaryGetValue(body, kIds) : nullptr;
    CFTypeRef seqs = body ? CFDictionaryGetValue(body, kSequences) : nullptr;
    if (!ids || !seqs || CFGetTypeID(ids) != CFArrayGetTypeID() || CFGetTypeID(seqs) != CFArrayGetTypeID())
        return;
    auto idList = static_cast<CFArrayRef>(ids);
    auto seqList = static_cast<CFArrayRef>(seqs);
    std::vector<IOSurfaceRef> ended;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The peer may send arrays of different lengths; just the complete pairs count.
        const CFIndex n = std::min(CFArrayGetCount(idList), CFArrayGetCount(seqList));
        for (CFIndex i = 0; i < n; ++i) {
            long long id = 0, sequence = 0;
            if (!GetNumber(CFArrayGetValueAtIndex(idList, i), id) ||
                !GetNumber(CFArrayGetValueAtIndex(seqList, i), sequence))
                continue;
            // If id 7 was sent at 20 and again at 25, a report with 20 is ignored and one with 25
            // ends the hold. An id whose hold has already ended is skipped.
            auto hold = m_Holds.find(static_cast<uint64_t>(id));
            // A message that named it since keeps it held: the receiver's report is older.
            if (hold == m_Holds.end() || static_cast<uint64_t>(sequence) < hold->second.sent)
                continue;
            ended.push_back(hold->second.surface);
            m_Holds.erase(hold);
        }
    }
    for (IOSurfaceRef s : ended) {
        IOSurfaceDecrementUseCount(s);
        CFRelease(s);
    }
}

// Drops the names, the holds and the records of an unfinished message. The id and sequence
// counters run on, so old ids are not handed out again, and a surface attached afterwards is sent
// with its descriptor.
void SurfaceSender::Reset()
{
    std::vector<IOSurfaceRef> ended;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (Entry& e : m_Recent)
            Unname(e.surface);
        m_Recent.clear();
        m_BySurface.clear();
        m_Forget.clear();
        m_ForgetSent.clear();
        m_Attached.clear();
        for (auto& [id, hold] : m_Holds)
            ended.push_back(hold.surface);
        m_Holds.clear();
    }
    for (IOSurfaceRef s : ended) {
        IOSurfaceDecrementUseCount(s);
        CFRelease(s);
    }
}

size_t SurfaceSender::Held()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Holds.size();
}

Connection::ListenerId SurfaceSender::ListenForReleases(const std::shared_ptr<SurfaceSender>& sender,
                                                        Connection& connection)
{
    // A weak pointer, so that the listener does not keep the sender alive; once the sender is
    // gone, reports do nothing.
    std::weak_ptr<SurfaceSender> weak = sender;
    return connection.AddListener(kSurfacesReleased, [weak](const Message& m) {
        if (std::shared_ptr<SurfaceSender> s = weak.lock())
            s->Released(m.Dictionary());
    });
}

// ---- receiver ----

struct SurfaceReceiver::Shared
{
    // One surface as received: its id, and the newest message that named it.
    struct Named
    {
        uint64_t id = 0;
        uint64_t sequence = 0;
    };

    std::mutex mutex;
    std::weak_ptr<Connection> connection;
    std::unordered_map<uint64_t, IOSurfaceRef> byId; // retained
    std::list<uint64_t> order;                       // arrival order
    // Shared with the surface's idle handler, which can therefore still report the id and sequence
    // after the entry here is erased.
    std::unordered_map<uint64_t, std::shared_ptr<Named>> named;

    // The last use of a received surface in this process ended: the sender may end its own.
    void Idle(IOSurfaceRef surface, const std::shared_ptr<Named>& which)
    {
        std::shared_ptr<Connection> c;
        uint64_t id, sequence;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Take sets the sequence and adds its use under this same mutex, so this sees either
            // both or neither. If a Take follows right after, the report carries the older
            // sequence and the sender ignores it.
            if (IOSurfaceGetUseCount(surface) > 0)
                return; // named again meanwhile: its next end reports
            // Everything the report needs is copied here, so that Notify runs without the mutex.
            c = connection.lock();
            id = which->id;
            sequence = which->sequence;
        }
        if (!c)
            return;
        CFMutableDictionaryRef body = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
        CFMutableArrayRef ids = NumberArray({id});
        CFMutableArrayRef seqs = NumberArray({sequence});
        CFDictionarySetValue(body, kIds, ids);
        CFDictionarySetValue(body, kSequences, seqs);
        c->Notify(kSurfacesReleased, body);
        CFRelease(ids);
        CFRelease(seqs);
        CFRelease(body);
    }

    void ForgetNamedLocked(CFDictionaryRef body);

    // The caller holds the mutex. Gives up just the receiver's own retain: surfaces already
    // returned by Take stay valid through theirs, and the end of their use is still reported.
    void ForgetLocked(uint64_t id)
    {
        auto it = byId.find(id);
        if (it == byId.end())
            return;
        CFRelease(it->second);
        byId.erase(it);
        order.remove(id);
        named.erase(id);
    }
};

SurfaceReceiver::SurfaceReceiver(std::weak_ptr<Connection> connection) : m_Shared(std::make_shared<Shared>())
{
    m_Shared->connection = std::move(connection);
}

SurfaceReceiver::~SurfaceReceiver()
{
    // An idle handler on another thread may be inside Idle with its own reference to the shared
    // state, hence the lock.
    std::lock_guard<std::mutex> lock(m_Shared->mutex);
    for (auto& [id, surface] : m_Shared->byId)
        CFRelease(surface);
    m_Shared->byId.clear();
}

// Reports look the connection up when a use ends, so surfaces received earlier also report to the
// new one.
void SurfaceReceiver::ReportTo(std::weak_ptr<Connection> connection)
{
    std::lock_guard<std::mutex> lock(m_Shared->mutex);
    m_Shared->connection = std::move(connection);
}

void SurfaceReceiver::Shared::ForgetNamedLocked(CFDictionaryRef body)
{
    CFTypeRef forget = CFDictionaryGetValue(body, kForget);
    if (!forget || CFGetTypeID(forget) != CFArrayGetTypeID())
        return;
    auto list = static_cast<CFArrayRef>(forget);
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        long long id = 0;
        if (GetNumber(CFArrayGetValueAtIndex(list, i), id))
            ForgetLocked(static_cast<uint64_t>(id));
    }
}

// Applies the forget list of a message without taking a surface from it; Take does the same by
// itself.
void SurfaceReceiver::Forget(CFDictionaryRef body)
{
    if (!body)
        return;
    std::lock_guard<std::mutex> lock(m_Shared->mutex);
    m_Shared->ForgetNamedLocked(body);
}

// Returns the surface with a retain and a use count that both belong to the caller. The report to
// the sender waits for the use count to reach zero. Null means that the body names no surface,
// names an unknown id or has unusable fields.
IOSurfaceRef SurfaceReceiver::Take(CFDictionaryRef body, const std::vector<Fd>& fds)
{
    if (!body)
        return nullptr;
    Shared& s = *m_Shared;
    std::unique_lock<std::mutex> lock(s.mutex);
    // Done before anything else, so that it also applies when the message names no surface, and so
    // that a receiver at its limit has room when one message forgets a surface and brings another.
    s.ForgetNamedLocked(body);
    long long id = 0, sequence = 0;
    if (!GetNumber(CFDictionaryGetValue(body, kId), id))
        return nullptr;
    GetNumber(CFDictionaryGetValue(body, kSequence), sequence);
    long long index = 0;
    IOSurfaceRef surface = nullptr;
    // A descriptor index marks the first message for an id; without one the id must already be
    // known.
    if (GetNumber(CFDictionaryGetValue(body, kFd), index)) {
        long long width = 0, height = 0, format = 0;
        // The ranges are checked before the casts below: an index of -1 would become a huge
        // size_t, and a format of 0x100000001 would be cut to 1.
        if (index < 0 || static_cast<size_t>(index) >= fds.size() || !fds[static_cast<size_t>(index)] ||
            !GetNumber(CFDictionaryGetValue(body, kWidth), width) ||
            !GetNumber(CFDictionaryGetValue(body, kHeight), height) ||
            !GetNumber(CFDictionaryGetValue(body, kFormat), format) || width <= 0 || height <= 0 ||
            format < 0 || format > 0xFFFFFFFFll)
            return nullptr;
        // An id that arrives with a descriptor again replaces the old surface. Dropping that one
        // first releases its retain and keeps it out of the count below.
        s.ForgetLocked(static_cast<uint64_t>(id));
        if (s.byId.size() >= kMaxSurfaces) {
            // An honest sender has it forget one first: this peer is past what it may hold.
            std::shared_ptr<Connection> c = s.connection.lock();
            // Released first, so that Close does not run with the mutex held.
            lock.unlock();
            os_log_error(Log(), "ipc: a peer sent more than %zu surfaces; it is dropped", kMaxSurfaces);
            if (c)
                c->Close();
            return nullptr;
        }
        surface = IOSurfaceCreateFromFileDescriptor(fds[static_cast<size_t>(index)].Get(),
                                                    static_cast<size_t>(width), static_cast<size_t>(height),
                                                    static_cast<uint32_t>(format));
        if (!surface)
            return nullptr;
        auto named = std::make_shared<Shared::Named>();
        named->id = static_cast<uint64_t>(id);
        // The report names the surface also after the sender had it forgotten: the sender still
        // holds it until then.
        std::weak_ptr<Shared> weak = m_Shared;
        // The surface is captured as a plain pointer, since a retain held by its own handler would
        // keep it alive for good. The weak pointer lets the handler do nothing once the receiver
        // is gone.
        IOSurfaceSetIdleHandler(surface, [weak, named, surface] {
            if (std::shared_ptr<Shared> shared = weak.lock())
                shared->Idle(surface, named);
        });
        // The map takes over the retain from the create call; ForgetLocked or the destructor gives
        // it up.
        s.byId[static_cast<uint64_t>(id)] = surface;
        s.order.push_back(static_cast<uint64_t>(id));
        s.named[static_cast<uint64_t>(id)] = named;
    } else {
        auto it = s.byId.find(static_cast<uint64_t>(id));
        if (it == s.byId.end())
            return nullptr;
        surface = it->second;
    }
    // An id enters and leaves byId and named together under the lock, so the entry exists in both
    // branches.
    s.named[static_cast<uint64_t>(id)]->sequence = static_cast<uint64_t>(sequence);
    // The message's use, taken under the lock that the report of an end reads it under.
    IOSurfaceIncrementUseCount(surface);
    // A retain separate from the map's, so a later forget request cannot free the surface while
    // the caller uses it.
    return static_cast<IOSurfaceRef>(const_cast<void*>(CFRetain(surface)));
}

size_t SurfaceReceiver::Count()
{
    std::lock_guard<std::mutex> lock(m_Shared->mutex);
    return m_Shared->byId.size();
}

} // namespace pyxa_ipc
