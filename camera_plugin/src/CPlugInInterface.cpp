/*
 * Presents the virtual cameras to the CoreMediaIO host through a C function table and links them
 * with other processes over XPC. Host calls carry a reference that leads back to the object, and
 * FindObject turns an id into the plug-in, a device or a stream. In the application's process it
 * is the server: commands written to a property create and destroy cameras, and frames leave
 * through SendFrame. Elsewhere it is a client that mirrors announced cameras and queues frames in
 * VideoFrameReady. The host must initialise the object before cameras are made; earlier
 * announcements wait in m_Early.
 */
#include "CPlugInInterface.h"
#include "PluginLog.h"
#include "PyxaVirtualCamBundle.h"

#include <base/CFUtils.h>

#include <CoreFoundation/CFBundle.h>

#include <cstdio>
#include <cstring>

namespace {

// A write to kCommand on the plug-in object runs a command instead of storing a value.
constexpr CMIOObjectPropertySelector kCommand = 0x636d6463, kVersion = 0x65707662;
// In the property calls kWhat answers a bad reference or an id that finds no object. kNope marks a
// command that cannot be read, is unknown or lacks a field, and kUnop the device control calls.
constexpr OSStatus kWhat = kCMIOHardwareUnspecifiedError, kNope = kCMIOHardwareIllegalOperationError,
                   kUnop = kCMIOHardwareUnsupportedOperationError;

// The name given at creation is read back from the property here, for Reregistered to announce the
// camera again.
std::string NameOf(const CDevice& d)
{
    std::shared_ptr<const SProperty> p = d.GetProperty(kCMIOObjectPropertyName);
    return p ? p->text : std::string();
}

// What the platform's CFShow prints: the value's description on standard error.
void ShowValue(CFTypeRef v)
{
    CFStringRef d = v ? CFCopyDescription(v) : nullptr;
    std::fprintf(stderr, "%s\n", d ? d->utf8().c_str() : "(null)");
    if (d)
        CFRelease(d);
}

// Null for a null reference and for one whose table is not this plug-in's. Every table entry that
// uses the object goes through here first.
CPlugInInterface* Self(void* ref)
{
    return ref ? CPlugInInterface::FromRef(static_cast<CMIOHardwarePlugInRef>(ref)) : nullptr;
}

bool SameUUID(REFIID a, CFUUIDRef b)
{
    const CFUUIDBytes bb = CFUUIDGetUUIDBytes(b);
    return std::memcmp(&a, &bb, sizeof bb) == 0;
}

// The bundle identifier of the hosting process decides the role. The test for an empty one makes a
// process without a bundle identifier, such as a bare command-line tool, a client whatever the two
// constants hold.
CXpcWrapper::EWrapperType RoleOfThisProcess()
{
    CFBundleRef main = CFBundleGetMainBundle();
    CFStringRef id = main ? CFBundleGetIdentifier(main) : nullptr;
    const std::string identifier = id ? id->utf8() : std::string();
    const bool app =
        !identifier.empty() && (identifier == PYXA_APP_BUNDLE_ID || identifier == PYXA_APP_SIGNING_ID);
    return app ? CXpcWrapper::eServer : CXpcWrapper::eClient;
}

// The interface table.
HRESULT QueryInterface(void* ref, REFIID iid, LPVOID* out)
{
    CPlugInInterface* self = Self(ref);
    if (!self) {
        LOG_ERROR("E_FAIL)");
        return E_FAIL;
    }
    if (!out) {
        LOG_ERROR("E_POINTER)");
        return E_POINTER;
    }
    if (SameUUID(iid, kCMIOHardwarePlugInInterfaceID) || SameUUID(iid, IUnknownUUID)) {
        // The reference handed out is counted, so the caller owes one Release for it.
        self->AddRef();
        *out = ref;
        LOG_INFO("Found Interface ");
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG AddRef(void* ref)
{
    CPlugInInterface* self = Self(ref);
    return self ? self->AddRef() : 0;
}

ULONG Release(void* ref)
{
    CPlugInInterface* self = Self(ref);
    return self ? self->Release() : 0;
}

OSStatus InitializeWithObjectID(CMIOHardwarePlugInRef ref, CMIOObjectID id)
{
    CPlugInInterface* self = Self(ref);
    return self ? self->InitializeWithObjectID(id) : kWhat;
}

OSStatus Initialize(CMIOHardwarePlugInRef ref)
{
    return InitializeWithObjectID(ref, kCMIOObjectUnknown);
}

// Acknowledges the call without taking anything down: the connection and the devices go in the
// destructor, after the last Release.
OSStatus Teardown(CMIOHardwarePlugInRef ref)
{
    if (!Self(ref))
        return kWhat;
    LOG_INFO("");
    return kCMIOHardwareNoError;
}

void ObjectShow(CMIOHardwarePlugInRef ref, CMIOObjectID id)
{
    CPlugInInterface* self = Self(ref);
    // Prints the plug-in object itself; ids of devices and streams are ignored.
    if (self && id == self->GetObjectID())
        self->Show();
}

Boolean ObjectHasProperty(CMIOHardwarePlugInRef ref, CMIOObjectID id, const CMIOObjectPropertyAddress* a)
{
    CPlugInInterface* self = Self(ref);
    // `keep` holds the device until this call returns, so a RemoveDevice on another thread cannot
    // destroy the object that `o` points to. It stays empty when `o` is the plug-in. The other
    // property calls follow the same pattern.
    std::shared_ptr<CDevice> keep;
    CObjectInterface* o = self && a ? self->FindObject(id, keep) : nullptr;
    return o && o->HasProperty(*a);
}

OSStatus ObjectIsPropertySettable(CMIOHardwarePlugInRef ref, CMIOObjectID id,
                                  const CMIOObjectPropertyAddress* a, Boolean* settable)
{
    CPlugInInterface* self = Self(ref);
    std::shared_ptr<CDevice> keep;
    CObjectInterface* o = self && a ? self->FindObject(id, keep) : nullptr;
    return o ? o->IsPropertySettable(*a, settable) : kWhat;
}

OSStatus ObjectGetPropertyDataSize(CMIOHardwarePlugInRef ref, CMIOObjectID id,
                                   const CMIOObjectPropertyAddress* a, UInt32 qualifierSize,
                                   const void* qualifier, UInt32* size)
{
    CPlugInInterface* self = Self(ref);
    std::shared_ptr<CDevice> keep;
    CObjectInterface* o = self && a ? self->FindObject(id, keep) : nullptr;
    return o ? o->GetPropertyDataSize(*a, qualifierSize, qualifier, size) : kWhat;
}

OSStatus ObjectGetPropertyData(CMIOHardwarePlugInRef ref, CMIOObjectID id, const CMIOObjectPropertyAddress* a,
                               UInt32 qualifierSize, const void* qualifier, UInt32 size, UInt32* used,
                               void* data)
{
    CPlugInInterface* self = Self(ref);
    std::shared_ptr<CDevice> keep;
    CObjectInterface* o = self && a ? self->FindObject(id, keep) : nullptr;
    return o ? o->GetPropertyData(*a, qualifierSize, qualifier, size, used, data) : kWhat;
}

OSStatus ObjectSetPropertyData(CMIOHardwarePlugInRef ref, CMIOObjectID id, const CMIOObjectPropertyAddress* a,
                               UInt32 qualifierSize, const void* qualifier, UInt32 size, const void* data)
{
    CPlugInInterface* self = Self(ref);
    if (!self || !a)
        return kWhat;
    LOG_TRACE("SetProperty %s", GetPropertyName(a->mSelector).c_str());
    // Commands are caught before the general lookup, because the property behind kCommand is
    // stored as a clock and the ordinary write path would refuse it.
    if (id == self->GetObjectID() && a->mSelector == kCommand)
        return self->RunCommand(size, data);
    std::shared_ptr<CDevice> keep;
    CObjectInterface* o = self->FindObject(id, keep);
    return o ? o->SetPropertyData(*a, qualifierSize, qualifier, size, data) : kWhat;
}

// Accepts the call without acting on the device, so running streams go on as they were.
OSStatus DeviceSuspend(CMIOHardwarePlugInRef ref, CMIODeviceID device)
{
    if (!Self(ref))
        return kWhat;
    LOG_INFO("Device:%d", device);
    return kCMIOHardwareNoError;
}

OSStatus DeviceStartStream(CMIOHardwarePlugInRef ref, CMIODeviceID device, CMIOStreamID stream)
{
    CPlugInInterface* self = Self(ref);
    return self ? self->StartStream(device, stream) : kWhat;
}

OSStatus DeviceStopStream(CMIOHardwarePlugInRef ref, CMIODeviceID device, CMIOStreamID stream)
{
    CPlugInInterface* self = Self(ref);
    return self ? self->StopStream(device, stream) : kWhat;
}

// Answers unsupported even for a bad reference, which just leaves out the log line; the RS422 call
// does the same.
OSStatus DeviceProcessAVCCommand(CMIOHardwarePlugInRef ref, CMIODeviceID device, CMIODeviceAVCCommand*)
{
    if (Self(ref))
        LOG_INFO("Device:%d", device);
    return kUnop;
}

OSStatus DeviceProcessRS422Command(CMIOHardwarePlugInRef ref, CMIODeviceID device, CMIODeviceRS422Command*)
{
    if (Self(ref))
        LOG_INFO("Device:%d", device);
    return kUnop;
}

OSStatus StreamCopyBufferQueue(CMIOHardwarePlugInRef ref, CMIOStreamID stream,
                               CMIODeviceStreamQueueAlteredProc proc, void* refCon, CMSimpleQueueRef* queue)
{
    CPlugInInterface* self = Self(ref);
    if (!self)
        return kWhat;
    LOG_INFO("Stream:%d", stream);
    std::shared_ptr<CDevice> keep;
    // The id can name any object in the tree, so the cast picks out the streams. For anything else
    // the call returns success and leaves `queue` unwritten.
    auto* s = dynamic_cast<CStream*>(self->FindObject(stream, keep));
    return s ? s->CopyBufferQueue(proc, refCon, queue) : kCMIOHardwareNoError;
}

// Stands in the table for the two simple deck calls, and the jog and cue entries forward to it
// without their extra arguments. There is no tape deck behind these cameras, so the calls are
// accepted and nothing moves.
OSStatus StreamDeck(CMIOHardwarePlugInRef ref, CMIOStreamID stream)
{
    if (!Self(ref))
        return kWhat;
    LOG_INFO("Stream:%d", stream);
    return kCMIOHardwareNoError;
}

OSStatus StreamDeckJog(CMIOHardwarePlugInRef ref, CMIOStreamID stream, SInt32)
{
    return StreamDeck(ref, stream);
}

OSStatus StreamDeckCueTo(CMIOHardwarePlugInRef ref, CMIOStreamID stream, Float64, Boolean)
{
    return StreamDeck(ref, stream);
}

// The entries are positional and must keep the order of the members in
// CMIOHardwarePlugInInterface, or the host would call the wrong function. The leading null is the
// reserved slot of COM-style tables. The table's address also serves as the mark by which FromRef
// knows its own references.
CMIOHardwarePlugInInterface g_Table = {
    nullptr,
    &QueryInterface,
    &AddRef,
    &Release,
    &Initialize,
    &InitializeWithObjectID,
    &Teardown,
    &ObjectShow,
    &ObjectHasProperty,
    &ObjectIsPropertySettable,
    &ObjectGetPropertyDataSize,
    &ObjectGetPropertyData,
    &ObjectSetPropertyData,
    &DeviceSuspend,
    &DeviceSuspend, // resume answers the same
    &DeviceStartStream,
    &DeviceStopStream,
    &DeviceProcessAVCCommand,
    &DeviceProcessRS422Command,
    &StreamCopyBufferQueue,
    &StreamDeck,
    &StreamDeck,
    &StreamDeckJog,
    &StreamDeckCueTo,
};

} // namespace

CMIOHardwarePlugInRef CPlugInInterface::Create()
{
    return CreateWithRole(RoleOfThisProcess());
}

CMIOHardwarePlugInRef CPlugInInterface::CreateWithRole(CXpcWrapper::EWrapperType role)
{
    // Nothing here owns the new object: it lives by its reference count and deletes itself in
    // Release.
    return (new CPlugInInterface(role))->Ref();
}

CPlugInInterface* CPlugInInterface::FromRef(CMIOHardwarePlugInRef ref)
{
    // The host sees a pointer to a table pointer. That pointer is the first member of m_Ref, with
    // the object's address stored right behind it, so the cast recovers the object. `ref` must not
    // be null; Self tests that beforehand.
    auto* r = reinterpret_cast<SRef*>(ref);
    return r->table == &g_Table ? r->self : nullptr;
}

CPlugInInterface::CPlugInInterface(CXpcWrapper::EWrapperType role)
    : m_Ref{&g_Table, this}, m_Role(role), m_Xpc(PYXA_VCAM_ASSISTANT_SERVICE)
{
    // A client gets no commands, so RunCommand finds its table empty and refuses whatever name it
    // is given.
    if (role == CXpcWrapper::eServer) {
        m_Commands["connect"] = [this](CFDictionaryRef d) { return CmdConnect(d); };
        m_Commands["create_device"] = [this](CFDictionaryRef d) { return CmdCreateDevice(d); };
        m_Commands["destroy_device"] = [this](CFDictionaryRef d) { return CmdDestroyDevice(d); };
        m_Commands["destroy_all_devices"] = [this](CFDictionaryRef d) { return CmdDestroyAll(d); };
    }
    m_Class = kCMIOPlugInClassID;
    // Comes last because `this` is passed as the receiver of callbacks, which rely on the members
    // set above. A failed registration is logged and the object stays usable for the host.
    if (m_Xpc.RegisterPeer(this, role, &m_ServerExists))
        LOG_INFO("XPC CONNECTED");
    else
        LOG_INFO("XPC CONNECTION ERROR %s", m_Xpc.GetError().c_str());
}

CPlugInInterface::~CPlugInInterface()
{
    // The connection goes first, since its callbacks look up and create the devices that the next
    // step removes.
    m_Xpc.Shutdown();
    RemoveDevices();
}

ULONG CPlugInInterface::Release()
{
    // The result is kept in a local because the members are gone once `delete this` has run.
    const ULONG left = --m_RefCount;
    if (left == 0)
        delete this;
    return left;
}

// Returns a copy of the list so that callers can work on the devices without holding the mutex. A
// device removed in the meantime lives on until the copy is dropped.
std::vector<std::shared_ptr<CDevice>> CPlugInInterface::Devices() const
{
    std::lock_guard<std::mutex> lock(m_DevicesMutex);
    return {m_Devices.begin(), m_Devices.end()};
}

// Devices are appended on creation, so among equal identifiers the oldest is returned.
std::shared_ptr<CDevice> CPlugInInterface::FirstDevice(const std::string& identifier) const
{
    std::lock_guard<std::mutex> lock(m_DevicesMutex);
    for (const auto& d : m_Devices)
        if (d->GetDeviceID() == identifier)
            return d;
    return nullptr;
}

// Several devices may carry one identifier: stream starts and stops reach them all through this,
// while frames and drop counts go to the one FirstDevice finds.
std::vector<std::shared_ptr<CDevice>> CPlugInInterface::DevicesOf(const std::string& identifier) const
{
    std::vector<std::shared_ptr<CDevice>> out;
    for (const auto& d : Devices())
        if (d->GetDeviceID() == identifier)
            out.push_back(d);
    return out;
}

// Sets `keep` when the result is a device or a stream; the caller must hold it for as long as it
// uses the returned pointer. For the plug-in itself, and for null, it is left alone.
CObjectInterface* CPlugInInterface::FindObject(CMIOObjectID id, std::shared_ptr<CDevice>& keep)
{
    if (id != kCMIOObjectUnknown && id == GetObjectID())
        return this;
    for (const auto& d : Devices())
        if (CObject* o = d->FindObject(id)) {
            keep = d;
            return o;
        }
    return nullptr;
}

OSStatus CPlugInInterface::InitializeWithObjectID(CMIOObjectID objectID)
{
    // The id can be assigned once; a second call with the object already identified is refused.
    if (GetObjectID() != kCMIOObjectUnknown)
        return kWhat;
    SetProperty(kCMIOObjectPropertyName, SProperty::NewString("Pyxa Webcam Plugin", true));
    SetProperty(kVersion, SProperty::NewString("1.0", true));
    CFStringRef placeholder = CFSTR("This is not a property you are looking for");
    // The value is a placeholder: the property has to exist and be settable for the host to see
    // it, while writes to it go to RunCommand.
    SetProperty(kCommand, SProperty::NewClock(placeholder, true));
    std::vector<SCameraPreferences::CameraDescription> listed;
    {
        // The id and the queue change in one hold of the lock, which pairs with the test in
        // DeviceAdded.
        std::lock_guard<std::mutex> lock(m_DevicesMutex);
        m_ObjectID = objectID;
        listed.swap(m_Early);
    }
    if (m_ServerExists && m_Role == CXpcWrapper::eClient) {
        std::vector<SCameraPreferences::CameraDescription> fromList;
        m_Xpc.ListDevices(fromList);
        // The listed cameras go ahead of the early announcements. AddListed skips identifiers it
        // already has, so a camera found in both is created once, from the list's description.
        listed.insert(listed.begin(), fromList.begin(), fromList.end());
    }
    for (const auto& d : listed)
        AddListed(d);
    return kCMIOHardwareNoError;
}

void CPlugInInterface::AddListed(const SCameraPreferences::CameraDescription& d)
{
    std::vector<VideoResolutionType> allowed;
    for (int64_t r : d.resolutions)
        if (r >= VideoResolutionType360p && r <= VideoResolutionType2160p)
            allowed.push_back(static_cast<VideoResolutionType>(r));
    // A description without a format or identifier describes no camera; one already here is kept.
    if (allowed.empty() || d.identifier.empty() || FirstDevice(d.identifier))
        return;
    // The first allowed format becomes the active one, while the description's own resolution is
    // not consulted. A camera learnt from a list gets no sink stream, since its pictures arrive
    // over XPC.
    CreateDevice(d.identifier, d.name, allowed.front(), allowed, false);
}

OSStatus CPlugInInterface::RunCommand(UInt32 size, const void* data)
{
    CFDictionaryRef command = data && size ? CopyDictionaryFromNSData(data, size) : nullptr;
    if (!command)
        return kNope;
    const std::string name = StrFromCFType(CFDictionaryGetValue(command, CFSTR("cmd")));
    auto it = m_Commands.find(name);
    const OSStatus status = it == m_Commands.end() ? kNope : it->second(command);
    // The dictionary is released as soon as the handler returns, so a handler has to copy what it
    // wants to keep, as the string conversions do.
    CFRelease(command);
    return status;
}

OSStatus CPlugInInterface::CmdConnect(CFDictionaryRef command)
{
    LOG_INFO("pid %d", UInt32FromCFType(CFDictionaryGetValue(command, CFSTR("pid"))));
    return kCMIOHardwareNoError;
}

OSStatus CPlugInInterface::CmdCreateDevice(CFDictionaryRef command)
{
    const std::string name = StrFromCFType(CFDictionaryGetValue(command, CFSTR("name")));
    const std::string identifier = StrFromCFType(CFDictionaryGetValue(command, CFSTR("uuid")));
    std::vector<VideoResolutionType> allowed;
    auto list = static_cast<CFArrayRef>(CFDictionaryGetValue(command, CFSTR("resolutions")));
    if (list && CFGetTypeID(list) == CFArrayGetTypeID()) {
        for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
            CFTypeRef v = CFArrayGetValueAtIndex(list, i);
            ShowValue(v);
            int64_t n = 0;
            // An entry that is not a whole number in the accepted range is passed over without
            // failing the command; the refusal comes later, if none is left.
            if (v && CFGetTypeID(v) == CFNumberGetTypeID() &&
                !CFNumberIsFloatType(static_cast<CFNumberRef>(v)) &&
                CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n) &&
                n >= VideoResolutionType360p && n <= VideoResolutionType2160p)
                allowed.push_back(static_cast<VideoResolutionType>(n));
        }
    }
    if (name.empty() || identifier.empty() || allowed.empty())
        return kNope;
    // Clients hear of a camera only when it exists here.
    if (!CreateDevice(identifier, name, VideoResolutionType480p, allowed, true))
        return kWhat;
    // The clients receive the filtered list, not the raw one from the command, and the same
    // starting format as the local device.
    std::vector<int64_t> list64(allowed.begin(), allowed.end());
    m_Xpc.CreateDevice(identifier, name, VideoResolutionType480p, list64, 0, 0);
    LOG_INFO("XPC Device: %s, name: %s", identifier.c_str(), name.c_str());
    return kCMIOHardwareNoError;
}

