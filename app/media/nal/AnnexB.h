// NAL units of an H.264 or H.265 access unit in Annex B form (each unit preceded by a start
// code). The one rule of the system for where a unit ends:
// - a start code is 00 00 01; a zero byte right before it makes it the 4-byte form 00 00 00 01;
// - a unit runs from its header to the next start code, or to the end of the data;
// - 00 00 03 inside a unit is an emulation-prevention sequence: it never begins a start code,
//   and its bytes stay in the unit (nothing here removes them);
// - any further zero bytes before a start code (trailing zeros) stay with the unit before it;
// - a start code at the very end of the data begins no unit.
// Everything works on the caller's bytes; nothing is copied or allocated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace annexb {

// Shorter data holds no access unit: a start code and a header need at least this much.
constexpr size_t c_minAccessUnit = 5;

struct SStartCode
{
    size_t offset = 0; // of its first byte
    size_t length = 0; // 3 or 4
};

// The first start code at or after `from`; false when there is none.
bool FindStartCode(const uint8_t* data, size_t size, size_t from, SStartCode& code);

struct SNalUnit
{
    SStartCode startCode; // the start code in front of the unit
    size_t header = 0;    // offset of the unit's header byte
    size_t size = 0;      // from the header to the next start code, or to the end of the data
    bool last = false;    // no start code follows the unit
};

// Walks the units of an access unit that begins with a start code at position 0.
class CNalScanner
{
public:
    CNalScanner(const uint8_t* data, size_t size);

    // False when the data is shorter than c_minAccessUnit or does not begin with a start code;
    // then Next finds nothing.
    bool Valid() const { return m_Valid; }
    // The next unit, in stream order; false after the last one.
    bool Next(SNalUnit& unit);

private:
    const uint8_t* m_Data;
    size_t m_Size;
    SStartCode m_Code; // in front of the unit that Next returns
    bool m_Valid = false;
    bool m_Done = false;
};

} // namespace annexb
