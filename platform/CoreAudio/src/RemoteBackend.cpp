/*
 * Answers the audio calls by packing each into a dictionary body, sending it over one shared
 * connection and unpacking the reply or turning its failure into an OSStatus. Changes the server
 * reports go to m_Listeners. For IO, the backend keeps the registered IOProcs and at most one
 * session per device: a start or stop edits these under m_IOMutex, Update works out what the
 * session must be told, and Apply tells it after the mutex is released. Where locks nest,
 * m_IOMutex is taken before m_ConnectionMutex, and that before m_KindsMutex.
 */
#include "RemoteBackend.h"

#include <pyxa_coreaudio/Wire.h>

#include <CoreFoundation/CFBundle.h>
#include <ipc/ServiceClient.h>
#include <os/log.h>

#include <cstring>
#include <unistd.h>

namespace pyxa_coreaudio {

using namespace protocol;

namespace {

os_log_t Log()
{
    static os_log_t log = os_log_create("pyxa.coreaudio", "client");
    return log;
}

// A transport failure as the platform status a caller expects of an absent server.
OSStatus StatusOf(const pyxa_ipc::Result& result)
{
    // Codes from kBadMessage up to kTimedOut count as transport failures; a status outside that
    // range is passed on unchanged.
    return result.status <= pyxa_ipc::kTimedOut && result.status >= pyxa_ipc::kBadMessage
               ? static_cast<OSStatus>(kAudioHardwareNotRunningError)
               : result.status;
}

// The dictionary is borrowed from the result, which must outlive its use. A missing body or one of
// another type gives null, which the wire getters treat as a body without the key.
CFDictionaryRef BodyOf(const pyxa_ipc::Result& result)
{
    CFTypeRef v = result.body.get();
    return v && CFGetTypeID(v) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(v) : nullptr;
}

// Adds the qualifier to a request body; false when it cannot be carried.
bool PutQualifier(CFMutableDictionaryRef body, AudioObjectPropertySelector selector, UInt32 size,
                  const void* qualifier)
{
    // Having no qualifier is not a failure: the body just carries no key for it.
    if (!size)
        return true;
    if (wire::HasValueQualifier(selector)) {
        // Here the qualifier bytes are themselves a CF reference, a pointer without meaning in
        // another process, so the value it refers to is sent instead.
        CFTypeRef value = nullptr;
        if (size != sizeof value)
            return false;
        std::memcpy(&value, qualifier, sizeof value);
        return wire::PutValue(body, "qv", "qu", value);
    }
    if (size > kMaxPropertyBytes)
        return false;
    wire::SetData(body, "q", qualifier, size);
    return true;
}

// The id is a plain number in a pointer type and is never called. Numbers count up from 0x1000, so
// a fresh id is not null, which Start and Stop take to mean no IOProc.
AudioDeviceIOProcID ProcID(uintptr_t id)
{
    return reinterpret_cast<AudioDeviceIOProcID>(id);
}

uintptr_t ProcKey(AudioDeviceIOProcID id)
{
    return reinterpret_cast<uintptr_t>(id);
}

} // namespace

// The backend must be owned by a shared_ptr because Connection uses weak_from_this. The private
// constructor rules out make_shared.
std::shared_ptr<RemoteBackend> RemoteBackend::Create()
{
    return std::shared_ptr<RemoteBackend>(new RemoteBackend());
}

RemoteBackend::~RemoteBackend()
{
    // Taken out under the lock but stopped without it: an IOProc still running may make a client
    // call that needs m_IOMutex.
    std::map<AudioObjectID, Session> sessions;
    {
        std::lock_guard<std::mutex> lock(m_IOMutex);
        sessions.swap(m_Sessions);
    }
    for (auto& [device, session] : sessions)
        if (session.io)
            session.io->Stop();
    if (m_Connection)
        m_Connection->Close();
}

std::shared_ptr<pyxa_ipc::Connection> RemoteBackend::Connection()
{
    // A connection replaced here ends after the lock is released: its closing handler takes it.
    std::shared_ptr<pyxa_ipc::Connection> previous;
    // Held through connecting and the greeting, so concurrent first callers share one connection
    // and none sends a request ahead of kHello.
    std::lock_guard<std::mutex> lock(m_ConnectionMutex);
    if (m_Connection && m_Connection->IsOpen())
        return m_Connection;
    std::string error;
    std::shared_ptr<pyxa_ipc::Connection> c = pyxa_ipc::ConnectToService(kServiceName, &error);
    if (!c) {
        os_log_error(Log(), "no audio server: %s", error.c_str());
        return nullptr;
    }
    // The handlers are given a weak reference, so the connection need not keep the backend alive.
    pyxa_ipc::StartServiceClient<RemoteBackend>(
        c, weak_from_this(), [](RemoteBackend& self, const pyxa_ipc::Message& m) { self.OnNotification(m); },
        &RemoteBackend::OnClosed);

    wire::Body body;
    CFBundleRef main = CFBundleGetMainBundle();
    CFStringRef bundleID = main ? CFBundleGetIdentifier(main) : nullptr;
    if (bundleID)
        wire::SetValue(body, "bundle", bundleID);
    // Sent on c directly, since Request would come back here and lock m_ConnectionMutex a second
    // time. The reply is not looked at.
    c->Request(kHello, body.get(), std::chrono::milliseconds(kRequestTimeoutMs));
    previous = std::move(m_Connection);
    m_Connection = c;
    {
        std::lock_guard<std::mutex> kinds(m_KindsMutex);
        m_Kinds.clear(); // another server may name its objects otherwise
    }
    return c;
}

pyxa_ipc::Result RemoteBackend::Request(uint32_t type, CFDictionaryRef body, const std::vector<int>& fds)
{
    // The local reference keeps the connection alive through the call even if another thread
    // replaces m_Connection.
    std::shared_ptr<pyxa_ipc::Connection> c = Connection();
    if (!c)
        return pyxa_ipc::Result{pyxa_ipc::kPeerClosed, {}, {}};
    return c->Request(type, body, std::chrono::milliseconds(kRequestTimeoutMs), fds);
}

// May run for a connection that has already been replaced. The current one is then left in place,
// and only sessions started on the closed one, or on one that no longer exists, are marked ended.
void RemoteBackend::OnClosed(const pyxa_ipc::Connection* connection)
{
    std::shared_ptr<pyxa_ipc::Connection> closed;
    {
        std::lock_guard<std::mutex> lock(m_ConnectionMutex);
        if (m_Connection.get() == connection)
            closed = std::move(m_Connection);
    }
    // Collected under the lock and dispatched after it, as a listener may call Stop, which takes
    // m_IOMutex.
    std::vector<AudioObjectID> ended;
    {
        std::lock_guard<std::mutex> lock(m_IOMutex);
        for (auto& [device, session] : m_Sessions) {
            auto c = session.connection.lock();
            if (!session.ended && (!c || c.get() == connection)) {
                os_log_error(Log(), "audio server gone: IO of device %u ended", device);
                session.ended = true;
                ended.push_back(device);
            }
        }
    }
    // With the server its devices went: those this process ran, and the list, are no more.
    for (AudioObjectID device : ended)
        m_Listeners.Dispatch(device, {AudioObjectPropertyAddress{kAudioDevicePropertyDeviceIsAlive,
                                                                 kAudioObjectPropertyScopeGlobal, 0}});
    if (closed)
        m_Listeners.Dispatch(
            kAudioObjectSystemObject,
            {AudioObjectPropertyAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0}});
}

