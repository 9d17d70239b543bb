/*
 * Keeps an audio system of plug-ins, devices and properties in memory and answers the property and
 * IOProc calls from it. The Add and Set methods fill the maps, the property calls look them up
 * through Find or SystemProperty, and writes are recorded and can be passed to a handler. No audio
 * thread exists: Start and Stop set a flag, and RunIOCycle calls the started procs on the caller's
 * thread. m_Mutex guards the maps but is released before listeners, the write handler or IOProcs
 * are called, so these may call back in.
 */
#include <pyxa_coreaudio/FakeAudioSystem.h>

#include "ListenerSet.h"

#include <algorithm>
#include <cstring>

namespace pyxa_coreaudio {
namespace {

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;

// The raw memory of `count` values, as a property stores it. An empty vector's data() may be null,
// which memcpy must not get, hence the test.
template <class T> std::vector<uint8_t> Bytes(const T* values, size_t count)
{
    std::vector<uint8_t> out(sizeof(T) * count);
    if (count)
        std::memcpy(out.data(), values, out.size());
    return out;
}

// Empty for null, for values that are not strings, and for text that does not fit in 1023 UTF-8
// bytes plus the terminator.
std::string Text(CFTypeRef value)
{
    if (!value || CFGetTypeID(value) != CFStringGetTypeID())
        return {};
    char buffer[1024];
    return CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer, kCFStringEncodingUTF8)
               ? buffer
               : std::string();
}

// Takes a reference of its own, which the holder releases, so the caller keeps and releases its
// own. Null gives a null pointer, which marks a property made of bytes.
std::shared_ptr<wire::CFHolder> Hold(CFTypeRef value)
{
    return value ? std::make_shared<wire::CFHolder>(CFRetain(value)) : nullptr;
}

} // namespace

FakeAudioSystem::FakeAudioSystem() : m_Listeners(std::make_unique<ListenerSet>()) {}

// Defined where ListenerSet is complete, since unique_ptr needs the full type to delete it.
FakeAudioSystem::~FakeAudioSystem() = default;

AudioObjectID FakeAudioSystem::AddPlugIn(const std::string& bundleID)
{
    AudioObjectID id;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        id = m_NextID++;
        m_PlugIns[id] = bundleID;
    }
    // Outside the block above because SetProperty locks m_Mutex itself, and a std::mutex cannot be
    // locked twice by one thread.
    SetUInt32(id, kAudioObjectPropertyClass, kAudioPlugInClassID);
    return id;
}

AudioObjectID FakeAudioSystem::AddDevice(const std::string& uid, const std::string& name, bool input,
                                         bool output)
{
    AudioObjectID id, stream;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        id = m_NextID++;
        // The stream takes the next ID: with m_NextID at 10, the device is 10 and its stream 11.
        // The stream is only a number in the stream lists; Exists does not know it.
        stream = m_NextID++;
        m_Devices[id] = Device{uid, input, output};
        m_DeviceOrder.push_back(id);
    }
    SetUInt32(id, kAudioObjectPropertyClass, kAudioDeviceClassID);
    CFStringRef uidText = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
    CFStringRef nameText = CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
    SetProperty(id, kAudioDevicePropertyDeviceUID, uidText);
    SetProperty(id, kAudioObjectPropertyName, nameText);
    CFRelease(uidText);
    CFRelease(nameText);
    SetProperty(id, kAudioDevicePropertyStreams, Bytes(&stream, 1));
    // A direction the device lacks gets an empty entry, not a missing one. Without an entry, Find
    // would fall back to the global scope and report the stream there: an input-only device would
    // seem to have an output stream.
    SetProperty(id, kAudioDevicePropertyStreams, input ? Bytes(&stream, 1) : std::vector<uint8_t>(), false,
                kAudioObjectPropertyScopeInput);
    SetProperty(id, kAudioDevicePropertyStreams, output ? Bytes(&stream, 1) : std::vector<uint8_t>(), false,
                kAudioObjectPropertyScopeOutput);
    SetUInt32(id, kAudioDevicePropertyDeviceIsRunning, 0);
    SetUInt32(id, kAudioDevicePropertyDeviceIsRunningSomewhere, 0);
    // Comes last, so a listener that looks up the new device finds its properties in place.
    NotifyChanged(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return id;
}