OSStatus CPlugInInterface::CmdDestroyDevice(CFDictionaryRef command)
{
    const std::string identifier = StrFromCFType(CFDictionaryGetValue(command, CFSTR("uuid")));
    if (identifier.empty())
        return kNope;
    // The result is not looked at: the removal is passed on, and success returned, also when no
    // camera here had that identifier.
    RemoveDevice(identifier);
    m_Xpc.RemoveDevice(identifier);
    return kCMIOHardwareNoError;
}

OSStatus CPlugInInterface::CmdDestroyAll(CFDictionaryRef)
{
    // The clients lose these cameras too, or they would keep cameras that no longer exist.
    for (const std::string& identifier : RemoveDevices())
        m_Xpc.RemoveDevice(identifier);
    return kCMIOHardwareNoError;
}

// Builds the device in steps: list entry, properties, host object, streams, publication of the
// streams, publication of the device. `ok` carries a failure down to the common exit, which
// detaches the device and takes it out of the list. `withSink` is true for cameras made by command
// in the application, whose pictures enter through the sink stream.
bool CPlugInInterface::CreateDevice(const std::string& identifier, const std::string& name,
                                    VideoResolutionType active,
                                    const std::vector<VideoResolutionType>& allowed, bool withSink)
{
    LOG_INFO("Creating device %s", identifier.c_str());
    auto device = std::make_shared<CDevice>(Ref(), this, false);
    device->SetDeviceID(identifier);
    device->SetResolutions(active, allowed);
    {
        // The device is listed before it is published, because FindObject searches this list and
        // the host may ask about the new ids as soon as it learns of them.
        std::lock_guard<std::mutex> lock(m_DevicesMutex);
        m_Devices.push_back(device);
    }
    using P = SProperty;
    // The properties are in place before the host knows the device, so its first queries find them
    // and no change has to be announced.
    device->SetProperty(kCMIODevicePropertyPlugIn, P::NewUInt32(GetObjectID(), false));
    device->SetProperty(kCMIOObjectPropertyName, P::NewString(name, false));
    device->SetProperty(kCMIODevicePropertyModelUID, P::NewString("Pyxa", false));
    device->SetProperty(0x706c7564 /* 'plud' */, P::NewString("", false));
    device->SetProperty(0x706c7364 /* 'plsd' */, P::NewString("", false));
    device->SetProperty(0x73627975 /* 'sbyu' */, P::NewUInt32(0, false));
    device->SetProperty(0x6f696e6b /* 'oink' */, P::NewPidT(-1, false));
    device->SetProperty(0x706d6163 /* 'pmac' */, P::NewBoolean(false, false));
    device->SetProperty(0x64666c74 /* 'dflt' */, P::NewUInt32(1, false));
    // Set a second time for the input scope because lookups do not fall back to the global map.
    // This is the copy that answers 1.
    device->SetProperty(0x64666c74 /* 'dflt' */, P::NewUInt32(1, false), kCMIODevicePropertyScopeInput);
    device->SetProperty(0x72343232 /* 'r422' */, P::NewBoolean(false, false));
    device->SetProperty(0x706d6e68 /* 'pmnh' */, P::NewPidT(-1, true));
    device->SetProperty(0x69786e61 /* 'ixna' */, P::NewUInt32(0, true));
    device->SetProperty(kCMIODevicePropertyDeviceIsAlive, P::NewUInt32(1, false));
    device->SetProperty(kCMIODevicePropertyDeviceUID, P::NewString(identifier, false));
    device->SetProperty(kCMIODevicePropertyTransportType, P::NewUInt32(0x77726c73 /* 'wrls' */, false));
    device->SetProperty(0x676f696e /* 'goin' */, P::NewUInt32(1, false));
    device->SetProperty(kCMIODevicePropertyDeviceIsRunningSomewhere, P::NewUInt32(1, false));

    bool ok = false;
    if (device->CreateObject() != noErr) {
        LOG_ERROR("!CreateObject");
    } else {
        LOG_INFO("Created Device Object");
        ok = true;
        // Streams come after CreateObject has succeeded, since they belong to a device the host
        // already has an id for.
        if (!device->AddSourceStream()) {
            LOG_ERROR("!AddSourceStream");
            ok = false;
        }
        if (ok && withSink && !device->AddSinkStream()) {
            LOG_ERROR("!AddSinkStream");
            ok = false;
        }
        if (ok) {
            if (device->RegisterStreams(true) != noErr) {
                LOG_ERROR("!RegisterStream");
                // Withdraws the streams after a failure too, as part of them may have been
                // published by then.
                device->RegisterStreams(false);
                ok = false;
            } else {
                LOG_INFO("Registered Streams");
            }
        }
        if (ok) {
            if (device->RegisterObject(true) != noErr) {
                LOG_ERROR("!RegisterObject");
                // Undoes publication in reverse order: the device first, then its streams.
                device->RegisterObject(false);
                device->RegisterStreams(false);
                ok = false;
            }
        }
    }
    if (ok) {
        LOG_INFO("Success creating device %s", identifier.c_str());
        return true;
    }
    LOG_ERROR("Failed creating device %s", identifier.c_str());
    // Another thread may still hold the device through `keep` or a copied list, so it is cut off
    // from this observer before it leaves the list.
    device->DetachObserver();
    std::lock_guard<std::mutex> lock(m_DevicesMutex);
    m_Devices.remove(device);
    return false;
}

