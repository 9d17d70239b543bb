// Keyed archives: binary property lists with "$archiver", "$version", "$top" and "$objects".
// Strings, numbers, booleans and data stand inline in "$objects"; arrays and dictionaries are
// dictionaries with "NS.objects" (and "NS.keys") holding references (UIDs) into "$objects", and a
// "$class" reference to a class record {"$classname", "$classes"}.

#include "BinaryPlistCheck.h"
#include "CFInternal.h"

#include <Foundation/Foundation.h>

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

using namespace cf_internal;

namespace {

// Each class is represented by one static record, so classes are compared by address. The
// superclass links drive both the allowed-class check and the "$classes" list in an archive.
const NSClassInfo kNSObject{"NSObject", nullptr};
const NSClassInfo kNSString{"NSString", &kNSObject};
const NSClassInfo kNSMutableString{"NSMutableString", &kNSString};
const NSClassInfo kNSNumber{"NSNumber", &kNSObject};
const NSClassInfo kNSData{"NSData", &kNSObject};
const NSClassInfo kNSMutableData{"NSMutableData", &kNSData};
const NSClassInfo kNSArray{"NSArray", &kNSObject};
const NSClassInfo kNSMutableArray{"NSMutableArray", &kNSArray};
const NSClassInfo kNSDictionary{"NSDictionary", &kNSObject};
const NSClassInfo kNSMutableDictionary{"NSMutableDictionary", &kNSDictionary};
// NSClassFromString searches this table. A class left out of it is unknown to the decoder, and its
// archived record would get an empty "$classes" list.
const NSClassInfo* const kClasses[] = {
    &kNSObject,      &kNSString, &kNSMutableString, &kNSNumber,     &kNSData,
    &kNSMutableData, &kNSArray,  &kNSMutableArray,  &kNSDictionary, &kNSMutableDictionary};

// Written as "$version"; the decoder does not look at it.
constexpr uint64_t kArchiveVersion = 100000;

// Keyed archives nest through references in "$objects": the property list itself is never deeper
// than a few levels. What libplist builds from a list (it copies a shared object for every
// reference) stays well above what any list without shared containers of the longest archive
// gives.
constexpr size_t kMaxPlistNesting = 32;
constexpr uint64_t kMaxPlistExpanded = kPlistObjectWeight * NSKeyedUnarchiver::kMaxLength;
// Shared collections may make a value's expanded weight (below) at most this much more than its
// distinct weight.
constexpr uint64_t kExpansionFactor = 16;
// Headroom for small values: sharing is not held against a value until its expanded weight passes
// this amount.
constexpr uint64_t kExpansionFloor = 64 * 1024;

// Freeing a node frees the tree beneath it. A node that is added to a container belongs to that
// container, which is why the code calls release() when attaching one.
struct PlistDeleter
{
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

void SetError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

// The whole string, zero bytes included (the copying getter of the library stops the process on
// those).
std::string StringValue(plist_t node)
{
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return text ? std::string(text, static_cast<size_t>(length)) : std::string();
}

// Null when the text is not valid UTF-8. adopt takes over the reference the creation function
// returned, so none is added.
NSRef<NSObject> MakeString(const std::string& text)
{
    CFStringRef s = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                            static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    return NSRef<NSObject>::adopt(const_cast<NSString*>(s));
}

// ---- encoding ----

class Encoder
{
public:
    explicit Encoder(std::string* error) : m_Error(error), m_Objects(plist_new_array())
    {
        // Slot 0 is the null marker, which is why uid 0 stands for a null object in both the
        // encoder and the decoder.
        plist_array_append_item(m_Objects.get(), plist_new_string("$null"));
    }