void FakeAudioSystem::RemoveDevice(AudioObjectID device)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Devices.erase(device);
        m_DeviceOrder.erase(std::remove(m_DeviceOrder.begin(), m_DeviceOrder.end(), device),
                            m_DeviceOrder.end());
        // erase returns the iterator after the removed entry, so the walk goes on without touching
        // an invalid one.
        for (auto it = m_Properties.begin(); it != m_Properties.end();)
            it = std::get<0>(it->first) == device ? m_Properties.erase(it) : std::next(it);
    }
    NotifyChanged(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

// Replaces the whole entry, including its settable flag. Listeners are not told; follow it with
// NotifyChanged where they should be.
void FakeAudioSystem::SetProperty(AudioObjectID object, AudioObjectPropertySelector selector,
                                  std::vector<uint8_t> bytes, bool settable, AudioObjectPropertyScope scope)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Properties[Key{object, selector, scope}] = Property{std::move(bytes), nullptr, settable};
}

void FakeAudioSystem::SetProperty(AudioObjectID object, AudioObjectPropertySelector selector, CFTypeRef value,
                                  bool settable, AudioObjectPropertyScope scope)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The byte vector stays empty: readers test `value` first and use the bytes only when it is
    // null.
    m_Properties[Key{object, selector, scope}] = Property{{}, Hold(value), settable};
}

// Makes SetPropertyData read the data of this property as a Core Foundation reference, and reports
// it as present and settable. It stores no value, so reading the property fails until SetProperty
// gives it one.
void FakeAudioSystem::DeclareValueProperty(AudioObjectID object, AudioObjectPropertySelector selector)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ValueProperties.insert({object, selector});
}

void FakeAudioSystem::SetUInt32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 value)
{
    SetProperty(object, selector, Bytes(&value, 1));
}

// While a handler is set, SetPropertyData leaves the properties alone and returns the handler's
// status, so the handler must store what should be readable later.
void FakeAudioSystem::OnWrite(WriteHandler handler)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_WriteHandler = std::move(handler);
}

std::vector<FakeAudioSystem::Write> FakeAudioSystem::Writes()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Writes;
}

// Call it without m_Mutex held, as listeners commonly read the changed property and that takes the
// lock. The address always has the global scope and the main element.
void FakeAudioSystem::NotifyChanged(AudioObjectID object, AudioObjectPropertySelector selector)
{
    m_Listeners->Dispatch(object,
                          {AudioObjectPropertyAddress{selector, kGlobal, kAudioObjectPropertyElementMain}});
}

void FakeAudioSystem::SetRunningSomewhere(AudioObjectID device, bool running)
{
    // The value is stored before the notice, so a listener reads the new state.
    SetUInt32(device, kAudioDevicePropertyDeviceIsRunningSomewhere, running ? 1 : 0);
    NotifyChanged(device, kAudioDevicePropertyDeviceIsRunningSomewhere);
}

// The caller holds m_Mutex, as it does for Find and SystemProperty.
bool FakeAudioSystem::Exists(AudioObjectID object) const
{
    return object == kAudioObjectSystemObject || m_PlugIns.count(object) || m_Devices.count(object);
}

// Looks for the exact scope, then for the global one, so a property stored once globally also
// answers for input and output. The element is ignored. The pointer leads into m_Properties and is
// good only while the lock is held.
FakeAudioSystem::Property* FakeAudioSystem::Find(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address)
{
    auto it = m_Properties.find(Key{object, address.mSelector, address.mScope});
    if (it == m_Properties.end())
        it = m_Properties.find(Key{object, address.mSelector, kGlobal});
    return it != m_Properties.end() ? &it->second : nullptr;
}

OSStatus FakeAudioSystem::SystemProperty(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                                         const void* qualifier, Property& out)
{
    switch (address.mSelector) {
    case kAudioHardwarePropertyDevices:
        out.bytes = Bytes(m_DeviceOrder.data(), m_DeviceOrder.size());
        return kAudioHardwareNoError;
    case kAudioHardwarePropertyTranslateBundleIDToPlugIn:
    case kAudioHardwarePropertyTranslateUIDToDevice: {
        CFTypeRef name = nullptr;
        // Tested before the qualifier is touched, so HasProperty can pass size 0 and null. The
        // error also tells such callers that the selector is known.
        if (qualifierSize != sizeof name)
            return kAudioHardwareBadPropertySizeError;
        std::memcpy(&name, qualifier, sizeof name);
        const std::string text = Text(name);
        // A name without a match is not an error: the call succeeds with kAudioObjectUnknown. If
        // several entries match, the last one in map order wins, as the loops do not stop early.
        AudioObjectID found = kAudioObjectUnknown;
        if (address.mSelector == kAudioHardwarePropertyTranslateBundleIDToPlugIn) {
            for (const auto& [id, bundle] : m_PlugIns)
                if (bundle == text)
                    found = id;
        } else {
            for (const auto& [id, device] : m_Devices)
                if (device.uid == text)
                    found = id;
        }
        out.bytes = Bytes(&found, 1);
        return kAudioHardwareNoError;
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

Boolean FakeAudioSystem::HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (object == kAudioObjectSystemObject) {
        Property ignored;
        // A complaint about the qualifier size still means the property exists; an unknown
        // selector is the one answer that means it does not.
        return SystemProperty(address, 0, nullptr, ignored) != kAudioHardwareUnknownPropertyError;
    }
    return Find(object, address) != nullptr || m_ValueProperties.count({object, address.mSelector});
}

OSStatus FakeAudioSystem::IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             Boolean* outIsSettable)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!Exists(object))
        return kAudioHardwareBadObjectError;
    // Comes before Find, so a declared value property is settable even if its stored entry says
    // otherwise, or if it has no entry.
    if (m_ValueProperties.count({object, address.mSelector})) {
        *outIsSettable = true;
        return kAudioHardwareNoError;
    }
    const Property* p = Find(object, address);
    if (!p)
        return kAudioHardwareUnknownPropertyError;
    *outIsSettable = p->settable;
    return kAudioHardwareNoError;
}

