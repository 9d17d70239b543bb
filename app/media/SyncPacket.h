// The 24-byte clock-probe record and one received answer.
#pragma once

#include <cstddef>
#include <cstdint>

// Little-endian on the wire, no padding. A request sends only its first 16 bytes; the send time
// stays with the host.
struct SSyncPacket
{
    static constexpr size_t kSize = 24;
    static constexpr size_t kRequestSize = 16;

    uint32_t magic = 0;      // "CMRP" in a request
    uint32_t sessionId = 0;  // sync session identifier of the input
    uint64_t packetId = 0;   // answer: the camera's time stamp
    uint64_t sendTimeNs = 0; // answer: the packet identifier being answered

    static constexpr uint32_t kMagicValue = 0x50524D43u; // "CMRP" read little-endian

    void Serialize(uint8_t out[kSize]) const;
};

class CSyncPacket
{
public:
    // Copies the record fields; fewer than 24 bytes raise std::runtime_error.
    CSyncPacket(const uint8_t* data, size_t count, const uint64_t& arrivalNs);
    virtual ~CSyncPacket() = default;

    uint64_t GetTimestamp() const { return m_Timestamp; }
    uint64_t GetPacketId() const { return m_PacketId; }
    const uint64_t& GetArrivalTime() const { return m_ArrivalNs; }
    uint32_t GetMagic() const { return m_Magic; }
    uint32_t GetSessionId() const { return m_SessionId; }

    static constexpr uint64_t kNoTimestamp = 0xFFFFFFFFFFFFFFFFull;

private:
    uint64_t m_ArrivalNs;
    uint32_t m_Magic;
    uint32_t m_SessionId;
    uint64_t m_Timestamp;
    uint64_t m_PacketId;
};
