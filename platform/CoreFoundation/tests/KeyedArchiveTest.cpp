#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <functional>
#include <pthread.h>
#include <string>
#include <vector>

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

// A binary property list written byte by byte: objects in index order, the first one on top.
std::vector<uint8_t> RawPlist(const std::vector<std::vector<uint8_t>>& objects, size_t refSize = 2)
{
    auto put = [](std::vector<uint8_t>& out, uint64_t v, size_t n) {
        for (size_t i = n; i-- > 0;)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    std::vector<uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), o.begin(), o.end());
    }
    const uint64_t table = out.size();
    for (uint64_t at : offsets)
        put(out, at, 3);
    out.insert(out.end(), 6, 0);
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(refSize));
    put(out, objects.size(), 8);
    put(out, 0, 8);
    put(out, table, 8);
    return out;
}

// An array object (marker, then its count as an integer object when above 14) of references.
std::vector<uint8_t> RawArray(const std::vector<uint64_t>& refs, size_t refSize = 2)
{
    std::vector<uint8_t> o;
    if (refs.size() < 15) {
        o.push_back(static_cast<uint8_t>(0xA0 | refs.size()));
    } else {
        o = {0xAF, 0x11, static_cast<uint8_t>(refs.size() >> 8), static_cast<uint8_t>(refs.size())};
    }
    for (uint64_t r : refs)
        for (size_t i = refSize; i-- > 0;)
            o.push_back(static_cast<uint8_t>(r >> (8 * i)));
    return o;
}

// Each array holds the next one.
std::vector<uint8_t> NestedArrays(size_t levels)
{
    const size_t refSize = levels > 0xFFFF ? 3 : 2;
    std::vector<std::vector<uint8_t>> objects;
    for (size_t i = 0; i < levels; ++i)
        objects.push_back(i + 1 < levels ? RawArray({i + 1}, refSize) : RawArray({}, refSize));
    return RawPlist(objects, refSize);
}

// Each array holds the next one `fanOut` times, so that the list expands to fanOut^levels.
std::vector<uint8_t> SharedArrays(size_t levels, size_t fanOut)
{
    std::vector<std::vector<uint8_t>> objects;
    for (size_t i = 0; i < levels; ++i)
        objects.push_back(RawArray(std::vector<uint64_t>(fanOut, i + 1)));
    objects.push_back({0x09}); // true
    return RawPlist(objects);
}

