/*
 * Checks the value types of CoreFoundation through their C functions: strings, numbers, booleans,
 * collections, data and UUIDs, and some of them again through the Foundation classes. Tests built
 * on the CFTest fixture compare the runtime's count of live objects before and after, so an
 * unbalanced Create or Release fails the test even when its own checks pass. One check runs in a
 * child process, because it looks at the booleans while that process is being torn down. Type ids
 * are tested without the fixture.
 */
#include <CoreFoundation/CFRuntime.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>
#include <Foundation/NSUUID.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Expects a non-null string, as the pointer is used without a check.
std::string Text(CFStringRef s)
{
    return static_cast<const NSString*>(s)->utf8();
}

// The description is a copy owned here; its text is taken out before the release, so callers have
// nothing to free.
std::string Describe(CFTypeRef cf)
{
    CFStringRef d = CFCopyDescription(cf);
    std::string out = Text(d);
    CFRelease(d);
    return out;
}

// Every test leaves no object alive behind it.
class CFTest : public ::testing::Test
{
protected:
    // The count is taken per test rather than assumed to be zero, since objects may already be
    // alive when a test begins.
    void SetUp() override { m_Live = _CFRuntimeGetLiveObjectCount(); }
    void TearDown() override { EXPECT_EQ(_CFRuntimeGetLiveObjectCount(), m_Live); }

private:
    CFIndex m_Live = 0;
};