OSStatus FakeAudioSystem::GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              UInt32 qualifierSize, const void* qualifier, UInt32* outSize)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!Exists(object))
        return kAudioHardwareBadObjectError;
    // System answers are worked out per call; this local holds them so that `p` can point at
    // either kind of property.
    Property system;
    const Property* p = nullptr;
    if (object == kAudioObjectSystemObject) {
        const OSStatus status = SystemProperty(address, qualifierSize, qualifier, system);
        if (status != kAudioHardwareNoError && status != kAudioHardwareBadPropertySizeError)
            return status;
        p = &system;
        // A translation asked for its size without a qualifier still gets one: the result is one
        // AudioObjectID, so 4 bytes.
        if (status == kAudioHardwareBadPropertySizeError)
            system.bytes.assign(sizeof(AudioObjectID), 0);
    } else {
        p = Find(object, address);
    }
    if (!p)
        return kAudioHardwareUnknownPropertyError;
    *outSize = p->value ? sizeof(CFTypeRef) : static_cast<UInt32>(p->bytes.size());
    return kAudioHardwareNoError;
}

OSStatus FakeAudioSystem::GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                          void* outData)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!Exists(object))
        return kAudioHardwareBadObjectError;
    Property system;
    const Property* p = nullptr;
    if (object == kAudioObjectSystemObject) {
        const OSStatus status = SystemProperty(address, qualifierSize, qualifier, system);
        if (status != kAudioHardwareNoError)
            return status;
        p = &system;
    } else {
        p = Find(object, address);
    }
    if (!p)
        return kAudioHardwareUnknownPropertyError;
    if (p->value) {
        if (*ioSize < sizeof(CFTypeRef))
            return kAudioHardwareBadPropertySizeError;
        // The caller receives its own reference and must release it; it stays valid if the
        // property is replaced meanwhile.
        CFTypeRef value = CFRetain(p->value->get());
        std::memcpy(outData, &value, sizeof value);
        *ioSize = sizeof value;
        return kAudioHardwareNoError;
    }
    // Nothing is cut short: three device IDs need 12 bytes, so room for 8 fails and leaves the
    // caller's size as it was.
    if (p->bytes.size() > *ioSize)
        return kAudioHardwareBadPropertySizeError;
    if (!p->bytes.empty())
        std::memcpy(outData, p->bytes.data(), p->bytes.size());
    *ioSize = static_cast<UInt32>(p->bytes.size());
    return kAudioHardwareNoError;
}

OSStatus FakeAudioSystem::SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          UInt32, const void*, UInt32 size, const void* data)
{
    WriteHandler handler;
    Write write{object, address, {}, nullptr};
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!Exists(object))
            return kAudioHardwareBadObjectError;
        if (m_ValueProperties.count({object, address.mSelector})) {
            CFTypeRef value = nullptr;
            if (size != sizeof value)
                return kAudioHardwareBadPropertySizeError;
            // `data` points to the reference, not to the object, so the pointer is copied out and
            // then retained by Hold.
            std::memcpy(&value, data, sizeof value);
            write.value = Hold(value);
        } else {
            write.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        }
        // Recorded before the outcome is known, so Writes also lists writes that are refused
        // below.
        m_Writes.push_back(write);
        handler = m_WriteHandler;
        if (!handler) {
            Property* p = Find(object, address);
            // Without a handler, a value write succeeds but is only recorded. A byte write needs
            // an existing settable property and then replaces its bytes, whatever their length.
            if (!p || !p->settable || write.value)
                return write.value ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
            p->bytes = write.bytes;
            return kAudioHardwareNoError;
        }
    }
    // Called on a copy and without the lock, so the handler may call SetProperty or NotifyChanged,
    // or replace itself.
    return handler(write);
}

