/*
 * Encodes requests and decodes answers of the clock probe byte by byte, so the wire layout depends
 * on neither the host's byte order nor alignment.
 */
#include "media/SyncPacket.h"

#include <stdexcept>

namespace {
uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p)
{
    return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32;
}
void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void PutLe64(uint8_t* p, uint64_t v)
{
    PutLe32(p, uint32_t(v));
    PutLe32(p + 4, uint32_t(v >> 32));
}
} // namespace

void SSyncPacket::Serialize(uint8_t out[kSize]) const
{
    PutLe32(out, magic);
    PutLe32(out + 4, sessionId);
    PutLe64(out + 8, packetId);
    PutLe64(out + 16, sendTimeNs);
}

CSyncPacket::CSyncPacket(const uint8_t* data, size_t count, const uint64_t& arrivalNs)
    : m_ArrivalNs(arrivalNs)
{
    if (!data || count < SSyncPacket::kSize)
        throw std::runtime_error("SSyncPacket:: Network Data less then needed");
    m_Magic = Le32(data);
    m_SessionId = Le32(data + 4);
    // The 64-bit fields of an answer are the other way round from a request: the time stamp is at
    // byte 8, the identifier at 16.
    m_Timestamp = Le64(data + 8);
    m_PacketId = Le64(data + 16);
}