// Decoding on a thread with a small stack, as a dispatch or socket thread has.
std::string DecodeOnSmallStack(const NSData* data)
{
    struct Job
    {
        const NSData* data;
        bool decoded;
        std::string error;
    } job{data, false, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            j->decoded = static_cast<bool>(
                NSKeyedUnarchiver::unarchivedObjectOfClasses(kPropertyClasses, j->data, &j->error));
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (started != 0)
        return "thread not started";
    pthread_join(thread, nullptr);
    return job.decoded ? "decoded" : job.error;
}

TEST(KeyedArchive, BoundsAreCheckedBeforeThePropertyListIsParsed)
{
    // Below the size bound, deep enough to overflow a small stack inside the parser.
    const std::vector<uint8_t> deep = NestedArrays(40000);
    ASSERT_LE(deep.size(), NSKeyedUnarchiver::kMaxLength);
    std::vector<uint8_t> badKey = RawPlist({{0xD1, 0x00, 0x01, 0x00, 0x01}, {0x10, 0x05}});
    // A dictionary whose key is `key`, its value true.
    const auto keyed = [](std::vector<uint8_t> key) { return RawPlist({{0xD1, 0x00, 0x01, 0x00, 0x02}, key, {0x09}}); };
    const struct
    {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"deep nesting", deep, "property list nested too deeply"},
        {"deeper than the size bound", NestedArrays(200000), "archive too large"},
        {"shared references expanding 16^12 times", SharedArrays(12, 16), "property list expands too far"},
        {"self reference", RawPlist({RawArray({0})}), "property list refers to itself"},
        {"reference out of range", RawPlist({RawArray({7})}), "property list reference out of range"},
        {"dictionary key that is not a string", badKey, "property list key is not a string"},
        {"key with a zero byte", keyed({0x52, 'a', 0x00}), "property list key holds a zero character"},
        {"UTF-16 key with a zero unit", keyed({0x62, 0x00, 'a', 0x00, 0x00}),
         "property list key holds a zero character"},
        {"count beyond the objects", RawPlist({{0xAF, 0x12, 0x7F, 0xFF, 0xFF, 0xFF}}),
         "malformed property list object"},
        {"unknown object kind", RawPlist({{0x70}}), "malformed property list object"},
        {"unpaired surrogate", RawPlist({{0x61, 0xD8, 0x00}}), "malformed property list object"},
    };
    for (const auto& c : cases) {
        NSRef<NSData> data = NSData::dataWithBytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(DecodeOnSmallStack(data.get()), c.error) << c.what;
    }

    // Offsets and trailer fields that point outside the list.
    const std::vector<uint8_t> good = RawPlist({RawArray({1}), {0x09}});
    const struct
    {
        const char* what;
        size_t at; // from the end
        uint8_t value;
    } trailers[] = {
        {"offset size 0", 26, 0}, {"reference size 9", 25, 9}, {"object count", 17, 0x20},
        {"top object", 9, 5},     {"offset table", 1, 0xF0},   {"object offset", 33, 0xFF},
    };
    for (const auto& t : trailers) {
        std::vector<uint8_t> bytes = good;
        bytes[bytes.size() - t.at] = t.value;
        NSRef<NSData> data = NSData::dataWithBytes(bytes.data(), bytes.size());
        std::string error;
        EXPECT_FALSE(NSKeyedUnarchiver::unarchivedObjectOfClasses(kPropertyClasses, data.get(), &error))
            << t.what;
        EXPECT_NE(error.find("property list"), std::string::npos) << t.what << ": " << error;
    }
}

// Archive objects 1, 3, 5 ...: arrays, each holding the next one `fanOut` times.
NSRef<NSData> SharedArchive(int levels, int fanOut)
{
    return HandArchive([&](plist_t o) {
        for (int i = 0; i < levels; ++i) {
            plist_t array = plist_new_dict();
            plist_t items = plist_new_array();
            for (int k = 0; k < fanOut; ++k)
                plist_array_append_item(
                    items, plist_new_uid(i + 1 < levels ? uint64_t(2 * (i + 1) + 1) : 2 * levels + 1));
            plist_dict_set_item(array, "NS.objects", items);
            plist_dict_set_item(array, "$class", plist_new_uid(2 * i + 2));
            plist_array_append_item(o, array);
            plist_array_append_item(o, ClassRecord("NSArray"));
        }
        plist_array_append_item(o, plist_new_string("leaf"));
    });
}

TEST(KeyedArchive, SharedReferencesExpandOnlyBoundedly)
{
    // A few kilobytes whose description would run to gigabytes.
    NSRef<NSData> bomb = SharedArchive(10, 10);
    ASSERT_LT(bomb->length(), 4096u);
    std::string error;
    EXPECT_FALSE(NSKeyedUnarchiver::unarchivedObjectOfClasses(kPropertyClasses, bomb.get(), &error));
    EXPECT_EQ(error, "archive expands too far");

    // Modest sharing decodes, describes itself within the bound, and decodes again once archived
    // again (the bound is the value's, not the layout's).
    NSRef<NSData> shared = SharedArchive(2, 20);
    NSRef<NSObject> decoded =
        NSKeyedUnarchiver::unarchivedObjectOfClasses(kPropertyClasses, shared.get(), &error);
    ASSERT_TRUE(decoded) << error;
    const size_t description = decoded->descriptionText().size();
    EXPECT_GT(description, 400u * 6);
    EXPECT_LE(description, 64 * 1024 + 16 * shared->length());
    NSRef<NSData> again = NSKeyedArchiver::archivedDataWithRootObject(decoded.get(), true);
    ASSERT_TRUE(again);
    NSRef<NSObject> back =
        NSKeyedUnarchiver::unarchivedObjectOfClasses(kPropertyClasses, again.get(), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_TRUE(CFEqual(back.get(), decoded.get()));
}

} // namespace
