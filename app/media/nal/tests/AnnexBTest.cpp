/*
 * Checks the splitting rules through expected offsets and sizes: Units flattens a whole scan into
 * comparable tuples for the table test, and a second test calls FindStartCode directly from
 * several positions.
 */
#include "media/nal/AnnexB.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct SUnit
{
    size_t code, codeLength, header, size;
    bool operator==(const SUnit& o) const
    {
        return code == o.code && codeLength == o.codeLength && header == o.header && size == o.size;
    }
};

std::vector<SUnit> Units(const Bytes& data)
{
    std::vector<SUnit> out;
    annexb::CNalScanner scanner(data.data(), data.size());
    annexb::SNalUnit u;
    while (scanner.Next(u))
        out.push_back({u.startCode.offset, u.startCode.length, u.header, u.size});
    return out;
}

} // namespace

TEST(AnnexB, WhereUnitsBeginAndEnd)
{
    struct Case
    {
        const char* name;
        Bytes data;
        // Each expected unit is code offset, code length, header offset, size. In the
        // trailing-zeros case the prefix is at 7 and the zero at 6 joins it, so the first unit
        // runs from 3 to 6 and keeps one zero: size 3.
        std::vector<SUnit> units;
    } const cases[] = {
        {"4- and 3-byte codes", {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 3}, {{0, 4, 4, 2}, {6, 3, 9, 3}}},
        {"a zero before 00 00 01 belongs to the code",
         {0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x41, 7},
         {{0, 3, 3, 2}, {5, 4, 9, 2}}},
        {"trailing zeros stay with the unit before",
         {0, 0, 1, 0x67, 5, 0, 0, 0, 0, 1, 0x68, 6},
         {{0, 3, 3, 3}, {6, 4, 10, 2}}},
        {"emulation prevention never ends a unit",
         {0, 0, 1, 0x06, 0, 0, 3, 0, 0, 3, 1, 0x80},
         {{0, 3, 3, 9}}},
        {"a code at the very end begins nothing", {0, 0, 1, 0x09, 0x10, 0, 0, 0, 1}, {{0, 3, 3, 2}}},
        {"data that does not begin with a code", {1, 0, 0, 1, 0x67, 5}, {}},
        {"shorter than a code and a header", {0, 0, 1, 6}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Units(c.data), c.units) << c.name;
}

TEST(AnnexB, FindStartCodeFromAnyPosition)
{
    const Bytes data = {7, 0, 0, 0, 1, 9, 0, 0, 1, 5};
    annexb::SStartCode code;
    ASSERT_TRUE(annexb::FindStartCode(data.data(), data.size(), 0, code));
    EXPECT_EQ(code.offset, 1u);
    EXPECT_EQ(code.length, 4u);
    ASSERT_TRUE(annexb::FindStartCode(data.data(), data.size(), 5, code));
    EXPECT_EQ(code.offset, 6u);
    EXPECT_EQ(code.length, 3u);
    // From 7 only 00 01 05 is left. The code at 6 began earlier, so a search from inside a code
    // does not find it.
    EXPECT_FALSE(annexb::FindStartCode(data.data(), data.size(), 7, code));
}