// Removes the first device with that identifier and returns the identifier, or an empty string
// when there is none.
std::string CPlugInInterface::RemoveDevice(const std::string& identifier)
{
    std::shared_ptr<CDevice> device;
    {
        std::lock_guard<std::mutex> lock(m_DevicesMutex);
        for (auto it = m_Devices.begin(); it != m_Devices.end(); ++it)
            if ((*it)->GetDeviceID() == identifier) {
                device = *it;
                // The entry leaves the list under the lock, but the host is called after the lock
                // is released: a host call that came back into FindObject on this thread would
                // otherwise block on the same mutex.
                m_Devices.erase(it);
                break;
            }
    }
    if (!device)
        return {};
    LOG_INFO("Device:%s", identifier.c_str());
    device->RegisterStreams(false);
    device->RegisterObject(false);
    // The device can outlive this call through someone else's shared pointer; after detaching, no
    // new call from it reaches this object.
    device->DetachObserver();
    return identifier;
}

std::vector<std::string> CPlugInInterface::RemoveDevices()
{
    std::list<std::shared_ptr<CDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(m_DevicesMutex);
        // The swap empties the list in one step, so lookups from then on find no camera while the
        // old ones are being withdrawn.
        devices.swap(m_Devices);
    }
    // The identifiers are collected for CmdDestroyAll, which passes the removals on to the
    // clients.
    std::vector<std::string> removed;
    for (const auto& d : devices) {
        LOG_INFO("Device:%s", d->GetDeviceID().c_str());
        d->RegisterObject(false);
        d->RegisterStreams(false);
        d->DetachObserver();
        removed.push_back(d->GetDeviceID());
    }
    return removed;
}

