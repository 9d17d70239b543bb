/*
 * Hosts audio driver plug-ins and routes property calls to them by object id. A call from outside
 * goes through Resolve, which splits the server's id into a driver and its own object, and the
 * driver's answer comes back through TranslateIDs. News runs the other way: a driver calls a
 * thunk, which queues the work on one serial queue that refreshes the cached devices and runs the
 * change callbacks. m_Mutex guards the shared lists and is not held while a driver or callback
 * runs, since either may call back in and take it. Quiesce has to come before whatever the change
 * callbacks use goes away.
 */
#include "DriverHost.h"

#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CoreFoundation.h>
#include <os/log.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <set>

namespace pyxa_audio_server {

using pyxa_coreaudio::protocol::kCFValue;
using pyxa_coreaudio::protocol::kMaxPropertyBytes;
using pyxa_coreaudio::protocol::kRawData;
using pyxa_coreaudio::protocol::PropertyKind;

namespace {

// A qualifier as a driver takes it: a value of Core Foundation type as a reference to the value,
// any other as its bytes; no pointer when there is none.
struct DriverQualifier
{
    // Borrows the qualifier's bytes and does not retain its value, so the PropertyValue must
    // outlive this object. With 16 bytes the size is 16 and the pointer is theirs; with a Core
    // Foundation value the size is that of one reference; with neither it is 0 and null.
    explicit DriverQualifier(const PropertyValue& qualifier)
        : value(qualifier.value), size(static_cast<UInt32>(value ? sizeof value : qualifier.bytes.size())),
          data(size == 0 ? nullptr
               : value   ? static_cast<const void*>(&value)
                         : qualifier.bytes.data())
    {
    }
    // A copy's `data` would still point at the `value` of the object it was copied from, so
    // copying is ruled out.
    DriverQualifier(const DriverQualifier&) = delete;
    DriverQualifier& operator=(const DriverQualifier&) = delete;

    const CFTypeRef value; // before `data`, which may point at it
    // Also declared before `data`, whose initializer reads it to choose the null pointer.
    const UInt32 size;
    const void* const data;
};

os_log_t Log()
{
    static os_log_t log = os_log_create("pyxa.audio-server", "drivers");
    return log;
}

// Each driver calls its own plug-in object by this same local id; only the index that Global adds
// tells them apart.
constexpr AudioObjectID kPlugInObject = kAudioObjectPlugInObject;
constexpr int kIndexShift = 24;
// The low 24 bits, 0x00FFFFFF, hold the driver's own id and the 8 bits above them the driver's
// index.
constexpr AudioObjectID kLocalMask = (1u << kIndexShift) - 1;
// Indexes run from 1 to 127, so the highest server id is 0x7FFFFFFF and the top bit stays clear.
constexpr int kMaxDrivers = 127;

AudioObjectPropertyAddress Addr(AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

// Standard properties whose value is a Core Foundation object.
bool IsCFSelector(AudioObjectPropertySelector selector)
{
    // KindOf relies on this list. On an object other than a driver's plug-in object, a selector
    // left out is read as raw bytes, and the caller would then get the bits of a pointer in place
    // of the value.
    switch (selector) {
    case 'lnam':
    case 'lmod':
    case 'lmak':
    case 'lchn':
    case 'lccn':
    case 'lcnn':
    case 'snum':
    case 'fwvn':
    case 'piid':
    case 'rsrc':
    case 'uid ':
    case 'muid':
    case 'capp':
    case 'icon':
    case 'cuid':
    case 'buid':
        return true;
    default:
        return false;
    }
}

// Answers to these selectors are arrays of object ids, which TranslateIDs rewrites one by one. A
// list selector missing here would let a driver's local ids through unchanged, and Resolve would
// later look for them under index 0.
bool IsIDListSelector(AudioObjectPropertySelector selector)
{
    switch (selector) {
    case 'dev#':
    case 'ownd':
    case 'stm#':
    case 'akin':
    case 'ctrl':
    case 'box#':
    case 'clk#':
    case 'bdv#':
    case 'bcl#':
        return true;
    default:
        return false;
    }
}

// Answers that are a single object id; TranslateIDs also checks that the answer has exactly the
// size of one.
bool IsIDSelector(AudioObjectPropertySelector selector)
{
    return selector == 'stdv' || selector == 'uidd' || selector == 'uidb' || selector == 'uidc';
}

// Gives an empty string for null, for a value that is not a string, and for text that does not
// fit: the buffer has room for 1023 bytes of UTF-8 and the terminator, and longer text is dropped,
// not cut.
std::string Text(CFTypeRef value)
{
    if (!value || CFGetTypeID(value) != CFStringGetTypeID())
        return {};
    char buffer[1024];
    if (!CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer, kCFStringEncodingUTF8))
        return {};
    return buffer;
}

// Replaces what the bytes held with the value in the machine's own byte order, so a UInt32 makes
// exactly 4 bytes.
template <class T> void PutScalar(PropertyValue& out, T value)
{
    out.bytes.resize(sizeof value);
    std::memcpy(out.bytes.data(), &value, sizeof value);
}

} // namespace

// One loaded plug-in, shared so that a call under way keeps it alive after it has left m_Drivers.
// The destructor's body releases the driver before the members go, so the host interface the
// driver was given still exists while it shuts down.
struct DriverHost::Driver
{
    int index = 0;
    std::string bundleID;
    AudioServerPlugInDriverRef ref = nullptr;
    std::unique_ptr<HostStruct> host;

