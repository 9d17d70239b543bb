/*
 * Keeps registered listeners under ids and calls those whose address matches a change. Dispatch
 * makes the calls without m_Mutex, so a listener may add or remove listeners itself, and notes
 * each call in m_Running. Remove erases the entry first and then waits on m_Idle until no other
 * thread is still calling it.
 */
#include "ListenerSet.h"

namespace pyxa_coreaudio {
namespace {
bool Same(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b)
{
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}
} // namespace

bool ListenerSet::Matches(const AudioObjectPropertyAddress& listened,
                          const AudioObjectPropertyAddress& changed)
{
    // A wildcard on either side matches. A listener for one selector with wildcard scope and
    // element hears that selector in every scope, but a differing selector still fails the whole
    // match.
    auto match = [](UInt32 a, UInt32 b, UInt32 wildcard) { return a == wildcard || b == wildcard || a == b; };
    return match(listened.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
           match(listened.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
           match(listened.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

void ListenerSet::Add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                      AudioObjectPropertyListenerProc proc, void* clientData)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& [id, e] : m_Entries)
        if (e.object == object && Same(e.address, address) && e.proc == proc && e.clientData == clientData)
            return;
    m_Entries.emplace(m_Next++, Entry{object, address, proc, clientData});
}

bool ListenerSet::Remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         AudioObjectPropertyListenerProc proc, void* clientData)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Ids start at 1, so 0 stands for no match.
    uint64_t removed = 0;
    for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it) {
        const Entry& e = it->second;
        if (e.object == object && Same(e.address, address) && e.proc == proc && e.clientData == clientData) {
            removed = it->first;
            m_Entries.erase(it);
            break;
        }
    }
    if (!removed)
        return false;
    const std::thread::id self = std::this_thread::get_id();
    // Calls made by this thread don't count: a listener removing itself would otherwise wait for
    // its own return. Waiting releases m_Mutex, which Dispatch needs to take its call out of
    // m_Running.
    m_Idle.wait(lock, [&] {
        auto range = m_Running.equal_range(removed);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second != self)
                return false;
        return true;
    });
    return true;
}

void ListenerSet::Dispatch(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed)
{
    // Only ids are kept, and each is looked up again before its call, so a listener removed by an
    // earlier one in this round is skipped.
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& [id, e] : m_Entries)
            if (e.object == object)
                ids.push_back(id);
    }
    const std::thread::id self = std::this_thread::get_id();
    for (uint64_t id : ids) {
        Entry entry;
        std::multimap<uint64_t, std::thread::id>::iterator running;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            auto it = m_Entries.find(id);
            if (it == m_Entries.end())
                continue; // removed meanwhile
            entry = it->second;
            // Noted under the same lock as the lookup; otherwise a Remove in between would find no
            // call to wait for and return before the call begins.
            running = m_Running.emplace(id, self);
        }
        std::vector<AudioObjectPropertyAddress> matching;
        for (const AudioObjectPropertyAddress& a : changed)
            if (Matches(entry.address, a))
                matching.push_back(a);
        if (!matching.empty())
            entry.proc(object, static_cast<UInt32>(matching.size()), matching.data(), entry.clientData);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Running.erase(running);
        }
        m_Idle.notify_all();
    }
}

void ListenerSet::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Entries.clear();
}

} // namespace pyxa_coreaudio
