#include <CoreFoundation/CFRuntime.h>
#include <CoreFoundation/CoreFoundation.h>

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CFStringRef Str(const char* text)
{
    return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

CFNumberRef Num(long long v)
{
    return CFNumberCreate(nullptr, kCFNumberLongLongType, &v);
}

// A dictionary of every kind of value, owned by the caller.
CFDictionaryRef Sample()
{
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    auto put = [&](const char* key, CFTypeRef value) {
        CFStringRef k = Str(key);
        CFDictionarySetValue(d, k, value);
        CFRelease(k);
        CFRelease(value);
    };
    put("name", Str("Pyxa \xE2\x9C\x93"));
    put("negative", Num(-7));
    put("big", Num(1LL << 40));
    double ratio = 2.5;
    put("ratio", CFNumberCreate(nullptr, kCFNumberDoubleType, &ratio));
    put("on", CFRetain(kCFBooleanTrue));
    const UInt8 bytes[] = {0, 1, 2, 0xFF};
    put("blob", CFDataCreate(nullptr, bytes, sizeof bytes));
    CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFNumberRef one = Num(1);
    CFStringRef a = Str("a");
    CFArrayAppendValue(list, one);
    CFArrayAppendValue(list, a);
    CFRelease(one);
    CFRelease(a);
    put("list", list);
    return d;
}

CFTypeRef Read(const std::vector<uint8_t>& bytes, CFErrorRef* error)
{
    CFDataRef data = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
    CFTypeRef value = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, error);
    CFRelease(data);
    return value;
}

class PropertyListFormat : public testing::TestWithParam<CFPropertyListFormat>
{
};

TEST_P(PropertyListFormat, EveryKindOfValueSurvivesTheRoundTrip)
{
    const CFIndex live = _CFRuntimeGetLiveObjectCount();
    {
        CFDictionaryRef original = Sample();
        CFErrorRef error = nullptr;
        CFDataRef data = CFPropertyListCreateData(nullptr, original, GetParam(), 0, &error);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(error, nullptr);
        CFPropertyListFormat format{};
        CFTypeRef back =
            CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, &format, &error);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(format, GetParam());
        EXPECT_TRUE(CFEqual(back, original));
        CFRelease(back);
        CFRelease(data);
        CFRelease(original);
    }
    EXPECT_EQ(_CFRuntimeGetLiveObjectCount(), live);
}

INSTANTIATE_TEST_SUITE_P(Formats, PropertyListFormat,
                         testing::Values(kCFPropertyListBinaryFormat_v1_0, kCFPropertyListXMLFormat_v1_0));

TEST(PropertyList, ValuesWithoutAPropertyListFormAreRefusedWithAnError)
{
    CFUUIDRef uuid = CFUUIDCreate(nullptr);
    CFNumberRef key = Num(3);
    CFStringRef text = Str("x");
    const void* keys[] = {key};
    const void* values[] = {text};
    CFDictionaryRef numberKey = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks);
    for (CFTypeRef value : {static_cast<CFTypeRef>(uuid), static_cast<CFTypeRef>(numberKey)}) {
        CFErrorRef error = nullptr;
        EXPECT_EQ(CFPropertyListCreateData(nullptr, value, kCFPropertyListBinaryFormat_v1_0, 0, &error),
                  nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(CFErrorGetCode(error), kCFPropertyListWriteStreamError);
        CFRelease(error);
        EXPECT_FALSE(CFPropertyListIsValid(value, kCFPropertyListBinaryFormat_v1_0));
    }
    CFRelease(numberKey);
    CFRelease(text);
    CFRelease(key);
    CFRelease(uuid);
}

// A binary property list of `objects` (each its encoded bytes), with the top object 0.
std::vector<uint8_t> Binary(const std::vector<std::vector<uint8_t>>& objects, uint64_t declaredCount = 0)
{
    std::vector<uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint16_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(static_cast<uint16_t>(out.size()));
        out.insert(out.end(), o.begin(), o.end());
    }
    const uint64_t table = out.size();
    for (uint16_t o : offsets) {
        out.push_back(static_cast<uint8_t>(o >> 8));
        out.push_back(static_cast<uint8_t>(o));
    }
    std::vector<uint8_t> trailer(32, 0);
    trailer[6] = 2; // offset size
    trailer[7] = 2; // reference size
    const uint64_t count = declaredCount ? declaredCount : objects.size();
    for (int i = 0; i < 8; ++i) {
        trailer[8 + i] = static_cast<uint8_t>(count >> (56 - 8 * i));
        trailer[24 + i] = static_cast<uint8_t>(table >> (56 - 8 * i));
    }
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

std::vector<uint8_t> ArrayOf(std::vector<uint16_t> refs)
{
    std::vector<uint8_t> o = {static_cast<uint8_t>(0xA0 | refs.size())};
    for (uint16_t r : refs) {
        o.push_back(static_cast<uint8_t>(r >> 8));
        o.push_back(static_cast<uint8_t>(r));
    }
    return o;
}

TEST(PropertyList, HostileOrForeignBytesAreRefusedWithoutCrashing)
{
    std::vector<std::vector<uint8_t>> deep;
    for (uint16_t i = 0; i < 300; ++i)
        deep.push_back(i + 1 < 300 ? ArrayOf({static_cast<uint16_t>(i + 1)}) : ArrayOf({}));
    std::vector<std::vector<uint8_t>> shallow(deep.end() - 20, deep.end());
    for (size_t i = 0; i + 1 < shallow.size(); ++i)
        shallow[i] = ArrayOf({static_cast<uint16_t>(i + 1)});

    plist_t date = plist_new_date(100, 0);
    char* dateBytes = nullptr;
    uint32_t dateLength = 0;
    plist_to_bin(date, &dateBytes, &dateLength);
    std::vector<uint8_t> withDate(dateBytes, dateBytes + dateLength);
    plist_to_bin_free(dateBytes);
    plist_free(date);

    const struct
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool accepted;
    } cases[] = {
        {"nested 20 deep", Binary(shallow), true},
        {"nested 300 deep", Binary(deep), false},
        {"array holding itself", Binary({ArrayOf({0})}), false},
        {"arrays each holding the next one 14 times, 12 deep",
         [] {
             std::vector<std::vector<uint8_t>> shared;
             for (uint16_t i = 0; i < 12; ++i)
                 shared.push_back(ArrayOf(std::vector<uint16_t>(14, static_cast<uint16_t>(i + 1))));
             shared.push_back(ArrayOf({}));
             return Binary(shared);
         }(),
         false},
        {"reference past the objects", Binary({ArrayOf({7})}), false},
        {"more objects declared than the offset table holds", Binary({ArrayOf({})}, 1000), false},
        {"a date", withDate, false},
        {"not a property list", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFErrorRef error = nullptr;
        CFTypeRef value = Read(c.bytes, &error);
        EXPECT_EQ(value != nullptr, c.accepted);
        EXPECT_EQ(error != nullptr, !c.accepted);
        if (error) {
            EXPECT_EQ(CFErrorGetCode(error), kCFPropertyListReadCorruptError);
            CFRelease(error);
        }
        if (value)
            CFRelease(value);
    }
}

} // namespace