    // `ref` points to a pointer to the driver's function table, and this yields the table. Through
    // a Driver& one writes d->Call(d.ref, ...), through a shared_ptr (*d)->Call(d->ref, ...).
    AudioServerPlugInDriverInterface* operator->() const { return *ref; }
    ~Driver()
    {
        if (ref)
            (*ref)->Release(ref);
    }
};

// A null attribute makes the queue serial. The order of announcements depends on that, and so does
// m_Quiet, which has no lock of its own.
DriverHost::DriverHost(Callbacks callbacks)
    : m_Callbacks(std::move(callbacks)),
      m_Notifications(dispatch_queue_create("pyxa.audio-server.notify", nullptr))
{
}

// Must not run on the notification queue, as the dispatch_sync below would wait for itself.
// Without an earlier Quiesce, a refresh still queued finds no drivers and reports the devices as
// gone.
DriverHost::~DriverHost()
{
    std::vector<std::shared_ptr<Driver>> drivers;
    {
        // The list is emptied under the lock, but the drivers are released after it: a driver may
        // use its storage while it shuts down, and those thunks take the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> lock(m_Mutex);
        drivers.swap(m_Drivers);
    }
    drivers.clear();
    // Announcements already queued still run, with no driver behind them.
    dispatch_sync(m_Notifications, [] {});
    dispatch_release(m_Notifications);
    // The storage goes last, after the drivers that could still read or write it.
    for (auto& [key, value] : m_Storage)
        CFRelease(value);
}

// Packs a driver's index and its own object id into one server id: object 5 of driver 2 becomes
// 0x02000005. The unknown object stays 0 for each driver, and an id above 24 bits also becomes 0,
// since its high bits would run into the index and name another driver.
AudioObjectID DriverHost::Global(int index, AudioObjectID local)
{
    if (local == kAudioObjectUnknown)
        return kAudioObjectUnknown;
    if (local > kLocalMask) {
        os_log_error(Log(), "driver %d: object id %u out of the server's range", index, local);
        return kAudioObjectUnknown;
    }
    return (static_cast<AudioObjectID>(index) << kIndexShift) | local;
}

// Returns a share of the driver, so the caller can use it after the lock is gone. Indexes start at
// 1, so 0 finds nothing.
std::shared_ptr<DriverHost::Driver> DriverHost::DriverAt(int index)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& d : m_Drivers)
        if (d->index == index)
            return d;
    return nullptr;
}

// Undoes Global: 0x02000005 gives driver 2 and local id 5. The system object, 1, would fall to
// index 0 and give null, which is why the property methods deal with it before they come here. An
// id whose low 24 bits are 0 names no object.
std::shared_ptr<DriverHost::Driver> DriverHost::Resolve(AudioObjectID object, AudioObjectID& local)
{
    local = object & kLocalMask;
    return local ? DriverAt(static_cast<int>(object >> kIndexShift)) : nullptr;
}