void RemoteBackend::OnNotification(const pyxa_ipc::Message& message)
{
    CFDictionaryRef body = message.Dictionary();
    AudioObjectID object = 0;
    if (!wire::GetUInt32(body, "o", object))
        return;
    // This is only a mark: the session stays in the map until Update or EnsureSession takes it
    // out.
    if (message.type == kIOStopped) {
        std::lock_guard<std::mutex> lock(m_IOMutex);
        auto it = m_Sessions.find(object);
        if (it != m_Sessions.end())
            it->second.ended = true;
        return;
    }
    if (message.type != kPropertiesChanged)
        return;
    CFTypeRef list = wire::Get(body, "a");
    if (!list || CFGetTypeID(list) != CFArrayGetTypeID())
        return;
    // Items that lack one of the three numbers are skipped without losing the rest, and at most
    // the first 64 are looked at.
    std::vector<AudioObjectPropertyAddress> changed;
    const auto array = static_cast<CFArrayRef>(list);
    for (CFIndex i = 0; i < CFArrayGetCount(array) && i < 64; ++i) {
        CFTypeRef item = CFArrayGetValueAtIndex(array, i);
        if (!item || CFGetTypeID(item) != CFDictionaryGetTypeID())
            continue;
        const auto d = static_cast<CFDictionaryRef>(item);
        AudioObjectPropertyAddress a;
        if (wire::GetUInt32(d, "s", a.mSelector) && wire::GetUInt32(d, "c", a.mScope) &&
            wire::GetUInt32(d, "e", a.mElement))
            changed.push_back(a);
    }
    if (!changed.empty())
        m_Listeners.Dispatch(object, changed);
}

