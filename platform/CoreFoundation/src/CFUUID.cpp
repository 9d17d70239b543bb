/*
 * Implements UUIDs as immutable 16-byte values with creation from random bits, given bytes or
 * text. The creation functions reduce their input to a CFUUIDBytes and wrap it in a CFUUIDObject,
 * on which equality, hashing and text work bytewise. Constant UUIDs come from a locked table that
 * keeps one uncounted object per value. NSUUID is a thin value type over the same code, with
 * UuidText producing the text for both.
 */
#include "CFInternal.h"

#include <Foundation/NSUUID.h>

#include <cstring>
#include <map>
#include <mutex>
#include <random>

using namespace cf_internal;

namespace {
// Upper case, as on the platform.
std::string UuidText(const CFUUIDBytes& bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    const auto* b = reinterpret_cast<const UInt8*>(&bytes);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits and 36
        // characters in all. CFUUIDCreateFromString expects that layout.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 15];
    }
    return out;
}
} // namespace

// Counted wrapper around 16 bytes that do not change after construction. MakeConstant is for
// entries of the constant table.
class CFUUIDObject final : public NSObject
{
public:
    explicit CFUUIDObject(const CFUUIDBytes& bytes) : m_Bytes(bytes) {}
    void MakeConstant() { makeConstant(); }
    const CFUUIDBytes& Bytes() const { return m_Bytes; }

    CFTypeID typeID() const override { return kUUIDTypeID; }
    const char* className() const override { return "NSUUID"; }
    std::string descriptionText() const override { return UuidText(m_Bytes); }
    bool isEqual(const NSObject* other) const override
    {
        return other && other->typeID() == kUUIDTypeID &&
               std::memcmp(&static_cast<const CFUUIDObject*>(other)->m_Bytes, &m_Bytes, 16) == 0;
    }
    CFHashCode hash() const override { return HashBytes(&m_Bytes, sizeof m_Bytes); }

private:
    CFUUIDBytes m_Bytes;
};

namespace {
const CFUUIDObject* Uuid(CFUUIDRef u)
{
    const NSObject* o = Obj(u);
    if (o->typeID() != kUUIDTypeID)
        Fatal("not a CFUUID");
    return static_cast<const CFUUIDObject*>(o);
}

CFUUIDBytes MakeBytes(std::initializer_list<UInt8> list)
{
    CFUUIDBytes bytes;
    // Copies 16 bytes whatever the list's size, so callers must pass exactly 16 values.
    std::memcpy(&bytes, list.begin(), 16);
    return bytes;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

extern "C" {

CFTypeID CFUUIDGetTypeID(void)
{
    return kUUIDTypeID;
}

CFUUIDRef CFUUIDCreate(CFAllocatorRef)
{
    static std::mutex mutex;
    // Seeded once and then shared by all calls. The engine changes with every draw and is not
    // thread-safe, so both draws happen under the lock.
    static std::mt19937_64 engine{std::random_device{}()};
    CFUUIDBytes bytes;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t a = engine(), b = engine();
        std::memcpy(&bytes, &a, 8);
        std::memcpy(reinterpret_cast<UInt8*>(&bytes) + 8, &b, 8);
    }
    // Sets the version 4 and variant bits that mark a random UUID and leaves the other 122 bits
    // random. A byte6 of AB becomes 4B, and a byte8 of FF becomes BF.
    bytes.byte6 = static_cast<UInt8>((bytes.byte6 & 0x0F) | 0x40);
    bytes.byte8 = static_cast<UInt8>((bytes.byte8 & 0x3F) | 0x80);
    return new CFUUIDObject(bytes);
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes)
{
    // The bytes are kept as given; unlike CFUUIDCreate, no version or variant bits are forced.
    return new CFUUIDObject(bytes);
}

CFUUIDRef CFUUIDCreateWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                UInt8 b13, UInt8 b14, UInt8 b15)
{
    return new CFUUIDObject(
        MakeBytes({b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15}));
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef uuidStr)
{
    if (uuidStr == nullptr)
        return nullptr;
    const std::string& text = static_cast<const NSString*>(Obj(uuidStr))->utf8();
    // 32 digits and 4 hyphens. The fixed length also keeps text[i + 1] below in range, the last
    // pair being at 34 and 35. A string without a UTF-8 form has empty text and fails here.
    if (text.size() != 36)
        return nullptr;
    UInt8 out[16];
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        // Hyphens are required at these positions. The groups between them have even lengths, so a
        // digit pair never straddles one and exactly 16 bytes are filled.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return nullptr;
            ++i;
            continue;
        }
        const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return nullptr;
        out[n++] = static_cast<UInt8>(hi * 16 + lo);
        i += 2;
    }
    CFUUIDBytes bytes;
    std::memcpy(&bytes, out, 16);
    return new CFUUIDObject(bytes);
}

// Equal bytes yield the same object each time. The caller does not own it, and the table entry is
// never removed.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4,
                                         UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10,
                                         UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15)
{
    static std::mutex* mutex = new std::mutex();
    static auto* table = new std::map<std::string, CFUUIDObject*>();
    const CFUUIDBytes bytes =
        MakeBytes({b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15});
    // The explicit length keeps zero bytes in the key; building it from a C string would cut it at
    // the first one and merge different UUIDs.
    const std::string key(reinterpret_cast<const char*>(&bytes), 16);
    std::lock_guard<std::mutex> lock(*mutex);
    auto it = table->find(key);
    if (it != table->end())
        return it->second;
    auto* u = new CFUUIDObject(bytes);
    u->MakeConstant();
    table->emplace(key, u);
    return u;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid)
{
    return Uuid(uuid)->Bytes();
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid)
{
    return CFStringCreateWithCString(nullptr, Uuid(uuid)->descriptionText().c_str(), kCFStringEncodingUTF8);
}

} // extern "C"

NSUUID NSUUID::UUID()
{
    CFUUIDRef uuid = CFUUIDCreate(nullptr);
    // The bytes are copied out before the temporary object is released, so the returned value does
    // not depend on it.
    const NSUUID out(CFUUIDGetUUIDBytes(uuid));
    CFRelease(uuid);
    return out;
}

std::string NSUUID::UUIDString() const
{
    return UuidText(m_Bytes);
}