// Takes each bundle through the same steps: plug-in, factory, driver interface, index, Initialize.
// A bundle that fails one is logged and skipped, and the rest still load. The index is picked
// under one lock and the driver added under a later one, so two calls must not overlap.
int DriverHost::LoadFolder(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        os_log_error(Log(), "no driver folder %s", folder.c_str());
        return 0;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The length test leaves out an entry named just ".driver".
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".driver") == 0)
            names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order. Sorting gives the same folder the same indexes, and so the same
    // server ids, as long as the same bundles load.
    std::sort(names.begin(), names.end());

    int loaded = 0;
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        CFStringRef text = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
        CFURLRef url =
            text ? CFURLCreateWithFileSystemPath(nullptr, text, kCFURLPOSIXPathStyle, true) : nullptr;
        if (text)
            CFRelease(text);
        CFPlugInRef plugIn = url ? CFPlugInCreate(nullptr, url) : nullptr;
        if (url)
            CFRelease(url);
        if (!plugIn) {
            os_log_error(Log(), "%s is not a bundle", path.c_str());
            continue;
        }
        CFArrayRef factories = CFPlugInFindFactoriesForPlugInTypeInPlugIn(kAudioServerPlugInTypeUUID, plugIn);
        IUnknownVTbl** unknown = nullptr;
        // The first factory that makes an instance wins; those after it are not tried.
        for (CFIndex i = 0; !unknown && i < CFArrayGetCount(factories); ++i)
            unknown = static_cast<IUnknownVTbl**>(
                CFPlugInInstanceCreate(nullptr, static_cast<CFUUIDRef>(CFArrayGetValueAtIndex(factories, i)),
                                       kAudioServerPlugInTypeUUID));
        CFRelease(factories);
        if (!unknown) {
            os_log_error(Log(), "%s makes no audio server driver", path.c_str());
            continue;
        }
        void* found = nullptr;
        // QueryInterface hands out a reference of its own, so the one from the factory is given
        // back right after, whether or not the interface was found.
        const HRESULT r = (*unknown)->QueryInterface(
            unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &found);
        (*unknown)->Release(unknown);
        if (r != S_OK || !found) {
            os_log_error(Log(), "%s has no driver interface", path.c_str());
            continue;
        }
        auto d = std::make_shared<Driver>();
        // The Driver now owns the reference, so the exits below this point need no release of
        // their own.
        d->ref = static_cast<AudioServerPlugInDriverRef>(found);
        d->bundleID = Text(CFBundleGetIdentifier(CFPlugInGetBundle(plugIn)));
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Drivers.size() >= kMaxDrivers)
                break;
            // Counting starts at 1 because index 0 is where the system object's id falls.
            d->index = static_cast<int>(m_Drivers.size()) + 1;
        }
        d->host = std::make_unique<HostStruct>();
        d->host->iface = AudioServerPlugInHostInterface{PropertiesChangedThunk,
                                                        CopyFromStorageThunk,
                                                        WriteToStorageThunk,
                                                        DeleteFromStorageThunk,
                                                        RequestConfigurationChangeThunk,
                                                        IsApplicationProcessThunk};
        // The host struct must be complete before Initialize, since the driver may call a thunk
        // from inside it, and the thunks read self and index.
        d->host->self = this;
        d->host->index = d->index;
        {
            // Listed before Initialize, so that the driver's ids already resolve if it announces a
            // change while it starts.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Drivers.push_back(d);
        }
        // Called without the lock, because a driver may read its storage here. The host pointer it
        // gets is the address of the first member of HostStruct, which lets the thunks cast it
        // back to the whole struct.
        const OSStatus status = (*d)->Initialize(d->ref, &d->host->iface);
        if (status != 0) {
            os_log_error(Log(), "%s did not initialize: %d", path.c_str(), status);
            // `d` still holds a share, so erasing here does not release the driver; that happens
            // at the end of this pass, when the lock is gone.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Drivers.erase(std::remove(m_Drivers.begin(), m_Drivers.end(), d), m_Drivers.end());
            continue;
        }
        os_log(Log(), "driver %s loaded from %s as %d", d->bundleID.c_str(), path.c_str(), d->index);
        ++loaded;
    }
    // Runs on the queue, as RefreshDevices reads m_Quiet. Devices() may therefore still give the
    // old list when this method returns.
    dispatch_async(m_Notifications, [this] { RefreshDevices(); });
    return loaded;
}