    // Gives the object's index in "$objects", writing the object on first sight. Objects are
    // recognized by address: a shared one is stored once, while two equal but separate ones get
    // two slots. For an array holding the string a, the array gets uid 1, the string 2 and the
    // class record 3.
    bool Encode(const NSObject* object, uint64_t& uid, int depth)
    {
        if (object == nullptr) {
            uid = 0;
            return true;
        }
        // The decoder applies the same limit to its own recursion.
        if (depth > NSKeyedUnarchiver::kMaxDepth)
            return Fail("nesting too deep");
        const auto known = m_Uids.find(object);
        if (known != m_Uids.end()) {
            uid = known->second;
            return true;
        }
        // Reserve the slot first so that the references inside come after it.
        uid = plist_array_get_size(m_Objects.get());
        plist_array_append_item(m_Objects.get(), plist_new_string("$null"));
        // Recorded before the contents are encoded, so an object reached again from inside itself
        // finds its uid and the recursion ends. The decoder refuses the resulting archive as
        // circular.
        m_Uids[object] = uid;
        plist_t node = nullptr;
        if (!EncodeNode(object, node, depth))
            return false;
        // Puts the finished node in place of the placeholder. The index is still right because
        // items are only ever appended in the meantime.
        plist_array_set_item(m_Objects.get(), node, static_cast<uint32_t>(uid));
        return true;
    }

