/*
 * Tests the helpers that turn Core Foundation values into C++ strings and numbers and that read a
 * dictionary back from archived bytes. Input the helpers cannot use is expected to give an empty
 * string, zero or null. Every test runs in a fixture that compares the live object count before
 * and after, so each object a test creates has to be released by its end.
 */
#include "base/CFUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

class CFUtils : public ::testing::Test
{
protected:
    void SetUp() override { m_Live = _CFRuntimeGetLiveObjectCount(); }
    // Locals of the test body, NSRef ones included, are gone before TearDown runs, so they do not
    // count as leaks.
    void TearDown() override { EXPECT_EQ(_CFRuntimeGetLiveObjectCount(), m_Live); }

private:
    CFIndex m_Live = 0;
};

TEST_F(CFUtils, StrFromBoolean)
{
    // 255 stands for the other non-zero bytes: a comparison with 1 would not be enough.
    for (Boolean v : {Boolean(1), Boolean(255)})
        EXPECT_EQ(StrFromBoolean(v), "Yes");
    EXPECT_EQ(StrFromBoolean(Boolean(0)), "No");
}

TEST_F(CFUtils, UInt32FromCFType)
{
    // isFloat picks which of i and d makes the number. Zero is both a real value and the refusal:
    // -1 must not wrap to 4294967295, and 2.5 is refused, not cut to 2, while 3.0 passes as whole.
    const struct
    {
        bool isFloat;
        int64_t i;
        double d;
        uint32_t expected;
    } cases[] = {
        {false, 4294967295, 0, 4294967295u},
        {false, 4294967296, 0, 0},
        {false, -1, 0, 0},
        {false, 0, 0, 0},
        {false, 42, 0, 42},
        {true, 0, 2.5, 0},
        {true, 0, 3.0, 3},
        {true, 0, -0.5, 0},
    };
    for (const auto& c : cases) {
        CFNumberRef n = c.isFloat ? CFNumberCreate(nullptr, kCFNumberDoubleType, &c.d)
                                  : CFNumberCreate(nullptr, kCFNumberSInt64Type, &c.i);
        EXPECT_EQ(UInt32FromCFType(n), c.expected) << (c.isFloat ? c.d : static_cast<double>(c.i));
        CFRelease(n);
    }
    // No conversion between kinds: text is not parsed and true does not count as 1.
    EXPECT_EQ(UInt32FromCFType(CFSTR("42")), 0u);
    EXPECT_EQ(UInt32FromCFType(kCFBooleanTrue), 0u);
    EXPECT_EQ(UInt32FromCFType(nullptr), 0u);
}

TEST_F(CFUtils, StringsAndDescriptions)
{
    CFStringRef accented =
        CFStringCreateWithCString(nullptr, "Cam\xC3\xA9ra \xE2\x82\xAC", kCFStringEncodingUTF8);
    EXPECT_EQ(StrFromCFString(accented), "Cam\xC3\xA9ra \xE2\x82\xAC");
    EXPECT_EQ(StrFromCFType(accented), "Cam\xC3\xA9ra \xE2\x82\xAC");

    // A zero character survives the direct path (plain ASCII) and ends the text on the
    // conversion path (non-ASCII).
    const UniChar asciiZero[] = {u'a', 0, u'b'};
    const UniChar wideZero[] = {0xE9, 0, u'b'};
    CFStringRef a = CFStringCreateWithCharacters(nullptr, asciiZero, 3);
    CFStringRef w = CFStringCreateWithCharacters(nullptr, wideZero, 3);
    // The explicit length keeps the zero and the b; built from the bare literal, the expected
    // string would end after a.
    EXPECT_EQ(StrFromCFString(a), std::string("a\0b", 3));
    EXPECT_EQ(StrFromCFString(w), "\xC3\xA9");

    // No UTF-8 form: empty.
    const UniChar lone[] = {0xDC00, u'x'};
    // 0xDC00 is a low surrogate without its high half; the valid x after it is lost too.
    CFStringRef bad = CFStringCreateWithCharacters(nullptr, lone, 2);
    EXPECT_EQ(StrFromCFString(bad), "");
    EXPECT_EQ(StrFromCFString(nullptr), "");
    EXPECT_EQ(StrFromCFType(nullptr), "");

    // Other values give their description; a string gives itself, not a quoted description.
    const int32_t n = 42;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &n);
    EXPECT_EQ(StrFromCFType(number), "42");
    const void* values[] = {number, CFSTR("x")};
    CFArrayRef array = CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks);
    EXPECT_EQ(StrFromCFType(array), "(42, \"x\")");
    EXPECT_EQ(StrFromNSObject(static_cast<const NSObject*>(static_cast<CFTypeRef>(array))), "(42, \"x\")");
    EXPECT_EQ(StrFromNSObject(CFSTR("com.pyxa.webcam")), "com.pyxa.webcam");
    EXPECT_EQ(StrFromNSObject(nullptr), "");

    // The array holds its own reference to number, so number still has to be released here. The
    // CFSTR constants are not the test's to release.
    for (CFTypeRef cf : {CFTypeRef(accented), CFTypeRef(a), CFTypeRef(w), CFTypeRef(bad), CFTypeRef(number),
                         CFTypeRef(array)})
        CFRelease(cf);
}

NSRef<NSData> Archive(const NSObject* root)
{
    return NSKeyedArchiver::archivedDataWithRootObject(root, true);
}

TEST_F(CFUtils, CopyDictionaryFromNSData)
{
    auto dict = NSMutableDictionary::dictionary();
    dict->setObject(NSString::stringWithUTF8String("connect").get(), CFSTR("command"));
    dict->setObject(NSNumber::numberWithLongLong(4242).get(), CFSTR("pid"));
    auto sizes = NSMutableArray::array();
    for (long long v : {640, 480})
        sizes->addObject(NSNumber::numberWithLongLong(v).get());
    dict->setObject(sizes.get(), CFSTR("size"));

    NSRef<NSData> data = Archive(dict.get());
    CFDictionaryRef copy = CopyDictionaryFromNSData(data->bytes(), static_cast<unsigned>(data->length()));
    ASSERT_NE(copy, nullptr);
    // CFEqual compares contents, the nested array included, since the copy is a different object.
    EXPECT_TRUE(CFEqual(copy, dict.get()));
    EXPECT_EQ(CFGetRetainCount(copy), 1); // the caller's reference only
    CFRelease(copy);

    EXPECT_EQ(CopyDictionaryFromNSData(nullptr, 10), nullptr);
    EXPECT_EQ(CopyDictionaryFromNSData("garbage", 7), nullptr);
    EXPECT_EQ(CopyDictionaryFromNSData(data->bytes(), 0), nullptr);

    // Roots other than a dictionary, and classes outside the four, give null.
    NSRef<NSData> arrayRoot = Archive(sizes.get());
    EXPECT_EQ(CopyDictionaryFromNSData(arrayRoot->bytes(), static_cast<unsigned>(arrayRoot->length())),
              nullptr);
    NSRef<NSData> stringRoot = Archive(CFSTR("connect"));
    EXPECT_EQ(CopyDictionaryFromNSData(stringRoot->bytes(), static_cast<unsigned>(stringRoot->length())),
              nullptr);
    // The root is still a dictionary; one nested value of another class is enough to refuse the
    // whole archive.
    dict->setObject(NSData::dataWithBytes("x", 1).get(), CFSTR("blob"));
    NSRef<NSData> withData = Archive(dict.get());
    EXPECT_EQ(CopyDictionaryFromNSData(withData->bytes(), static_cast<unsigned>(withData->length())),
              nullptr);
}

} // namespace