OSStatus DriverHost::PropertiesChangedThunk(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                            const AudioObjectPropertyAddress* addresses)
{
    auto h = reinterpret_cast<const HostStruct*>(host);
    if (!addresses || count == 0 || count > 64)
        return kAudioHardwareIllegalOperationError;
    // The work runs after this call has returned, when the driver's array may be gone, so the
    // addresses are copied.
    std::vector<AudioObjectPropertyAddress> copy(addresses, addresses + count);
    DriverHost* self = h->self;
    const int index = h->index;
    // Handled in order on a queue of the server's: the driver may hold its locks while it calls.
    dispatch_async(self->m_Notifications, [self, index, object, copy = std::move(copy)] {
        self->OnPropertiesChanged(index, object, copy);
    });
    return kAudioHardwareNoError;
}

// The driver gets a reference of its own and must release it. A key that is not stored gives null
// and still counts as success.
OSStatus DriverHost::CopyFromStorageThunk(AudioServerPlugInHostRef host, CFStringRef key,
                                          CFPropertyListRef* out)
{
    auto h = reinterpret_cast<const HostStruct*>(host);
    if (!out)
        return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(h->self->m_Mutex);
    // Keys carry the driver's index, so "gain" from driver 2 is kept as "2/gain" and cannot meet
    // another driver's "gain".
    auto it = h->self->m_Storage.find(std::to_string(h->index) + "/" + Text(key));
    *out = it != h->self->m_Storage.end() ? CFRetain(it->second) : nullptr;
    return kAudioHardwareNoError;
}

OSStatus DriverHost::WriteToStorageThunk(AudioServerPlugInHostRef host, CFStringRef key,
                                         CFPropertyListRef data)
{
    auto h = reinterpret_cast<const HostStruct*>(host);
    if (!data)
        return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(h->self->m_Mutex);
    // A new key makes a null slot here, hence the test before the old value is released. Values
    // live in memory only, until they are replaced, deleted or the host is destroyed.
    CFPropertyListRef& slot = h->self->m_Storage[std::to_string(h->index) + "/" + Text(key)];
    if (slot)
        CFRelease(slot);
    slot = CFRetain(data);
    return kAudioHardwareNoError;
}

OSStatus DriverHost::DeleteFromStorageThunk(AudioServerPlugInHostRef host, CFStringRef key)
{
    auto h = reinterpret_cast<const HostStruct*>(host);
    std::lock_guard<std::mutex> lock(h->self->m_Mutex);
    auto it = h->self->m_Storage.find(std::to_string(h->index) + "/" + Text(key));
    if (it != h->self->m_Storage.end()) {
        CFRelease(it->second);
        h->self->m_Storage.erase(it);
    }
    return kAudioHardwareNoError;
}

// Refuses each request without looking at it. Nothing is queued, so no later call to perform the
// change follows from here.
OSStatus DriverHost::RequestConfigurationChangeThunk(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*)
{
    return kAudioHardwareUnsupportedOperationError;
}

// Answers on the driver's own thread, not on the notification queue, and goes on answering after
// Quiesce. With no callback set, no process counts as the application.
Boolean DriverHost::IsApplicationProcessThunk(AudioServerPlugInHostRef host, pid_t pid)
{
    auto h = reinterpret_cast<const HostStruct*>(host);
    return h->self->m_Callbacks.isApplicationProcess && h->self->m_Callbacks.isApplicationProcess(pid);
}

// Waits for the blocks queued earlier, then sets the flag on the queue itself, so later ones see
// it without a lock. Calling it from a change callback would deadlock, as those run on this queue.
void DriverHost::Quiesce()
{
    dispatch_sync(m_Notifications, [this] { m_Quiet = true; });
}