OSStatus CPlugInInterface::StartStream(CMIODeviceID deviceID, CMIOStreamID stream)
{
    LOG_INFO("Device:%d Stream:%d", deviceID, stream);
    std::shared_ptr<CDevice> keep;
    auto* device = dynamic_cast<CDevice*>(FindObject(deviceID, keep));
    // An id that is not a device is answered with success and no further action.
    if (!device)
        return kCMIOHardwareNoError;
    device->StartStream(stream);
    std::shared_ptr<CStream> s = device->Stream(stream);
    // A client reports its choice over XPC, and the server learns of such requests in
    // DeviceStreamStart together with a port number. For the application's own source stream there
    // is no such round trip, so the request is entered directly under this connection's port.
    if (m_Role == CXpcWrapper::eClient)
        m_Xpc.StartStream(device->GetDeviceID(), device->GetResolution());
    else if (s && s->isSource()) // the application's own sink is no client
        device->SetResolution(device->GetResolution(), m_Xpc.Port());
    return kCMIOHardwareNoError;
}

OSStatus CPlugInInterface::StopStream(CMIODeviceID deviceID, CMIOStreamID stream)
{
    LOG_INFO("+ Device:%d Stream:%d", deviceID, stream);
    std::shared_ptr<CDevice> keep;
    if (auto* device = dynamic_cast<CDevice*>(FindObject(deviceID, keep))) {
        device->StopStream(stream);
        std::shared_ptr<CStream> s = device->Stream(stream);
        // The counterpart of the start. VideoResolutionType_count withdraws the request of this
        // port, after which the active format is the highest that the remaining ports ask for.
        if (m_Role == CXpcWrapper::eClient)
            m_Xpc.StopStream(device->GetDeviceID());
        else if (s && s->isSource())
            device->SetResolution(VideoResolutionType_count, m_Xpc.Port());
    }
    LOG_INFO("- Device:%d Stream:%d", deviceID, stream);
    return kCMIOHardwareNoError;
}

