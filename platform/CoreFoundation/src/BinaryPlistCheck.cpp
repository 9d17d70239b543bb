// Layout of a binary property list: "bplist00", the objects, an offset table (one offset per
// object), and a 32-byte trailer: six unused bytes, the offset size, the reference size, the
// object count, the top object's index and the offset table's position (8 bytes each, big-endian).
// An object starts with a marker byte: its kind in the high four bits, a size or count in the low
// four (15: the count follows as an integer object).

#include "BinaryPlistCheck.h"

#include <cstring>
#include <vector>

namespace cf_internal {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

uint64_t ReadBigEndian(const uint8_t* p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

// Where an object's references lie, and what it weighs itself.
struct SObject
{
    bool container = false;
    bool dictionary = false;
    uint64_t references = 0; // a dictionary's keys first, then its values
    size_t referencesAt = 0;
    uint64_t weight = 0;
};

class CChecker
{
public:
    CChecker(const uint8_t* data, size_t size, const SPlistBounds& bounds, std::string* error)
        : m_Data(data), m_Size(size), m_Bounds(bounds), m_Error(error)
    {
    }

    bool Run()
    {
        if (m_Size > m_Bounds.maxBytes)
            return Fail("property list too large");
        if (m_Data == nullptr || m_Size < kHeaderSize + kTrailerSize ||
            std::memcmp(m_Data, "bplist00", kHeaderSize) != 0)
            return Fail("not a binary property list");
        const uint8_t* trailer = m_Data + m_Size - kTrailerSize;
        m_OffsetSize = trailer[6];
        m_ReferenceSize = trailer[7];
        const uint64_t count = ReadBigEndian(trailer + 8, 8);
        const uint64_t top = ReadBigEndian(trailer + 16, 8);
        const uint64_t tableAt = ReadBigEndian(trailer + 24, 8);
        if (m_OffsetSize < 1 || m_OffsetSize > 8 || m_ReferenceSize < 1 || m_ReferenceSize > 8)
            return Fail("bad property list trailer");
        const size_t tableEnd = m_Size - kTrailerSize;
        if (tableAt < kHeaderSize || tableAt > tableEnd || count == 0 ||
            count > (tableEnd - tableAt) / m_OffsetSize || top >= count)
            return Fail("bad property list offset table");
        m_Count = count;
        m_Table = m_Data + tableAt;
        m_ObjectsEnd = static_cast<size_t>(tableAt);
        return Walk(top);
    }

private:
    enum EState : uint8_t
    {
        kUnseen,
        kOnPath,
        kDone
    };

    struct SFrame
    {
        uint64_t index;
        SObject object;
        uint64_t next = 0; // next reference to follow
    };

    bool Fail(const char* text) const
    {
        if (m_Error)
            *m_Error = text;
        return false;
    }

    uint64_t Reference(const SObject& o, uint64_t i) const
    {
        return ReadBigEndian(m_Data + o.referencesAt + i * m_ReferenceSize, m_ReferenceSize);
    }

    // Depth first from the top object without recursion; each object is parsed and weighed once.
    bool Walk(uint64_t top)
    {
        m_State.assign(m_Count, kUnseen);
        m_Weight.assign(m_Count, 0);
        std::vector<SFrame> path;
        if (!Enter(top, path))
            return false;
        while (!path.empty()) {
            SFrame& frame = path.back();
            if (frame.next < frame.object.references) {
                const bool key = frame.object.dictionary && frame.next < frame.object.references / 2;
                const uint64_t child = Reference(frame.object, frame.next++);
                if (child >= m_Count)
                    return Fail("property list reference out of range");
                if (key && !IsString(child))
                    return Fail("property list key is not a string");
                // The parser hands keys on as C strings (and asserts that nothing was cut off).
                if (key && HoldsZero(child))
                    return Fail("property list key holds a zero character");
                if (m_State[child] == kOnPath)
                    return Fail("property list refers to itself");
                if (m_State[child] == kDone) {
                    if (!AddWeight(frame, m_Weight[child]))
                        return false;
                    continue;
                }
                if (!Enter(child, path))
                    return false;
                continue;
            }
            const uint64_t done = frame.index;
            m_State[done] = kDone;
            m_Weight[done] = frame.object.weight;
            path.pop_back();
            if (!path.empty() && !AddWeight(path.back(), m_Weight[done]))
                return false;
        }
        return true;
    }

    bool Enter(uint64_t index, std::vector<SFrame>& path)
    {
        if (path.size() >= m_Bounds.maxNesting)
            return Fail("property list nested too deeply");
        SFrame frame{index, {}};
        if (!Parse(index, frame.object))
            return false;
        if (frame.object.weight > m_Bounds.maxExpanded)
            return Fail("property list expands too far");
        m_State[index] = kOnPath;
        path.push_back(frame);
        return true;
    }

    bool AddWeight(SFrame& frame, uint64_t weight)
    {
        // Each term is within the bound, so the sum cannot wrap before it is caught.
        frame.object.weight += weight;
        if (frame.object.weight > m_Bounds.maxExpanded)
            return Fail("property list expands too far");
        return true;
    }

    size_t ObjectAt(uint64_t index) const
    {
        const uint64_t at = ReadBigEndian(m_Table + index * m_OffsetSize, m_OffsetSize);
        return at >= kHeaderSize && at < m_ObjectsEnd ? static_cast<size_t>(at) : 0;
    }

    bool IsString(uint64_t index) const
    {
        const size_t at = ObjectAt(index);
        return at != 0 && ((m_Data[at] >> 4) == 0x5 || (m_Data[at] >> 4) == 0x6);
    }

    // Whether a well-formed string object holds a zero character.
    bool HoldsZero(uint64_t index) const
    {
        const size_t at = ObjectAt(index);
        uint64_t count = 0;
        size_t contents = 0;
        if (at == 0 || !ReadCount(at, count, contents))
            return false; // the object's own parse reports it
        const bool wide = (m_Data[at] >> 4) == 0x6;
        const uint64_t bytes = wide ? 2 * count : count;
        if (!Fits(contents, bytes))
            return false;
        const uint8_t* p = m_Data + contents;
        for (uint64_t i = 0; i < count; ++i)
            if (wide ? (p[2 * i] | p[2 * i + 1]) == 0 : p[i] == 0)
                return true;
        return false;
    }

    // The count of a string, data, array or dictionary object, and where its contents begin.
    bool ReadCount(size_t at, uint64_t& count, size_t& contents) const
    {
        const uint8_t low = m_Data[at] & 0x0F;
        if (low != 0x0F) {
            count = low;
            contents = at + 1;
            return true;
        }
        if (m_ObjectsEnd - at < 2 || (m_Data[at + 1] >> 4) != 0x1 || (m_Data[at + 1] & 0x0F) > 3)
            return false;
        const size_t n = size_t(1) << (m_Data[at + 1] & 0x0F);
        if (m_ObjectsEnd - at - 2 < n)
            return false;
        count = ReadBigEndian(m_Data + at + 2, n);
        contents = at + 2 + n;
        return true;
    }

    bool Fits(size_t from, uint64_t bytes) const { return bytes <= m_ObjectsEnd - from; }

    bool Parse(uint64_t index, SObject& object) const
    {
        const size_t at = ObjectAt(index);
        if (at == 0)
            return Fail("property list object out of range");
        const uint8_t kind = m_Data[at] >> 4, low = m_Data[at] & 0x0F;
        object.weight = kPlistObjectWeight;
        uint64_t count = 0;
        size_t contents = 0;
        bool ok = false;
        switch (kind) {
        case 0x0: // booleans; null and fill bytes are not property-list values
            ok = low == 0x8 || low == 0x9;
            break;
        case 0x1: // integer of 1, 2, 4, 8 or 16 bytes
            ok = low <= 4 && Fits(at + 1, uint64_t(1) << low);
            break;
        case 0x2: // real of 4 or 8 bytes
            ok = (low == 2 || low == 3) && Fits(at + 1, uint64_t(1) << low);
            break;
        case 0x3: // date
            ok = low == 3 && Fits(at + 1, 8);
            break;
        case 0x4: // data
        case 0x5: // ASCII string
            ok = ReadCount(at, count, contents) && Fits(contents, count);
            object.weight += count;
            break;
        case 0x6: // UTF-16 string: count in code units
            ok = ReadCount(at, count, contents) && count <= (m_ObjectsEnd - contents) / 2 &&
                 ValidUtf16(m_Data + contents, static_cast<size_t>(count));
            object.weight += 3 * count; // as UTF-8
            break;
        case 0x8: // UID of 1, 2, 4 or 8 bytes
            ok = (low == 0 || low == 1 || low == 3 || low == 7) && Fits(at + 1, uint64_t(low) + 1);
            break;
        case 0xA: // array
        case 0xD: // dictionary
            ok = ReadCount(at, count, contents) && count <= m_ObjectsEnd;
            if (kind == 0xD)
                count *= 2; // keys and values
            ok = ok && count <= (m_ObjectsEnd - contents) / m_ReferenceSize;
            object.container = true;
            object.dictionary = kind == 0xD;
            object.references = count;
            object.referencesAt = contents;
            break;
        default:
            break;
        }
        if (!ok)
            return Fail("malformed property list object");
        return true;
    }

    // Surrogates only in high-low pairs, as the converter to UTF-8 expects.
    static bool ValidUtf16(const uint8_t* p, size_t units)
    {
        for (size_t i = 0; i < units; ++i) {
            const unsigned u = unsigned(p[2 * i]) << 8 | p[2 * i + 1];
            if (u >= 0xDC00 && u <= 0xDFFF)
                return false;
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i + 1 == units)
                    return false;
                const unsigned next = unsigned(p[2 * i + 2]) << 8 | p[2 * i + 3];
                if (next < 0xDC00 || next > 0xDFFF)
                    return false;
                ++i;
            }
        }
        return true;
    }

    const uint8_t* m_Data;
    const size_t m_Size;
    const SPlistBounds& m_Bounds;
    std::string* m_Error;
    size_t m_OffsetSize = 0, m_ReferenceSize = 0;
    uint64_t m_Count = 0;
    const uint8_t* m_Table = nullptr;
    size_t m_ObjectsEnd = 0;
    std::vector<uint8_t> m_State;
    std::vector<uint64_t> m_Weight;
};

} // namespace

bool CheckBinaryPlist(const uint8_t* data, size_t size, const SPlistBounds& bounds, std::string* error)
{
    return CChecker(data, size, bounds, error).Run();
}

} // namespace cf_internal