// Runs on the notification queue with the driver's own object id. A change on an object that has
// no server id is dropped.
void DriverHost::OnPropertiesChanged(int index, AudioObjectID local,
                                     std::vector<AudioObjectPropertyAddress> addresses)
{
    const AudioObjectID object = Global(index, local);
    if (!object || m_Quiet)
        return;
    const bool deviceList =
        local == kPlugInObject && std::any_of(addresses.begin(), addresses.end(), [](auto& a) {
            return a.mSelector == kAudioPlugInPropertyDeviceList;
        });
    // The cache is renewed before the callback, so whoever answers the news by asking for the
    // devices gets the new list.
    if (deviceList)
        RefreshDevices();
    if (m_Callbacks.propertiesChanged)
        m_Callbacks.propertiesChanged(object, addresses);
}

// Rebuilds the device list by asking each driver in turn; runs on the notification queue only, so
// two rebuilds cannot overlap.
void DriverHost::RefreshDevices()
{
    if (m_Quiet)
        return;
    std::vector<std::shared_ptr<Driver>> drivers;
    {
        // Works on a copy of the list, because a driver may call a storage thunk while it answers,
        // and that needs the mutex.
        std::lock_guard<std::mutex> lock(m_Mutex);
        drivers = m_Drivers;
    }
    std::vector<DeviceInfo> devices;
    for (const auto& d : drivers) {
        for (AudioObjectID local : ReadIDs(*d, kPlugInObject, 'dev#', kAudioObjectPropertyScopeGlobal)) {
            DeviceInfo info;
            info.id = Global(d->index, local);
            if (!info.id)
                continue;
            info.uid = ReadString(*d, local, 'uid ');
            info.name = ReadString(*d, local, 'lnam');
            UInt32 hidden = 0;
            // A driver that does not answer, or answers with another size, leaves its device
            // visible.
            info.hidden = ReadUInt32(*d, local, 'hidn', hidden) && hidden != 0;
            const std::vector<AudioObjectID> in = ReadIDs(*d, local, 'stm#', kAudioObjectPropertyScopeInput);
            const std::vector<AudioObjectID> out =
                ReadIDs(*d, local, 'stm#', kAudioObjectPropertyScopeOutput);
            info.input = !in.empty();
            info.output = !out.empty();
            // Input goes first: with input stream 3 and output stream 4 in driver 2, the device's
            // stream becomes 0x02000003. With no streams it stays 0, which Global passes through
            // and IOFor later refuses.
            const AudioObjectID stream = info.input ? in.front() : (info.output ? out.front() : 0);
            info.stream = Global(d->index, stream);
            devices.push_back(std::move(info));
        }
    }
    bool changed;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Only the ids and their order count as a change. A new name or uid alone is stored below
        // but does not call devicesChanged.
        changed = devices.size() != m_Devices.size() ||
                  !std::equal(devices.begin(), devices.end(), m_Devices.begin(),
                              [](const DeviceInfo& a, const DeviceInfo& b) { return a.id == b.id; });
        m_Devices = devices;
    }
    if (!changed)
        return;
    // Called after the lock is released and the cache updated, so a callback may call Devices() or
    // FindDevice and sees this same list.
    if (m_Callbacks.devicesChanged)
        m_Callbacks.devicesChanged(devices);
    if (m_Callbacks.propertiesChanged)
        m_Callbacks.propertiesChanged(kSystemObject, {Addr(kAudioHardwarePropertyDevices)});
}

std::vector<DeviceInfo> DriverHost::Devices()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Devices;
}

// Searches the cached list and asks no driver, so a device shows up only after the refresh that
// found it. `out` is left alone when there is no match.
bool DriverHost::FindDevice(AudioObjectID id, DeviceInfo& out)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const DeviceInfo& d : m_Devices) {
        if (d.id == id) {
            out = d;
            return true;
        }
    }
    return false;
}

// Turns a server device into the driver's own ids for IO; fails for an unknown device and for one
// without streams. The result holds a bare driver pointer and no share, so it must not be used
// once the host is destroyed.
bool DriverHost::IOFor(AudioObjectID device, IO& out)
{
    DeviceInfo info;
    if (!FindDevice(device, info))
        return false;
    AudioObjectID local = 0, stream = 0;
    std::shared_ptr<Driver> d = Resolve(device, local);
    if (!d || !Resolve(info.stream, stream))
        return false;
    out = IO{d->ref, local, stream};
    return true;
}

