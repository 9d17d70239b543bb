#pragma once

// Property listeners of a backend. A listener is called with the changed addresses its own
// address matches (wildcards match anything); it is never called after its removal returns:
// removal waits for a call in progress, unless it is made from within a listener call on the
// same thread.

#include <CoreAudio/AudioHardware.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pyxa_coreaudio {

class ListenerSet
{
public:
    // Adding the same listener (object, address, proc, client data) twice keeps one.
    void Add(AudioObjectID object, const AudioObjectPropertyAddress& address,
             AudioObjectPropertyListenerProc proc, void* clientData);
    // False when no such listener was added.
    bool Remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                AudioObjectPropertyListenerProc proc, void* clientData);
    void Dispatch(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed);
    void Clear();

    static bool Matches(const AudioObjectPropertyAddress& listened,
                        const AudioObjectPropertyAddress& changed);

private:
    struct Entry
    {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        AudioObjectPropertyListenerProc proc;
        void* clientData;
    };
    std::mutex m_Mutex;
    std::condition_variable m_Idle;
    std::map<uint64_t, Entry> m_Entries;
    uint64_t m_Next = 1;
    // Calls in progress: listener id and the thread making the call.
    std::multimap<uint64_t, std::thread::id> m_Running;
};

} // namespace pyxa_coreaudio
