/*
 * Decodes the lens and crop records from a frame's SEI units. ForEachSei hands every unit to a
 * lambda, IsRecord picks the matching kind, and size checks run before the body is read at fixed
 * offsets. A later valid record replaces an earlier one; with none, the caller gets a
 * default-constructed value.
 */
#include "media/sei/SeiReaders.h"

#include <cstring>
#include <iostream>

namespace {

constexpr size_t kIdentifierOffset = 2;
constexpr size_t kHeadLength = kIdentifierOffset + sei::c_identifierLength; // type, size, identifier
constexpr size_t kLensRecordLength = 56;
constexpr size_t kCropRecordLength = 26;

// The payload type and identifier are tested before the size, so that one kind of record is never
// reported as a malformed record of the other kind.
bool IsRecord(const uint8_t* p, size_t available, const uint8_t (&id)[sei::c_identifierLength])
{
    // The length test comes first, so the type and identifier are read only when 18 bytes are
    // there.
    return available >= kHeadLength && p[0] == sei::c_userDataUnregistered &&
           std::memcmp(p + kIdentifierOffset, id, sei::c_identifierLength) == 0;
}

float Code30(const uint8_t* b)
{
    // Seven, eight, seven and eight bits make a 30-bit code in units of 1/32768: bytes 00 01 00 00
    // give 32768, so 1.0.
    const uint32_t code = (uint32_t(b[0] & 0x7F) << 23) | (uint32_t(b[1]) << 15) |
                          (uint32_t(b[2] & 0x7F) << 8) | uint32_t(b[3]);
    return static_cast<float>(code) * 3.0517578125e-05f;
}

float Code15(const uint8_t* b)
{
    // 80 00 gives 0 and 7f ff gives 32767 + 1, so exactly 1.0; both ends of the range can be
    // written.
    uint32_t code = (uint32_t(b[0] & 0x7F) << 8) | uint32_t(b[1]);
    if ((b[0] & 0x80) == 0)
        code += 1;
    return static_cast<float>(static_cast<double>(code) * (1.0 / 32768.0));
}

} // namespace

MftLensSei ReadLensSei::Read(const uint8_t* data, size_t size) const
{
    MftLensSei result;
    ForEachSei(data, size, [&](const uint8_t* p, size_t available) {
        if (!IsRecord(p, available, sei::c_lensIdentifier))
            return;
        if (p[1] < sei::c_lensPayloadSize) {
            std::cerr << "[ReadLensSei] wrong SEI size 54 != " << unsigned(p[1]) << std::endl;
            return;
        }
        // The size byte may promise more than the frame still holds.
        if (available < kLensRecordLength)
            return;
        MftLensSei lens;
        lens.focus1 = static_cast<uint16_t>(Code30(p + 18));
        lens.focus2 = static_cast<uint16_t>(Code30(p + 22));
        lens.focus3 = static_cast<uint16_t>(Code30(p + 26));
        lens.aperture1 = Code30(p + 30);
        lens.aperture2 = Code30(p + 34);
        lens.aperture3 = Code30(p + 38);
        lens.zoom1 = Code30(p + 42);
        lens.zoom2 = Code30(p + 46);
        lens.zoom3 = Code30(p + 50);
        lens.flags = p[55] & 0x7F;
        result = lens;
    });
    return result;
}

Rectf ReadCropSei::Read(const uint8_t* data, size_t size) const
{
    Rectf result;
    ForEachSei(data, size, [&](const uint8_t* p, size_t available) {
        if (!IsRecord(p, available, sei::c_cropIdentifier) || p[1] != sei::c_cropPayloadSize ||
            available < kCropRecordLength)
            return;
        Rectf crop;
        crop.width = Code15(p + 18);
        crop.x = Code15(p + 20);
        crop.height = Code15(p + 22);
        crop.y = Code15(p + 24);
        result = crop;
    });
    return result;
}