void CPlugInInterface::DeviceAdded(const std::string& identifier, const std::string& name, int64_t resolution,
                                   const std::vector<int64_t>& resolutions, uint32_t, int64_t, int64_t)
{
    LOG_INFO("Device: %s, name: %s, resolution: %d", identifier.c_str(), name.c_str(),
             static_cast<int>(resolution));
    SCameraPreferences::CameraDescription d;
    d.identifier = d.description = identifier;
    d.name = name;
    d.resolution = resolution;
    d.resolutions = resolutions;
    {
        // The test and the push share one hold of the lock with the moment InitializeWithObjectID
        // sets the id and empties m_Early. An announcement is therefore either queued in time to
        // be picked up there or handled below, and cannot fall between the two.
        std::lock_guard<std::mutex> lock(m_DevicesMutex);
        if (GetObjectID() == kCMIOObjectUnknown) { // the host has not initialised this object yet
            m_Early.push_back(std::move(d));
            return;
        }
    }
    std::vector<VideoResolutionType> allowed;
    for (int64_t r : resolutions)
        if (r >= VideoResolutionType360p && r <= VideoResolutionType2160p)
            allowed.push_back(static_cast<VideoResolutionType>(r));
    if (identifier.empty() || allowed.empty())
        return;
    if (std::shared_ptr<CDevice> known = FirstDevice(identifier)) {
        // Announced again: the assistant started anew, and the server forgot who streams.
        if (known->SourceStarted())
            m_Xpc.StartStream(identifier, known->GetResolution());
        return;
    }
    // An announced format outside the known range falls back to 480p instead of rejecting the
    // camera.
    VideoResolutionType active = VideoResolutionType480p;
    if (resolution >= VideoResolutionType360p && resolution <= VideoResolutionType2160p)
        active = static_cast<VideoResolutionType>(resolution);
    CreateDevice(identifier, name, active, allowed, false);
}