TEST_F(CFTest, StringsKeepUtf8AndOfferTheAsciiFastPathOnly)
{
    CFStringRef ascii = CFStringCreateWithCString(nullptr, "camera", kCFStringEncodingUTF8);
    CFStringRef accented =
        CFStringCreateWithCString(nullptr, "Kamera \xC3\xA9\xF0\x9F\x93\xB7", kCFStringEncodingUTF8);
    ASSERT_TRUE(ascii && accented);
    EXPECT_EQ(CFGetTypeID(ascii), CFStringGetTypeID());
    EXPECT_STREQ(CFStringGetCStringPtr(ascii, kCFStringEncodingUTF8), "camera");
    // The direct pointer is offered for pure ASCII only. For other text a caller has to be ready
    // for null and copy the string out with CFStringGetCString.
    EXPECT_EQ(CFStringGetCStringPtr(accented, kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringGetLength(accented), 7 + 1 + 2); // the emoji is a surrogate pair

    char buffer[32];
    ASSERT_TRUE(CFStringGetCString(accented, buffer, sizeof buffer, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "Kamera \xC3\xA9\xF0\x9F\x93\xB7");
    // The text takes 7 + 2 + 4 = 13 bytes in UTF-8 and one more for the terminator, so 8 bytes are
    // too few and the call fails rather than reporting a cut string as success.
    EXPECT_FALSE(CFStringGetCString(accented, buffer, 8, kCFStringEncodingUTF8)); // does not fit
    // The buffer is large enough this time; the conversion fails because the accented letter and
    // the emoji have no ASCII form.
    EXPECT_FALSE(CFStringGetCString(accented, buffer, sizeof buffer, kCFStringEncodingASCII));
    // The bound is computed from the 10 UTF-16 units alone, and must cover the 13 bytes this text
    // really needs.
    EXPECT_GE(CFStringGetMaximumSizeForEncoding(CFStringGetLength(accented), kCFStringEncodingUTF8), 13);

    // Invalid input is refused; an unpaired surrogate has no UTF-8 form.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "bad \xC3", kCFStringEncodingUTF8), nullptr);
    // An overlong two-byte form of "/", which UTF-8 forbids although its bits would decode to a
    // character.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC0\xAF", kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3\xA9", kCFStringEncodingASCII), nullptr);
    const UniChar lone[] = {u'a', 0xD800, u'b'};
    // Creation from UTF-16 units accepts the lone surrogate; the problem appears only when the
    // string is converted.
    CFStringRef surrogate = CFStringCreateWithCharacters(nullptr, lone, 3);
    EXPECT_FALSE(CFStringGetCString(surrogate, buffer, sizeof buffer, kCFStringEncodingUTF8));

    CFStringRef same = CFStringCreateWithCString(nullptr, "camera", kCFStringEncodingUTF8);
    EXPECT_TRUE(CFEqual(ascii, same));
    EXPECT_EQ(CFHash(ascii), CFHash(same));
    EXPECT_FALSE(CFEqual(ascii, accented));
    EXPECT_EQ(CFStringCompare(ascii, CFSTR("CAMERA"), kCFCompareCaseInsensitive), kCFCompareEqualTo);
    // Compares pointers, not text: the same literal gives the same constant string object.
    EXPECT_EQ(CFSTR("camera"), CFSTR("camera"));
    for (CFTypeRef cf : {CFTypeRef(ascii), CFTypeRef(accented), CFTypeRef(surrogate), CFTypeRef(same)})
        CFRelease(cf);
}

TEST_F(CFTest, NumbersConvertOnlyWithoutLoss)
{
    // Stored as an integer unless `isFloat`; read back as `as`.
    struct Case
    {
        bool isFloat;
        int64_t i;
        double d;
        CFNumberType as;
        // What CFNumberGetValue should return: true only if the stored value survives the
        // conversion unchanged.
        bool exact;
        // The output is checked even when the conversion is inexact, because a value is still
        // written then.
        double expected;
    };
    // Integers out of range are clamped: 300 read as 8 bits gives 127, and 4294967296 read as 32
    // bits gives 2147483647. Fractions are cut toward zero, so -2.5 becomes -2. 9007199254740993
    // is 2^53 + 1, which a double can't hold, so it is read as 2^53 and reported as inexact.
    const Case cases[] = {
        {false, 4294967295, 0, kCFNumberSInt64Type, true, 4294967295.0},
        {false, 4294967296, 0, kCFNumberSInt32Type, false, 2147483647.0},
        {false, -1, 0, kCFNumberSInt8Type, true, -1},
        {false, 300, 0, kCFNumberSInt8Type, false, 127},
        {false, 9007199254740993, 0, kCFNumberFloat64Type, false, 9007199254740992.0},
        {true, 0, 2.5, kCFNumberSInt64Type, false, 2},
        {true, 0, 3.0, kCFNumberSInt32Type, true, 3},
        {true, 0, -2.5, kCFNumberSInt32Type, false, -2},
        {true, 0, 1e300, kCFNumberSInt64Type, false, 9223372036854775807.0},
        {true, 0, 0.1, kCFNumberFloat32Type, false, static_cast<double>(0.1f)},
        {true, 0, 0.5, kCFNumberFloat32Type, true, 0.5},
    };
    for (const auto& c : cases) {
        // Used only in the failure messages, to tell which row went wrong.
        const double stored = c.isFloat ? c.d : static_cast<double>(c.i);
        CFNumberRef n = c.isFloat ? CFNumberCreate(nullptr, kCFNumberFloat64Type, &c.d)
                                  : CFNumberCreate(nullptr, kCFNumberSInt64Type, &c.i);
        double got = 0;
        Boolean exact = false;
        // CFNumberGetValue writes as many bytes as the requested type has, so each case needs a
        // variable of exactly that type. All results are then widened to double for a single
        // comparison.
        switch (c.as) {
        case kCFNumberSInt8Type: {
            int8_t v;
            exact = CFNumberGetValue(n, c.as, &v);
            got = v;
            break;
        }
        case kCFNumberSInt32Type: {
            int32_t v;
            exact = CFNumberGetValue(n, c.as, &v);
            got = v;
            break;
        }
        case kCFNumberSInt64Type: {
            int64_t v;
            exact = CFNumberGetValue(n, c.as, &v);
            // The largest 64-bit integer rounds up to 2^63 as a double, and so does the expected
            // literal in the table, so the clamped 1e300 row compares equal.
            got = static_cast<double>(v);
            break;
        }
        case kCFNumberFloat32Type: {
            float v;
            exact = CFNumberGetValue(n, c.as, &v);
            got = v;
            break;
        }
        // Takes the rows that ask for kCFNumberFloat64Type; a new type in the table needs its own
        // case unless it is a double as well.
        default: {
            double v;
            exact = CFNumberGetValue(n, c.as, &v);
            got = v;
        }
        }
        EXPECT_EQ(bool(exact), c.exact) << stored << " as type " << c.as;
        EXPECT_EQ(got, c.expected) << stored << " as type " << c.as;
        CFRelease(n);
    }
}

TEST_F(CFTest, NumbersBooleansAndEquality)
{
    const int32_t three = 3;
    const double threeF = 3.0, half = 2.5;
    CFNumberRef a = CFNumberCreate(nullptr, kCFNumberSInt32Type, &three);
    CFNumberRef b = CFNumberCreate(nullptr, kCFNumberDoubleType, &threeF);
    CFNumberRef c = CFNumberCreate(nullptr, kCFNumberDoubleType, &half);
    EXPECT_TRUE(CFEqual(a, b));
    // Equal objects must hash alike or dictionary lookup would miss them, so integer 3 and
    // floating 3.0 need one hash.
    EXPECT_EQ(CFHash(a), CFHash(b));
    EXPECT_FALSE(CFEqual(a, c));
    // Equality stays reflexive for NaN, so a NaN key can be found again.
    const double nan = std::nan("");
    CFNumberRef n1 = CFNumberCreate(nullptr, kCFNumberDoubleType, &nan);
    CFNumberRef n2 = CFNumberCreate(nullptr, kCFNumberDoubleType, &nan);
    EXPECT_TRUE(CFEqual(n1, n2));
    EXPECT_EQ(CFHash(n1), CFHash(n2));
    CFRelease(n1);
    CFRelease(n2);
    // Created from 32 bits but reported as 64: integers are widened, and the original width is not
    // kept.
    EXPECT_EQ(CFNumberGetType(a), kCFNumberSInt64Type);
    EXPECT_TRUE(CFNumberIsFloatType(c));
    EXPECT_EQ(CFNumberCompare(a, c, nullptr), kCFCompareGreaterThan);

    EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
    EXPECT_NE(CFBooleanGetTypeID(), CFNumberGetTypeID());
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_FALSE(CFEqual(kCFBooleanTrue, a));
    CFRelease(kCFBooleanTrue); // constants ignore release
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));

    EXPECT_EQ(Describe(a), "3");
    EXPECT_EQ(Describe(c), "2.5");
    EXPECT_EQ(Describe(kCFBooleanFalse), "false");
    for (CFTypeRef cf : {CFTypeRef(a), CFTypeRef(b), CFTypeRef(c)})
        CFRelease(cf);
}

