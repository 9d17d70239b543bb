/*
 * Plays the audio server for the tests: it loads the driver bundle through CFPlugIn, initializes
 * the driver with a host table and then talks to it through its interface table. The host
 * callbacks record announced changes and answer whether a process is trusted; m_Mutex guards both
 * records, which the test's own calls share. Announcements queued on the main queue arrive only
 * when that queue is drained, so a test takes a change count, acts, and then waits for a higher
 * one. LogCapture separately redirects the system log to a temporary file.
 */
#include "DriverHarness.h"

#include <CoreFoundation/CFPlugInCOM.h>
#include <dispatch/dispatch_binding.h>
#include <os/log.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace driver_test {

AudioObjectPropertyAddress Addr(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope)
{
    return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

CFPlugInFactoryFunction LoadFactory()
{
    // Hands out the factory itself rather than an instance, so that a test can count references
    // from the first one. The plug-in stays referenced on success, since the returned pointer is
    // valid only while the bundle's code is loaded.
    CFStringRef path = CFStringCreateWithCString(nullptr, PYXA_AUDIO_DRIVER_BUNDLE, kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);
    CFPlugInRef plugIn = CFPlugInCreate(nullptr, url);
    CFRelease(url);
    CFRelease(path);
    if (!plugIn)
        return nullptr;
    return reinterpret_cast<CFPlugInFactoryFunction>(
        CFBundleGetFunctionPointerForName(CFPlugInGetBundle(plugIn), CFSTR("PyxaAudio_Create")));
}

DriverHarness::DriverHarness()
{
    // Host entries not set below stay null, so a driver that called one of them would crash the
    // test.
    m_Host.iface = {};
    m_Host.iface.PropertiesChanged = PropertiesChanged;
    m_Host.iface.IsApplicationProcess = IsApplicationProcess;
    m_Host.self = this;

    CFStringRef path = CFStringCreateWithCString(nullptr, PYXA_AUDIO_DRIVER_BUNDLE, kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);
    CFPlugInRef plugIn = CFPlugInCreate(nullptr, url);
    CFRelease(url);
    CFRelease(path);
    if (!plugIn) {
        // gtest's fatal assertions cannot be used in a constructor. The failure is recorded and
        // driver stays null, which the destructor checks.
        ADD_FAILURE() << "no driver bundle at " << PYXA_AUDIO_DRIVER_BUNDLE;
        return;
    }
    CFArrayRef factories = CFPlugInFindFactoriesForPlugInTypeInPlugIn(kAudioServerPlugInTypeUUID, plugIn);
    EXPECT_EQ(CFArrayGetCount(factories), 1);
    auto factory = static_cast<CFUUIDRef>(CFArrayGetValueAtIndex(factories, 0));
    auto unknown =
        static_cast<IUnknownVTbl**>(CFPlugInInstanceCreate(nullptr, factory, kAudioServerPlugInTypeUUID));
    CFRelease(factories);
    if (!unknown) {
        ADD_FAILURE() << "the factory made nothing";
        return;
    }
    // QueryInterface adds a reference of its own, so releasing the IUnknown one leaves exactly the
    // reference that the destructor gives back.
    void* found = nullptr;
    EXPECT_EQ((*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID),
                                         &found),
              S_OK);
    (*unknown)->Release(unknown);
    driver = static_cast<AudioServerPlugInDriverRef>(found);
    EXPECT_EQ((*driver)->Initialize(driver, &m_Host.iface), 0);
    // Runs what Initialize may have queued, so that it does not turn up later in a test's change
    // counts.
    DrainMainQueue();
}

DriverHarness::~DriverHarness()
{
    if (driver)
        (*driver)->Release(driver);
    // Blocks still queued run while m_Host and the records exist; the members are destroyed only
    // after this body.
    DrainMainQueue();
}

void DriverHarness::TrustProcess(pid_t pid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Trusted.insert(pid);
}

OSStatus DriverHarness::PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                          const AudioObjectPropertyAddress* addresses)
{
    // The driver was given the address of iface, the first member of Host, so the same address is
    // also that of the Host around it.
    DriverHarness* self = reinterpret_cast<const Host*>(host)->self;
    std::lock_guard<std::mutex> lock(self->m_Mutex);
    for (UInt32 i = 0; i < count; ++i)
        self->m_Changes.emplace_back(object, addresses[i].mSelector);
    self->m_Changed.notify_all();
    return 0;
}

Boolean DriverHarness::IsApplicationProcess(AudioServerPlugInHostRef host, pid_t pid)
{
    DriverHarness* self = reinterpret_cast<const Host*>(host)->self;
    std::lock_guard<std::mutex> lock(self->m_Mutex);
    return self->m_Trusted.count(pid) != 0;
}

