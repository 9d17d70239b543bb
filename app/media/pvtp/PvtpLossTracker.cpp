/*
 * Tracks which packets arrived, which were requested again and which still need confirming, and
 * keeps sent records for repetition. Gaps between received numbers come out of MissingPackets, and
 * NoteRequested keeps them from being listed again. A received or requested number stays tracked
 * until Age drops it from all the sets together.
 */
#include "media/pvtp/PvtpLossTracker.h"

#include <cstring>

namespace pvtp {

bool CLossTracker::OnDataPacket(uint64_t packet, int64_t now)
{
    if (m_Received.insert(packet).second)
        ++m_Counters.received;
    m_ToConfirm.insert(packet);
    // An existing entry keeps its time, so neither a duplicate nor the arrival of a requested
    // packet extends its age.
    m_Tracked.emplace(packet, now);
    if (m_Requested.count(packet)) {
        ++m_Counters.recovered;
        return true;
    }
    return false;
}

void CLossTracker::Unrequest(uint64_t packet)
{
    if (m_Requested.erase(packet))
        m_RequestedBy32.erase({uint32_t(packet), packet});
}

// Several packets can share their low 32 bits, such as 5 and 0x100000005; all of them are
// forgotten. They stay tracked, so requesting them again does not raise the counter twice.
void CLossTracker::ForgetRequested32(uint32_t number)
{
    auto it = m_RequestedBy32.lower_bound({number, 0});
    while (it != m_RequestedBy32.end() && it->first == number) {
        m_Requested.erase(it->second);
        it = m_RequestedBy32.erase(it);
    }
}

void CLossTracker::OnResentRun(uint64_t first, uint64_t count)
{
    // A packet still absent loses its request mark, so MissingPackets can list it again.
    for (uint64_t i = 0; i <= count; ++i)
        if (!m_Received.count(first + i))
            Unrequest(first + i);
}

std::vector<uint64_t> CLossTracker::MissingPackets() const
{
    std::vector<uint64_t> out;
    if (m_Received.size() < 2)
        return out;
    auto req = m_Requested.begin();
    for (auto it = m_Received.begin(), next = std::next(it); next != m_Received.end(); it = next++) {
        uint64_t x = *it + 1;
        // One search per gap is enough, as both sides then ascend together. With 5 and 9 received
        // and 7 requested, the result is 6 and 8.
        req = m_Requested.lower_bound(x);
        while (x < *next && out.size() < kMaxMissingScan) {
            if (req != m_Requested.end() && *req == x) {
                ++x;
                ++req;
                continue;
            }
            out.push_back(x++);
        }
        if (out.size() >= kMaxMissingScan)
            break;
    }
    return out;
}

void CLossTracker::NoteRequested(uint64_t packet, int64_t now, bool count)
{
    if (m_Requested.insert(packet).second)
        m_RequestedBy32.emplace(uint32_t(packet), packet);
    if (m_Tracked.emplace(packet, now).second && count)
        ++m_Counters.requested;
}

// Takes consecutive numbers from the lowest on: {4, 5, 6, 9} with maxRun 2 gives first 4 and
// length 2, leaving 6 and 9. When nothing waits, `first` is left unset.
size_t CLossTracker::TakeConfirmationRun(uint64_t& first, size_t maxRun)
{
    if (m_ToConfirm.empty())
        return 0;
    first = *m_ToConfirm.begin();
    size_t run = 0;
    auto it = m_ToConfirm.begin();
    while (it != m_ToConfirm.end() && run < maxRun && *it == first + run) {
        it = m_ToConfirm.erase(it);
        ++run;
    }
    return run;
}

void CLossTracker::StoreRecord(const uint8_t* bytes, size_t size, int64_t now)
{
    if (!m_PendingRequests.count(m_RecordId)) {
        SRecordEntry e;
        e.bytes = std::make_shared<std::vector<uint8_t>>(bytes, bytes + size);
        e.created = now;
        e.lastSent = now;
        m_PendingRequests.emplace(m_RecordId, std::move(e));
    }
    ++m_RecordId;
}

void CLossTracker::RepeatRecords(uint8_t* buf, size_t& pos, size_t limit, int64_t now, uint32_t intervalMs)
{
    for (auto& entry : m_PendingRequests) {
        SRecordEntry& e = entry.second;
        if (ElapsedMs(now, e.lastSent) < int64_t(intervalMs))
            continue;
        // A record that does not fit stays due for the next call, while a shorter one after it may
        // still go out.
        if (pos + e.bytes->size() > limit)
            continue;
        std::memcpy(buf + pos, e.bytes->data(), e.bytes->size());
        pos += e.bytes->size();
        e.lastSent = now;
    }
}

void CLossTracker::Age(int64_t now, int64_t maxAge)
{
    for (auto it = m_PendingRequests.begin(); it != m_PendingRequests.end();) {
        // Age runs from creation, so repeating a record does not prolong its life.
        if (ElapsedMs(now, it->second.created) > maxAge)
            it = m_PendingRequests.erase(it);
        else
            ++it;
    }
    while (!m_Tracked.empty() && ElapsedMs(now, m_Tracked.begin()->second) > maxAge) {
        const uint64_t n = m_Tracked.begin()->first;
        Unrequest(n);
        // Tracked but not received means it was requested and never came.
        if (!m_Received.erase(n))
            ++m_Counters.lost;
        m_ToConfirm.erase(n);
        m_Tracked.erase(m_Tracked.begin());
    }
}

} // namespace pvtp
