/*
 * Implements one dictionary that serves both the CFDictionary C functions and the NSDictionary
 * classes. Pairs sit in a vector in insertion order, and a multimap from key hash to vector
 * position serves lookups. The callbacks copied in at creation decide how keys and values are
 * retained, released, compared and hashed. A write first looks the key up with Find, then uses the
 * position found, or Add when there is none. Positions in the index must match the vector at all
 * times, so code that shifts entries has to rebuild the index.
 */
#include "CFInternal.h"

#include <unordered_map>
#include <vector>

using namespace cf_internal;

namespace {
const void* RetainCF(CFAllocatorRef, const void* value)
{
    return CFRetain(value);
}
void ReleaseCF(CFAllocatorRef, const void* value)
{
    CFRelease(value);
}
Boolean EqualCF(const void* a, const void* b)
{
    return CFEqual(a, b);
}
CFHashCode HashCF(const void* value)
{
    return CFHash(value);
}
} // namespace

extern "C" {
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,       RetainCF, ReleaseCF, DescribeElement,
                                                                EqualCF, HashCF};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {
    0, RetainCF, ReleaseCF, DescribeElement, EqualCF, HashCF};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, RetainCF, ReleaseCF, DescribeElement,
                                                                    EqualCF};
}

// Entries in insertion order, with a hash index over them.
struct NSDictionary::Impl
{
    CFDictionaryKeyCallBacks keyCallbacks{};
    CFDictionaryValueCallBacks valueCallbacks{};
    std::vector<std::pair<const void*, const void*>> entries;
    // A multimap, because different keys may share a hash; the mapped number is a position in
    // `entries`.
    std::unordered_multimap<CFHashCode, size_t> index;

    CFHashCode Hash(const void* key) const
    {
        // Without a hash callback the pointer itself is the hash, which suits keys compared by
        // identity.
        return keyCallbacks.hash ? keyCallbacks.hash(key) : reinterpret_cast<CFHashCode>(key);
    }
    bool KeyEqual(const void* a, const void* b) const
    {
        // The same pointer is equal without asking the callback; with no callback, identity is the
        // only test.
        return a == b || (keyCallbacks.equal && keyCallbacks.equal(a, b));
    }
    bool ValueEqual(const void* a, const void* b) const
    {
        return a == b || (valueCallbacks.equal && valueCallbacks.equal(a, b));
    }
    // Returns the position of `key` in `entries`, or -1. Only entries with the same hash are
    // compared, so keys that the callbacks call equal must also hash alike or they are not found.
    long Find(const void* key) const
    {
        auto range = index.equal_range(Hash(key));
        for (auto it = range.first; it != range.second; ++it)
            if (KeyEqual(entries[it->second].first, key))
                return static_cast<long>(it->second);
        return -1;
    }
    // Appends without looking for a duplicate: the caller must know that the key is absent, or a
    // second entry for it would be stored.
    void Add(const void* key, const void* value)
    {
        const void* k = keyCallbacks.retain ? keyCallbacks.retain(nullptr, key) : key;
        const void* v = valueCallbacks.retain ? valueCallbacks.retain(nullptr, value) : value;
        entries.emplace_back(k, v);
        // Hashes `k` rather than `key`, since a retain callback may return a different pointer and
        // the stored one is what Find compares.
        index.emplace(Hash(k), entries.size() - 1);
    }
    // Keeps the stored key and its position, and swaps only the value. The new value is retained
    // before the old one is released, so storing the same object again cannot destroy it in
    // between.
    void Replace(size_t i, const void* value)
    {
        const void* v = valueCallbacks.retain ? valueCallbacks.retain(nullptr, value) : value;
        const void* old = entries[i].second;
        entries[i].second = v;
        ReleaseValue(old);
    }
    void Remove(size_t i)
    {
        const auto old = entries[i];
        entries.erase(entries.begin() + static_cast<long>(i));
        // Erasing shifts every later entry down by one: with A, B, C, removing position 0 leaves B
        // at 0 and C at 1. The index is therefore rebuilt, which makes a removal cost time in
        // proportion to the count.
        index.clear();
        for (size_t j = 0; j < entries.size(); ++j)
            index.emplace(Hash(entries[j].first), j);
        // Released last, when the vector and the index agree again, because a release callback can
        // run code that reads this dictionary.
        ReleaseKey(old.first);
        ReleaseValue(old.second);
    }
    void ReleaseKey(const void* k) const
    {
        if (keyCallbacks.release)
            keyCallbacks.release(nullptr, k);
    }
    void ReleaseValue(const void* v) const
    {
        if (valueCallbacks.release)
            valueCallbacks.release(nullptr, v);
    }
    void Clear()
    {
        // The pairs are moved out first, so a release callback that comes back to this dictionary
        // finds it empty and not half released.
        auto old = std::move(entries);
        entries.clear();
        index.clear();
        for (const auto& e : old) {
            ReleaseKey(e.first);
            ReleaseValue(e.second);
        }
    }
};

