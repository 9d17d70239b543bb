/*
 * Splits a frame into NAL units with the Annex B scanner and keeps those of the SEI type; the
 * codec enters only through the virtual NalType and the type number given to FindSei.
 */
#include "media/sei/FindNal.h"

#include "media/nal/AnnexB.h"

std::vector<NalUnitRecord> FindNal::Find(const uint8_t* data, size_t size) const
{
    std::vector<NalUnitRecord> units;
    annexb::CNalScanner scanner(data, size);
    annexb::SNalUnit unit;
    while (scanner.Next(unit))
        units.push_back({unit.header, unit.size, NalType(data + unit.header)});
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