OSStatus DriverHarness::Command(CFDictionaryRef command, pid_t sender)
{
    const AudioObjectPropertyAddress address = Addr('cmdc', kAudioObjectPropertyScopeWildcard);
    // The property's value is the dictionary reference, so the size passed is that of a pointer,
    // not of the dictionary.
    return (*driver)->SetPropertyData(driver, kAudioObjectPlugInObject, sender, &address, 0, nullptr,
                                      sizeof command, &command);
}

OSStatus DriverHarness::Command(std::initializer_list<pyxa_coreaudio::CommandEntry> entries, pid_t sender)
{
    CFDictionaryRef command = MakeCommand(entries);
    const OSStatus status = Command(command, sender);
    CFRelease(command);
    return status;
}

std::vector<AudioObjectID> DriverHarness::GetIDs(AudioObjectID object, AudioObjectPropertySelector selector,
                                                 AudioObjectPropertyScope scope)
{
    const AudioObjectPropertyAddress address = Addr(selector, scope);
    UInt32 size = 0;
    if ((*driver)->GetPropertyDataSize(driver, object, 0, &address, 0, nullptr, &size) != 0)
        return {};
    // The spare element keeps data() from being null when the size is 0. Two ids give size 8 and
    // three elements, which used / 4 = 2 cuts back.
    std::vector<AudioObjectID> ids(size / 4 + 1);
    UInt32 used = 0;
    if ((*driver)->GetPropertyData(driver, object, 0, &address, 0, nullptr, size, &used, ids.data()) != 0)
        return {};
    ids.resize(used / 4);
    return ids;
}

std::vector<AudioObjectID> DriverHarness::Devices()
{
    return GetIDs(kAudioObjectPlugInObject, 'dev#');
}

UInt32 DriverHarness::GetUInt32(AudioObjectID object, AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope scope)
{
    const AudioObjectPropertyAddress address = Addr(selector, scope);
    // The start value is returned when the driver writes nothing, so a failed read does not pass
    // for a plausible 0.
    UInt32 value = 0xDEADBEEF, used = 0;
    EXPECT_EQ((*driver)->GetPropertyData(driver, object, 0, &address, 0, nullptr, 4, &used, &value), 0);
    return value;
}

std::string DriverHarness::GetString(AudioObjectID object, AudioObjectPropertySelector selector,
                                     AudioObjectPropertyScope scope)
{
    const AudioObjectPropertyAddress address = Addr(selector, scope);
    CFTypeRef value = nullptr;
    UInt32 used = 0;
    if ((*driver)->GetPropertyData(driver, object, 0, &address, 0, nullptr, sizeof value, &used, &value) !=
            0 ||
        !value)
        return "<none>";
    std::string text;
    if (CFGetTypeID(value) == CFStringGetTypeID()) {
        char buffer[1024];
        if (CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer, kCFStringEncodingUTF8))
            text = buffer;
    } else if (CFGetTypeID(value) == CFURLGetTypeID()) {
        CFStringRef p = CFURLCopyFileSystemPath(static_cast<CFURLRef>(value), kCFURLPOSIXPathStyle);
        char buffer[1024];
        if (CFStringGetCString(p, buffer, sizeof buffer, kCFStringEncodingUTF8))
            text = buffer;
        CFRelease(p);
    }
    // The driver hands over a reference that the reader owns, for whichever type it was.
    CFRelease(value);
    return text;
}

AudioObjectID DriverHarness::DeviceWithUID(const std::string& uid)
{
    for (AudioObjectID device : Devices())
        if (GetString(device, 'uid ') == uid)
            return device;
    return 0;
}

void DriverHarness::DrainMainQueue()
{
    pyxa_dispatch::DrainMainQueue();
}

int DriverHarness::ChangeCount(AudioObjectID object, AudioObjectPropertySelector selector)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // m_Changes is never cleared, so counts only grow and tests compare them with an earlier
    // count.
    int n = 0;
    for (const auto& [o, s] : m_Changes)
        n += o == object && s == selector;
    return n;
}

bool DriverHarness::WaitForDeviceListChange(int seen, std::chrono::milliseconds limit)
{
    // Polls because the announcement is made by the draining itself. With seen = 3 it returns true
    // at the fourth announcement, so seen must be read before the action that causes it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        DrainMainQueue();
        if (ChangeCount(kAudioObjectPlugInObject, 'dev#') > seen)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

LogCapture::LogCapture()
{
    char path[] = "/tmp/pyxa-driver-log-XXXXXX";
    // mkstemp creates the file and writes its unique name into path; the descriptor is not needed
    // because the log is set by name.
    const int fd = mkstemp(path);
    if (fd >= 0)
        close(fd);
    m_Path = path;
    pyxa_os_log::SetSystemLogFile(m_Path.c_str());
}

LogCapture::~LogCapture()
{
    // The log is pointed away from the file before the file is removed.
    pyxa_os_log::SetSystemLogFile(std::getenv("PYXA_SYSTEM_LOG"));
    unlink(m_Path.c_str());
}

std::string LogCapture::Text() const
{
    // Reads the file anew on each call, so lines logged since the last call are included.
    std::ifstream in(m_Path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace driver_test
