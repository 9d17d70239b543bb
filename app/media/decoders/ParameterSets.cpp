/*
 * Locates the H.264 and H.265 parameter sets of an access unit and turns Annex B start codes into
 * 4-byte big-endian lengths. Both jobs rest on a scan for unit positions, and the lengths are
 * written only after that scan has ended, because they overwrite the start codes it looks for.
 * H.265 sets have to be located before the rewrite, as their finder reads Annex B alone; the H.264
 * finder also walks length-prefixed payloads.
 */
#include "media/decoders/ParameterSets.h"

#include "media/nal/AnnexB.h"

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

// Every NAL unit of an Annex B payload that begins with a start code at position 0.
bool SplitUnits(const uint8_t* data, size_t size, std::vector<annexb::SNalUnit>& units)
{
    annexb::CNalScanner scanner(data, size);
    annexb::SNalUnit unit;
    while (scanner.Next(unit))
        units.push_back(unit);
    return scanner.Valid();
}

} // namespace

bool FindStartCode(const uint8_t* data, size_t size, SStartCode* code)
{
    annexb::SStartCode found;
    if (!data || size < annexb::c_minAccessUnit || !annexb::FindStartCode(data, size, 0, found))
        return false;
    *code = {found.offset + found.length, found.length};
    return true;
}

SH264ParameterSets H264FindParameterSets(const uint8_t* data, size_t size)
{
    SH264ParameterSets sets;
    if (!data || size < annexb::c_minAccessUnit)
        return sets;
    annexb::CNalScanner scanner(data, size);
    if (scanner.Valid()) {
        annexb::SNalUnit unit;
        while (scanner.Next(unit)) {
            // The mask keeps the five type bits and the top bit, so a unit whose top bit is set
            // matches neither type: 0x67 gives 7, 0xE7 gives 0x87. A later unit of the same type
            // replaces an earlier one.
            const uint8_t type = data[unit.header] & 0x9F;
            if (type == 7)
                sets.sps = {unit.header, unit.size};
            else if (type == 8)
                sets.pps = {unit.header, unit.size};
        }
        return sets;
    }
    // Length-prefixed: a unit whose length runs past the end is not taken.
    for (size_t offset = 4; offset < size && offset >= 4;) {
        // The offset stands just past a 4-byte length, so this read stays inside the payload. With
        // a first length of 10 the unit covers bytes 4 to 13 and the next offset is 18.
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
    annexb::CNalScanner scanner(data, size);
    annexb::SNalUnit unit;
    // A payload that opens with a unit of type 0 to 9 yields no sets. The type is the six bits
    // below the top one: 0x40 gives 32, 0x42 gives 33, 0x44 gives 34.
    if (!scanner.Next(unit) || ((data[unit.header] >> 1) & 0x3F) < 10)
        return sets;
    // Up to the first picture; a unit without a start code after it is not taken.
    for (;;) {
        const uint8_t type = (data[unit.header] >> 1) & 0x3F;
        if (type <= 9 || (type >= 16 && type <= 21) || size - unit.header < annexb::c_minAccessUnit ||
            unit.last)
            break;
        if (type == 32)
            sets.vps = {unit.header, unit.size};
        else if (type == 33)
            sets.sps = {unit.header, unit.size};
        else if (type == 34)
            sets.pps = {unit.header, unit.size};
        if (!scanner.Next(unit))
            break;
    }
    return sets;
}

bool H264AnnexBToLengthPrefixed(uint8_t* data, size_t size)
{
    if (!data || size < annexb::c_minAccessUnit)
        return true;
    if (IsStartCode3(data))
        return false; // a leading 3-byte start code needs room too
    if (!(data[0] == 0 && IsStartCode3(data + 1)))
        return true;
    std::vector<annexb::SNalUnit> units;
    if (!SplitUnits(data, size, units))
        return true;
    // All units are checked before the first write, which keeps the payload untouched when the
    // answer is false.
    for (const annexb::SNalUnit& u : units)
        if (u.startCode.length != 4)
            return false;
    for (const annexb::SNalUnit& u : units)
        PutLength(data + u.startCode.offset, u.size);
    return true;
}

std::shared_ptr<CEncodedFrame> H265AnnexBToLengthPrefixed(const std::shared_ptr<CEncodedFrame>& frame)
{
    if (!frame)
        return frame;
    const uint8_t* data = frame->GetData();
    const size_t size = frame->GetSize();
    std::vector<annexb::SNalUnit> units;
    if (!SplitUnits(data, size, units))
        return frame;
    size_t shortCodes = 0;
    for (const annexb::SNalUnit& u : units)
        shortCodes += u.startCode.length == 3 ? 1 : 0;
    if (shortCodes == 0) {
        uint8_t* writable = frame->GetMutableData();
        for (const annexb::SNalUnit& u : units)
            PutLength(writable + u.startCode.offset, u.size);
        return frame;
    }
    // A 10-byte unit behind a 3-byte code and a 20-byte unit behind a 4-byte code take 37 bytes
    // before and 38 after.
    ByteVectorPtr payload = MakeByteVector(size + shortCodes);
    uint8_t* out = payload->data();
    for (const annexb::SNalUnit& u : units) {
        PutLength(out, u.size);
        std::memcpy(out + 4, data + u.header, u.size);
        out += 4 + u.size;
    }
    return std::make_shared<CEncodedFrame>(frame->GetTimestamp(), payload, frame->IsKeyFrame());
}