// Once armed, checks the booleans after every static object of the process has been destroyed:
// a thread still running while a process exits releases messages that hold them. Made ahead of
// the libraries' static objects, it is destroyed after them.
struct BooleansAtExit
{
    BooleansAtExit() {}
    ~BooleansAtExit()
    {
        if (!armed)
            return;
        CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
        CFDictionarySetValue(d, CFSTR("more"), kCFBooleanTrue);
        CFDictionarySetValue(d, CFSTR("app"), kCFBooleanFalse);
        CFRelease(d);
        const bool alive = CFGetTypeID(kCFBooleanTrue) == CFBooleanGetTypeID() &&
                           CFBooleanGetValue(kCFBooleanTrue) && !CFBooleanGetValue(kCFBooleanFalse);
        // The test framework can't report anything this late, so the outcome leaves as the exit
        // status. _Exit ends the process at once and replaces the status given to std::exit: 0 if
        // the booleans still work, 3 if not.
        std::_Exit(alive ? 0 : 3);
    }
    // Stays false in a normal run, so the destructor returns early and leaves the exit status of
    // the test program alone.
    bool armed = false;
};
// 101 is the earliest priority open to programs, as the ones up to 100 are reserved for the
// implementation. Earlier construction means later destruction.
BooleansAtExit g_BooleansAtExit __attribute__((init_priority(101)));