std::string DriverHost::ReadString(Driver& d, AudioObjectID local, AudioObjectPropertySelector selector)
{
    const AudioObjectPropertyAddress address = Addr(selector);
    CFTypeRef value = nullptr;
    UInt32 used = 0;
    // The driver hands over a reference with the value, which is released once the text is copied.
    if (d->GetPropertyData(d.ref, local, 0, &address, 0, nullptr, sizeof value, &used, &value) != 0 || !value)
        return {};
    std::string text = Text(value);
    CFRelease(value);
    return text;
}

// True only when the driver succeeds and wrote exactly 4 bytes; otherwise `out` is not to be
// relied on.
bool DriverHost::ReadUInt32(Driver& d, AudioObjectID local, AudioObjectPropertySelector selector, UInt32& out)
{
    const AudioObjectPropertyAddress address = Addr(selector);
    UInt32 used = 0;
    return d->GetPropertyData(d.ref, local, 0, &address, 0, nullptr, sizeof out, &used, &out) == 0 &&
           used == sizeof out;
}

std::vector<AudioObjectID> DriverHost::ReadIDs(Driver& d, AudioObjectID local,
                                               AudioObjectPropertySelector selector,
                                               AudioObjectPropertyScope scope)
{
    const AudioObjectPropertyAddress address = Addr(selector, scope);
    UInt32 size = 0;
    if (d->GetPropertyDataSize(d.ref, local, 0, &address, 0, nullptr, &size) != 0 || size > kMaxPropertyBytes)
        return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    UInt32 used = 0;
    if (ids.empty() ||
        d->GetPropertyData(d.ref, local, 0, &address, 0, nullptr, size, &used, ids.data()) != 0)
        return {};
    // A list may shrink between the two calls: if 12 bytes were announced and 4 written, one id is
    // left and not two zeros after it.
    ids.resize(std::min<size_t>(ids.size(), used / sizeof(AudioObjectID)));
    return ids;
}

// Rewrites ids in place, so a device list of 2 and 3 from driver 1 becomes 0x01000002 and
// 0x01000003. Other selectors pass through untouched. memcpy is used because the bytes are untyped
// storage.
void DriverHost::TranslateIDs(int index, AudioObjectPropertySelector selector, std::vector<uint8_t>& bytes)
{
    if (!IsIDListSelector(selector) && !(IsIDSelector(selector) && bytes.size() == sizeof(AudioObjectID)))
        return;
    for (size_t at = 0; at + sizeof(AudioObjectID) <= bytes.size(); at += sizeof(AudioObjectID)) {
        AudioObjectID id;
        std::memcpy(&id, &bytes[at], sizeof id);
        id = Global(index, id);
        std::memcpy(&bytes[at], &id, sizeof id);
    }
}

// Has to name the same selectors as the switch in SystemPropertyData, or HasProperty would
// disagree with what can be read.
bool DriverHost::SystemHas(AudioObjectPropertySelector selector) const
{
    switch (selector) {
    case 'clas':
    case 'bcls':
    case 'stdv':
    case 'lnam':
    case 'lmak':
    case 'dev#':
    case 'plg#':
    case 'bidp':
    case 'uidd':
        return true;
    default:
        return false;
    }
}