// A failed request, or a reply without a usable "b", reads as false.
Boolean RemoteBackend::HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    wire::Body body;
    wire::SetAddress(body, object, address);
    const pyxa_ipc::Result r = Request(kHasProperty, body);
    int64_t has = 0;
    return r.status == 0 && wire::GetNumber(BodyOf(r), "b", has) && has != 0;
}

OSStatus RemoteBackend::IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           Boolean* outIsSettable)
{
    wire::Body body;
    wire::SetAddress(body, object, address);
    const pyxa_ipc::Result r = Request(kIsSettable, body);
    if (r.status != 0)
        return StatusOf(r);
    // Stays 0, meaning not settable, when the reply has no usable number.
    int64_t settable = 0;
    wire::GetNumber(BodyOf(r), "b", settable);
    *outIsSettable = settable != 0;
    return kAudioHardwareNoError;
}

OSStatus RemoteBackend::GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            UInt32 qualifierSize, const void* qualifier, UInt32* outSize)
{
    wire::Body body;
    wire::SetAddress(body, object, address);
    if (!PutQualifier(body, address.mSelector, qualifierSize, qualifier))
        return kAudioHardwareIllegalOperationError;
    const pyxa_ipc::Result r = Request(kGetSize, body);
    if (r.status != 0)
        return StatusOf(r);
    uint32_t size = 0;
    if (!wire::GetUInt32(BodyOf(r), "n", size))
        return kAudioHardwareUnspecifiedError;
    *outSize = size;
    return kAudioHardwareNoError;
}

OSStatus RemoteBackend::GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                        void* outData)
{
    wire::Body body;
    wire::SetAddress(body, object, address);
    if (!PutQualifier(body, address.mSelector, qualifierSize, qualifier))
        return kAudioHardwareIllegalOperationError;
    // Tells the server how much room there is, but never more than kMaxPropertyBytes.
    wire::SetNumber(body, "n", std::min<UInt32>(*ioSize, kMaxPropertyBytes));
    const pyxa_ipc::Result r = Request(kGetData, body);
    if (r.status != 0)
        return StatusOf(r);
    CFDictionaryRef reply = BodyOf(r);
    // The reply carries either raw bytes under "d" or a value under "v" or "u"; bytes are tried
    // first.
    if (CFDataRef data = wire::GetData(reply, "d")) {
        const auto size = static_cast<UInt32>(CFDataGetLength(data));
        // Checked against the caller's room before copying; a larger reply leaves outData and
        // *ioSize as they were.
        if (size > *ioSize)
            return kAudioHardwareBadPropertySizeError;
        if (size)
            std::memcpy(outData, CFDataGetBytePtr(data), size);
        *ioSize = size;
        return kAudioHardwareNoError;
    }
    // Must come before TakeValue, whose new reference would leak if there were no room to hand it
    // over.
    if (*ioSize < sizeof(CFTypeRef))
        return kAudioHardwareBadPropertySizeError;
    CFTypeRef value = wire::TakeValue(reply, "v", "u");
    if (!value)
        return kAudioHardwareUnspecifiedError;
    std::memcpy(outData, &value, sizeof value); // the caller's reference
    *ioSize = sizeof value;
    return kAudioHardwareNoError;
}

PropertyKind RemoteBackend::KindOf(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    // Scope and element are not part of the key, so one answer serves a selector in all scopes of
    // the object.
    const auto key = std::make_pair(object, address.mSelector);
    {
        // Released before the request below, which may reconnect: Connection locks m_KindsMutex to
        // clear the cache.
        std::lock_guard<std::mutex> lock(m_KindsMutex);
        auto it = m_Kinds.find(key);
        if (it != m_Kinds.end())
            return it->second;
    }
    wire::Body body;
    wire::SetAddress(body, object, address);
    const pyxa_ipc::Result r = Request(kPropertyKind, body);
    uint32_t kind = kRawData;
    if (r.status != 0 || !wire::GetUInt32(BodyOf(r), "k", kind))
        return kRawData; // not cached: the next call asks again
    std::lock_guard<std::mutex> lock(m_KindsMutex);
    // Bounds the cache: a store that finds 4097 entries empties it first and leaves one.
    if (m_Kinds.size() > 4096)
        m_Kinds.clear();
    m_Kinds[key] = static_cast<PropertyKind>(kind);
    return static_cast<PropertyKind>(kind);
}