struct CFDictionaryAccess
{
    // Null callbacks leave the zeroed defaults: pointers are then stored without retain or release
    // and compared by identity. The callback structures are copied, so the caller's need not
    // outlive the call.
    static NSDictionary* New(bool isMutable, const CFDictionaryKeyCallBacks* keys,
                             const CFDictionaryValueCallBacks* values)
    {
        NSDictionary* d = isMutable ? new NSMutableDictionary() : new NSDictionary();
        if (keys)
            d->m_Impl->keyCallbacks = *keys;
        if (values)
            d->m_Impl->valueCallbacks = *values;
        return d;
    }
    // Gives the C functions their way to the private Impl. A null reference or an object with
    // another type ID stops the process before the cast.
    static NSDictionary::Impl& Of(CFDictionaryRef dict)
    {
        const NSObject* o = Obj(dict);
        if (o->typeID() != kDictionaryTypeID)
            Fatal("not a CFDictionary");
        return *static_cast<const NSDictionary*>(o)->m_Impl;
    }
    static NSDictionary::Impl& Mutable(CFMutableDictionaryRef dict)
    {
        NSDictionary::Impl& impl = Of(dict);
        if (dynamic_cast<NSMutableDictionary*>(dict) == nullptr)
            Fatal("CFDictionary is not mutable");
        return impl;
    }
};

NSDictionary::NSDictionary() : m_Impl(new Impl()) {}

NSDictionary::~NSDictionary()
{
    // Impl has no destructor of its own that releases the pairs, so deleting it without Clear
    // would leak a reference to each key and value.
    m_Impl->Clear();
    delete m_Impl;
}

size_t NSDictionary::count() const
{
    return m_Impl->entries.size();
}

// The result is not retained for the caller; it stays valid only as long as something holds it.
NSObject* NSDictionary::objectForKey(const NSObject* key) const
{
    const long i = m_Impl->Find(key);
    return i < 0 ? nullptr
                 : static_cast<NSObject*>(const_cast<void*>(m_Impl->entries[static_cast<size_t>(i)].second));
}

CFTypeID NSDictionary::typeID() const
{
    return kDictionaryTypeID;
}

// Two entries come out as {k1 = v1; k2 = v2;} in insertion order, and an empty dictionary as {}.
std::string NSDictionary::descriptionText() const
{
    std::string out = "{";
    for (size_t i = 0; i < m_Impl->entries.size(); ++i) {
        if (i > 0)
            out += ' ';
        out += ElementDescription(m_Impl->entries[i].first, m_Impl->keyCallbacks.copyDescription);
        out += " = ";
        out += ElementDescription(m_Impl->entries[i].second, m_Impl->valueCallbacks.copyDescription);
        out += ';';
    }
    out += '}';
    return out;
}

bool NSDictionary::isEqual(const NSObject* other) const
{
    if (other == this)
        return true;
    if (!other || other->typeID() != kDictionaryTypeID)
        return false;
    const Impl& o = *static_cast<const NSDictionary*>(other)->m_Impl;
    if (o.entries.size() != m_Impl->entries.size())
        return false;
    // Equal counts and distinct keys make one direction enough: if each key here is found there
    // with an equal value, nothing can be left over. Insertion order plays no part. Keys are
    // looked up with the other dictionary's callbacks, values compared with this one's.
    for (const auto& e : m_Impl->entries) {
        const long i = o.Find(e.first);
        if (i < 0 || !m_Impl->ValueEqual(e.second, o.entries[static_cast<size_t>(i)].second))
            return false;
    }
    return true;
}

CFHashCode NSDictionary::hash() const
{
    // Equal dictionaries have equal counts, so this agrees with isEqual; dictionaries of the same
    // size all collide.
    return m_Impl->entries.size();
}

NSRef<NSMutableDictionary> NSMutableDictionary::dictionary()
{
    return NSRef<NSMutableDictionary>::adopt(static_cast<NSMutableDictionary*>(
        CFDictionaryAccess::New(true, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)));
}

void NSMutableDictionary::setObject(const NSObject* object, const NSObject* key)
{
    // The argument order turns round here: object then key in this method, key then value in the C
    // function.
    CFDictionarySetValue(this, key, object);
}

