// The host of camera plug-ins: loading bundles, the host calls, and the client calls answered by
// the plug-ins' objects.
#include "DalHost.h"

#include <CoreMediaIO/CMIOStandIn.h>
#include <os/log.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace pyxa_cmio {
namespace {

os_log_t Log()
{
    static os_log_t log = os_log_create("com.vendraco.webcam.cmio", "dal");
    return log;
}

const CMIOObjectPropertyAddress kDevicesAddress{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal,
                                                kCMIOObjectPropertyElementMain};

std::recursive_mutex g_LoadMutex; // the loading thread may come back through the client calls
// Set before the loading starts, so an AutoLoadDALPlugIns call that comes back on the loading
// thread returns instead of loading the folder again.
bool g_Loaded = false;

} // namespace

// Built and joined inside a static's initialisation, so it happens once and other threads wait for
// it. AddBackend must not call Instance again: entering the same initialisation twice on one
// thread is undefined.
std::shared_ptr<DalHost> DalHost::Instance()
{
    static std::shared_ptr<DalHost> host = [] {
        auto h = std::make_shared<DalHost>();
        AddBackend(h);
        return h;
    }();
    return host;
}

// A null attribute makes the queue serial, so announcements are dispatched one at a time, in the
// order Notify queued them.
DalHost::DalHost() : m_Notifications(dispatch_queue_create("pyxa.cmio.dal.notifications", nullptr)) {}

DalHost::~DalHost()
{
    dispatch_release(m_Notifications);
}

// Call with m_Mutex held. Numbers count up and are not reused after an object dies; once
// 0x01FFFFFF is given out, m_Next is 0x02000000 and later calls return kCMIOObjectUnknown, so no
// number leaves the range Owns accepts.
CMIOObjectID DalHost::NewIdLocked()
{
    return m_Next <= kLastObject ? m_Next++ : kCMIOObjectUnknown;
}

CMIOObjectID DalHost::Adopt(CMIOHardwarePlugInRef plugIn, const std::string& bundleID)
{
    if (!plugIn || !*plugIn)
        return kCMIOObjectUnknown;
    CMIOObjectID id = kCMIOObjectUnknown;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        id = NewIdLocked();
        if (id == kCMIOObjectUnknown)
            return id;
        // Both records must exist before InitializeWithObjectID, since Create accepts a plug-in
        // only if m_PlugIns has it, and the plug-in may create its objects while it initialises.
        m_Objects[id] = Object{plugIn, kCMIOPlugInClassID, kCMIOObjectSystemObject, true};
        m_PlugIns[id] = PlugIn{plugIn, bundleID};
    }
    // Called with m_Mutex released: the plug-in may come back through Create or PublishedAndDied,
    // and a std::mutex cannot be locked again by the thread that holds it.
    const OSStatus status = (*plugIn)->InitializeWithObjectID(plugIn, id);
    if (status != kCMIOHardwareNoError) {
        os_log_error(Log(), "plug-in %{public}s refused to initialise: %d", bundleID.c_str(), status);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_PlugIns.erase(id);
            for (auto it = m_Objects.begin(); it != m_Objects.end();)
                it = it->second.plugIn == plugIn ? m_Objects.erase(it) : std::next(it);
        }
        (*plugIn)->Release(plugIn);
        return kCMIOObjectUnknown;
    }
    os_log(Log(), "plug-in %{public}s hosted as object %u", bundleID.c_str(), id);
    return id;
}