TEST(CFBooleans, OutliveTheStaticDestructorsOfTheProcess)
{
    // The statement runs in a child process, so arming the object there doesn't affect this one.
    // std::exit is what makes the child run its static destructors.
    EXPECT_EXIT(
        {
            g_BooleansAtExit.armed = true;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CFTest, CollectionsRetainTheirValuesAndCompareByValue)
{
    CFStringRef key = CFStringCreateWithCString(nullptr, "name", kCFStringEncodingUTF8);
    CFStringRef value = CFStringCreateWithCString(nullptr, "cam \"1\"", kCFStringEncodingUTF8);
    const int64_t n = 7;
    CFNumberRef seven = CFNumberCreate(nullptr, kCFNumberSInt64Type, &n);

    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(dict, key, value);
    CFDictionarySetValue(dict, CFSTR("id"), seven);
    // One reference is the test's own and one the dictionary's.
    EXPECT_EQ(CFGetRetainCount(value), 2);
    CFDictionarySetValue(dict, CFSTR("id"), seven); // replacing keeps one entry
    EXPECT_EQ(CFDictionaryGetCount(dict), 2);
    // Lookup by an equal key that is another object.
    EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("name")), value);
    EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("absent")), nullptr);
    CFDictionaryAddValue(dict, key, seven); // present: unchanged
    EXPECT_EQ(CFDictionaryGetValue(dict, key), value);

    const void* items[] = {seven, value};
    CFArrayRef array = CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks);
    CFDictionarySetValue(dict, CFSTR("list"), array);
    // Strings inside a collection are quoted and their inner quotes escaped, while a string
    // described by itself is plain text.
    EXPECT_EQ(Describe(array), "(7, \"cam \\\"1\\\"\")");
    // Entries are expected in the order of their first insertion, so replacing "id" earlier must
    // not have moved it.
    EXPECT_EQ(Describe(dict), R"({"name" = "cam \"1\""; "id" = 7; "list" = (7, "cam \"1\"");})");

    CFDictionaryRef copy = CFDictionaryCreateCopy(nullptr, dict);
    EXPECT_TRUE(CFEqual(copy, dict));
    // The copy has its own entries, so it keeps "name". Before this line the value had four
    // references: the test's, the dictionary's, the array's and the copy's; removal drops one.
    CFDictionaryRemoveValue(dict, CFSTR("name"));
    EXPECT_FALSE(CFEqual(copy, dict));
    EXPECT_EQ(CFGetRetainCount(value), 3);                       // own, the array's and the copy's
    EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("list")), array); // index rebuilt after removal

    for (CFTypeRef cf : {CFTypeRef(key), CFTypeRef(value), CFTypeRef(seven), CFTypeRef(array),
                         CFTypeRef(dict), CFTypeRef(copy)})
        CFRelease(cf);
}

// Null callbacks mean that nothing is retained and keys are compared by address, so plain stack
// integers can serve as keys and values.
TEST_F(CFTest, CollectionsWithoutCallbacksHoldRawPointers)
{
    int a = 1, b = 2;
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    CFDictionarySetValue(dict, &a, &b);
    EXPECT_EQ(CFDictionaryGetValue(dict, &a), &b);
    EXPECT_EQ(CFDictionaryGetValue(dict, &b), nullptr);
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, nullptr);
    CFArrayAppendValue(array, &a);
    // Inserting at the front moves the earlier element from index 0 to 1, which the search below
    // relies on.
    CFArrayInsertValueAtIndex(array, 0, &b);
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), &b);
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(array, CFRangeMake(0, 2), &a), 1);
    CFRelease(dict);
    CFRelease(array);
}