void CPlugInInterface::DeviceRemoved(const std::string& identifier)
{
    LOG_INFO("Device:%s +", identifier.c_str());
    // An empty identifier stands for all cameras.
    if (identifier.empty())
        RemoveDevices();
    else
        RemoveDevice(identifier);
    LOG_INFO("Device:%s -", identifier.c_str());
}

void CPlugInInterface::VideoFrameReady(const std::string& identifier, IOSurfaceRef surface, int64_t timestamp,
                                       int64_t)
{
    // Frames for a camera that is not listed here are dropped. The shared pointer keeps the device
    // through the enqueue even if it is removed meanwhile.
    if (std::shared_ptr<CDevice> d = FirstDevice(identifier))
        d->EnqueueFrame(surface, timestamp);
}

void CPlugInInterface::ShowStatistics()
{
    const auto devices = Devices();
    LOG_YELLOW("--- Devices: %ld", static_cast<long>(devices.size()));
    for (const auto& d : devices)
        LOG_YELLOW("%s", d->GetDeviceID().c_str());
}

void CPlugInInterface::DeviceResetDrops(const std::string& identifier)
{
    if (std::shared_ptr<CDevice> d = FirstDevice(identifier))
        d->ResetDrops();
}

void CPlugInInterface::DeviceStreamStart(const std::string& identifier, int64_t resolution, int64_t port)
{
    // The upper bound is inclusive because VideoResolutionType_count is a valid request meaning
    // stop. Numbers outside the range, such as -1, become VideoResolutionTypeNone.
    const auto r = resolution >= 0 && resolution <= VideoResolutionType_count
                       ? static_cast<VideoResolutionType>(resolution)
                       : VideoResolutionTypeNone;
    for (const auto& d : DevicesOf(identifier)) {
        d->SetResolution(r, port);
        LOG_INFO("%s %d", identifier.c_str(), static_cast<int>(resolution));
    }
}