// Returns the number of plug-ins taken in, not of bundles: a bundle with two working factories
// counts as 2. A bundle or factory that fails is logged and passed over, and the others still
// load.
size_t DalHost::LoadFolder(const std::string& folder)
{
    std::error_code ec;
    std::vector<std::filesystem::path> bundles;
    // With the error code, a folder that is missing or cannot be opened gives an empty walk and a
    // result of 0, not an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().extension() == ".plugin" && entry.is_directory(ec))
            bundles.push_back(entry.path());
    // A directory walk has no fixed order; sorting by path keeps the order of loading, and so of
    // the object numbers, the same for the same paths.
    std::sort(bundles.begin(), bundles.end());
    size_t loaded = 0;
    for (const std::filesystem::path& path : bundles) {
        const std::string p = path.string();
        CFURLRef url = CFURLCreateFromFileSystemRepresentation(
            nullptr, reinterpret_cast<const UInt8*>(p.c_str()), static_cast<CFIndex>(p.size()), true);
        CFPlugInRef bundle = url ? CFPlugInCreate(nullptr, url) : nullptr;
        if (url)
            CFRelease(url);
        if (!bundle) {
            os_log_error(Log(), "not a plug-in: %{public}s", p.c_str());
            continue;
        }
        CFStringRef identifier = CFBundleGetIdentifier(CFPlugInGetBundle(bundle));
        const std::string bundleID = identifier ? identifier->utf8() : std::string();
        CFArrayRef factories = CFPlugInFindFactoriesForPlugInTypeInPlugIn(kCMIOHardwarePlugInTypeID, bundle);
        for (CFIndex i = 0; factories && i < CFArrayGetCount(factories); ++i) {
            auto factory = static_cast<CFUUIDRef>(CFArrayGetValueAtIndex(factories, i));
            auto unknown = static_cast<IUnknownVTbl**>(
                CFPlugInInstanceCreate(nullptr, factory, kCMIOHardwarePlugInTypeID));
            if (!unknown) {
                os_log_error(Log(), "the factory of %{public}s made nothing", p.c_str());
                continue;
            }
            CMIOHardwarePlugInRef plugIn = nullptr;
            // QueryInterface gives the plug-in interface a reference of its own, so the IUnknown
            // is released whether or not the query succeeds.
            const HRESULT r =
                (*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(kCMIOHardwarePlugInInterfaceID),
                                           reinterpret_cast<LPVOID*>(&plugIn));
            (*unknown)->Release(unknown);
            if (r != S_OK || !plugIn) {
                os_log_error(Log(), "%{public}s has no plug-in interface", p.c_str());
                continue;
            }
            if (Adopt(plugIn, bundleID) != kCMIOObjectUnknown)
                ++loaded;
        }
        if (factories)
            CFRelease(factories);
        CFRelease(bundle);
    }
    return loaded;
}

// The references are copied out first because Teardown may call back, for example to report
// devices dead, and that needs both m_Mutex and the records still in place.
void DalHost::UnloadAll()
{
    std::vector<CMIOHardwarePlugInRef> refs;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& [id, p] : m_PlugIns)
            refs.push_back(p.ref);
    }
    for (CMIOHardwarePlugInRef ref : refs) {
        (*ref)->Teardown(ref);
        (*ref)->Release(ref);
    }
    bool hadDevices = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Read after the teardown: plug-ins that reported all their devices dead have had that
        // announced by PublishedAndDied, and the empty list then prevents a second announcement.
        hadDevices = !m_Devices.empty();
        m_PlugIns.clear();
        m_Objects.clear();
        m_Devices.clear();
    }
    if (hadDevices)
        Notify(kCMIOObjectSystemObject, {kDevicesAddress});
}

OSStatus DalHost::Create(CMIOHardwarePlugInRef plugIn, CMIOObjectID owner, CMIOClassID classID,
                         CMIOObjectID* id)
{
    if (!plugIn || !id)
        return kCMIOHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(m_Mutex);
    const bool known = std::any_of(m_PlugIns.begin(), m_PlugIns.end(),
                                   [&](const auto& p) { return p.second.ref == plugIn; });
    if (!known)
        return kCMIOHardwareBadObjectError;
    if (owner != kCMIOObjectSystemObject && !m_Objects.count(owner))
        return kCMIOHardwareBadObjectError;
    const CMIOObjectID next = NewIdLocked();
    if (next == kCMIOObjectUnknown)
        return kCMIOHardwareUnspecifiedError;
    m_Objects[next] = Object{plugIn, classID, owner, false};
    *id = next;
    return kCMIOHardwareNoError;
}

// Applies births, then deaths, under one lock and announces the device list at most once:
// publishing one device and retiring another in the same call gives a single change.
OSStatus DalHost::PublishedAndDied(CMIOHardwarePlugInRef plugIn, CMIOObjectID owner,
                                   const std::vector<CMIOObjectID>& published,
                                   const std::vector<CMIOObjectID>& died)
{
    bool devicesChanged = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Null for an unknown number and for another plug-in's object, so a plug-in cannot publish
        // or retire what is not its own.
        auto mine = [&](CMIOObjectID id) {
            auto it = m_Objects.find(id);
            return it != m_Objects.end() && it->second.plugIn == plugIn ? &it->second : nullptr;
        };
        // Every number is checked before the first is marked, so with one good and one bad number
        // neither is published, and no death is applied.
        for (CMIOObjectID id : published)
            if (!mine(id))
                return kCMIOHardwareBadObjectError;
        for (CMIOObjectID id : published) {
            Object* o = mine(id);
            // Without this a device published twice would stand twice in m_Devices.
            if (o->published)
                continue;
            o->published = true;
            if (o->classID == kCMIODeviceClassID && owner == kCMIOObjectSystemObject) {
                m_Devices.push_back(id);
                devicesChanged = true;
            }
        }
        for (CMIOObjectID id : died) {
            Object* o = mine(id);
            // Deaths are judged less strictly than births: an unknown, foreign or repeated number
            // is skipped and the call still succeeds.
            if (!o)
                continue;
            if (o->classID == kCMIODeviceClassID) {
                auto it = std::find(m_Devices.begin(), m_Devices.end(), id);
                if (it != m_Devices.end()) {
                    m_Devices.erase(it);
                    devicesChanged = true;
                }
            }
            m_Objects.erase(id);
        }
    }
    if (devicesChanged)
        Notify(kCMIOObjectSystemObject, {kDevicesAddress});
    return kCMIOHardwareNoError;
}

