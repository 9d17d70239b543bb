/*
 * Backs CFArray and NSArray with one vector of raw pointers and the callbacks that retain,
 * release, compare and describe them. The C functions reach that state through CFArrayAccess,
 * which checks the object's type and, for writers, that it is mutable. An element is stored as the
 * retain callback returned it and goes to the release callback when it leaves the array or the
 * array dies. Bad indexes and ranges end in Fatal, not in an error value.
 */
#include "CFInternal.h"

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
} // namespace

extern "C" const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainCF, ReleaseCF, DescribeElement, EqualCF};

// Owned by one NSArray, which deletes it. While the callbacks keep their null defaults, elements
// are plain pointers: neither retained nor released, and equal only when identical.
struct NSArray::Impl
{
    CFArrayCallBacks callbacks{};
    std::vector<const void*> values;

    bool Equal(const void* a, const void* b) const
    {
        return a == b || (callbacks.equal && callbacks.equal(a, b));
    }
    // Callers must store the returned pointer, not the one passed in, since a retain callback may
    // hand back a different object.
    const void* Retain(const void* v) const { return callbacks.retain ? callbacks.retain(nullptr, v) : v; }
    void Release(const void* v) const
    {
        if (callbacks.release)
            callbacks.release(nullptr, v);
    }
};

struct CFArrayAccess
{
    static NSArray* New(bool isMutable, const CFArrayCallBacks* callbacks)
    {
        NSArray* a = isMutable ? new NSMutableArray() : new NSArray();
        if (callbacks)
            a->m_Impl->callbacks = *callbacks;
        return a;
    }
    // Gives a writable Impl even for a const array, so code that changes the elements must come
    // through Mutable() instead.
    static NSArray::Impl& Of(CFArrayRef array)
    {
        const NSObject* o = Obj(array);
        if (o->typeID() != kArrayTypeID)
            Fatal("not a CFArray");
        return *static_cast<const NSArray*>(o)->m_Impl;
    }
    static NSArray::Impl& Mutable(CFMutableArrayRef array)
    {
        NSArray::Impl& impl = Of(array);
        // Mutable arrays share the type ID of immutable ones, so Of() accepts both and this cast
        // tells them apart.
        if (dynamic_cast<NSMutableArray*>(array) == nullptr)
            Fatal("CFArray is not mutable");
        return impl;
    }
};

namespace {
// Accepts an empty range at the very end: with 3 elements {3, 0} passes, while {3, 1} gives 4 > 3
// and is fatal. Negative values are tested before the cast to an unsigned type.
void CheckRange(const NSArray::Impl& impl, CFRange range)
{
    if (range.location < 0 || range.length < 0 ||
        static_cast<size_t>(range.location + range.length) > impl.values.size())
        Fatal("CFArray: range out of bounds");
}
} // namespace

NSArray::NSArray() : m_Impl(new Impl()) {}

NSArray::~NSArray()
{
    // The vector holds raw pointers, so its own destructor would release nothing. Impl must
    // outlive the loop, as Release() reads the callbacks there.
    for (const void* v : m_Impl->values)
        m_Impl->Release(v);
    delete m_Impl;
}

size_t NSArray::count() const
{
    return m_Impl->values.size();
}

// Lends the element without retaining it. Fit only for arrays whose elements are NSObject
// pointers, as the cast is unchecked.
NSObject* NSArray::objectAtIndex(size_t index) const
{
    if (index >= m_Impl->values.size())
        Fatal("NSArray: index out of range");
    return static_cast<NSObject*>(const_cast<void*>(m_Impl->values[index]));
}

CFTypeID NSArray::typeID() const
{
    return kArrayTypeID;
}

std::string NSArray::descriptionText() const
{
    std::string out = "(";
    for (size_t i = 0; i < m_Impl->values.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += ElementDescription(m_Impl->values[i], m_Impl->callbacks.copyDescription);
    }
    out += ")";
    return out;
}

bool NSArray::isEqual(const NSObject* other) const
{
    if (other == this)
        return true;
    if (!other || other->typeID() != kArrayTypeID)
        return false;
    const Impl& o = *static_cast<const NSArray*>(other)->m_Impl;
    if (o.values.size() != m_Impl->values.size())
        return false;
    // This array's equal callback decides; the other array's is not consulted.
    for (size_t i = 0; i < o.values.size(); ++i)
        if (!m_Impl->Equal(m_Impl->values[i], o.values[i]))
            return false;
    return true;
}

// Equal arrays have equal counts, so this agrees with isEqual(). Arrays of the same length all
// collide, and a mutable array's hash changes as it grows.
CFHashCode NSArray::hash() const
{
    return m_Impl->values.size();
}

NSRef<NSMutableArray> NSMutableArray::array()
{
    return NSRef<NSMutableArray>::adopt(
        static_cast<NSMutableArray*>(CFArrayAccess::New(true, &kCFTypeArrayCallBacks)));
}

void NSMutableArray::addObject(const NSObject* object)
{
    CFArrayAppendValue(this, object);
}