extern "C" {

CFTypeID CFDictionaryGetTypeID(void)
{
    return kDictionaryTypeID;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks)
{
    // Null arrays are accepted when the count is zero, which is how an empty dictionary is made.
    if (numValues < 0 || ((keys == nullptr || values == nullptr) && numValues > 0))
        return nullptr;
    NSDictionary* d = CFDictionaryAccess::New(false, keyCallBacks, valueCallBacks);
    NSDictionary::Impl& impl = CFDictionaryAccess::Of(d);
    for (CFIndex i = 0; i < numValues; ++i) {
        // A repeated key keeps its first position and takes the last value: keys A, B, A with
        // values 1, 2, 3 give A = 3, B = 2.
        const long at = impl.Find(keys[i]);
        if (at < 0)
            impl.Add(keys[i], values[i]);
        else
            impl.Replace(static_cast<size_t>(at), values[i]);
    }
    return d;
}

// The capacity argument is ignored; the vector grows as needed.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks)
{
    return static_cast<NSMutableDictionary*>(CFDictionaryAccess::New(true, keyCallBacks, valueCallBacks));
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef alloc, CFDictionaryRef dict)
{
    NSDictionary::Impl& src = CFDictionaryAccess::Of(dict);
    NSDictionary* d = CFDictionaryAccess::New(false, &src.keyCallbacks, &src.valueCallbacks);
    // The source's keys are already distinct under the same callbacks, so Add needs no Find before
    // it.
    for (const auto& e : src.entries)
        CFDictionaryAccess::Of(d).Add(e.first, e.second);
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity,
                                                     CFDictionaryRef dict)
{
    NSDictionary::Impl& src = CFDictionaryAccess::Of(dict);
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(alloc, capacity, &src.keyCallbacks, &src.valueCallbacks);
    for (const auto& e : src.entries)
        CFDictionaryAccess::Of(d).Add(e.first, e.second);
    return d;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict)
{
    return static_cast<CFIndex>(CFDictionaryAccess::Of(dict).entries.size());
}

// Tells a missing key from a stored null value. `value` may be null when only presence matters,
// and is left untouched when the key is missing.
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value)
{
    NSDictionary::Impl& impl = CFDictionaryAccess::Of(dict);
    const long i = impl.Find(key);
    if (i < 0)
        return false;
    if (value)
        *value = impl.entries[static_cast<size_t>(i)].second;
    return true;
}

// Null means either a missing key or a stored null.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key)
{
    const void* value = nullptr;
    return CFDictionaryGetValueIfPresent(dict, key, &value) ? value : nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key)
{
    return CFDictionaryGetValueIfPresent(dict, key, nullptr);
}

// Each array that is passed needs room for the full count; either may be null. Index i in both
// refers to the same entry, and nothing is retained for the caller.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values)
{
    NSDictionary::Impl& impl = CFDictionaryAccess::Of(dict);
    for (size_t i = 0; i < impl.entries.size(); ++i) {
        if (keys)
            keys[i] = impl.entries[i].first;
        if (values)
            values[i] = impl.entries[i].second;
    }
}

void CFDictionaryApplyFunction(CFDictionaryRef dict, CFDictionaryApplierFunction applier, void* context)
{
    NSDictionary::Impl& impl = CFDictionaryAccess::Of(dict);
    // The applier must not add or remove entries of this dictionary, as that would invalidate the
    // running iteration.
    for (const auto& e : impl.entries)
        applier(e.first, e.second, context);
}

// Leaves an existing entry as it is, where CFDictionarySetValue would overwrite its value.
void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void* key, const void* value)
{
    NSDictionary::Impl& impl = CFDictionaryAccess::Mutable(dict);
    if (impl.Find(key) < 0)
        impl.Add(key, value);
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value)
{
    NSDictionary::Impl& impl = CFDictionaryAccess::Mutable(dict);
    const long i = impl.Find(key);
    if (i < 0)
        impl.Add(key, value);
    else
        impl.Replace(static_cast<size_t>(i), value);
}

// Does nothing for a missing key, so it never makes the dictionary grow.
void CFDictionaryReplaceValue(CFMutableDictionaryRef dict, const void* key, const void* value)
{
    NSDictionary::Impl& impl = CFDictionaryAccess::Mutable(dict);
    const long i = impl.Find(key);
    if (i >= 0)
        impl.Replace(static_cast<size_t>(i), value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key)
{
    NSDictionary::Impl& impl = CFDictionaryAccess::Mutable(dict);
    const long i = impl.Find(key);
    if (i >= 0)
        impl.Remove(static_cast<size_t>(i));
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict)
{
    CFDictionaryAccess::Mutable(dict).Clear();
}

} // extern "C"