OSStatus RemoteBackend::SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        UInt32 qualifierSize, const void* qualifier, UInt32 size,
                                        const void* data)
{
    wire::Body body;
    wire::SetAddress(body, object, address);
    if (!PutQualifier(body, address.mSelector, qualifierSize, qualifier))
        return kAudioHardwareIllegalOperationError;
    if (KindOf(object, address) == kCFValue) {
        // The data is a reference to the value, which the server rebuilds on its side.
        CFTypeRef value = nullptr;
        if (size != sizeof value)
            return kAudioHardwareBadPropertySizeError;
        std::memcpy(&value, data, sizeof value);
        if (!wire::PutValue(body, "v", "u", value))
            return kAudioHardwareIllegalOperationError;
    } else {
        if (size > kMaxPropertyBytes)
            return kAudioHardwareBadPropertySizeError;
        wire::SetData(body, "d", data, size);
    }
    return StatusOf(Request(kSetData, body));
}

OSStatus RemoteBackend::AddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            AudioObjectPropertyListenerProc listener, void* clientData)
{
    // The server tells every client of every change; connecting now means none is missed.
    if (!Connection())
        return kAudioHardwareNotRunningError;
    m_Listeners.Add(object, address, listener, clientData);
    return kAudioHardwareNoError;
}

// Works on the local set alone, without a request to the server. It can block while another thread
// is inside the listener.
OSStatus RemoteBackend::RemovePropertyListener(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               AudioObjectPropertyListenerProc listener, void* clientData)
{
    return m_Listeners.Remove(object, address, listener, clientData) ? kAudioHardwareNoError
                                                                     : kAudioHardwareIllegalOperationError;
}

OSStatus RemoteBackend::CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                       AudioDeviceIOProcID* outID)
{
    // 'stm#' is the device's stream list, so an object without one is refused as no device; an
    // unreachable server gives the same answer. Asked before m_IOMutex is taken, so the round trip
    // does not hold up other starts and stops.
    if (!HasProperty(device, AudioObjectPropertyAddress{'stm#', kAudioObjectPropertyScopeGlobal, 0}))
        return kAudioHardwareBadDeviceError;
    std::lock_guard<std::mutex> lock(m_IOMutex);
    const uintptr_t id = m_NextProc++;
    // Recorded only on this side: the start and stop requests name the device, not its IOProcs.
    m_Procs[id] = Proc{device, proc, clientData, false};
    *outID = ProcID(id);
    return kAudioHardwareNoError;
}

OSStatus RemoteBackend::DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id)
{
    SessionChange change;
    {
        std::lock_guard<std::mutex> lock(m_IOMutex);
        auto it = m_Procs.find(ProcKey(id));
        // An id used with another device is refused like an unknown one.
        if (it == m_Procs.end() || it->second.device != device)
            return kAudioHardwareIllegalOperationError;
        m_Procs.erase(it);
        // If this was the last started IOProc and no bare start remains, Update ends the session
        // as well.
        change = Update(device);
    }
    Apply(std::move(change));
    return kAudioHardwareNoError;
}

// `retired` may be filled even when an error is returned, so the caller must Apply it in either
// case.
OSStatus RemoteBackend::EnsureSession(AudioObjectID device, SessionChange& retired)
{
    auto existing = m_Sessions.find(device);
    if (existing != m_Sessions.end()) {
        if (!existing->second.ended)
            return kAudioHardwareNoError;
        // Its procs stay empty, so the old session is told to run nothing before it is stopped.
        retired.io = existing->second.io;
        retired.version = ++m_ProcsVersion;
        retired.ended = true;
        m_Sessions.erase(existing);
    }
    std::string error;
    std::shared_ptr<IOSession> io = IOSession::Create(device, &error);
    if (!io) {
        os_log_error(Log(), "device %u not started: %s", device, error.c_str());
        return kAudioHardwareUnspecifiedError;
    }
    // Request is not used here because the session has to remember the very connection it was
    // started on, which OnClosed compares.
    std::shared_ptr<pyxa_ipc::Connection> c = Connection();
    if (!c)
        return kAudioHardwareNotRunningError;
    wire::Body body;
    wire::SetNumber(body, "o", device);
    const pyxa_ipc::Result r =
        c->Request(kStartIO, body, std::chrono::milliseconds(kRequestTimeoutMs), io->Descriptors());
    if (r.status != 0)
        return StatusOf(r);
    int64_t input = 0, output = 0;
    wire::GetNumber(BodyOf(r), "in", input);
    wire::GetNumber(BodyOf(r), "out", output);
    io->Run(input != 0, output != 0);
    // Stored only after the server accepted, so a failure above leaves no session behind. As
    // m_IOMutex is held throughout, an OnClosed for this connection has to wait and then finds the
    // session to mark.
    m_Sessions[device] = Session{io, c, 0};
    return kAudioHardwareNoError;
}