extern "C" {

CFTypeID CFArrayGetTypeID(void)
{
    return kArrayTypeID;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks)
{
    if (numValues < 0 || (values == nullptr && numValues > 0))
        return nullptr;
    NSArray* a = CFArrayAccess::New(false, callBacks);
    NSArray::Impl& impl = CFArrayAccess::Of(a);
    impl.values.reserve(static_cast<size_t>(numValues));
    for (CFIndex i = 0; i < numValues; ++i)
        impl.values.push_back(impl.Retain(values[i]));
    return a;
}

// A shallow copy: the same elements, retained again under the source's callbacks, in an immutable
// array whatever the source was.
CFArrayRef CFArrayCreateCopy(CFAllocatorRef alloc, CFArrayRef array)
{
    NSArray::Impl& src = CFArrayAccess::Of(array);
    return CFArrayCreate(alloc, const_cast<const void**>(src.values.data()),
                         static_cast<CFIndex>(src.values.size()), &src.callbacks);
}

// The capacity argument is ignored; the vector grows as needed.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks)
{
    return static_cast<NSMutableArray*>(CFArrayAccess::New(true, callBacks));
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFArrayRef array)
{
    NSArray::Impl& src = CFArrayAccess::Of(array);
    CFMutableArrayRef copy = CFArrayCreateMutable(alloc, capacity, &src.callbacks);
    for (const void* v : src.values)
        CFArrayAppendValue(copy, v);
    return copy;
}

CFIndex CFArrayGetCount(CFArrayRef array)
{
    return static_cast<CFIndex>(CFArrayAccess::Of(array).values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex idx)
{
    NSArray::Impl& impl = CFArrayAccess::Of(array);
    CheckRange(impl, CFRangeMake(idx, 1));
    return impl.values[static_cast<size_t>(idx)];
}

void CFArrayGetValues(CFArrayRef array, CFRange range, const void** values)
{
    NSArray::Impl& impl = CFArrayAccess::Of(array);
    CheckRange(impl, range);
    for (CFIndex i = 0; i < range.length; ++i)
        values[i] = impl.values[static_cast<size_t>(range.location + i)];
}

// The index returned counts from the start of the array, not of the range: a match on the first
// element of {2, 3} gives 2. Without a match, or with an empty range, it is -1.
CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef array, CFRange range, const void* value)
{
    NSArray::Impl& impl = CFArrayAccess::Of(array);
    CheckRange(impl, range);
    for (CFIndex i = range.location; i < range.location + range.length; ++i)
        if (impl.Equal(impl.values[static_cast<size_t>(i)], value))
            return i;
    return -1;
}

Boolean CFArrayContainsValue(CFArrayRef array, CFRange range, const void* value)
{
    return CFArrayGetFirstIndexOfValue(array, range, value) >= 0;
}

// The range is checked once, before the first call, so the applier must not shrink the array.
void CFArrayApplyFunction(CFArrayRef array, CFRange range, CFArrayApplierFunction applier, void* context)
{
    NSArray::Impl& impl = CFArrayAccess::Of(array);
    CheckRange(impl, range);
    for (CFIndex i = range.location; i < range.location + range.length; ++i)
        applier(impl.values[static_cast<size_t>(i)], context);
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value)
{
    NSArray::Impl& impl = CFArrayAccess::Mutable(array);
    impl.values.push_back(impl.Retain(value));
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex idx, const void* value)
{
    NSArray::Impl& impl = CFArrayAccess::Mutable(array);
    if (idx < 0 || static_cast<size_t>(idx) > impl.values.size())
        Fatal("CFArrayInsertValueAtIndex: index out of range");
    impl.values.insert(impl.values.begin() + idx, impl.Retain(value));
}

void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex idx, const void* value)
{
    NSArray::Impl& impl = CFArrayAccess::Mutable(array);
    if (idx < 0 || static_cast<size_t>(idx) > impl.values.size())
        Fatal("CFArraySetValueAtIndex: index out of range");
    // An index equal to the count appends; there is no old value to release then.
    if (static_cast<size_t>(idx) == impl.values.size()) {
        impl.values.push_back(impl.Retain(value));
        return;
    }
    const void* old = impl.values[static_cast<size_t>(idx)];
    // The new value is retained before the old one is released: when both are the same object and
    // the array holds its last reference, the reverse order would destroy it.
    impl.values[static_cast<size_t>(idx)] = impl.Retain(value);
    impl.Release(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex idx)
{
    NSArray::Impl& impl = CFArrayAccess::Mutable(array);
    CheckRange(impl, CFRangeMake(idx, 1));
    const void* old = impl.values[static_cast<size_t>(idx)];
    impl.values.erase(impl.values.begin() + idx);
    // Released only after the slot is gone, so a destructor that runs from here does not find the
    // dying element in the array.
    impl.Release(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef array)
{
    NSArray::Impl& impl = CFArrayAccess::Mutable(array);
    std::vector<const void*> old;
    // The swap empties the array first, so release callbacks that read or add to it cannot disturb
    // the loop below.
    old.swap(impl.values);
    for (const void* v : old)
        impl.Release(v);
}

} // extern "C"
