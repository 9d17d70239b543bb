// An in-process stand-in for the audio server, for unit tests of code that uses the client calls
// (the application's virtual-device side): install it with SetAudioBackend. Tests build the
// object tree, see every property write, script the answers, send notifications and run IO
// cycles by hand. Listeners and IOProcs run on the thread of the test call that triggers them.
#pragma once

#include <pyxa_coreaudio/AudioBackend.h>
#include <pyxa_coreaudio/Wire.h>

#include <CoreFoundation/CoreFoundation.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace pyxa_coreaudio {

class ListenerSet;

class FakeAudioSystem final : public IAudioBackend
{
public:
    // One property write as the backend received it.
    struct Write
    {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        std::vector<uint8_t> bytes;
        std::shared_ptr<wire::CFHolder> value; // a Core Foundation value written by reference
    };
    // Answers a write; the default stores plain data into an existing settable property.
    using WriteHandler = std::function<OSStatus(const Write&)>;

    FakeAudioSystem();
    ~FakeAudioSystem() override;

    // A plug-in that 'bidp' finds by its bundle identifier.
    AudioObjectID AddPlugIn(const std::string& bundleID);
    // A device listed in the system's 'dev#' and found by 'uidd', with 'uid ', 'lnam', a stream
    // in the scope of each direction it has, 'goin' and 'gone' 0.
    AudioObjectID AddDevice(const std::string& uid, const std::string& name, bool input, bool output);
    void RemoveDevice(AudioObjectID device);
    // Property values: plain data, or a Core Foundation value (handed out as a new reference).
    void SetProperty(AudioObjectID object, AudioObjectPropertySelector selector, std::vector<uint8_t> bytes,
                     bool settable = false, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    void SetProperty(AudioObjectID object, AudioObjectPropertySelector selector, CFTypeRef value,
                     bool settable = false, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    // A property whose writes are Core Foundation values (a 'plst' custom property such as 'cmdc').
    void DeclareValueProperty(AudioObjectID object, AudioObjectPropertySelector selector);
    void SetUInt32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 value);

    void OnWrite(WriteHandler handler);
    std::vector<Write> Writes();

    // Tells the listeners of the object that the property changed.
    void NotifyChanged(AudioObjectID object, AudioObjectPropertySelector selector);
    // Sets a device's 'gone' and tells its listeners.
    void SetRunningSomewhere(AudioObjectID device, bool running);

    bool IsStarted(AudioObjectID device);
    // One IO cycle of the device's started IOProcs: `input` (interleaved stereo) in, their mixed
    // output back.
    std::vector<float> RunIOCycle(AudioObjectID device, UInt32 frames, const AudioTimeStamp& now,
                                  const AudioTimeStamp& inputTime, const AudioTimeStamp& outputTime,
                                  const std::vector<float>& input = {});

    Boolean HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    OSStatus IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                Boolean* outIsSettable) override;
    OSStatus GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32 qualifierSize, const void* qualifier, UInt32* outSize) override;
    OSStatus GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                             void* outData) override;
    OSStatus SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             UInt32 qualifierSize, const void* qualifier, UInt32 size,
                             const void* data) override;
    OSStatus AddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 AudioObjectPropertyListenerProc listener, void* clientData) override;
    OSStatus RemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    AudioObjectPropertyListenerProc listener, void* clientData) override;
    OSStatus CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID* outID) override;
    OSStatus DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) override;
    OSStatus Start(AudioObjectID device, AudioDeviceIOProcID id) override;
    OSStatus Stop(AudioObjectID device, AudioDeviceIOProcID id) override;

private:
    struct Property
    {
        std::vector<uint8_t> bytes;
        std::shared_ptr<wire::CFHolder> value;
        bool settable = false;
    };
    struct Device
    {
        std::string uid;
        bool input = false, output = false;
    };
    struct Proc
    {
        AudioObjectID device;
        AudioDeviceIOProc proc;
        void* clientData;
        bool started;
    };
    using Key = std::tuple<AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope>;

    // Under the mutex: the property of the address (its scope, else the global one), or null.
    Property* Find(AudioObjectID object, const AudioObjectPropertyAddress& address);
    bool Exists(AudioObjectID object) const;
    // Under the mutex: the IOProc of that id on that device, or the end of the list.
    std::map<uintptr_t, Proc>::iterator FindProc(AudioObjectID device, AudioDeviceIOProcID id);
    // Under the mutex: a property of the system object answered from the tree.
    OSStatus SystemProperty(const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                            const void* qualifier, Property& out);

    std::mutex m_Mutex;
    AudioObjectID m_NextID = 100;
    std::map<AudioObjectID, std::string> m_PlugIns;
    std::map<AudioObjectID, Device> m_Devices;
    std::vector<AudioObjectID> m_DeviceOrder;
    std::map<Key, Property> m_Properties;
    std::set<std::pair<AudioObjectID, AudioObjectPropertySelector>> m_ValueProperties;
    std::vector<Write> m_Writes;
    WriteHandler m_WriteHandler;
    std::map<uintptr_t, Proc> m_Procs;
    uintptr_t m_NextProc = 0x1000;
    std::unique_ptr<ListenerSet> m_Listeners;
};

} // namespace pyxa_coreaudio