OSStatus FakeAudioSystem::AddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              AudioObjectPropertyListenerProc listener, void* clientData)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!Exists(object))
            return kAudioHardwareBadObjectError;
    }
    // Only the object has to exist; a listener for a property it lacks is accepted.
    m_Listeners->Add(object, address, listener, clientData);
    return kAudioHardwareNoError;
}

OSStatus FakeAudioSystem::RemovePropertyListener(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 AudioObjectPropertyListenerProc listener, void* clientData)
{
    // The object is not looked up, so a listener can still be removed after its device is gone.
    return m_Listeners->Remove(object, address, listener, clientData) ? kAudioHardwareNoError
                                                                      : kAudioHardwareIllegalOperationError;
}

OSStatus FakeAudioSystem::CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                         AudioDeviceIOProcID* outID)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Devices.count(device))
        return kAudioHardwareBadDeviceError;
    // The ID is a counter cast to the pointer type, not a function to call. Registering the same
    // proc twice therefore gives two IDs that start and stop separately.
    const uintptr_t id = m_NextProc++;
    m_Procs[id] = Proc{device, proc, clientData, false};
    *outID = reinterpret_cast<AudioDeviceIOProcID>(id);
    return kAudioHardwareNoError;
}

// An ID counts only together with the device it was created for; with another device it is treated
// as unknown. The caller holds m_Mutex for as long as it uses the iterator.
std::map<uintptr_t, FakeAudioSystem::Proc>::iterator FakeAudioSystem::FindProc(AudioObjectID device,
                                                                               AudioDeviceIOProcID id)
{
    auto it = m_Procs.find(reinterpret_cast<uintptr_t>(id));
    return it != m_Procs.end() && it->second.device == device ? it : m_Procs.end();
}

OSStatus FakeAudioSystem::DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = FindProc(device, id);
    if (it == m_Procs.end())
        return kAudioHardwareIllegalOperationError;
    m_Procs.erase(it);
    return kAudioHardwareNoError;
}

OSStatus FakeAudioSystem::Start(AudioObjectID device, AudioDeviceIOProcID id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = FindProc(device, id);
    if (it == m_Procs.end())
        return kAudioHardwareIllegalOperationError;
    // Only marks the proc for RunIOCycle. Starting it again changes nothing, and the running
    // properties of the device are not updated.
    it->second.started = true;
    return kAudioHardwareNoError;
}

OSStatus FakeAudioSystem::Stop(AudioObjectID device, AudioDeviceIOProcID id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = FindProc(device, id);
    if (it == m_Procs.end())
        return kAudioHardwareIllegalOperationError;
    it->second.started = false;
    return kAudioHardwareNoError;
}

bool FakeAudioSystem::IsStarted(AudioObjectID device)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return std::any_of(m_Procs.begin(), m_Procs.end(),
                       [&](const auto& p) { return p.second.device == device && p.second.started; });
}

std::vector<float> FakeAudioSystem::RunIOCycle(AudioObjectID device, UInt32 frames, const AudioTimeStamp& now,
                                               const AudioTimeStamp& inputTime,
                                               const AudioTimeStamp& outputTime,
                                               const std::vector<float>& input)
{
    std::vector<Proc> procs;
    Device info;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto d = m_Devices.find(device);
        if (d == m_Devices.end())
            return {};
        info = d->second;
        // The started procs are copied, so a proc may stop or destroy any of them during the
        // cycle; one stopped that way is still called until the cycle ends.
        for (const auto& [id, p] : m_Procs)
            if (p.device == device && p.started)
                procs.push_back(p);
    }
    // Samples are interleaved stereo: 480 frames make 960 floats, or 3840 bytes.
    const size_t samples = size_t{frames} * 2;
    std::vector<float> in(input), mix(samples, 0.0f), scratch(samples);
    // Short input is filled up with silence and long input is cut to the cycle.
    in.resize(samples, 0.0f);
    const auto bytes = static_cast<UInt32>(samples * sizeof(float));
    for (const Proc& p : procs) {
        std::fill(scratch.begin(), scratch.end(), 0.0f);
        // A direction the device lacks is shown as a list of zero buffers. The input buffer is
        // shared, so a proc that changes it changes what the next one hears.
        AudioBufferList inList{info.input ? 1u : 0u, {{2, bytes, in.data()}}};
        AudioBufferList outList{info.output ? 1u : 0u, {{2, bytes, scratch.data()}}};
        p.proc(device, &now, &inList, &inputTime, &outList, &outputTime, p.clientData);
        // A plain sum without clipping, so several loud procs can go beyond 1.0.
        for (size_t i = 0; i < samples; ++i)
            mix[i] += scratch[i];
    }
    return mix;
}

} // namespace pyxa_coreaudio