OSStatus DalHost::Changed(CMIOHardwarePlugInRef plugIn, CMIOObjectID object,
                          std::vector<CMIOObjectPropertyAddress> addresses)
{
    if (PlugInOf(object) != plugIn)
        return kCMIOHardwareBadObjectError;
    if (!addresses.empty())
        Notify(object, std::move(addresses));
    return kCMIOHardwareNoError;
}

void DalHost::Notify(CMIOObjectID object, std::vector<CMIOObjectPropertyAddress> addresses)
{
    // Listeners run on the layer's thread, never under a lock of the plug-in that announced.
    dispatch_async(m_Notifications, [object, addresses = std::move(addresses)] {
        DispatchPropertiesChanged(object, addresses);
    });
}

// The lock is dropped before returning, so the calls below enter the plug-in unlocked and it may
// call the host back. Those that return a status turn null into a bad object, device or stream
// error.
CMIOHardwarePlugInRef DalHost::PlugInOf(CMIOObjectID object)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Objects.find(object);
    return it == m_Objects.end() ? nullptr : it->second.plugIn;
}

std::vector<CMIOObjectID> DalHost::Devices()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Devices;
}

// When two plug-ins share an identifier, as from two factories of one bundle, the lower number
// wins, since the map is ordered. An empty string matches nothing, even though bundles without an
// identifier are stored with one.
CMIOObjectID DalHost::PlugInForBundleID(const std::string& bundleID)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& [id, p] : m_PlugIns)
        if (!bundleID.empty() && p.bundleID == bundleID)
            return id;
    return kCMIOObjectUnknown;
}

// Asks the devices in order of publication and returns the first match; one that fails to give a
// UID is passed over. Devices returns a copy, so m_Mutex is free while plug-ins answer.
CMIOObjectID DalHost::DeviceForUID(const std::string& uid)
{
    const CMIOObjectPropertyAddress a{kCMIODevicePropertyDeviceUID, kCMIOObjectPropertyScopeGlobal,
                                      kCMIOObjectPropertyElementMain};
    for (CMIOObjectID device : Devices()) {
        CFStringRef value = nullptr;
        UInt32 used = 0;
        if (GetPropertyData(device, a, 0, nullptr, sizeof value, &used, &value) != kCMIOHardwareNoError ||
            !value)
            continue;
        const bool match = CFGetTypeID(value) == CFStringGetTypeID() && value->utf8() == uid;
        CFRelease(value);
        if (match)
            return device;
    }
    return kCMIOObjectUnknown;
}

Boolean DalHost::HasProperty(CMIOObjectID object, const CMIOObjectPropertyAddress& address)
{
    CMIOHardwarePlugInRef p = PlugInOf(object);
    return p && (*p)->ObjectHasProperty(p, object, &address);
}

OSStatus DalHost::IsPropertySettable(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                     Boolean* settable)
{
    CMIOHardwarePlugInRef p = PlugInOf(object);
    return p ? (*p)->ObjectIsPropertySettable(p, object, &address, settable) : kCMIOHardwareBadObjectError;
}

OSStatus DalHost::GetPropertyDataSize(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                      UInt32 qualifierSize, const void* qualifier, UInt32* size)
{
    CMIOHardwarePlugInRef p = PlugInOf(object);
    return p ? (*p)->ObjectGetPropertyDataSize(p, object, &address, qualifierSize, qualifier, size)
             : kCMIOHardwareBadObjectError;
}

OSStatus DalHost::GetPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 size, UInt32* used,
                                  void* data)
{
    CMIOHardwarePlugInRef p = PlugInOf(object);
    return p ? (*p)->ObjectGetPropertyData(p, object, &address, qualifierSize, qualifier, size, used, data)
             : kCMIOHardwareBadObjectError;
}

OSStatus DalHost::SetPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 size, const void* data)
{
    CMIOHardwarePlugInRef p = PlugInOf(object);
    return p ? (*p)->ObjectSetPropertyData(p, object, &address, qualifierSize, qualifier, size, data)
             : kCMIOHardwareBadObjectError;
}

OSStatus DalHost::StartStream(CMIODeviceID device, CMIOStreamID stream)
{
    CMIOHardwarePlugInRef p = PlugInOf(device);
    return p ? (*p)->DeviceStartStream(p, device, stream) : kCMIOHardwareBadDeviceError;
}

