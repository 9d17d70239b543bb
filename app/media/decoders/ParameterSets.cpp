#include "media/decoders/ParameterSets.h"

#include <cstring>
#include <vector>

namespace {

bool IsStartCode3(const uint8_t* p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

void PutLength(uint8_t* to, size_t length)
{
    to[0] = static_cast<uint8_t>(length >> 24);
    to[1] = static_cast<uint8_t>(length >> 16);
    to[2] = static_cast<uint8_t>(length >> 8);
    to[3] = static_cast<uint8_t>(length);
}

uint32_t GetLength(const uint8_t* from)
{
    return (uint32_t(from[0]) << 24) | (uint32_t(from[1]) << 16) | (uint32_t(from[2]) << 8) | from[3];
}

// Size of the NAL unit whose header is at `header`: up to two zero bytes followed by 00 or 01
// (the next start code, 4 or 3 bytes), stepping over emulation-prevention sequences 00 00 03.
size_t H264PayloadSize(const uint8_t* data, size_t size, size_t header)
{
    size_t i = header;
    while (i + 2 < size) {
        if (data[i] == 0 && data[i + 1] == 0) {
            if (data[i + 2] == 3) {
                i += 3;
                continue;
            }
            if (data[i + 2] == 0 || data[i + 2] == 1)
                return i - header;
        }
        ++i;
    }
    return size - header;
}

struct SUnit
{
    size_t code;   // position of the start code
    size_t length; // of the start code, 3 or 4
    size_t header; // position of the NAL unit header
    size_t size;   // of the NAL unit
};

// Every NAL unit of an Annex B payload that begins with a start code at position 0.
bool SplitUnits(const uint8_t* data, size_t size, std::vector<SUnit>& units)
{
    SStartCode first;
    if (!FindStartCode(data, size, &first) || first.after != first.length)
        return false;
    size_t code = 0, length = first.length, header = first.after;
    for (;;) {
        SStartCode next;
        if (header < size && FindStartCode(data + header, size - header, &next)) {
            const size_t nextCode = header + next.after - next.length;
            units.push_back({code, length, header, nextCode - header});
            code = nextCode;
            length = next.length;
            header = header + next.after;
        } else {
            units.push_back({code, length, header, size - header});
            return true;
        }
    }
}

} // namespace

bool FindStartCode(const uint8_t* data, size_t size, SStartCode* code)
{
    if (!data || size < 5)
        return false;
    if (IsStartCode3(data)) {
        *code = {3, 3};
        return true;
    }
    uint32_t window = (uint32_t(data[0]) << 16) | (uint32_t(data[1]) << 8) | data[2];
    for (size_t i = 3; i < size; ++i) {
        window = (window << 8) | data[i];
        if (window == 0x00000001) {
            *code = {i + 1, 4};
            return true;
        }
        if ((window & 0x00FFFFFF) == 0x00000001) {
            *code = {i + 1, 3};
            return true;
        }
    }
    return false;
}

SH264ParameterSets H264FindParameterSets(const uint8_t* data, size_t size)
{
    SH264ParameterSets sets;
    if (!data || size < 5)
        return sets;
    const bool annexB = IsStartCode3(data) || (data[0] == 0 && IsStartCode3(data + 1));
    if (annexB) {
        size_t pos = 0;
        while (size - pos >= 4) {
            size_t codeLength = 0;
            if (IsStartCode3(data + pos))
                codeLength = 3;
            else if (data[pos] == 0 && IsStartCode3(data + pos + 1))
                codeLength = 4;
            if (codeLength == 0) {
                ++pos;
                continue;
            }
            const size_t header = pos + codeLength;
            if (header >= size)
                break;
            const uint8_t type = data[header] & 0x9F;
            if (type == 7 || type == 8) {
                const size_t length = H264PayloadSize(data, size, header);
                (type == 7 ? sets.sps : sets.pps) = {header, length};
                pos = header + length;
            } else {
                pos = header + 1;
            }
        }
        return sets;
    }
    // Length-prefixed: a unit whose length runs past the end is not taken.
    for (size_t offset = 4; offset < size && offset >= 4;) {
        const size_t length = GetLength(data + offset - 4);
        if (length == 0)
            break;
        if (length <= size - offset) {
            const uint8_t type = data[offset] & 0x9F;
            if (type == 7)
                sets.sps = {offset, length};
            else if (type == 8)
                sets.pps = {offset, length};
        }
        if (length > size - offset)
            break;
        offset += length + 4;
    }
    return sets;
}

SH265ParameterSets H265FindParameterSets(const uint8_t* data, size_t size)
{
    SH265ParameterSets sets;
    SStartCode first;
    if (!data || size < 5 || !FindStartCode(data, size, &first) || first.after != first.length)
        return sets;
    size_t header = first.after;
    uint8_t type = (data[header] >> 1) & 0x3F;
    if (type < 10)
        return sets;
    while (type > 9 && !(type >= 16 && type <= 21) && size - header >= 5) {
        SStartCode next;
        if (!FindStartCode(data + header, size - header, &next))
            break;
        const size_t length = next.after - next.length;
        if (type == 32)
            sets.vps = {header, length};
        else if (type == 33)
            sets.sps = {header, length};
        else if (type == 34)
            sets.pps = {header, length};
        header += next.after;
        if (header >= size)
            break;
        type = (data[header] >> 1) & 0x3F;
    }
    return sets;
}

bool H264AnnexBToLengthPrefixed(uint8_t* data, size_t size)
{
    if (!data || size < 5)
        return true;
    if (IsStartCode3(data))
        return false; // a leading 3-byte start code needs room too
    if (!(data[0] == 0 && IsStartCode3(data + 1)))
        return true;
    std::vector<SUnit> units;
    if (!SplitUnits(data, size, units))
        return true;
    for (const SUnit& u : units)
        if (u.length != 4)
            return false;
    for (const SUnit& u : units)
        PutLength(data + u.code, u.size);
    return true;
}

std::shared_ptr<CEncodedFrame> H265AnnexBToLengthPrefixed(const std::shared_ptr<CEncodedFrame>& frame)
{
    if (!frame)
        return frame;
    const uint8_t* data = frame->GetData();
    const size_t size = frame->GetSize();
    std::vector<SUnit> units;
    if (!SplitUnits(data, size, units))
        return frame;
    size_t shortCodes = 0;
    for (const SUnit& u : units)
        shortCodes += u.length == 3 ? 1 : 0;
    if (shortCodes == 0) {
        uint8_t* writable = frame->GetMutableData();
        for (const SUnit& u : units)
            PutLength(writable + u.code, u.size);
        return frame;
    }
    ByteVectorPtr payload = MakeByteVector(size + shortCodes);
    uint8_t* out = payload->data();
    for (const SUnit& u : units) {
        PutLength(out, u.size);
        std::memcpy(out + 4, data + u.header, u.size);
        out += 4 + u.size;
    }
    return std::make_shared<CEncodedFrame>(frame->GetTimestamp(), payload, frame->IsKeyFrame());
}
