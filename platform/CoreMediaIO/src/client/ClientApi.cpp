// The client calls: the system object, routing to the backend that owns an object, listeners.
#include "Backend.h"
#include "Listeners.h"
#include "ServiceBackend.h"

#include <CoreMediaIO/CMIOStandIn.h>

#include <cstring>
#include <mutex>

namespace pyxa_cmio {
namespace {

// One text per thread, so a refusal on one thread does not show on another. Most calls below clear
// it on entry; adding and removing listeners leave it as it was.
thread_local std::string t_LastError;

// Holds the backends and the listener table behind all the client calls. Callers get shared
// pointers and use them after the lock is released, so a backend stays alive through a call even
// if Reset replaces it meanwhile.
class Router
{
public:
    Router() : m_Service(std::make_shared<ServiceBackend>()) {}

    // Returns a copy of the list, with the camera service first and the others in the order they
    // were added. The plug-ins are loaded before the lock is taken because AddBackend takes the
    // same mutex, which is not recursive.
    std::vector<std::shared_ptr<Backend>> All()
    {
        AutoLoadDALPlugIns();
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::shared_ptr<Backend>> all{m_Service};
        all.insert(all.end(), m_Others.begin(), m_Others.end());
        return all;
    }

    // Asks the backends in the order of All and takes the first that owns the number; null when
    // none does. The system object belongs to no single backend, so callers that accept it handle
    // it before coming here.
    std::shared_ptr<Backend> For(CMIOObjectID object)
    {
        for (const std::shared_ptr<Backend>& b : All())
            if (b->Owns(object))
                return b;
        return nullptr;
    }

    void Add(std::shared_ptr<Backend> b)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Others.push_back(std::move(b));
    }

    // Puts a fresh service backend in place but keeps the added backends. Only the exchange is
    // done under the lock: Clear waits for listener calls on other threads, and such a listener
    // may itself make a client call that needs this mutex. The listeners go before the shutdown,
    // so changes it reports no longer reach them.
    void Reset()
    {
        std::shared_ptr<ServiceBackend> old;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            old = std::exchange(m_Service, std::make_shared<ServiceBackend>());
        }
        m_Listeners.Clear();
        old->Shutdown();
    }

    // Used directly by the client calls; it has its own lock, apart from m_Mutex.
    ListenerTable m_Listeners;

private:
    // Guards the two members below, not the calls made into the backends.
    std::mutex m_Mutex;
    std::shared_ptr<ServiceBackend> m_Service;
    std::vector<std::shared_ptr<Backend>> m_Others;
};

Router& TheRouter()
{
    static Router* router = new Router(); // lives for the process: listeners may run at exit
    return *router;
}

// The selectors known on the system object; scope and element are not looked at. Keep this list in
// step with the switches in SystemGet and CMIOObjectGetPropertyDataSize, or a property would be
// announced and then refused.
bool IsSystemProperty(CMIOObjectPropertySelector s)
{
    return s == kCMIOHardwarePropertyDevices || s == kCMIOHardwarePropertyDeviceForUID ||
           s == kCMIOHardwarePropertyPlugInForBundleID || s == kCMIOObjectPropertyClass;
}