void CPlugInInterface::DeviceStreamStop(const std::string& identifier, int64_t port)
{
    for (const auto& d : DevicesOf(identifier)) {
        d->SetResolution(VideoResolutionType_count, port);
        LOG_INFO("%s", identifier.c_str());
    }
}

void CPlugInInterface::DeviceDrops(const std::string& identifier, int64_t drops)
{
    if (std::shared_ptr<CDevice> d = FirstDevice(identifier))
        d->SetDrops(static_cast<UInt32>(drops));
}

// Restores what the restarted assistant has lost: the server announces its cameras again, and a
// client repeats the start for cameras whose source stream is running.
void CPlugInInterface::Reregistered()
{
    LOG_INFO("XPC CONNECTED");
    for (const auto& d : Devices()) {
        if (m_Role == CXpcWrapper::eServer) {
            // The assistant started again: its ports are new, and it knows no camera yet.
            d->ResetPorts();
            const auto& allowed = d->AllowedResolutions();
            // Must follow the port reset. A client that is already streaming answers the repeated
            // announcement in DeviceAdded with a new start, and the port that comes with it
            // belongs in the emptied table.
            m_Xpc.CreateDevice(d->GetDeviceID(), NameOf(*d), VideoResolutionType480p,
                               std::vector<int64_t>(allowed.begin(), allowed.end()), 0, 0);
        } else if (d->SourceStarted()) {
            m_Xpc.StartStream(d->GetDeviceID(), d->GetResolution());
        }
    }
}