OSStatus DalHost::StopStream(CMIODeviceID device, CMIOStreamID stream)
{
    CMIOHardwarePlugInRef p = PlugInOf(device);
    return p ? (*p)->DeviceStopStream(p, device, stream) : kCMIOHardwareBadDeviceError;
}

OSStatus DalHost::CopyBufferQueue(CMIOStreamID stream, CMIODeviceStreamQueueAlteredProc proc, void* refCon,
                                  CMSimpleQueueRef* queue)
{
    CMIOHardwarePlugInRef p = PlugInOf(stream);
    return p ? (*p)->StreamCopyBufferQueue(p, stream, proc, refCon, queue) : kCMIOHardwareBadStreamError;
}

// Loads the folder of PYXA_DAL_PLUGIN_DIR at most once. Other threads wait on g_LoadMutex until
// the load is over, while the loading thread, coming back, passes the recursive lock and returns
// at g_Loaded.
void AutoLoadDALPlugIns()
{
    static std::atomic<bool> done{false};
    if (done.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::recursive_mutex> lock(g_LoadMutex);
    if (g_Loaded)
        return;
    g_Loaded = true;
    if (const char* folder = std::getenv("PYXA_DAL_PLUGIN_DIR"); folder && *folder)
        DalHost::Instance()->LoadFolder(folder);
    // Set last and with release order: a thread that reads true skips the lock, so it must already
    // see everything the load wrote.
    done.store(true, std::memory_order_release);
}

// Setting g_Loaded here also keeps AutoLoadDALPlugIns from loading its own folder later. The flag
// is not tested, so several folders can be loaded one after another.
size_t LoadDALPlugIns(const std::string& folder)
{
    std::lock_guard<std::recursive_mutex> lock(g_LoadMutex);
    g_Loaded = true;
    return DalHost::Instance()->LoadFolder(folder);
}

CMIOObjectID AdoptDALPlugIn(CMIOHardwarePlugInRef plugIn, const std::string& bundleID)
{
    return DalHost::Instance()->Adopt(plugIn, bundleID);
}

void UnloadDALPlugIns()
{
    DalHost::Instance()->UnloadAll();
}

} // namespace pyxa_cmio

using pyxa_cmio::DalHost;

extern "C" {

OSStatus CMIOObjectCreate(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID owner, CMIOClassID classID,
                          CMIOObjectID* objectID)
{
    return DalHost::Instance()->Create(owningPlugIn, owner, classID, objectID);
}

OSStatus CMIOObjectsPublishedAndDied(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID owner,
                                     UInt32 numberPublished, const CMIOObjectID published[],
                                     UInt32 numberDead, const CMIOObjectID dead[])
{
    // A null array is fine with a count of 0, as null plus 0 is valid and makes an empty vector;
    // with another count it is refused before use.
    if ((numberPublished && !published) || (numberDead && !dead))
        return kCMIOHardwareIllegalOperationError;
    return DalHost::Instance()->PublishedAndDied(
        owningPlugIn, owner, std::vector<CMIOObjectID>(published, published + numberPublished),
        std::vector<CMIOObjectID>(dead, dead + numberDead));
}

OSStatus CMIOObjectPropertiesChanged(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID objectID,
                                     UInt32 numberAddresses, const CMIOObjectPropertyAddress addresses[])
{
    if (numberAddresses && !addresses)
        return kCMIOHardwareIllegalOperationError;
    return DalHost::Instance()->Changed(
        owningPlugIn, objectID,
        std::vector<CMIOObjectPropertyAddress>(addresses, addresses + numberAddresses));
}

// The clock is a dictionary with the name, if there is one; the other arguments are unused. detach
// passes its reference to the caller.
OSStatus CMIOStreamClockCreate(CFAllocatorRef, CFStringRef clockName, const void*, CMTime, UInt32, UInt32,
                               CMIOStreamClockRef* clock)
{
    if (!clock)
        return kCMIOHardwareIllegalOperationError;
    NSRef<NSMutableDictionary> d = NSMutableDictionary::dictionary();
    if (clockName)
        d->setObject(clockName, CFSTR("name"));
    *clock = d.detach();
    return kCMIOHardwareNoError;
}

// Checks for a clock and drops the event, so posting leaves the clock unchanged.
OSStatus CMIOStreamClockPostTimingEvent(CMTime, UInt64, Boolean, CMIOStreamClockRef clock)
{
    return clock ? kCMIOHardwareNoError : kCMIOHardwareIllegalOperationError;
}

// Changes nothing in the clock and does not release it; the reference stays with the caller.
OSStatus CMIOStreamClockInvalidate(CMIOStreamClockRef clock)
{
    return clock ? kCMIOHardwareNoError : kCMIOHardwareIllegalOperationError;
}

} // extern "C"