// Builds the answer from the cache and the driver list without calling a driver. The lists are
// appended to `out`, so it must arrive empty.
OSStatus DriverHost::SystemPropertyData(const AudioObjectPropertyAddress& address,
                                        const PropertyValue& qualifier, UInt32 maxSize, PropertyValue& out)
{
    switch (address.mSelector) {
    case 'clas':
        PutScalar(out, UInt32{kAudioSystemObjectClassID});
        break;
    case 'bcls':
        PutScalar(out, UInt32{kAudioObjectClassID});
        break;
    case 'stdv':
        PutScalar(out, UInt32{kAudioObjectUnknown});
        break;
    case 'lnam':
        out.value = CFStringCreateWithCString(nullptr, "pyxa-audio-server", kCFStringEncodingUTF8);
        return kAudioHardwareNoError;
    case 'lmak':
        out.value = CFStringCreateWithCString(nullptr, "Pyxa", kCFStringEncodingUTF8);
        return kAudioHardwareNoError;
    case 'dev#': {
        // Devices() takes the lock itself and returns a copy, so this case must not hold m_Mutex.
        for (const DeviceInfo& d : Devices()) {
            const size_t at = out.bytes.size();
            out.bytes.resize(at + sizeof d.id);
            std::memcpy(&out.bytes[at], &d.id, sizeof d.id);
        }
        break;
    }
    case 'plg#': {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& d : m_Drivers) {
            const AudioObjectID id = Global(d->index, kPlugInObject);
            const size_t at = out.bytes.size();
            out.bytes.resize(at + sizeof id);
            std::memcpy(&out.bytes[at], &id, sizeof id);
        }
        break;
    }
    case 'bidp':
    case 'uidd': {
        // The qualifier names what to translate; nothing found translates to the unknown object.
        if (!qualifier.value || CFGetTypeID(qualifier.value) != CFStringGetTypeID())
            return kAudioHardwareBadPropertySizeError;
        const std::string name = Text(qualifier.value);
        AudioObjectID found = kAudioObjectUnknown;
        // Both searches run to the end, so if two entries match, the later one is given.
        if (address.mSelector == 'bidp') {
            std::lock_guard<std::mutex> lock(m_Mutex);
            for (const auto& d : m_Drivers)
                if (d->bundleID == name)
                    found = Global(d->index, kPlugInObject);
        } else {
            for (const DeviceInfo& d : Devices())
                if (d.uid == name)
                    found = d.id;
        }
        PutScalar(out, found);
        break;
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
    // An answer too large is refused, not cut: three devices need 12 bytes, so a limit of 8 fails.
    // The string cases return earlier and are not measured against the limit.
    if (out.bytes.size() > maxSize)
        return kAudioHardwareBadPropertySizeError;
    return kAudioHardwareNoError;
}

// Decides whether GetPropertyData takes the driver's answer as a reference it owns or as plain
// bytes. Standard selectors are settled by the list; the rest count as raw unless the driver
// declares otherwise.
PropertyKind DriverHost::KindOf(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    if (IsCFSelector(address.mSelector))
        return kCFValue;
    AudioObjectID local = 0;
    std::shared_ptr<Driver> d = Resolve(object, local);
    // Custom properties are declared by the plug-in object ('cust'); this server asks no other.
    if (!d || local != kPlugInObject)
        return kRawData;
    const AudioObjectPropertyAddress list = Addr(kAudioObjectPropertyCustomPropertyInfoList);
    if (!(*d)->HasProperty(d->ref, local, 0, &list))
        return kRawData;
    AudioServerPlugInCustomPropertyInfo info[64];
    UInt32 size = 0, used = 0;
    // The table holds 64 declarations; a driver that announces more, or fails to answer, has its
    // custom properties treated as raw bytes.
    if ((*d)->GetPropertyDataSize(d->ref, local, 0, &list, 0, nullptr, &size) != 0 || size > sizeof info ||
        (*d)->GetPropertyData(d->ref, local, 0, &list, 0, nullptr, size, &used, info) != 0)
        return kRawData;
    for (UInt32 i = 0; i < used / sizeof info[0]; ++i)
        if (info[i].mSelector == address.mSelector)
            return info[i].mPropertyDataType == kAudioServerPlugInCustomPropertyDataTypeNone ? kRawData
                                                                                             : kCFValue;
    return kRawData;
}

Boolean DriverHost::HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    if (object == kSystemObject)
        return SystemHas(address.mSelector);
    AudioObjectID local = 0;
    std::shared_ptr<Driver> d = Resolve(object, local);
    return d && (*d)->HasProperty(d->ref, local, 0, &address);
}

// The system object's properties are known but read-only, so they answer false; one it does not
// have is an error.
OSStatus DriverHost::IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        Boolean& out)
{
    if (object == kSystemObject) {
        if (!SystemHas(address.mSelector))
            return kAudioHardwareUnknownPropertyError;
        out = false;
        return kAudioHardwareNoError;
    }
    AudioObjectID local = 0;
    std::shared_ptr<Driver> d = Resolve(object, local);
    return d ? (*d)->IsPropertySettable(d->ref, local, 0, &address, &out) : kAudioHardwareBadObjectError;
}