    // Call it once, after Encode has succeeded: it gives the object list away, and the encoder
    // cannot be used afterwards.
    NSRef<NSData> Finish(uint64_t rootUid)
    {
        PlistPtr top(plist_new_dict());
        plist_dict_set_item(top.get(), "$version", plist_new_uint(kArchiveVersion));
        plist_dict_set_item(top.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
        plist_t topDict = plist_new_dict();
        plist_dict_set_item(topDict, "root", plist_new_uid(rootUid));
        plist_dict_set_item(top.get(), "$top", topDict);
        // Ownership of the list moves to the top dictionary, which frees it together with the
        // rest.
        plist_dict_set_item(top.get(), "$objects", m_Objects.release());
        char* bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(top.get(), &bytes, &length);
        if (bytes == nullptr) {
            Fail("property list writer failed");
            return nullptr;
        }
        NSRef<NSData> data = NSData::dataWithBytes(bytes, length);
        // The library allocated this buffer and leaves it to the caller to free.
        std::free(bytes);
        return data;
    }

private:
    bool Fail(const std::string& text)
    {
        SetError(m_Error, text);
        return false;
    }

    // Sets node only when it returns true, and the caller then owns it. On failure the smart
    // pointers below free the lists built so far.
    bool EncodeNode(const NSObject* object, plist_t& node, int depth)
    {
        switch (object->typeID()) {
        case kStringTypeID: {
            const auto* s = static_cast<const NSString*>(object);
            if (!s->utf8Valid())
                return Fail("string without a UTF-8 form");
            // plist_new_string takes a C string, so a zero character would silently cut the text;
            // refusing it keeps the loss from going unnoticed.
            if (s->utf8().find('\0') != std::string::npos)
                return Fail("string with a zero character");
            node = plist_new_string(s->utf8().c_str());
            return true;
        }
        // Booleans have their own type ID and their own plist type, so true comes back as a
        // boolean and not as the number 1.
        case kBooleanTypeID:
            node = plist_new_bool(static_cast<const NSNumber*>(object)->boolValue());
            return true;
        case kNumberTypeID: {
            const auto* n = static_cast<const NSNumber*>(object);
            // Negative integers are stored as their unsigned 64-bit pattern, and DecodeNode casts
            // back: -1 is written as 18446744073709551615 and read as -1 again.
            node = n->isFloat() ? plist_new_real(n->doubleValue())
                                : plist_new_uint(static_cast<uint64_t>(n->longLongValue()));
            return true;
        }
        case kDataTypeID: {
            const auto* d = static_cast<const NSData*>(object);
            node = plist_new_data(static_cast<const char*>(d->bytes()), d->length());
            return true;
        }
        case kArrayTypeID: {
            const auto* a = static_cast<const NSArray*>(object);
            PlistPtr items(plist_new_array());
            for (size_t i = 0; i < a->count(); ++i) {
                uint64_t uid = 0;
                // Elements are taken to be objects or null, so a collection holding raw pointers
                // must not be passed in. A null element is written as uid 0, which the decoder
                // refuses inside a collection.
                if (!Encode(a->objectAtIndex(i), uid, depth + 1))
                    return false;
                plist_array_append_item(items.get(), plist_new_uid(uid));
            }
            PlistPtr dict(plist_new_dict());
            plist_dict_set_item(dict.get(), "NS.objects", items.release());
            // The class record is added after the elements on first use, so its uid is higher than
            // those of new elements.
            plist_dict_set_item(dict.get(), "$class", plist_new_uid(ClassUid(object->className())));
            node = dict.release();
            return true;
        }
        case kDictionaryTypeID: {
            const auto* d = static_cast<const NSDictionary*>(object);
            const CFIndex count = CFDictionaryGetCount(d);
            std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
            // Fills both vectors in matching order. The pointers are borrowed and stay valid
            // because the dictionary is not changed while it is encoded.
            CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
            PlistPtr keyUids(plist_new_array()), valueUids(plist_new_array());
            for (size_t i = 0; i < keys.size(); ++i) {
                uint64_t k = 0, v = 0;
                if (!Encode(static_cast<const NSObject*>(keys[i]), k, depth + 1) ||
                    !Encode(static_cast<const NSObject*>(values[i]), v, depth + 1))
                    return false;
                // Keys and values go to separate lists, paired by position; DecodeObject joins
                // them again by index.
                plist_array_append_item(keyUids.get(), plist_new_uid(k));
                plist_array_append_item(valueUids.get(), plist_new_uid(v));
            }
            PlistPtr dict(plist_new_dict());
            plist_dict_set_item(dict.get(), "NS.keys", keyUids.release());
            plist_dict_set_item(dict.get(), "NS.objects", valueUids.release());
            plist_dict_set_item(dict.get(), "$class", plist_new_uid(ClassUid(object->className())));
            node = dict.release();
            return true;
        }
        }
        // Reached for types without an archive form here, such as UUIDs and types registered at
        // run time.
        return Fail(std::string("cannot archive ") + object->className());
    }

    // Writes one record per class name and reuses its uid afterwards. For NSMutableArray the
    // "$classes" list reads NSMutableArray, NSArray, NSObject, from the class up to the root.
    uint64_t ClassUid(const char* name)
    {
        const auto known = m_ClassUids.find(name);
        if (known != m_ClassUids.end())
            return known->second;
        plist_t classes = plist_new_array();
        for (Class c = NSClassFromString(name); c; c = c->superclass)
            plist_array_append_item(classes, plist_new_string(c->name));
        plist_t record = plist_new_dict();
        plist_dict_set_item(record, "$classname", plist_new_string(name));
        plist_dict_set_item(record, "$classes", classes);
        const uint64_t uid = plist_array_get_size(m_Objects.get());
        plist_array_append_item(m_Objects.get(), record);
        m_ClassUids[name] = uid;
        return uid;
    }

    std::string* m_Error;
    PlistPtr m_Objects;
    // Keyed by address, so the objects must stay alive until encoding ends; holding the root keeps
    // its contents alive.
    std::unordered_map<const NSObject*, uint64_t> m_Uids;
    std::map<std::string, uint64_t> m_ClassUids;
};

// ---- decoding ----

// Weights approach the length of a description: a fixed part per object, twice the bytes of a
// string or data, and for a collection the weights of what it holds. The expanded weight counts a
// shared collection again for every reference to it, as a description or a comparison walks it;
// the distinct weight counts every collection once, with what it holds other than collections.
// Both depend on the value alone, not on how an archive lays it out, so that a value decodes again
// after it is archived again.
constexpr uint64_t kObjectWeight = 16;
// Low enough that the arithmetic cannot wrap: two capped weights add up to at most 2^57, and
// kExpansionFactor times a capped weight is 2^60, both well within 64 bits.
constexpr uint64_t kSaturated = uint64_t(1) << 56;

uint64_t Sum(uint64_t a, uint64_t b)
{
    return std::min(a + b, kSaturated);
}

bool IsCollection(const NSObject* object)
{
    return object->typeID() == kArrayTypeID || object->typeID() == kDictionaryTypeID;
}

// Rebuilds objects from the "$objects" list by recursion: Decode resolves a reference, DecodeNode
// handles the plist type, DecodeObject the class records, and DecodeList calls Decode again for
// the elements. A failure anywhere sets m_Failed and null is passed up. A decoder serves one
// archive, as its cache and distinct weight belong to that list.
class Decoder
{
public:
    // The allowed set is held by reference and the plist is borrowed, so both must outlive the
    // decoder.
    Decoder(const std::set<Class>& allowed, plist_t objects, std::string* error)
        : m_Allowed(allowed), m_Objects(objects), m_Count(plist_array_get_size(objects)), m_Error(error)
    {
    }

