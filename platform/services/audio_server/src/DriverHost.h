#pragma once

// The audio server's side of its drivers: it loads the driver bundles of a folder through their
// factories, gives each the host interface, and maps the drivers' object ids into the server's
// one id space (driver n's object i is (n << 24) | i; the system object is 1). It answers the
// system object's properties itself and hands every other property call to the driver that owns
// the object, with the client's process id and with object ids translated both ways.

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioServerPlugIn.h>
#include <pyxa_coreaudio/Protocol.h>

#include <dispatch/dispatch.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pyxa_audio_server {

// A property value on its way to or from a client: bytes, or a Core Foundation value (owned).
struct PropertyValue
{
    std::vector<uint8_t> bytes;
    CFTypeRef value = nullptr;

    PropertyValue() = default;
    PropertyValue(const PropertyValue&) = delete;
    PropertyValue& operator=(const PropertyValue&) = delete;
    PropertyValue(PropertyValue&& other) noexcept : bytes(std::move(other.bytes)), value(other.value)
    {
        other.value = nullptr;
    }
    ~PropertyValue()
    {
        if (value)
            CFRelease(value);
    }
};

// What the server knows of one device of a driver.
struct DeviceInfo
{
    AudioObjectID id = 0; // the server's id
    std::string uid;
    std::string name;
    bool hidden = false;
    bool input = false;       // has input streams
    bool output = false;      // has output streams
    AudioObjectID stream = 0; // the server's id of its first stream
};

class DriverHost
{
public:
    struct Callbacks
    {
        // Properties of an object changed (ids of the server), on the notification queue.
        std::function<void(AudioObjectID, const std::vector<AudioObjectPropertyAddress>&)> propertiesChanged;
        // The list of devices changed: what it holds now, on the notification queue.
        std::function<void(const std::vector<DeviceInfo>&)> devicesChanged;
        // Whether a process is the application (for the drivers' command rule).
        std::function<bool(pid_t)> isApplicationProcess;
    };

    explicit DriverHost(Callbacks callbacks);
    // Releases the drivers.
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    // Loads every "*.driver" bundle of the folder; the number loaded.
    int LoadFolder(const std::string& folder);
    // From now on tells the callbacks nothing; returns once a callback under way has ended.
    void Quiesce();

    Boolean HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);
    OSStatus IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                Boolean& out);
    OSStatus GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 const PropertyValue& qualifier, UInt32& size);
    OSStatus GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             const PropertyValue& qualifier, UInt32 maxSize, PropertyValue& out);
    OSStatus SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             const PropertyValue& qualifier, const PropertyValue& data,
                             pid_t clientProcessID);
    pyxa_coreaudio::protocol::PropertyKind KindOf(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address);

    std::vector<DeviceInfo> Devices();
    bool FindDevice(AudioObjectID id, DeviceInfo& out);

    // The driver's IO entries for a device of the server's id space.
    struct IO
    {
        AudioServerPlugInDriverRef driver = nullptr;
        AudioObjectID device = 0; // the driver's ids
        AudioObjectID stream = 0;
    };
    bool IOFor(AudioObjectID device, IO& out);

    static constexpr AudioObjectID kSystemObject = kAudioObjectSystemObject;

private:
    struct Driver;
    struct HostStruct
    {
        AudioServerPlugInHostInterface iface;
        DriverHost* self;
        int index;
    };

    static OSStatus PropertiesChangedThunk(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                           const AudioObjectPropertyAddress* addresses);
    static OSStatus CopyFromStorageThunk(AudioServerPlugInHostRef host, CFStringRef key,
                                         CFPropertyListRef* out);
    static OSStatus WriteToStorageThunk(AudioServerPlugInHostRef host, CFStringRef key,
                                        CFPropertyListRef data);
    static OSStatus DeleteFromStorageThunk(AudioServerPlugInHostRef host, CFStringRef key);
    static OSStatus RequestConfigurationChangeThunk(AudioServerPlugInHostRef host, AudioObjectID device,
                                                    UInt64, void*);
    static Boolean IsApplicationProcessThunk(AudioServerPlugInHostRef host, pid_t pid);

    // The driver of a server id and the driver's own id; null when no driver has it.
    std::shared_ptr<Driver> Resolve(AudioObjectID object, AudioObjectID& local);
    std::shared_ptr<Driver> DriverAt(int index);
    static AudioObjectID Global(int index, AudioObjectID local);
    void OnPropertiesChanged(int index, AudioObjectID local,
                             std::vector<AudioObjectPropertyAddress> addresses);
    void RefreshDevices();
    // The driver's answer as the server's client sees it: object ids of the server.
    void TranslateIDs(int index, AudioObjectPropertySelector selector, std::vector<uint8_t>& bytes);
    OSStatus SystemPropertyData(const AudioObjectPropertyAddress& address, const PropertyValue& qualifier,
                                UInt32 maxSize, PropertyValue& out);
    bool SystemHas(AudioObjectPropertySelector selector) const;
    // A string property of a driver object, empty when it has none.
    std::string ReadString(Driver& d, AudioObjectID local, AudioObjectPropertySelector selector);
    std::vector<AudioObjectID> ReadIDs(Driver& d, AudioObjectID local, AudioObjectPropertySelector selector,
                                       AudioObjectPropertyScope scope);
    bool ReadUInt32(Driver& d, AudioObjectID local, AudioObjectPropertySelector selector, UInt32& out);

    Callbacks m_Callbacks;
    dispatch_queue_t m_Notifications;
    bool m_Quiet = false; // on the notification queue only
    std::mutex m_Mutex;   // guards the drivers, the devices and the storage
    std::vector<std::shared_ptr<Driver>> m_Drivers;
    std::vector<DeviceInfo> m_Devices;
    std::map<std::string, CFPropertyListRef> m_Storage;
};

} // namespace pyxa_audio_server