OSStatus DriverHost::GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         const PropertyValue& qualifier, UInt32& size)
{
    if (object == kSystemObject) {
        // A translation's size is that of the object id it gives, whatever it is asked about.
        if (address.mSelector == kAudioHardwarePropertyTranslateBundleIDToPlugIn ||
            address.mSelector == kAudioHardwarePropertyTranslateUIDToDevice) {
            size = sizeof(AudioObjectID);
            return kAudioHardwareNoError;
        }
        PropertyValue out;
        // The size is found by building the whole answer and measuring it, under the largest
        // limit. A string counts as one reference, not as its length.
        const OSStatus status = SystemPropertyData(address, qualifier, kMaxPropertyBytes, out);
        size = out.value ? sizeof(CFTypeRef) : static_cast<UInt32>(out.bytes.size());
        return status;
    }
    AudioObjectID local = 0;
    std::shared_ptr<Driver> d = Resolve(object, local);
    if (!d)
        return kAudioHardwareBadObjectError;
    const DriverQualifier q(qualifier);
    return (*d)->GetPropertyDataSize(d->ref, local, 0, &address, q.size, q.data, &size);
}

OSStatus DriverHost::GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     const PropertyValue& qualifier, UInt32 maxSize, PropertyValue& out)
{
    // The buffer below is allocated from this number, so a caller's limit is capped first.
    maxSize = std::min(maxSize, kMaxPropertyBytes);
    if (object == kSystemObject)
        return SystemPropertyData(address, qualifier, maxSize, out);
    AudioObjectID local = 0;
    std::shared_ptr<Driver> d = Resolve(object, local);
    if (!d)
        return kAudioHardwareBadObjectError;
    const DriverQualifier q(qualifier);
    UInt32 used = 0;
    // For a Core Foundation value the caller's maxSize plays no part: the driver is offered room
    // for exactly one reference.
    if (KindOf(object, address) == kCFValue) {
        CFTypeRef value = nullptr;
        const OSStatus status =
            (*d)->GetPropertyData(d->ref, local, 0, &address, q.size, q.data, sizeof value, &used, &value);
        if (status != 0)
            return status;
        if (!value)
            return kAudioHardwareUnspecifiedError;
        out.value = value; // the driver's reference for the caller, now ours
        return kAudioHardwareNoError;
    }
    // At least one byte, so the driver gets a real pointer even when maxSize is 0; it is still
    // told the true limit.
    out.bytes.resize(std::max<UInt32>(maxSize, 1));
    const OSStatus status =
        (*d)->GetPropertyData(d->ref, local, 0, &address, q.size, q.data, maxSize, &used, out.bytes.data());
    if (status != 0)
        return status;
    // Trimming must come before translation: TranslateIDs takes a single id only if the bytes are
    // exactly 4 long, which an untrimmed buffer of 64 would not be. The min also covers a driver
    // that reports more than it was given room for.
    out.bytes.resize(std::min(used, maxSize));
    TranslateIDs(d->index, address.mSelector, out.bytes);
    return kAudioHardwareNoError;
}

// Passes the client's process id on, so the driver can judge who is asking. Each property of the
// system object is refused, with a separate error for those it does not have.
OSStatus DriverHost::SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     const PropertyValue& qualifier, const PropertyValue& data,
                                     pid_t clientProcessID)
{
    if (object == kSystemObject)
        return SystemHas(address.mSelector) ? kAudioHardwareIllegalOperationError
                                            : kAudioHardwareUnknownPropertyError;
    AudioObjectID local = 0;
    std::shared_ptr<Driver> d = Resolve(object, local);
    if (!d)
        return kAudioHardwareBadObjectError;
    const DriverQualifier q(qualifier);
    // The reference stays owned by `data`; the driver is only lent it for the call.
    if (data.value) {
        // A value of Core Foundation type goes to the driver as a reference, as the platform's does.
        const CFTypeRef value = data.value;
        return (*d)->SetPropertyData(d->ref, local, clientProcessID, &address, q.size, q.data, sizeof value,
                                     &value);
    }
    return (*d)->SetPropertyData(d->ref, local, clientProcessID, &address, q.size, q.data,
                                 static_cast<UInt32>(data.bytes.size()),
                                 data.bytes.empty() ? nullptr : data.bytes.data());
}

} // namespace pyxa_audio_server