    // Null with m_Failed set on failure; null without it for "$null". Gives the object's expanded
    // weight in `expanded`.
    NSRef<NSObject> Decode(plist_t uidNode, int depth, uint64_t& expanded)
    {
        if (uidNode == nullptr || plist_get_node_type(uidNode) != PLIST_UID)
            return Fail("reference expected");
        uint64_t uid = 0;
        plist_get_uid_val(uidNode, &uid);
        // Leaves expanded untouched, so callers set it to 0 before the call.
        if (uid == 0)
            return nullptr;
        if (uid >= m_Count)
            return Fail("reference out of range");
        const auto done = m_Done.find(uid);
        // A slot is decoded once and later references get the same object, which keeps sharing
        // intact and the work proportional to the archive. The stored weight is reported again for
        // each reference, while the distinct weight does not pass through the collection's own
        // count twice.
        if (done != m_Done.end()) {
            expanded = done->second.second;
            return done->second.first;
        }
        if (depth > NSKeyedUnarchiver::kMaxDepth)
            return Fail("nesting too deep");
        // insert reports false when the slot is already being decoded further up the call chain,
        // as when the array in slot 1 refers to uid 1. Without this the recursion would go on
        // until the depth limit.
        if (!m_InProgress.insert(uid).second)
            return Fail("circular reference");
        uint64_t own = 0;
        NSRef<NSObject> object =
            DecodeNode(plist_array_get_item(m_Objects, static_cast<uint32_t>(uid)), depth, own);
        m_InProgress.erase(uid);
        if (!object)
            return nullptr;
        // Only finished objects are cached, with their full weight, so a later reference cannot
        // pick up a partial one.
        m_Done[uid] = {object, own};
        expanded = own;
        return object;
    }

    bool Failed() const { return m_Failed; }
    uint64_t Distinct() const { return m_Distinct; }
    void AddDistinct(uint64_t weight) { m_Distinct = Sum(m_Distinct, weight); }

private:
    NSRef<NSObject> Fail(const std::string& text)
    {
        // The first message wins: the innermost failure names the real cause, and a later one on
        // the way out does not replace it.
        if (!m_Failed)
            SetError(m_Error, text);
        m_Failed = true;
        return nullptr;
    }

    bool Allowed(Class cls) const
    {
        // A subclass of a listed class passes too: allowing NSString admits NSMutableString, and
        // allowing NSObject admits every class in the table.
        for (Class allowed : m_Allowed)
            if (NSClassIsSubclassOf(cls, allowed))
                return true;
        return false;
    }

    NSRef<NSObject> Refuse(Class cls) { return Fail(std::string("class not allowed: ") + cls->name); }

    NSRef<NSObject> DecodeNode(plist_t node, int depth, uint64_t& expanded)
    {
        // Every object starts at 16, and strings and data add twice their byte count: the string
        // hello weighs 16 + 10 = 26.
        expanded = kObjectWeight;
        switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            // Inline values carry no class record, so the class is implied by the plist type and
            // checked before any object is made.
            if (!Allowed(&kNSString))
                return Refuse(&kNSString);
            const std::string text = StringValue(node);
            expanded = Sum(expanded, 2 * text.size());
            NSRef<NSObject> s = MakeString(text);
            if (!s)
                return Fail("string is not valid UTF-8");
            return s;
        }
        case PLIST_UINT: {
            if (!Allowed(&kNSNumber))
                return Refuse(&kNSNumber);
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return NSNumber::numberWithLongLong(static_cast<long long>(value));
        }
        case PLIST_REAL: {
            if (!Allowed(&kNSNumber))
                return Refuse(&kNSNumber);
            double value = 0;
            plist_get_real_val(node, &value);
            return NSNumber::numberWithDouble(value);
        }
        case PLIST_BOOLEAN: {
            if (!Allowed(&kNSNumber))
                return Refuse(&kNSNumber);
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            // numberWithBool gives a pointer the caller does not own, so a reference is added
            // here, unlike the other number calls, whose results are returned directly.
            return NSRef<NSObject>::retain(NSNumber::numberWithBool(value != 0));
        }
        case PLIST_DATA: {
            if (!Allowed(&kNSData))
                return Refuse(&kNSData);
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            expanded = Sum(expanded, 2 * length);
            return NSData::dataWithBytes(bytes, static_cast<size_t>(length));
        }
        case PLIST_DICT:
            return DecodeObject(node, depth, expanded);
        default:
            return Fail("unexpected value in archive");
        }
    }

