/*
 * Keeps the registered listeners and calls them when properties change, without holding the lock
 * during a call, so a listener may add or remove listeners itself. Dispatch notes each call in
 * m_Running while it lasts; Remove and Clear first take entries out of the list, then wait on
 * m_Idle until no other thread is in a call that concerns them. Entries are known by number, so
 * one can vanish between two steps of a dispatch without harm.
 */
#include "Listeners.h"

#include <algorithm>

namespace pyxa_cmio {

// Exact equality, used to tell registrations apart: a wildcard here equals only another wildcard.
bool ListenerTable::Same(const CMIOObjectPropertyAddress& a, const CMIOObjectPropertyAddress& b)
{
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// A wildcard on either side fits anything in that field, but all three fields must agree: a
// wildcard selector with a different, specific scope does not match.
bool ListenerTable::Matches(const CMIOObjectPropertyAddress& l, const CMIOObjectPropertyAddress& c)
{
    return (l.mSelector == kCMIOObjectPropertySelectorWildcard ||
            c.mSelector == kCMIOObjectPropertySelectorWildcard || l.mSelector == c.mSelector) &&
           (l.mScope == kCMIOObjectPropertyScopeWildcard || c.mScope == kCMIOObjectPropertyScopeWildcard ||
            l.mScope == c.mScope) &&
           (l.mElement == kCMIOObjectPropertyElementWildcard ||
            c.mElement == kCMIOObjectPropertyElementWildcard || l.mElement == c.mElement);
}

bool ListenerTable::Add(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                        CMIOObjectPropertyListenerProc proc, void* data, bool* first)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    bool any = false;
    for (const Entry& e : m_Entries) {
        if (e.object != object || !Same(e.address, address))
            continue;
        // The same proc with different data counts as another listener.
        if (e.proc == proc && e.data == data)
            return false;
        any = true;
    }
    m_Entries.push_back(Entry{m_NextId++, object, address, proc, data});
    if (first)
        *first = !any;
    return true;
}

bool ListenerTable::Remove(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                           CMIOObjectPropertyListenerProc proc, void* data, bool* last)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    auto it = std::find_if(m_Entries.begin(), m_Entries.end(), [&](const Entry& e) {
        return e.object == object && Same(e.address, address) && e.proc == proc && e.data == data;
    });
    if (it == m_Entries.end())
        return false;
    // Copied before the erase, which invalidates the iterator; the wait below needs it.
    const uint64_t id = it->id;
    m_Entries.erase(it);
    if (last)
        *last = std::none_of(m_Entries.begin(), m_Entries.end(),
                             [&](const Entry& e) { return e.object == object && Same(e.address, address); });
    // Calls on this thread are left out, since a listener removing itself would otherwise wait for
    // its own return.
    const auto self = std::this_thread::get_id();
    m_Idle.wait(lock, [&] {
        return std::none_of(m_Running.begin(), m_Running.end(),
                            [&](const auto& r) { return r.first == id && r.second != self; });
    });
    return true;
}

void ListenerTable::Dispatch(CMIOObjectID object, const std::vector<CMIOObjectPropertyAddress>& changed)
{
    // Fixes who is to be called, in order of registration; listeners added during the dispatch are
    // not included.
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const Entry& e : m_Entries)
            if (e.object == object)
                ids.push_back(e.id);
    }
    const auto self = std::this_thread::get_id();
    for (uint64_t id : ids) {
        Entry entry{};
        std::vector<CMIOObjectPropertyAddress> matching;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            auto it =
                std::find_if(m_Entries.begin(), m_Entries.end(), [&](const Entry& e) { return e.id == id; });
            if (it == m_Entries.end())
                continue; // removed meanwhile
            entry = *it;
            for (const CMIOObjectPropertyAddress& a : changed)
                if (Matches(entry.address, a))
                    matching.push_back(a);
            if (matching.empty())
                continue;
            // Noted under the same lock as the lookup, so a removal sees either this call in
            // progress or an entry that will not be called.
            m_Running.emplace_back(id, self);
        }
        entry.proc(object, static_cast<UInt32>(matching.size()), matching.data(), entry.data);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // Takes out one record only, as a nested dispatch on this thread may have noted the
            // same listener twice.
            m_Running.erase(std::find(m_Running.begin(), m_Running.end(), std::make_pair(id, self)));
        }
        m_Idle.notify_all();
    }
}

std::vector<CMIOObjectPropertyAddress> ListenerTable::AddressesOf(CMIOObjectID object)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<CMIOObjectPropertyAddress> out;
    for (const Entry& e : m_Entries)
        if (e.object == object &&
            std::none_of(out.begin(), out.end(), [&](const auto& a) { return Same(a, e.address); }))
            out.push_back(e.address);
    return out;
}

// Waits for the calls of all listeners, not just one, except those on this thread.
void ListenerTable::Clear()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Entries.clear();
    const auto self = std::this_thread::get_id();
    m_Idle.wait(lock, [&] {
        return std::none_of(m_Running.begin(), m_Running.end(),
                            [&](const auto& r) { return r.second != self; });
    });
}

} // namespace pyxa_cmio
