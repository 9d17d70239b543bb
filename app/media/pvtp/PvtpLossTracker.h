// Loss tracking and resend bookkeeping of a PVTP receiver: which data packets came, which are
// missing and were asked for again, which wait to be confirmed, and the request and
// confirmation records sent but not yet acknowledged, repeated until they are. No I/O; time is
// given by the caller (host-clock nanoseconds). One thread uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace pvtp {

// Packet counts of the protocol statistics that the tracker keeps.
struct SPacketCounters
{
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t recovered = 0;
    uint64_t requested = 0;
};

class CLossTracker
{
public:
    // Outstanding requested packet numbers; beyond it no new requests until some age out.
    static constexpr size_t kMaxRequestedPackets = 4096;
    // Missing numbers found in one scan.
    static constexpr size_t kMaxMissingScan = 1024;

    // A data packet; true when it had been requested (it came in a resend).
    bool OnDataPacket(uint64_t packet, int64_t nowNs);

    // What the camera says about earlier requests: a variant-0 confirmation of a number (compared
    // as 32 bits), an acknowledged record id, and a run of numbers it resent (variant 1), whose
    // numbers that did not arrive may be requested again.
    void ForgetRequested32(uint32_t number);
    void Acknowledge(uint16_t requestId) { m_PendingRequests.erase(requestId); }
    void OnResentRun(uint64_t first, uint64_t count);

    // Numbers between the lowest and highest received packet that are neither received nor
    // requested, ascending, at most kMaxMissingScan.
    std::vector<uint64_t> MissingPackets() const;
    bool CanRequest() const { return !m_Received.empty() && m_Requested.size() < kMaxRequestedPackets; }
    // A number written into a resend request; counted as requested when `count` and new.
    void NoteRequested(uint64_t packet, int64_t nowNs, bool count);

    // Takes the lowest run of consecutive numbers waiting for confirmation, at most `maxRun`
    // long; returns its length (0 when none wait).
    size_t TakeConfirmationRun(uint64_t& first, size_t maxRun);
    bool HasUnconfirmed() const { return !m_ToConfirm.empty(); }

    // Keeps a request or confirmation record under the next record id (unless that id is still
    // waiting for its acknowledgement) and advances the id.
    uint16_t NextRecordId() const { return m_RecordId; }
    void StoreRecord(const uint8_t* bytes, size_t size, int64_t nowNs);
    // Appends the stored records last sent at least `intervalMs` ago that fit below `limit`.
    void RepeatRecords(uint8_t* buffer, size_t& pos, size_t limit, int64_t nowNs, uint32_t intervalMs);

    // Forgets records and packet numbers older than `maxAgeMs`; a tracked number that never
    // arrived counts as lost.
    void Age(int64_t nowNs, int64_t maxAgeMs);

    const SPacketCounters& Counters() const { return m_Counters; }

private:
    struct SRecordEntry
    {
        std::shared_ptr<std::vector<uint8_t>> bytes;
        int64_t created = 0;
        int64_t lastSent = 0;
    };

    std::set<uint64_t> m_Received;
    std::set<uint64_t> m_ToConfirm;
    void Unrequest(uint64_t packet);

    std::set<uint64_t> m_Requested;
    // The requested numbers by their low 32 bits, as the camera's confirmations name them.
    std::set<std::pair<uint32_t, uint64_t>> m_RequestedBy32;
    std::map<uint64_t, int64_t> m_Tracked; // first time received or requested
    std::map<uint16_t, SRecordEntry> m_PendingRequests;
    uint16_t m_RecordId = 0;
    SPacketCounters m_Counters;
};

// Whole milliseconds between two host-clock times, truncated.
inline int64_t ElapsedMs(int64_t nowNs, int64_t thenNs)
{
    return (nowNs - thenNs) / 1000000;
}

} // namespace pvtp