    // Follows the "$class" reference and goes by "$classname" alone; "$classes" is not consulted.
    // Returns null for a malformed record or an unknown name, and DecodeObject turns that into the
    // error.
    Class ClassOf(plist_t object)
    {
        plist_t ref = plist_dict_get_item(object, "$class");
        if (ref == nullptr || plist_get_node_type(ref) != PLIST_UID)
            return nullptr;
        uint64_t uid = 0;
        plist_get_uid_val(ref, &uid);
        // Slot 0 holds the null marker, so it cannot be a class record.
        if (uid == 0 || uid >= m_Count)
            return nullptr;
        plist_t record = plist_array_get_item(m_Objects, static_cast<uint32_t>(uid));
        if (plist_get_node_type(record) != PLIST_DICT)
            return nullptr;
        plist_t name = plist_dict_get_item(record, "$classname");
        if (name == nullptr || plist_get_node_type(name) != PLIST_STRING)
            return nullptr;
        // Kept so that the caller can name the class in its error when the lookup fails.
        m_LastClassName = StringValue(name);
        return NSClassFromString(m_LastClassName.c_str());
    }

    // Decodes every reference of an array node, adding their weights to the holder's; false on
    // failure or a "$null" element.
    bool DecodeList(plist_t list, std::vector<NSRef<NSObject>>& out, int depth, uint64_t& expanded)
    {
        if (list == nullptr || plist_get_node_type(list) != PLIST_ARRAY)
            return Fail("reference list expected"), false;
        const uint32_t n = plist_array_get_size(list);
        out.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            // Reset for each element, because Decode leaves it alone for a null reference.
            uint64_t itemWeight = 0;
            NSRef<NSObject> item = Decode(plist_array_get_item(list, i), depth + 1, itemWeight);
            if (!item) {
                // Null without a recorded failure means a "$null" element; it becomes a failure
                // here because a collection needs real objects.
                if (!m_Failed)
                    Fail("null inside a collection");
                return false;
            }
            expanded = Sum(expanded, itemWeight);
            // Leaves are added to the distinct weight for each reference, so an array naming the
            // string hello 100 times weighs 16 + 2600 = 2616 by both measures. Nested collections
            // are skipped, as DecodeObject has counted them.
            if (!IsCollection(item.get()))
                AddDistinct(itemWeight);
            out.push_back(std::move(item));
        }
        return true;
    }