TEST_F(CFTest, DataAndUuids)
{
    const UInt8 bytes[] = {1, 2, 3, 4, 0xAB};
    CFDataRef data = CFDataCreate(nullptr, bytes, 5);
    EXPECT_EQ(CFDataGetLength(data), 5);
    // Bytes are printed in groups of four, so the fifth stands alone after a space.
    EXPECT_EQ(Describe(data), "<01020304 ab>");
    CFMutableDataRef grow = CFDataCreateMutable(nullptr, 0);
    CFDataAppendBytes(grow, bytes, 5);
    EXPECT_TRUE(CFEqual(grow, data));
    CFDataSetLength(grow, 2);
    EXPECT_EQ(CFDataGetLength(grow), 2);

    // Parsing accepts mixed case, while the text written back is all upper case.
    CFUUIDRef parsed = CFUUIDCreateFromString(nullptr, CFSTR("01234567-89ab-CDEF-0123-456789ABCDEF"));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(CFUUIDGetUUIDBytes(parsed).byte0, 0x01);
    EXPECT_EQ(CFUUIDGetUUIDBytes(parsed).byte15, 0xEF);
    CFStringRef text = CFUUIDCreateString(nullptr, parsed);
    EXPECT_EQ(Text(text), "01234567-89AB-CDEF-0123-456789ABCDEF");
    CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
                                                        0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF);
    // Compares pointers: asking again for the same bytes must return the same constant object.
    EXPECT_EQ(constant, CFUUIDGetConstantUUIDWithBytes(nullptr, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
                                                       0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF));
    EXPECT_TRUE(CFEqual(constant, parsed));
    // The last character, G, is not a hexadecimal digit; the next line has valid digits but lacks
    // the hyphens. Both are refused with null.
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, CFSTR("01234567-89ab-CDEF-0123-456789ABCDEG")), nullptr);
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, CFSTR("0123456789abCDEF0123456789ABCDEF")), nullptr);
    CFUUIDRef random1 = CFUUIDCreate(nullptr), random2 = CFUUIDCreate(nullptr);
    EXPECT_FALSE(CFEqual(random1, random2));
    // The high four bits of byte 6 carry the UUID version, and 4 marks a random one.
    EXPECT_EQ(CFUUIDGetUUIDBytes(random1).byte6 >> 4, 4);
    // Foundation's view: a new random one, written as CFUUIDCreateString writes it.
    const NSUUID value = NSUUID::UUID();
    EXPECT_EQ(value.bytes().byte6 >> 4, 4);
    CFUUIDRef same = CFUUIDCreateFromUUIDBytes(nullptr, value.bytes());
    CFStringRef sameText = CFUUIDCreateString(nullptr, same);
    EXPECT_EQ(value.UUIDString(), Text(sameText));
    EXPECT_NE(value.UUIDString(), NSUUID::UUID().UUIDString());
    CFRelease(sameText);
    CFRelease(same);

    for (CFTypeRef cf : {CFTypeRef(data), CFTypeRef(grow), CFTypeRef(parsed), CFTypeRef(text),
                         CFTypeRef(random1), CFTypeRef(random2)})
        CFRelease(cf);
}

// NSRef releases what it holds when the test body ends, before TearDown counts, so no CFRelease is
// needed. The same pointers go to both APIs without conversion.
TEST_F(CFTest, FoundationViewOfTheSameObjects)
{
    NSRef<NSMutableDictionary> dict = NSMutableDictionary::dictionary();
    NSRef<NSString> key = NSString::stringWithUTF8String("k");
    NSRef<NSNumber> number = NSNumber::numberWithLongLong(-4);
    dict->setObject(number.get(), key.get());
    EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("k")), number.get());
    EXPECT_EQ(dict->objectForKey(CFSTR("k")), number.get());
    EXPECT_STREQ(dict->description()->UTF8String(), "{\"k\" = -4;}");
    EXPECT_STREQ(key->description()->UTF8String(), "k");
    // The byte 0xFF never occurs in UTF-8, so creation fails and the returned reference tests as
    // false.
    EXPECT_FALSE(NSString::stringWithUTF8String("\xFF"));
}

TEST(CFTypeIds, AreDistinctAndNamed)
{
    const CFTypeID ids[] = {CFStringGetTypeID(), CFNumberGetTypeID(), CFBooleanGetTypeID(),
                            CFDataGetTypeID(),   CFArrayGetTypeID(),  CFDictionaryGetTypeID(),
                            CFUUIDGetTypeID()};
    // Starting the inner loop at i + 1 compares each pair once and never an id with itself.
    for (size_t i = 0; i < std::size(ids); ++i)
        for (size_t j = i + 1; j < std::size(ids); ++j)
            EXPECT_NE(ids[i], ids[j]);
    CFStringRef name = CFCopyTypeIDDescription(CFDictionaryGetTypeID());
    EXPECT_EQ(Text(name), "CFDictionary");
    CFRelease(name);
    // Registering a type at run time gives an id that can be described by the name passed in, just
    // like the built-in ones.
    const CFTypeID added = _CFRuntimeRegisterType("CFRunLoopSource");
    name = CFCopyTypeIDDescription(added);
    EXPECT_EQ(Text(name), "CFRunLoopSource");
    CFRelease(name);
}

} // namespace
