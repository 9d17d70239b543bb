/*
 * Runs the dispatch main queue on a helper thread and wraps CoreAudio client calls so that a test
 * can read a property, send a command or await a change in one line. Wake only raises a flag under
 * the pump's mutex, and the thread does the draining outside that mutex. The property readers
 * build their address through Addr and turn a failure into a recognisable value instead of a
 * status. Notification counts are kept under a lock because listeners may be called on another
 * thread than the test's.
 */
#include "ServerHarness.h"

#include <dispatch/dispatch_binding.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace server_test {

MainQueuePump::MainQueuePump()
{
    m_Thread = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;) {
            // The flag outlasts the notification, so a wake that comes before this wait begins is
            // not lost.
            m_Wake.wait(lock, [this] { return m_Pending || m_Stop; });
            if (m_Stop)
                return;
            // Cleared before the drain: a wake that arrives during it sets the flag again and
            // causes another pass. Clearing afterwards would erase that wake.
            m_Pending = false;
            lock.unlock();
            pyxa_dispatch::DrainMainQueue();
            lock.lock();
        }
    });
    pyxa_dispatch::BindMainQueue(10, Wake, this);
}

MainQueuePump::~MainQueuePump()
{
    pyxa_dispatch::UnbindMainQueue(10);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
}

void MainQueuePump::Wake(void* context)
{
    auto* self = static_cast<MainQueuePump*>(context);
    {
        std::lock_guard<std::mutex> lock(self->m_Mutex);
        self->m_Pending = true;
    }
    self->m_Wake.notify_all();
}

std::string MakeRuntimeFolder()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char folder[] = "/tmp/pyxa-audio-test-XXXXXX";
    if (!mkdtemp(folder))
        return {};
    setenv("PYXA_RUNTIME_DIR", folder, 1);
    return folder;
}

AudioObjectPropertyAddress Addr(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope)
{
    return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

std::string GetString(AudioObjectID object, AudioObjectPropertySelector selector)
{
    const AudioObjectPropertyAddress address = Addr(selector);
    CFStringRef value = nullptr;
    UInt32 size = sizeof value;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != 0 || !value)
        return "<none>";
    char buffer[1024] = {};
    if (CFGetTypeID(value) == CFStringGetTypeID())
        CFStringGetCString(value, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(value);
    return buffer;
}

UInt32 GetUInt32(AudioObjectID object, AudioObjectPropertySelector selector)
{
    const AudioObjectPropertyAddress address = Addr(selector);
    // The preset survives a call that fails without writing, which tells it apart from a real 0.
    UInt32 value = 0xDEADBEEF, size = sizeof value;
    AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    return value;
}

std::vector<AudioObjectID> GetIDs(AudioObjectID object, AudioObjectPropertySelector selector,
                                  AudioObjectPropertyScope scope)
{
    const AudioObjectPropertyAddress address = Addr(selector, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != 0)
        return {};
    // The spare slot allows for one object appearing between the two calls. For 12 bytes reported,
    // 4 slots are offered, and the resize below trims them to what was returned.
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID) + 1);
    size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, ids.data()) != 0)
        return {};
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

OSStatus Command(AudioObjectID plugIn, std::initializer_list<pyxa_coreaudio::CommandEntry> entries)
{
    CFDictionaryRef command = MakeCommand(entries);
    const OSStatus status = pyxa_coreaudio::SendCommand(plugIn, command);
    CFRelease(command);
    return status;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

ChangeCounter::ChangeCounter(AudioObjectID object, AudioObjectPropertySelector selector)
    : m_Object(object), m_Address(Addr(selector, kAudioObjectPropertyScopeWildcard))
{
    // With the scope also a wildcard, a change of the selector counts whatever its scope or
    // element.
    m_Address.mElement = kAudioObjectPropertyElementWildcard;
    AudioObjectAddPropertyListener(m_Object, &m_Address, Listener, this);
}

ChangeCounter::~ChangeCounter()
{
    AudioObjectRemovePropertyListener(m_Object, &m_Address, Listener, this);
}

int ChangeCounter::Count()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Count;
}

OSStatus ChangeCounter::Listener(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress*, void* data)
{
    auto* self = static_cast<ChangeCounter*>(data);
    std::lock_guard<std::mutex> lock(self->m_Mutex);
    // One call can report several addresses: three in one call add 3.
    self->m_Count += static_cast<int>(count);
    return 0;
}

} // namespace server_test
