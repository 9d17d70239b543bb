#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

const std::set<Class> kPropertyClasses = {NSClassFromString("NSDictionary"), NSClassFromString("NSArray"),
                                          NSClassFromString("NSString"), NSClassFromString("NSNumber"),
                                          NSClassFromString("NSData")};

// A dictionary of strings, numbers, a boolean, data and an array of numbers, nested once.
NSRef<NSMutableDictionary> SampleDictionary()
{
    auto dict = NSMutableDictionary::dictionary();
    dict->setObject(NSString::stringWithUTF8String("connect").get(), CFSTR("command"));
    dict->setObject(NSString::stringWithUTF8String("Kam\xC3\xA9ra").get(), CFSTR("name"));
    dict->setObject(NSNumber::numberWithLongLong(4242).get(), CFSTR("pid"));
    dict->setObject(NSNumber::numberWithLongLong(-5000000000LL).get(), CFSTR("negative"));
    dict->setObject(NSNumber::numberWithDouble(29.97).get(), CFSTR("rate"));
    dict->setObject(NSNumber::numberWithBool(true), CFSTR("enabled"));
    dict->setObject(NSData::dataWithBytes("\x00\x01\xFF", 3).get(), CFSTR("blob"));
    auto list = NSMutableArray::array();
    for (long long v : {1, 2, 3})
        list->addObject(NSNumber::numberWithLongLong(v).get());
    dict->setObject(list.get(), CFSTR("sizes"));
    auto inner = NSMutableDictionary::dictionary();
    inner->setObject(list.get(), CFSTR("again")); // shared reference
    dict->setObject(inner.get(), CFSTR("inner"));
    return dict;
}

TEST(KeyedArchive, RoundTripGivesAnEqualValue)
{
    const CFIndex live = _CFRuntimeGetLiveObjectCount();
    {
        auto dict = SampleDictionary();
        std::string error;
        NSRef<NSData> data = NSKeyedArchiver::archivedDataWithRootObject(dict.get(), true, &error);
        ASSERT_TRUE(data) << error;
        ASSERT_GT(data->length(), 8u);
        EXPECT_EQ(std::string(static_cast<const char*>(data->bytes()), 8), "bplist00");

        NSRef<NSObject> back =
            NSKeyedUnarchiver::unarchivedObjectOfClasses(kPropertyClasses, data.get(), &error);
        ASSERT_TRUE(back) << error;
        EXPECT_TRUE(CFEqual(back.get(), dict.get())) << back->descriptionText();
        EXPECT_EQ(
            CFGetTypeID(CFDictionaryGetValue(static_cast<CFDictionaryRef>(back.get()), CFSTR("enabled"))),
            CFBooleanGetTypeID());
        // Mutable forms stay mutable.
        EXPECT_STREQ(back->className(), "NSMutableDictionary");

        // Immutable roots and other root classes round-trip as well.
        for (NSRef<NSObject> root : {NSRef<NSObject>(NSString::stringWithUTF8String("just text")),
                                     NSRef<NSObject>(NSNumber::numberWithDouble(-0.25))}) {
            NSRef<NSData> d = NSKeyedArchiver::archivedDataWithRootObject(root.get(), true);
            NSRef<NSObject> r = NSKeyedUnarchiver::unarchivedObjectOfClasses(kPropertyClasses, d.get());
            ASSERT_TRUE(r);
            EXPECT_TRUE(CFEqual(r.get(), root.get()));
        }
    }
    EXPECT_EQ(_CFRuntimeGetLiveObjectCount(), live);
}

TEST(KeyedArchive, RefusesClassesOutsideTheAllowedSet)
{
    auto dict = SampleDictionary(); // holds data
    NSRef<NSData> data = NSKeyedArchiver::archivedDataWithRootObject(dict.get(), true);
    ASSERT_TRUE(data);
    const std::set<Class> noData = {NSClassFromString("NSDictionary"), NSClassFromString("NSArray"),
                                    NSClassFromString("NSString"), NSClassFromString("NSNumber")};
    std::string error;
    EXPECT_FALSE(NSKeyedUnarchiver::unarchivedObjectOfClasses(noData, data.get(), &error));
    EXPECT_EQ(error, "class not allowed: NSData");

    // Allowing only strings refuses the dictionary itself.
    const std::set<Class> strings = {NSClassFromString("NSString")};
    EXPECT_FALSE(NSKeyedUnarchiver::unarchivedObjectOfClasses(strings, data.get(), &error));
    EXPECT_EQ(error, "class not allowed: NSMutableDictionary");

    // A UUID cannot be archived at all.
    CFUUIDRef uuid = CFUUIDCreate(nullptr);
    EXPECT_FALSE(NSKeyedArchiver::archivedDataWithRootObject(
        static_cast<const NSObject*>(static_cast<CFTypeRef>(uuid)), true));
    CFRelease(uuid);
}