    NSRef<NSObject> DecodeObject(plist_t object, int depth, uint64_t& expanded)
    {
        Class cls = ClassOf(object);
        if (cls == nullptr)
            return Fail("unknown class: " + m_LastClassName);
        if (!Allowed(cls))
            return Refuse(cls);
        // Relies on the shape of the class table: immutable classes sit directly under NSObject
        // and mutable ones a level lower. Another immutable class below NSArray, for instance,
        // would be taken for mutable.
        const bool isMutable = cls->superclass != &kNSObject;
        // Runs once per slot thanks to the cache in Decode, so a collection referenced many times
        // adds its fixed part only once.
        if (NSClassIsSubclassOf(cls, &kNSDictionary) || NSClassIsSubclassOf(cls, &kNSArray))
            AddDistinct(kObjectWeight);
        if (NSClassIsSubclassOf(cls, &kNSDictionary)) {
            std::vector<NSRef<NSObject>> keys, values;
            // Both lists add to the same expanded weight, so a dictionary weighs its 16 plus all
            // keys and values.
            if (!DecodeList(plist_dict_get_item(object, "NS.keys"), keys, depth, expanded) ||
                !DecodeList(plist_dict_get_item(object, "NS.objects"), values, depth, expanded))
                return nullptr;
            // Checked before pairing, since the loop below indexes values by the position of the
            // key.
            if (keys.size() != values.size())
                return Fail("keys and objects differ in number");
            std::vector<const void*> k, v;
            // These are plain pointers; keys and values hold the references until the dictionary's
            // standard callbacks have retained the objects.
            for (size_t i = 0; i < keys.size(); ++i)
                k.push_back(keys[i].get()), v.push_back(values[i].get());
            CFDictionaryRef d =
                CFDictionaryCreate(nullptr, k.data(), v.data(), static_cast<CFIndex>(k.size()),
                                   &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            if (isMutable) {
                // The mutable copy keeps its own references, so the intermediate dictionary is
                // released straight away. A capacity of 0 sets no limit.
                CFMutableDictionaryRef m = CFDictionaryCreateMutableCopy(nullptr, 0, d);
                CFRelease(d);
                return NSRef<NSObject>::adopt(m);
            }
            return NSRef<NSObject>::adopt(const_cast<NSDictionary*>(d));
        }
        if (NSClassIsSubclassOf(cls, &kNSArray)) {
            std::vector<NSRef<NSObject>> items;
            if (!DecodeList(plist_dict_get_item(object, "NS.objects"), items, depth, expanded))
                return nullptr;
            std::vector<const void*> v;
            for (const auto& item : items)
                v.push_back(item.get());
            if (isMutable) {
                CFMutableArrayRef m = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
                for (const void* item : v)
                    CFArrayAppendValue(m, item);
                return NSRef<NSObject>::adopt(m);
            }
            return NSRef<NSObject>::adopt(const_cast<NSArray*>(
                CFArrayCreate(nullptr, v.data(), static_cast<CFIndex>(v.size()), &kCFTypeArrayCallBacks)));
        }
        if (NSClassIsSubclassOf(cls, &kNSString)) {
            // Strings may also come as a class record with "NS.string", a form this encoder does
            // not write. They weigh the same as inline ones.
            plist_t text = plist_dict_get_item(object, "NS.string");
            if (text == nullptr || plist_get_node_type(text) != PLIST_STRING)
                return Fail("string record without text");
            const std::string value = StringValue(text);
            expanded = Sum(expanded, 2 * value.size());
            NSRef<NSObject> s = MakeString(value);
            if (!s)
                return Fail("string is not valid UTF-8");
            return s;
        }
        if (NSClassIsSubclassOf(cls, &kNSData)) {
            plist_t bytes = plist_dict_get_item(object, "NS.data");
            if (bytes == nullptr || plist_get_node_type(bytes) != PLIST_DATA)
                return Fail("data record without bytes");
            uint64_t length = 0;
            const char* raw = plist_get_data_ptr(bytes, &length);
            expanded = Sum(expanded, 2 * length);
            if (!isMutable)
                return NSData::dataWithBytes(raw, static_cast<size_t>(length));
            NSRef<NSMutableData> d = NSMutableData::data();
            d->appendBytes(raw, static_cast<size_t>(length));
            return d;
        }
        // Reached by classes that are known and allowed but have no record form here, namely
        // NSObject and NSNumber.
        return Fail(std::string("cannot decode class ") + cls->name);
    }

    const std::set<Class>& m_Allowed;
    plist_t m_Objects;
    uint32_t m_Count;
    std::string* m_Error;
    bool m_Failed = false;
    uint64_t m_Distinct = 0;
    std::map<uint64_t, std::pair<NSRef<NSObject>, uint64_t>> m_Done; // object and its weight
    // Slots on the current recursion path, not all visited ones, so two siblings may share an
    // object without being taken for a cycle.
    std::set<uint64_t> m_InProgress;
    std::string m_LastClassName;
};

} // namespace

