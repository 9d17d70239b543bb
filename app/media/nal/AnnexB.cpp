/*
 * Splits Annex B data into NAL units by searching for start codes. Each Next call returns the unit
 * behind the start code stored in m_Code, then searches from that unit's header for the code that
 * ends it and stores it for the following call.
 */
#include "media/nal/AnnexB.h"

namespace annexb {

namespace {

// Position of the next 00 00 01 at or after `from`, or `size` when there is none.
size_t NextPrefix(const uint8_t* data, size_t size, size_t from)
{
    size_t i = from;
    while (i + 3 <= size) {
        const uint8_t third = data[i + 2];
        if (third > 1) {
            i += 3; // no prefix can begin at i, i + 1 or i + 2
        } else if (third == 1) {
            // A 01 can only be the last byte of a prefix, so when this test fails none begins at
            // i, i + 1 or i + 2.
            if (data[i] == 0 && data[i + 1] == 0)
                return i;
            i += 3;
        } else {
            ++i;
        }
    }
    return size;
}

SStartCode CodeAt(const uint8_t* data, size_t prefix, size_t earliest)
{
    // `earliest` stops the code from claiming a byte before the search position, such as the
    // previous code's 01.
    if (prefix > earliest && data[prefix - 1] == 0)
        return {prefix - 1, 4};
    return {prefix, 3};
}

} // namespace

bool FindStartCode(const uint8_t* data, size_t size, size_t from, SStartCode& code)
{
    if (!data || from >= size)
        return false;
    const size_t prefix = NextPrefix(data, size, from);
    if (prefix == size)
        return false;
    code = CodeAt(data, prefix, from);
    return true;
}

CNalScanner::CNalScanner(const uint8_t* data, size_t size) : m_Data(data), m_Size(size)
{
    if (!data || size < c_minAccessUnit)
        return;
    if (data[0] == 0 && data[1] == 0 && data[2] == 1) {
        m_Code = {0, 3};
        m_Valid = true;
    } else if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        m_Code = {0, 4};
        m_Valid = true;
    }
}

bool CNalScanner::Next(SNalUnit& unit)
{
    if (!m_Valid || m_Done)
        return false;
    const size_t header = m_Code.offset + m_Code.length;
    if (header >= m_Size) {
        m_Done = true;
        return false;
    }
    unit.startCode = m_Code;
    unit.header = header;
    const size_t prefix = NextPrefix(m_Data, m_Size, header);
    if (prefix == m_Size) {
        unit.size = m_Size - header;
        unit.last = true;
        m_Done = true;
        return true;
    }
    m_Code = CodeAt(m_Data, prefix, header);
    // Two adjacent start codes give a unit of size 0, so check size before reading the header
    // byte.
    unit.size = m_Code.offset - header;
    unit.last = false;
    return true;
}

} // namespace annexb
