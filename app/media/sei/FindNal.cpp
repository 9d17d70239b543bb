#include "media/sei/FindNal.h"

namespace {

// Position of the next 00 00 01 at or after `from`, or `size` when there is none.
size_t NextStartCode(const uint8_t* data, size_t size, size_t from)
{
    for (size_t i = from; i + 3 <= size; ++i) {
        if (data[i + 2] > 1) {
            i += 2; // no start code can end before i + 3
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            return i;
    }
    return size;
}

} // namespace

std::vector<NalUnitRecord> FindNal::Find(const uint8_t* data, size_t size) const
{
    std::vector<NalUnitRecord> units;
    if (data == nullptr || size < 5)
        return units;

    size_t pos;
    if (data[0] == 0 && data[1] == 0 && data[2] == 1)
        pos = 3;
    else if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1)
        pos = 4;
    else
        return units;

    while (pos < size) {
        size_t next = size;
        if (size - pos >= 5)
            next = NextStartCode(data, size, pos);
        size_t unitEnd = next;
        if (next < size && next > pos && data[next - 1] == 0)
            unitEnd = next - 1; // four-byte start code
        units.push_back({pos, unitEnd - pos, NalType(data + pos)});
        if (next >= size)
            break;
        pos = next + 3;
    }
    return units;
}

std::vector<NalUnitRecord> FindSei::Find(const uint8_t* data, size_t size) const
{
    std::vector<NalUnitRecord> seis;
    for (const NalUnitRecord& unit : m_FindNal->Find(data, size)) {
        if (unit.type == m_SeiType)
            seis.push_back(unit);
    }
    return seis;
}