// Called by a device for a picture from its sink; clients receive frames and do not send them on,
// so they return at once.
void CPlugInInterface::SendFrame(const std::string& identifier, CMSampleBufferRef buffer)
{
    if (m_Role != CXpcWrapper::eServer)
        return;
    CVImageBufferRef pixels = CMSampleBufferGetImageBuffer(buffer);
    // A picture travels as an IOSurface, which processes can share without copying the pixels; a
    // buffer without one is skipped.
    IOSurfaceRef surface = pixels ? CVPixelBufferGetIOSurface(pixels) : nullptr;
    if (!surface)
        return;
    // The time's value is sent without its timescale, and EnqueueFrame takes it as nanoseconds.
    // The buffer's timestamp must therefore count in billionths of a second: 1.5 seconds goes out
    // as 1500000000.
    m_Xpc.SendVideoFrame(identifier, surface, CMSampleBufferGetPresentationTimeStamp(buffer).value, 0);
}

void CPlugInInterface::NotifyDrops(const std::string& identifier, UInt32 count)
{
    // Drop counts flow from the clients to the server, where DeviceDrops stores them, so the
    // server has no one to report to.
    if (m_Role == CXpcWrapper::eClient)
        m_Xpc.NotifyDropsChanged(identifier, count);
}

void CPlugInInterface::ResetDrops(const std::string& identifier)
{
    if (m_Role != CXpcWrapper::eServer)
        return;
    // Resets flow the other way: the server tells the clients, which clear their counters in
    // DeviceResetDrops, and then sets its own copy to 0.
    m_Xpc.NotifyResetDrops(identifier);
    LOG_INFO("Reset Drops for %s", identifier.c_str());
    if (std::shared_ptr<CDevice> d = FirstDevice(identifier))
        d->SetDrops(0);
}
