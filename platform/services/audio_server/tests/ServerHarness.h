#pragma once

// Helpers of the audio server's tests: a main-queue pump for a test program (whose main thread is
// busy with the tests), and the client calls wrapped for brevity.

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <pyxa_coreaudio/ClientCalls.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace server_test {

// Runs the dispatch main queue on a thread of its own while it lives.
class MainQueuePump
{
public:
    MainQueuePump();
    ~MainQueuePump();

private:
    static void Wake(void* context);
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Pending = false, m_Stop = false;
    std::thread m_Thread;
};

// A private runtime folder, made and named in PYXA_RUNTIME_DIR for the process.
std::string MakeRuntimeFolder();

AudioObjectPropertyAddress Addr(AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
using pyxa_coreaudio::MakeCommand;
inline AudioObjectID Translate(AudioObjectPropertySelector selector, const std::string& name)
{
    return pyxa_coreaudio::TranslateToObject(selector, name);
}
std::string GetString(AudioObjectID object, AudioObjectPropertySelector selector);
UInt32 GetUInt32(AudioObjectID object, AudioObjectPropertySelector selector);
std::vector<AudioObjectID> GetIDs(AudioObjectID object, AudioObjectPropertySelector selector,
                                  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
OSStatus Command(AudioObjectID plugIn, std::initializer_list<pyxa_coreaudio::CommandEntry> entries);
// Polls `done` until it holds or `limit` passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Counts the notifications of one property of one object.
class ChangeCounter
{
public:
    ChangeCounter(AudioObjectID object, AudioObjectPropertySelector selector);
    ~ChangeCounter();
    int Count();

private:
    static OSStatus Listener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data);
    AudioObjectID m_Object;
    AudioObjectPropertyAddress m_Address;
    std::mutex m_Mutex;
    int m_Count = 0;
};

} // namespace server_test