// Builds an archive by hand, so that tests can shape what a foreign writer could send.
NSRef<NSData> HandArchive(const std::function<void(plist_t objects)>& fill, uint64_t root = 1)
{
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "$version", plist_new_uint(100000));
    plist_dict_set_item(top, "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_t topDict = plist_new_dict();
    plist_dict_set_item(topDict, "root", plist_new_uid(root));
    plist_dict_set_item(top, "$top", topDict);
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    fill(objects);
    plist_dict_set_item(top, "$objects", objects);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(top, &bytes, &length);
    plist_free(top);
    NSRef<NSData> data = NSData::dataWithBytes(bytes, length);
    std::free(bytes);
    return data;
}

plist_t ClassRecord(const char* name)
{
    plist_t record = plist_new_dict();
    plist_dict_set_item(record, "$classname", plist_new_string(name));
    plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string(name));
    plist_dict_set_item(record, "$classes", classes);
    return record;
}

// An array object at index 1 whose elements are the given references, with its class at index 2.
void ArrayOf(plist_t objects, std::initializer_list<uint64_t> refs, const char* cls = "NSArray")
{
    plist_t array = plist_new_dict();
    plist_t items = plist_new_array();
    for (uint64_t r : refs)
        plist_array_append_item(items, plist_new_uid(r));
    plist_dict_set_item(array, "NS.objects", items);
    plist_dict_set_item(array, "$class", plist_new_uid(2));
    plist_array_append_item(objects, array);
    plist_array_append_item(objects, ClassRecord(cls));
}

TEST(KeyedArchive, RejectsMalformedArchives)
{
    const struct
    {
        const char* what;
        NSRef<NSData> data;
    } cases[] = {
        {"garbage", NSData::dataWithBytes("definitely not a plist", 22)},
        {"empty", NSData::dataWithBytes("", 0)},
        {"truncated",
         [] {
             auto full = NSKeyedArchiver::archivedDataWithRootObject(SampleDictionary().get(), true);
             return NSData::dataWithBytes(full->bytes(), full->length() / 2);
         }()},
        {"circular reference", HandArchive([](plist_t o) { ArrayOf(o, {1}); })},
        {"dangling reference", HandArchive([](plist_t o) { ArrayOf(o, {99}); })},
        {"null element", HandArchive([](plist_t o) { ArrayOf(o, {0}); })},
        {"root out of range", HandArchive([](plist_t o) {}, 5)},
        {"unknown class", HandArchive([](plist_t o) { ArrayOf(o, {}, "NSURL"); })},
        {"class record missing", HandArchive([](plist_t o) {
             plist_t array = plist_new_dict();
             plist_dict_set_item(array, "NS.objects", plist_new_array());
             plist_array_append_item(o, array);
         })},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(NSKeyedUnarchiver::unarchivedObjectOfClasses(kPropertyClasses, c.data.get(), &error))
            << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    EXPECT_FALSE(NSKeyedUnarchiver::unarchivedObjectOfClasses(kPropertyClasses, nullptr));

    // A well-formed hand-made archive decodes (the helpers themselves are sound).
    EXPECT_TRUE(NSKeyedUnarchiver::unarchivedObjectOfClasses(
        kPropertyClasses, HandArchive([](plist_t o) {
                              ArrayOf(o, {3});
                              plist_array_append_item(o, plist_new_string("x"));
                          }).get()));
}

TEST(KeyedArchive, DeepNestingIsRefusedNotOverflowed)
{
    // Each array holds the next one: 1 -> 3 -> 5 ..., classes at the even indices.
    NSRef<NSData> data = HandArchive([](plist_t o) {
        const int depth = NSKeyedUnarchiver::kMaxDepth + 10;
        for (int i = 0; i < depth; ++i) {
            plist_t array = plist_new_dict();
            plist_t items = plist_new_array();
            if (i + 1 < depth)
                plist_array_append_item(items, plist_new_uid(2 * (i + 1) + 1));
            plist_dict_set_item(array, "NS.objects", items);
            plist_dict_set_item(array, "$class", plist_new_uid(2 * i + 2));
            plist_array_append_item(o, array);
            plist_array_append_item(o, ClassRecord("NSArray"));
        }
    });
    std::string error;
    EXPECT_FALSE(NSKeyedUnarchiver::unarchivedObjectOfClasses(kPropertyClasses, data.get(), &error));
    EXPECT_EQ(error, "nesting too deep");
}

} // namespace
