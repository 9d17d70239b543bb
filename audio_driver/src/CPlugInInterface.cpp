/*
 * Turns dictionaries written into 'cmdc' into changes of a list of device pairs and announces each
 * change to the host. SetPlugInPropertyData checks the sender and picks a handler by the command's
 * name; the handlers check their arguments and call DeviceAdded or DeviceRemoved, or give a pid to
 * the watchdog, whose callbacks also end in DeviceRemoved. Both functions hold m_CommandMutex
 * throughout and take m_DevicesLock inside it, just while they touch the list. Initialize has to
 * come first: it stores the host, without which IsApplication refuses every command.
 */
#include "CPlugInInterface.h"

#include "DriverLog.h"
#include "PyxaAudioBundle.h"

#include "base/CFUtils.h"

#include <dispatch/dispatch.h>
#include <mach/mach_time.h>

#include <cstring>

namespace {

constexpr AudioObjectPropertySelector kCommandSelector = 'cmdc';

// The caller owns the string and must release it, as TextOf and NumberOf do after their look-up.
CFStringRef Key(const char* text)
{
    return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

// The text of a key of the command; empty when missing.
std::string TextOf(CFDictionaryRef command, const char* key)
{
    CFStringRef k = Key(key);
    std::string text = StrFromCFType(CFDictionaryGetValue(command, k));
    CFRelease(k);
    return text;
}

// The dictionary only lends the value it returns, so the key is the one thing to release here.
UInt32 NumberOf(CFDictionaryRef command, const char* key)
{
    CFStringRef k = Key(key);
    const UInt32 number = UInt32FromCFType(CFDictionaryGetValue(command, k));
    CFRelease(k);
    return number;
}

} // namespace

extern AudioServerPlugInDriverInterface g_PyxaAudioDriverInterface;

CPlugInInterface::CPlugInInterface()
    : CObjectInterface(kAudioObjectPlugInObject, kAudioPlugInClassID, kAudioObjectClassID,
                       kAudioObjectUnknown, nullptr)
{
    // The plug-in object is always object 1; the ids of devices follow it.
    AudioObjectID expected = 1;
    // Moves the counter from 1 to 2 only if it still stands at 1; a counter that is already
    // further on is not set back, which would hand out ids twice.
    s_object_id.compare_exchange_strong(expected, 2);

    m_Commands["connect"] = [this](CFDictionaryRef c) { return CmdConnect(c); };
    m_Commands["create_device"] = [this](CFDictionaryRef c) { return CmdCreateDevice(c); };
    m_Commands["destroy_device"] = [this](CFDictionaryRef c) { return CmdDestroyDevice(c); };
    m_Commands["destroy_all_devices"] = [this](CFDictionaryRef c) { return CmdDestroyAll(c); };
    m_DriverRef.table = &g_PyxaAudioDriverInterface;
    m_DriverRef.self = this;
    // Both callbacks run on the watchdog's thread. The empty text they pass matches every device,
    // so a failed wait clears the list just as the end of the process does.
    m_Watchdog = std::make_unique<PidWatchdog>([this](int) { DeviceRemoved(std::string()); },
                                               [this] { DeviceRemoved(std::string()); });
}

CPlugInInterface::~CPlugInInterface()
{
    // The order matters: the flag first turns queued announcements into no-ops, then the reset
    // joins the watchdog's thread, so that no callback can enter DeviceRemoved while the list and
    // its locks are being torn down.
    m_Alive->store(false);
    m_Watchdog.reset();
    {
        utils::CAutoLock lock(m_DevicesLock);
        m_Devices.clear();
    }
    if (m_IconURL)
        CFRelease(m_IconURL);
}

AudioServerPlugInDriverRef CPlugInInterface::Create()
{
    // The object is owned by its reference count alone: the one reference set here belongs to the
    // caller, and the Release that drops the last one deletes the object.
    auto* plugIn = new CPlugInInterface();
    plugIn->m_RefCount = 1;
    return plugIn->DriverRef();
}

CPlugInInterface* CPlugInInterface::FromDriver(void* driver)
{
    // Works only for a pointer made by DriverRef(): that is the address of m_DriverRef, so the
    // cast finds `self` right beside the table pointer. The reference lies inside the object and
    // is valid no longer than it.
    return driver ? static_cast<SDriverRef*>(driver)->self : nullptr;
}

ULONG CPlugInInterface::AddRef()
{
    return ++m_RefCount;
}

ULONG CPlugInInterface::Release()
{
    // The count is kept in a local, since m_RefCount no longer exists once the object has deleted
    // itself.
    const ULONG left = --m_RefCount;
    if (left == 0)
        delete this;
    return left;
}

OSStatus CPlugInInterface::Initialize(AudioServerPlugInHostRef host)
{
    SetProperty('lnam', Property(std::string(PYXA_AUDIO_BUNDLE_ID), true));
    SetProperty('lmak', Property(std::string("Pyxa Inc."), true));
    SetProperty('rsrc', Property(std::string(), true));
    SetProperty('epvb', Property(std::string("1.0"), true));
    // SetPlugInPropertyData acts on a write to 'cmdc' without storing it, so this fixed text stays
    // the property's value.
    SetProperty(
        kCommandSelector,
        Property(static_cast<const void*>(CFSTR("This is not a property you are looking for")), true));
    // The host passes on custom properties only when they are listed here with their data type.
    // The property-list type is what lets a whole dictionary arrive as the value of 'cmdc'.
    SetProperty('cust',
                Property(
                    std::vector<AudioServerPlugInCustomPropertyInfo>{
                        {'epvb', kAudioServerPlugInCustomPropertyDataTypeCFString, 0},
                        {kCommandSelector, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList, 0}},
                    false));
    SetHost(host);
    CFStringRef bundleID = CFSTR(PYXA_AUDIO_BUNDLE_ID);
    // The URL stays null when the bundle or the icon is not found. Otherwise this object owns it
    // until the destructor, and every device created later is given it.
    if (CFBundleRef bundle = CFBundleGetBundleWithIdentifier(bundleID))
        m_IconURL = CFBundleCopyResourceURL(bundle, CFSTR("icon"), CFSTR("icns"), nullptr);
    UpdateDeviceList();
    return kAudioHardwareNoError;
}

bool CPlugInInterface::IsApplication(pid_t clientProcessID) const
{
    // A missing host or a host without this call counts as "no", so commands are refused rather
    // than let through unchecked.
    AudioServerPlugInHostRef host = Host();
    return host && host->IsApplicationProcess && host->IsApplicationProcess(host, clientProcessID);
}

OSStatus CPlugInInterface::SetPlugInPropertyData(pid_t clientProcessID,
                                                 const AudioObjectPropertyAddress& address,
                                                 UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                                 const void* data)
{
    if (address.mSelector != kCommandSelector)
        return CObjectInterface::SetPropertyData(address, qualifierSize, qualifier, dataSize, data);

    // The host hands a property-list property over as a reference to the value it rebuilt.
    CFTypeRef value = nullptr;
    if (data && dataSize >= sizeof value)
        std::memcpy(&value, data, sizeof value);
    // The type is checked before the cast, because the dictionary calls below must not be given
    // another kind of object. A null value, left when the data is shorter than a pointer, ends
    // here too.
    if (!value || CFGetTypeID(value) != CFDictionaryGetTypeID()) {
        LOG_ERROR("command is not a dictionary");
        return kAudioHardwareIllegalOperationError;
    }
    const auto command = static_cast<CFDictionaryRef>(value);
    const std::string name = TextOf(command, "cmd");

    // Commands come from the application only: a process running the program the server trusts,
    // and, once one has connected, that very process.
    if (!IsApplication(clientProcessID)) {
        LOG_ERROR("command %s refused: process %d is not the application", name.c_str(),
                  static_cast<int>(clientProcessID));
        return kAudioHardwareIllegalOperationError;
    }
    // A connect must name its own sender, so a process cannot have another one watched. It skips
    // the comparison with the watched pid, because watch() makes it: while 500 is watched, a
    // connect from 600 passes here and is refused there, whereas a create_device from 600 is
    // refused here.
    if (name == "connect") {
        if (NumberOf(command, "pid") != static_cast<UInt32>(clientProcessID)) {
            LOG_ERROR("connect refused: pid is not the sender's %d", static_cast<int>(clientProcessID));
            return kAudioHardwareIllegalOperationError;
        }
    } else if (const int watched = m_Watchdog->WatchedPid(); watched != 0 && watched != clientProcessID) {
        LOG_ERROR("command %s refused: process %d is not the connected application %d", name.c_str(),
                  static_cast<int>(clientProcessID), watched);
        return kAudioHardwareIllegalOperationError;
    }
    const auto handler = m_Commands.find(name);
    if (handler == m_Commands.end())
        return kAudioHardwareIllegalOperationError;
    return handler->second(command);
}

OSStatus CPlugInInterface::CmdConnect(CFDictionaryRef command)
{
    const UInt32 pid = NumberOf(command, "pid");
    LOG_INFO("pid %d", static_cast<int>(pid));
    // The watchdog takes a signed pid: 4294967295 would turn into -1 in the cast.
    if (pid == 0 || pid > static_cast<UInt32>(INT32_MAX))
        return kAudioHardwareIllegalOperationError;
    return m_Watchdog->watch(static_cast<int>(pid)) ? kAudioHardwareNoError
                                                    : kAudioHardwareIllegalOperationError;
}

OSStatus CPlugInInterface::CmdCreateDevice(CFDictionaryRef command)
{
    const std::string name = TextOf(command, "name");
    const std::string identifier = TextOf(command, "uuid");
    // The limits count bytes of UTF-8, not characters: 1024 bytes pass, 1025 do not.
    if (name.empty() || identifier.empty() || name.size() > kMaxTextLength ||
        identifier.size() > kMaxTextLength)
        return kAudioHardwareIllegalOperationError;
    // The time taken here becomes the pair's anchor, the host time of its sample time 0.
    return DeviceAdded(identifier, name, mach_absolute_time()) ? kAudioHardwareNoError
                                                               : kAudioHardwareUnspecifiedError;
}

OSStatus CPlugInInterface::CmdDestroyDevice(CFDictionaryRef command)
{
    const std::string identifier = TextOf(command, "uuid");
    // An empty identifier must not get through, since DeviceRemoved would take it as an order to
    // remove every device.
    if (identifier.empty())
        return kAudioHardwareIllegalOperationError;
    DeviceRemoved(identifier);
    return kAudioHardwareNoError;
}

OSStatus CPlugInInterface::CmdDestroyAll(CFDictionaryRef)
{
    DeviceRemoved(std::string());
    return kAudioHardwareNoError;
}

bool CPlugInInterface::DeviceAdded(const std::string& identifier, const std::string& name, UInt64 anchor)
{
    LOG_INFO("Device:%s, name:%s", identifier.c_str(), name.c_str());
    // Held to the end, so the list cannot change between the check below and the insertion,
    // although m_DevicesLock is released in between to build the devices without blocking
    // look-ups.
    std::lock_guard<std::mutex> serial(m_CommandMutex);
    {
        utils::CAutoLockShared lock(m_DevicesLock);
        // A second pair with the same UIDs would make look-ups by UID ambiguous: the pair that
        // exists stays, with the streams and clients it has.
        for (const auto& device : m_Devices) {
            // An existing device counts as success, so repeating create_device with the same uuid
            // is harmless; the new name and anchor are ignored.
            if (device->Identifier() == identifier) {
                LOG_INFO("Device %s exists", identifier.c_str());
                return true;
            }
        }
        // The list holds two entries for each pair, so the limit of 64 pairs is reached at 128
        // devices.
        if (m_Devices.size() >= 2 * kMaxDevicePairs) {
            LOG_ERROR("Can't create device %s: %zu devices exist", identifier.c_str(), m_Devices.size());
            return false;
        }
    }
    AudioServerPlugInDriverRef driver = DriverRef();
    AudioServerPlugInHostRef host = Host();
    std::shared_ptr<CInputDevice> microphone;
    std::shared_ptr<COutputDevice> output;
    try {
        microphone = std::make_shared<CInputDevice>(driver, host, NextObjectID(), identifier, name, anchor,
                                                    m_IconURL, nullptr);
        // The microphone has to exist first, because the output device is built on its ring
        // buffer. For the uuid "A" the two are filed as "A" and "A_source", the suffix by which
        // DeviceRemoved finds the second.
        output =
            std::make_shared<COutputDevice>(driver, host, NextObjectID(), identifier + "_source",
                                            name + "_source", m_IconURL, microphone->RingBuffer(), nullptr);
        utils::CAutoLock lock(m_DevicesLock);
        m_Devices.push_back(microphone);
        m_Devices.push_back(output);
    } catch (const std::exception& e) {
        LOG_ERROR("Can't create device %s: %s", identifier.c_str(), e.what());
        return false;
    }
    UpdateDeviceList();
    return true;
}

void CPlugInInterface::DeviceRemoved(const std::string& identifier)
{
    LOG_INFO("Device:%s", identifier.c_str());
    std::lock_guard<std::mutex> serial(m_CommandMutex);
    // Keeps the removed devices alive past the locked block, so their destructors run after the
    // new list is published and without m_DevicesLock. A device that a caller of FindDevice still
    // holds lives on until that caller lets go.
    std::vector<std::shared_ptr<CDevice>> removed;
    {
        utils::CAutoLock lock(m_DevicesLock);
        std::vector<std::shared_ptr<CDevice>> kept;
        for (auto& device : m_Devices) {
            // Removing "A" takes both "A" and "A_source", so a pair goes as a whole.
            const bool match = identifier.empty() || device->Identifier() == identifier ||
                               device->Identifier() == identifier + "_source";
            (match ? removed : kept).push_back(std::move(device));
        }
        m_Devices = std::move(kept);
    }
    // 'dev#' names only the devices kept before the removed ones can go.
    UpdateDeviceList();
}

void CPlugInInterface::UpdateDeviceList()
{
    // The property gets bare pointers, which keep nothing alive; it therefore has to be set again
    // after every change of m_Devices.
    std::vector<CObject*> devices;
    {
        utils::CAutoLockShared lock(m_DevicesLock);
        for (const auto& device : m_Devices)
            devices.push_back(device.get());
    }
    SetProperty('dev#', Property(devices, false));
    AudioServerPlugInHostRef host = Host();
    if (!host || !host->PropertiesChanged)
        return;
    // The block holds its own reference to the flag and does not capture `this`, so it can still
    // read the flag after the object is gone. Queuing the call also keeps the host from being
    // called while DeviceAdded or DeviceRemoved holds m_CommandMutex.
    std::shared_ptr<std::atomic<bool>> alive = m_Alive;
    dispatch_async(dispatch_get_main_queue(), [host, alive] {
        if (!alive->load())
            return;
        const AudioObjectPropertyAddress address = Address('dev#');
        host->PropertiesChanged(host, kAudioObjectPlugInObject, 1, &address);
    });
}

std::shared_ptr<CDevice> CPlugInInterface::FindDevice(AudioObjectID objectID)
{
    utils::CAutoLockShared lock(m_DevicesLock);
    for (const auto& device : m_Devices)
        if (device->GetObjectID() == objectID)
            return device;
    return nullptr;
}

// The result is a bare pointer into a device, valid only while the caller holds `keepAlive`. For
// the plug-in object itself, and when nothing is found, `keepAlive` is left as it was.
CObjectInterface* CPlugInInterface::FindObject(AudioObjectID objectID, std::shared_ptr<CDevice>& keepAlive)
{
    if (objectID == kAudioObjectPlugInObject)
        return this;
    utils::CAutoLockShared lock(m_DevicesLock);
    for (const auto& device : m_Devices) {
        if (CObject* found = device->FindObject(objectID)) {
            keepAlive = device;
            return found;
        }
    }
    return nullptr;
}

void CPlugInInterface::ShowStatistics()
{
    utils::CAutoLockShared lock(m_DevicesLock);
    // Counts devices, not pairs: one pair shows as 2.
    LOG_LISTING("--- Devices: %ld", static_cast<long>(m_Devices.size()));
    for (const auto& device : m_Devices)
        LOG_LISTING("%s", device->Identifier().c_str());
}

void CPlugInInterface::AudioSampleReady(const std::string&, SInt64, SInt64, SInt64, size_t, size_t)
{
    utils::CAutoLockShared lock(m_DevicesLock);
    for (const auto& device : m_Devices)
        static_cast<void>(device);
}
