/*
 * Backs CFData and NSData with a byte string held in m_Bytes, to which mutable objects add a
 * capacity. The C functions check the type through Data(), or also mutability through Mutable(),
 * and then use the class methods. Bytes are copied in, so the caller's buffer need not outlive the
 * call. Breaking a range or a capacity is fatal, while a negative length or capacity passed to a
 * create function gives null.
 */
#include "CFInternal.h"

#include <algorithm>
#include <cstring>

using namespace cf_internal;

struct CFDataAccess
{
    static NSData* NewData() { return new NSData(); }
    static NSMutableData* NewMutable() { return new NSMutableData(); }
    static std::basic_string<UInt8>& Bytes(const NSData* d) { return const_cast<NSData*>(d)->m_Bytes; }
    static size_t& Capacity(NSMutableData* d) { return d->m_Capacity; }
};

namespace {
const NSData* Data(CFDataRef d)
{
    const NSObject* o = Obj(d);
    if (o->typeID() != kDataTypeID)
        Fatal("not a CFData");
    return static_cast<const NSData*>(o);
}

NSMutableData* Mutable(CFMutableDataRef d)
{
    // Data() passes both kinds, as they share a type ID; the dynamic cast rejects the immutable
    // ones.
    auto* m = dynamic_cast<NSMutableData*>(const_cast<NSData*>(Data(d)));
    if (!m)
        Fatal("CFData is not mutable");
    return m;
}
} // namespace

CFTypeID NSData::typeID() const
{
    return kDataTypeID;
}

std::string NSData::descriptionText() const
{
    static const char kHex[] = "0123456789abcdef";
    std::string out = "<";
    for (size_t i = 0; i < m_Bytes.size(); ++i) {
        // Groups of four bytes: 01 02 03 04 ff prints as <01020304 ff>.
        if (i > 0 && i % 4 == 0)
            out += ' ';
        out += kHex[m_Bytes[i] >> 4];
        out += kHex[m_Bytes[i] & 15];
    }
    out += '>';
    return out;
}

bool NSData::isEqual(const NSObject* other) const
{
    return other && other->typeID() == kDataTypeID && static_cast<const NSData*>(other)->m_Bytes == m_Bytes;
}

// Reads at most the first 80 bytes, which bounds the cost for long data. Data of equal length that
// differs only beyond them collides, and isEqual() tells it apart.
CFHashCode NSData::hash() const
{
    return HashBytes(m_Bytes.data(), std::min<size_t>(m_Bytes.size(), 80)) ^ m_Bytes.size();
}

NSRef<NSData> NSData::dataWithBytes(const void* bytes, size_t length)
{
    NSData* d = CFDataAccess::NewData();
    // Skipping empty input allows a null `bytes` with length 0.
    if (length > 0)
        d->m_Bytes.assign(static_cast<const UInt8*>(bytes), length);
    return NSRef<NSData>::adopt(d);
}

NSRef<NSMutableData> NSMutableData::data()
{
    return NSRef<NSMutableData>::adopt(CFDataAccess::NewMutable());
}

void NSMutableData::appendBytes(const void* bytes, size_t length)
{
    // A capacity of 0 means no limit. With a capacity of 16 and 10 bytes held, 6 more fit and 7
    // are fatal.
    if (m_Capacity != 0 && m_Bytes.size() + length > m_Capacity)
        Fatal("CFData: capacity exceeded");
    if (length > 0)
        m_Bytes.append(static_cast<const UInt8*>(bytes), length);
}

void NSMutableData::setLength(size_t length)
{
    if (m_Capacity != 0 && length > m_Capacity)
        Fatal("CFData: capacity exceeded");
    // Growth is filled with zero bytes; shrinking drops the tail.
    m_Bytes.resize(length, 0);
}

extern "C" {

CFTypeID CFDataGetTypeID(void)
{
    return kDataTypeID;
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length)
{
    if (length < 0 || (bytes == nullptr && length > 0))
        return nullptr;
    return NSData::dataWithBytes(bytes, static_cast<size_t>(length)).detach();
}

CFDataRef CFDataCreateCopy(CFAllocatorRef alloc, CFDataRef data)
{
    const NSData* d = Data(data);
    // The bytes are copied, so later changes to a mutable source do not reach the result.
    return NSData::dataWithBytes(d->bytes(), d->length()).detach();
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity)
{
    if (capacity < 0)
        return nullptr;
    NSMutableData* d = CFDataAccess::NewMutable();
    // A hard limit, enforced by appendBytes() and setLength(), not a hint for allocation.
    CFDataAccess::Capacity(d) = static_cast<size_t>(capacity);
    return d;
}

CFIndex CFDataGetLength(CFDataRef data)
{
    return static_cast<CFIndex>(Data(data)->length());
}

const UInt8* CFDataGetBytePtr(CFDataRef data)
{
    return static_cast<const UInt8*>(Data(data)->bytes());
}

// Appending or resizing can move the bytes, so fetch the pointer again after either.
UInt8* CFDataGetMutableBytePtr(CFMutableDataRef data)
{
    return static_cast<UInt8*>(Mutable(data)->mutableBytes());
}

void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer)
{
    const NSData* d = Data(data);
    if (range.location < 0 || range.length < 0 ||
        static_cast<size_t>(range.location + range.length) > d->length())
        Fatal("CFDataGetBytes: range out of bounds");
    if (range.length > 0)
        std::memcpy(buffer, static_cast<const UInt8*>(d->bytes()) + range.location,
                    static_cast<size_t>(range.length));
}

void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length)
{
    // Tested before the cast below, which would turn -1 into a huge length.
    if (length < 0)
        Fatal("CFDataAppendBytes: negative length");
    Mutable(data)->appendBytes(bytes, static_cast<size_t>(length));
}

void CFDataSetLength(CFMutableDataRef data, CFIndex length)
{
    if (length < 0)
        Fatal("CFDataSetLength: negative length");
    Mutable(data)->setLength(static_cast<size_t>(length));
}

} // extern "C"
