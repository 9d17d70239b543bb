#pragma once

// A host for the driver in the test process: loads the driver bundle of the build tree through
// its factory, as the audio server does, and records what the driver tells its host.

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CoreFoundation.h>
#include <pyxa_coreaudio/ClientCalls.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace driver_test {

using pyxa_coreaudio::MakeCommand;

AudioObjectPropertyAddress Addr(AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

// The factory of the driver bundle in the build tree.
CFPlugInFactoryFunction LoadFactory();

class DriverHarness
{
public:
    DriverHarness();
    ~DriverHarness();
    DriverHarness(const DriverHarness&) = delete;
    DriverHarness& operator=(const DriverHarness&) = delete;

    AudioServerPlugInDriverRef driver = nullptr;
    AudioServerPlugInDriverInterface* operator->() const { return *driver; }

    // Processes the host trusts as the application.
    void TrustProcess(pid_t pid);
    // Writes the command into 'cmdc' as the server does for a client of that process.
    OSStatus Command(CFDictionaryRef command, pid_t sender);
    OSStatus Command(std::initializer_list<pyxa_coreaudio::CommandEntry> entries, pid_t sender);

    // The plug-in's 'dev#' as the host reads it now.
    std::vector<AudioObjectID> Devices();
    // The device whose 'uid ' is `uid`, 0 when none.
    AudioObjectID DeviceWithUID(const std::string& uid);
    UInt32 GetUInt32(AudioObjectID object, AudioObjectPropertySelector selector,
                     AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    std::string GetString(AudioObjectID object, AudioObjectPropertySelector selector,
                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    std::vector<AudioObjectID> GetIDs(AudioObjectID object, AudioObjectPropertySelector selector,
                                      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

    // Runs what the driver queued on the main queue (its device-list announcements).
    void DrainMainQueue();
    // How many times the driver said that `selector` of `object` changed.
    int ChangeCount(AudioObjectID object, AudioObjectPropertySelector selector);
    // Waits, draining the main queue, until the plug-in has announced 'dev#' more than `seen`
    // times; false after `limit`.
    bool WaitForDeviceListChange(int seen, std::chrono::milliseconds limit);

private:
    struct Host
    {
        AudioServerPlugInHostInterface iface;
        DriverHarness* self;
    };
    static OSStatus PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                      const AudioObjectPropertyAddress* addresses);
    static Boolean IsApplicationProcess(AudioServerPlugInHostRef host, pid_t pid);

    Host m_Host;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> m_Changes;
    std::set<pid_t> m_Trusted;
};

// Captures the system log into a file of its own for the life of the object.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    std::string Text() const;
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    std::string m_Path;
};

} // namespace driver_test