Class NSClassFromString(const char* name)
{
    if (name == nullptr)
        return nullptr;
    for (Class c : kClasses)
        if (std::strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

// A class counts as a subclass of itself, and a null class matches nothing that is not reached by
// the loop, so it gives false.
bool NSClassIsSubclassOf(Class cls, Class ancestor)
{
    for (; cls; cls = cls->superclass)
        if (cls == ancestor)
            return true;
    return false;
}

// The flag is ignored. Returns null with the reason in error, when one is given, for a null root
// or a value that cannot be archived.
NSRef<NSData> NSKeyedArchiver::archivedDataWithRootObject(const NSObject* root, bool, std::string* error)
{
    if (root == nullptr) {
        SetError(error, "no root object");
        return nullptr;
    }
    Encoder encoder(error);
    uint64_t uid = 0;
    if (!encoder.Encode(root, uid, 0))
        return nullptr;
    return encoder.Finish(uid);
}

// Works from the outside in: length, plist structure, archive header, objects, and finally the
// weight of the result. The object is returned only if every stage passes; otherwise the result is
// null and nothing decoded so far is handed out.
NSRef<NSObject> NSKeyedUnarchiver::unarchivedObjectOfClasses(const std::set<Class>& classes,
                                                             const NSData* data, std::string* error)
{
    if (data == nullptr || data->length() == 0) {
        SetError(error, "no data");
        return nullptr;
    }
    if (data->length() > kMaxLength) {
        SetError(error, "archive too large");
        return nullptr;
    }
    const SPlistBounds bounds{kMaxLength, kMaxPlistNesting, kMaxPlistExpanded};
    // Must run before plist_from_bin, because the library builds its whole tree in one go and the
    // size and nesting limits would come too late afterwards.
    if (!CheckBinaryPlist(static_cast<const uint8_t*>(data->bytes()), data->length(), bounds, error))
        return nullptr;
    plist_t parsed = nullptr;
    plist_from_bin(static_cast<const char*>(data->bytes()), static_cast<uint32_t>(data->length()), &parsed);
    // Owns the tree until the function returns. The nodes fetched below and the decoder only
    // borrow from it.
    PlistPtr top(parsed);
    if (!top || plist_get_node_type(top.get()) != PLIST_DICT) {
        SetError(error, "not a binary property list");
        return nullptr;
    }
    plist_t archiver = plist_dict_get_item(top.get(), "$archiver");
    plist_t objects = plist_dict_get_item(top.get(), "$objects");
    plist_t topDict = plist_dict_get_item(top.get(), "$top");
    // The order matters: the null and type checks come before StringValue reads the node.
    if (archiver == nullptr || plist_get_node_type(archiver) != PLIST_STRING ||
        StringValue(archiver) != "NSKeyedArchiver" || objects == nullptr ||
        plist_get_node_type(objects) != PLIST_ARRAY || topDict == nullptr ||
        plist_get_node_type(topDict) != PLIST_DICT) {
        SetError(error, "not a keyed archive");
        return nullptr;
    }
    Decoder decoder(classes, objects, error);
    uint64_t expanded = 0;
    // A missing "root" arrives as a null node and fails in Decode with "reference expected".
    NSRef<NSObject> root = decoder.Decode(plist_dict_get_item(topDict, "root"), 0, expanded);
    if (decoder.Failed())
        return nullptr;
    if (!root) {
        SetError(error, "null root object");
        return nullptr;
    }
    // A root that is not a collection sits in no list, so DecodeList never counted it. Without
    // this a single string of 100000 bytes, weighing 200016, would face the bare floor of 65536
    // and be refused.
    if (!IsCollection(root.get()))
        decoder.AddDistinct(expanded);
    // Thirteen nested arrays, each holding the next one twice, weigh 16 * 8191 = 131056 expanded
    // but only 13 * 16 = 208 distinct. The limit is then 65536 + 3328 = 68864 and the archive is
    // refused, since describing or comparing the value would walk every repeat.
    if (expanded > Sum(kExpansionFloor, kExpansionFactor * decoder.Distinct())) {
        SetError(error, "archive expands too far");
        return nullptr;
    }
    return root;
}