// With IOProcs A and B started and no bare start, stopping A gives a change that lists B and keeps
// the session. Stopping B then gives an empty list with `ended` set, and the session leaves the
// map.
RemoteBackend::SessionChange RemoteBackend::Update(AudioObjectID device)
{
    SessionChange change;
    auto it = m_Sessions.find(device);
    if (it == m_Sessions.end())
        return change;
    change.io = it->second.io;
    // Apply runs outside the mutex, so two threads may deliver their changes in the opposite
    // order. The rising number tells which is newer.
    change.version = ++m_ProcsVersion;
    for (const auto& [id, p] : m_Procs)
        if (p.device == device && p.started)
            change.procs.push_back(IOProcEntry{p.proc, p.clientData});
    // A bare start keeps the session going with no IOProc at all.
    if (!change.procs.empty() || it->second.bareStarts > 0)
        return change;
    // Told under the mutex, so that a start that follows reaches the server after this stop.
    if (auto c = it->second.connection.lock(); c && !it->second.ended) {
        wire::Body body;
        wire::SetNumber(body, "o", device);
        c->Request(kStopIO, body, std::chrono::milliseconds(kRequestTimeoutMs));
    }
    // Erased whatever the server answered; change.io still holds the session for Apply.
    m_Sessions.erase(it);
    change.ended = true;
    return change;
}

void RemoteBackend::Apply(SessionChange change)
{
    // Without a session there is nothing to tell, so callers can pass on an empty change
    // unchecked.
    if (!change.io)
        return;
    change.io->SetProcs(std::move(change.procs), change.version);
    if (change.ended)
        change.io->Stop();
}

// A null id is a bare start, and those are counted. For an IOProc the start is a flag, so starting
// it twice needs only one Stop.
OSStatus RemoteBackend::Start(AudioObjectID device, AudioDeviceIOProcID id)
{
    SessionChange change, retired;
    OSStatus status = kAudioHardwareNoError;
    {
        std::lock_guard<std::mutex> lock(m_IOMutex);
        Proc* proc = nullptr;
        if (id) {
            auto it = m_Procs.find(ProcKey(id));
            if (it == m_Procs.end() || it->second.device != device)
                return kAudioHardwareIllegalOperationError;
            proc = &it->second;
            // The flag alone does not prove that it runs: it stays set when the server ends the
            // session, and the start must then go on to build a new one.
            auto session = m_Sessions.find(device);
            if (proc->started && session != m_Sessions.end() && !session->second.ended)
                return kAudioHardwareNoError;
        }
        // proc stays valid across this call, which leaves m_Procs alone while the mutex is held.
        status = EnsureSession(device, retired);
        if (status == kAudioHardwareNoError) {
            if (proc)
                proc->started = true;
            else
                ++m_Sessions[device].bareStarts;
            // Lists all started IOProcs of the device, so those still flagged from an ended
            // session resume with the new one.
            change = Update(device);
        }
    }
    // The old session is emptied and stopped before the new one gets its IOProcs, so that the same
    // IOProc is not run by both. Done on failure too, since EnsureSession may have retired a
    // session before it failed.
    Apply(std::move(retired));
    Apply(std::move(change));
    return status;
}

OSStatus RemoteBackend::Stop(AudioObjectID device, AudioDeviceIOProcID id)
{
    SessionChange change;
    {
        std::lock_guard<std::mutex> lock(m_IOMutex);
        if (id) {
            auto it = m_Procs.find(ProcKey(id));
            if (it == m_Procs.end() || it->second.device != device)
                return kAudioHardwareIllegalOperationError;
            it->second.started = false;
        }
        auto session = m_Sessions.find(device);
        // Stopping a device without a session succeeds, and the flag cleared above keeps the
        // IOProc out of a later session.
        if (session == m_Sessions.end())
            return kAudioHardwareNoError;
        // A bare stop without a matching start lowers nothing, so the count does not go below 0.
        if (!id && session->second.bareStarts > 0)
            --session->second.bareStarts;
        change = Update(device);
    }
    Apply(std::move(change));
    return kAudioHardwareNoError;
}

} // namespace pyxa_coreaudio
