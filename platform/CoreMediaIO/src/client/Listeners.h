// Property listeners of the client calls, with the platform's removal rule: a listener is never
// called after its removal returns. Removal waits for a call of that listener in progress on
// another thread; made from inside a listener call it does not wait.
#pragma once

#include <CoreMediaIO/CMIOHardwareObject.h>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace pyxa_cmio {

class ListenerTable
{
public:
    // False when that proc and data already listen there. `first` tells whether no other
    // listener had this object and address before.
    bool Add(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
             CMIOObjectPropertyListenerProc proc, void* data, bool* first);
    // False when no such listener. `last` tells whether none remains for this object and address.
    bool Remove(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                CMIOObjectPropertyListenerProc proc, void* data, bool* last);
    // Calls every listener of `object` whose address matches one of `changed`, with those.
    void Dispatch(CMIOObjectID object, const std::vector<CMIOObjectPropertyAddress>& changed);
    // The addresses listened to on `object`, one each.
    std::vector<CMIOObjectPropertyAddress> AddressesOf(CMIOObjectID object);
    void Clear();

    static bool Matches(const CMIOObjectPropertyAddress& listener, const CMIOObjectPropertyAddress& changed);

private:
    struct Entry
    {
        uint64_t id;
        CMIOObjectID object;
        CMIOObjectPropertyAddress address;
        CMIOObjectPropertyListenerProc proc;
        void* data;
    };
    static bool Same(const CMIOObjectPropertyAddress& a, const CMIOObjectPropertyAddress& b);

    std::mutex m_Mutex;
    std::condition_variable m_Idle;
    std::list<Entry> m_Entries;
    uint64_t m_NextId = 1;
    // Calls in progress: listener id and thread.
    std::vector<std::pair<uint64_t, std::thread::id>> m_Running;
};

} // namespace pyxa_cmio