// Joins the backends' lists in router order, asking each backend anew on every call.
std::vector<CMIOObjectID> AllDevices()
{
    std::vector<CMIOObjectID> all;
    for (const std::shared_ptr<Backend>& b : TheRouter().All()) {
        std::vector<CMIOObjectID> some = b->Devices();
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

// Relies on CMIOObjectGetPropertyData having checked the arguments: `used` is not null and already
// zero, and `data` is null only when `size` is zero. The error paths can therefore return without
// touching `used`.
OSStatus SystemGet(const CMIOObjectPropertyAddress& a, UInt32 size, UInt32* used, void* data)
{
    switch (a.mSelector) {
    case kCMIOHardwarePropertyDevices: {
        const std::vector<CMIOObjectID> all = AllDevices();
        // A short buffer gets as many whole IDs as fit rather than an error: with 4-byte IDs, 10
        // bytes take two of them and `used` becomes 8. This also covers devices that appear
        // between the size call and this one.
        const size_t fit = std::min<size_t>(all.size(), size / sizeof(CMIOObjectID));
        // With nothing to copy, `data` may be null and must not reach memcpy.
        if (fit)
            std::memcpy(data, all.data(), fit * sizeof(CMIOObjectID));
        *used = static_cast<UInt32>(fit * sizeof(CMIOObjectID));
        return kCMIOHardwareNoError;
    }
    case kCMIOObjectPropertyClass: {
        if (size < sizeof(CMIOClassID))
            return kCMIOHardwareBadPropertySizeError;
        const CMIOClassID c = kCMIOSystemObjectClassID;
        std::memcpy(data, &c, sizeof c);
        *used = sizeof c;
        return kCMIOHardwareNoError;
    }
    case kCMIOHardwarePropertyDeviceForUID:
    case kCMIOHardwarePropertyPlugInForBundleID: {
        if (size < sizeof(AudioValueTranslation) || !data)
            return kCMIOHardwareBadPropertySizeError;
        // The caller's buffer holds a translation record, which points to the string to look up
        // and to the place for the object found. Nothing is returned in the record itself.
        auto* t = static_cast<AudioValueTranslation*>(data);
        // The input must be exactly one string reference, while the output may be larger than an
        // object ID; only the ID's bytes are written.
        if (t->mInputDataSize != sizeof(CFStringRef) || !t->mInputData ||
            t->mOutputDataSize < sizeof(CMIOObjectID) || !t->mOutputData)
            return kCMIOHardwareBadPropertySizeError;
        CFStringRef input = *static_cast<CFStringRef*>(t->mInputData);
        if (!input || CFGetTypeID(input) != CFStringGetTypeID())
            return kCMIOHardwareIllegalOperationError;
        // An unknown UID or bundle ID is not an error: the call succeeds and the output is
        // kCMIOObjectUnknown. The first backend with an answer ends the search.
        CMIOObjectID found = kCMIOObjectUnknown;
        for (const std::shared_ptr<Backend>& b : TheRouter().All()) {
            found = a.mSelector == kCMIOHardwarePropertyDeviceForUID ? b->DeviceForUID(input->utf8())
                                                                     : b->PlugInForBundleID(input->utf8());
            if (found != kCMIOObjectUnknown)
                break;
        }
        std::memcpy(t->mOutputData, &found, sizeof found);
        *used = sizeof(AudioValueTranslation);
        return kCMIOHardwareNoError;
    }
    default:
        return kCMIOHardwareUnknownPropertyError;
    }
}

} // namespace

void AddBackend(std::shared_ptr<Backend> backend)
{
    TheRouter().Add(std::move(backend));
}

// Runs the listeners on the calling thread and returns when they have finished.
void DispatchPropertiesChanged(CMIOObjectID object, const std::vector<CMIOObjectPropertyAddress>& changed)
{
    TheRouter().m_Listeners.Dispatch(object, changed);
}

// The text stays until the next call on this thread that clears or replaces it.
void SetLastErrorDescription(const std::string& text)
{
    t_LastError = text;
}

std::string LastErrorDescription()
{
    return t_LastError;
}

void ResetClientForTest()
{
    TheRouter().Reset();
}

} // namespace pyxa_cmio

using namespace pyxa_cmio;

extern "C" {

Boolean CMIOObjectHasProperty(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address)
{
    t_LastError.clear();
    if (!address)
        return false;
    if (objectID == kCMIOObjectSystemObject)
        return IsSystemProperty(address->mSelector);
    std::shared_ptr<Backend> b = TheRouter().For(objectID);
    return b && b->HasProperty(objectID, *address);
}

OSStatus CMIOObjectIsPropertySettable(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                      Boolean* isSettable)
{
    t_LastError.clear();
    if (!address || !isSettable)
        return kCMIOHardwareIllegalOperationError;
    if (objectID == kCMIOObjectSystemObject) {
        if (!IsSystemProperty(address->mSelector))
            return kCMIOHardwareUnknownPropertyError;
        *isSettable = false;
        return kCMIOHardwareNoError;
    }
    std::shared_ptr<Backend> b = TheRouter().For(objectID);
    return b ? b->IsPropertySettable(objectID, *address, isSettable) : kCMIOHardwareBadObjectError;
}

// For the device list this is the size at this moment, three devices giving 12 bytes; the list may
// have changed by the time the data is fetched.
OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                       UInt32 qualifierDataSize, const void* qualifierData, UInt32* dataSize)
{
    t_LastError.clear();
    if (!address || !dataSize)
        return kCMIOHardwareIllegalOperationError;
    if (objectID == kCMIOObjectSystemObject) {
        switch (address->mSelector) {
        case kCMIOHardwarePropertyDevices:
            *dataSize = static_cast<UInt32>(AllDevices().size() * sizeof(CMIOObjectID));
            return kCMIOHardwareNoError;
        case kCMIOHardwarePropertyDeviceForUID:
        case kCMIOHardwarePropertyPlugInForBundleID:
            *dataSize = sizeof(AudioValueTranslation);
            return kCMIOHardwareNoError;
        case kCMIOObjectPropertyClass:
            *dataSize = sizeof(CMIOClassID);
            return kCMIOHardwareNoError;
        default:
            return kCMIOHardwareUnknownPropertyError;
        }
    }
    std::shared_ptr<Backend> b = TheRouter().For(objectID);
    return b ? b->GetPropertyDataSize(objectID, *address, qualifierDataSize, qualifierData, dataSize)
             : kCMIOHardwareBadObjectError;
}

OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   UInt32* dataUsed, void* data)
{
    t_LastError.clear();
    // `dataUsed` is optional. Pointing it at a local lets the code below write it without a check,
    // and zeroing it first means an early refusal reports no bytes.
    UInt32 ignored = 0;
    if (!dataUsed)
        dataUsed = &ignored;
    *dataUsed = 0;
    // A null buffer is accepted as long as its size is zero.
    if (!address || (dataSize && !data))
        return kCMIOHardwareIllegalOperationError;
    if (objectID == kCMIOObjectSystemObject)
        return SystemGet(*address, dataSize, dataUsed, data);
    std::shared_ptr<Backend> b = TheRouter().For(objectID);
    return b ? b->GetPropertyData(objectID, *address, qualifierDataSize, qualifierData, dataSize, dataUsed,
                                  data)
             : kCMIOHardwareBadObjectError;
}

OSStatus CMIOObjectSetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   const void* data)
{
    t_LastError.clear();
    if (!address || (dataSize && !data))
        return kCMIOHardwareIllegalOperationError;
    // Known system properties are read-only, so writing one is an illegal operation; other
    // selectors are reported as unknown.
    if (objectID == kCMIOObjectSystemObject)
        return IsSystemProperty(address->mSelector) ? kCMIOHardwareIllegalOperationError
                                                    : kCMIOHardwareUnknownPropertyError;
    std::shared_ptr<Backend> b = TheRouter().For(objectID);
    return b ? b->SetPropertyData(objectID, *address, qualifierDataSize, qualifierData, dataSize, data)
             : kCMIOHardwareBadObjectError;
}

OSStatus CMIOObjectAddPropertyListener(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                       CMIOObjectPropertyListenerProc listener, void* clientData)
{
    if (!address || !listener)
        return kCMIOHardwareIllegalOperationError;
    // The backends are found before the listener is recorded, so an unknown object is refused
    // without leaving an entry in the table. The system object concerns every backend, since each
    // has a share of it.
    std::vector<std::shared_ptr<Backend>> backends;
    if (objectID == kCMIOObjectSystemObject) {
        backends = TheRouter().All();
    } else if (std::shared_ptr<Backend> b = TheRouter().For(objectID)) {
        backends.push_back(b);
    } else {
        return kCMIOHardwareBadObjectError;
    }
    bool first = false;
    if (!TheRouter().m_Listeners.Add(objectID, *address, listener, clientData, &first))
        return kCMIOHardwareNoError; // already listening
    // Backends are told once per object and address, however many listeners share it. The entry is
    // already in the table, so a change reported as soon as listening starts finds it.
    if (first)
        for (const std::shared_ptr<Backend>& b : backends)
            b->Listen(objectID, *address, true);
    return kCMIOHardwareNoError;
}

OSStatus CMIOObjectRemovePropertyListener(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                          CMIOObjectPropertyListenerProc listener, void* clientData)
{
    if (!address || !listener)
        return kCMIOHardwareIllegalOperationError;
    bool last = false;
    // Returns only once a call of this listener on another thread has ended, so the caller may
    // then release what `clientData` points to, unless it is inside that listener itself.
    if (!TheRouter().m_Listeners.Remove(objectID, *address, listener, clientData, &last))
        return kCMIOHardwareIllegalOperationError;
    // Other listeners on the same object and address still need the backend's notices. If no
    // backend owns the object any more, there is nobody to tell and the removal still succeeds.
    if (last) {
        std::vector<std::shared_ptr<Backend>> backends;
        if (objectID == kCMIOObjectSystemObject)
            backends = TheRouter().All();
        else if (std::shared_ptr<Backend> b = TheRouter().For(objectID))
            backends.push_back(b);
        for (const std::shared_ptr<Backend>& b : backends)
            b->Listen(objectID, *address, false);
    }
    return kCMIOHardwareNoError;
}

// Routed by the device alone; the stream number is passed on for the backend to judge.
OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID)
{
    t_LastError.clear();
    std::shared_ptr<Backend> b = TheRouter().For(deviceID);
    return b ? b->StartStream(deviceID, streamID) : kCMIOHardwareBadDeviceError;
}

OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID)
{
    t_LastError.clear();
    std::shared_ptr<Backend> b = TheRouter().For(deviceID);
    return b ? b->StopStream(deviceID, streamID) : kCMIOHardwareBadDeviceError;
}

// No device is given here, so the stream's own number picks the backend.
OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                   void* queueAlteredRefCon, CMSimpleQueueRef* queue)
{
    t_LastError.clear();
    std::shared_ptr<Backend> b = TheRouter().For(streamID);
    return b ? b->CopyBufferQueue(streamID, queueAlteredProc, queueAlteredRefCon, queue)
             : kCMIOHardwareBadStreamError;
}

} // extern "C"
