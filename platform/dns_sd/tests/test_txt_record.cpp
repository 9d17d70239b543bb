/*
 * Checks TXT record parsing on hand-built records, in which each item is a length byte followed by
 * that many bytes. Get wraps the indexed lookup and copies its results into an Item, while the
 * counting test calls TXTRecordGetCount directly.
 */
#include <dns_sd.h>

#include <gtest/gtest.h>

#include <string>

namespace {
struct Item
{
    DNSServiceErrorType err;
    std::string key;
    bool hasValue;
    std::string value;
};

// keyBuf must not exceed the 256 bytes of the local key array. value starts out pointing at len,
// so a null afterwards shows that the lookup wrote it. The value bytes are copied by length, as
// they have no terminator of their own.
Item Get(const std::string& record, uint16_t index, uint16_t keyBuf = 256)
{
    char key[256] = "untouched";
    uint8_t len = 99;
    const void* value = &len;
    Item out;
    out.err =
        TXTRecordGetItemAtIndex(uint16_t(record.size()), record.data(), index, keyBuf, key, &len, &value);
    if (out.err == kDNSServiceErr_NoError) {
        out.key = key;
        out.hasValue = value != nullptr;
        if (value)
            out.value.assign(static_cast<const char*>(value), len);
    }
    return out;
}
} // namespace

TEST(TxtRecord, CountsOnlyWholeItems)
{
    // Lengths are explicit so that zero bytes survive, and the literals are split because "\x03a"
    // would read as one hex escape. In the 8-byte case, 4 bytes remain after "a=1", but a length
    // of 5 needs 6.
    const std::pair<std::string, uint16_t> cases[] = {
        {"", 0},
        {std::string("\x03"
                     "a=1",
                     4),
         1},
        {std::string("\x03"
                     "a=1"
                     "\x00",
                     5),
         2}, // an empty item counts
        {std::string("\x03"
                     "a=1"
                     "\x05"
                     "b=2",
                     8),
         1}, // last item runs past the end
        {std::string("\xff", 1), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TXTRecordGetCount(uint16_t(c.first.size()), c.first.data()), c.second);
    EXPECT_EQ(TXTRecordGetCount(10, nullptr), 0);
}

// For "e==x=" the key ends at offset 1, leaving 5 - 1 - 1 = 3 value bytes, "=x=". "flag" has no
// equals sign and gives a null value, whereas "k=" gives a non-null one of length 0.
TEST(TxtRecord, ItemsSplitAtTheFirstEqualsSign)
{
    const std::string rec = std::string("\x07"
                                        "name=ab"
                                        "\x04"
                                        "flag"
                                        "\x05"
                                        "e==x="
                                        "\x02"
                                        "k=",
                                        22);
    Item a = Get(rec, 0);
    EXPECT_EQ(a.err, kDNSServiceErr_NoError);
    EXPECT_EQ(a.key, "name");
    EXPECT_EQ(a.value, "ab");
    Item b = Get(rec, 1);
    EXPECT_EQ(b.key, "flag");
    EXPECT_FALSE(b.hasValue);
    Item c = Get(rec, 2);
    EXPECT_EQ(c.key, "e");
    EXPECT_EQ(c.value, "=x=");
    Item d = Get(rec, 3);
    EXPECT_EQ(d.key, "k");
    EXPECT_TRUE(d.hasValue);
    EXPECT_EQ(d.value, "");
    EXPECT_EQ(Get(rec, 4).err, kDNSServiceErr_Invalid);
}

TEST(TxtRecord, RefusesWhatDoesNotFit)
{
    // key longer than the buffer
    const std::string rec = std::string("\x06"
                                        "abcd=1",
                                        7);
    // The key "abcd" needs 5 bytes with its terminator, so 4 is refused and 5 is just enough.
    EXPECT_EQ(Get(rec, 0, 4).err, kDNSServiceErr_NoMemory);
    EXPECT_EQ(Get(rec, 0, 5).err, kDNSServiceErr_NoError);
    // truncated item is not handed out
    const std::string cut = std::string("\x09"
                                        "abcd=1",
                                        7);
    // A length of 9 needs 10 bytes, but the record has 7.
    EXPECT_EQ(Get(cut, 0).err, kDNSServiceErr_Invalid);
}
