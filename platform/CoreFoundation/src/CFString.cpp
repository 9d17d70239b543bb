/*
 * Implements immutable UTF-16 strings, their conversion to and from UTF-8, and the C functions
 * over them. Creation functions decode their input into UTF-16 units and build a StringObject,
 * whose NSString constructor works out the ASCII flag and the UTF-8 copy at once. Later reads,
 * such as CFStringGetCString and CFStringGetCStringPtr, use those cached forms and convert
 * nothing. Literals go through a locked table that keeps one constant object per distinct text for
 * the life of the process.
 */
#include "CFInternal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace cf_internal {

// Strict decoder that appends UTF-16 units to out. On false, out may already hold the part decoded
// before the bad byte, so callers must discard it.
bool DecodeUtf8(const char* bytes, size_t length, std::u16string& out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t need;
        char32_t cp;
        char32_t min;
        // The lead byte gives the number of continuation bytes, and min is the smallest code point
        // that needs that length. C0 and C1 could only begin overlong forms and F5 upward would
        // pass U+10FFFF, so they fall through to the failure.
        if (c >= 0xC2 && c <= 0xDF)
            need = 1, cp = c & 0x1F, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            need = 2, cp = c & 0x0F, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            need = 3, cp = c & 0x07, min = 0x10000;
        else
            return false;
        // length - i still counts the lead byte, so it must exceed need. For C3 A9 it is 2 against
        // a need of 1 and passes; a lone C3 leaves 1 and fails before reading past the end.
        if (length - i <= need)
            return false;
        for (size_t j = 1; j <= need; ++j) {
            if ((p[i + j] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + j] & 0x3F);
        }
        // Refuses overlong forms, such as E0 80 80, which gives 0 against a min of 0x800, as well
        // as values past U+10FFFF and encoded surrogates.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        // Code points above 0xFFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
        // top ten bits give D83D and low ten bits DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += need + 1;
    }
    return true;
}

namespace {
// False when the text holds an unpaired surrogate, which has no UTF-8 form.
bool EncodeUtf8(const std::u16string& chars, std::string& out)
{
    for (size_t i = 0; i < chars.size(); ++i) {
        char32_t cp = chars[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= chars.size() || chars[i + 1] < 0xDC00 || chars[i + 1] > 0xDFFF)
                return false;
            // Reverses the split made in DecodeUtf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra increment skips the low half, which would otherwise be refused as
            // unpaired.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return true;
}

// Concrete immutable string. MakeConstant passes on to makeConstant so that the literal table can
// exempt its entries from reference counting.
class StringObject final : public NSString
{
public:
    explicit StringObject(std::u16string chars) : NSString(std::move(chars)) {}
    void MakeConstant() { makeConstant(); }
};

const NSString* Str(CFStringRef s)
{
    return static_cast<const NSString*>(Obj(s));
}
} // namespace

} // namespace cf_internal

using namespace cf_internal;

NSString::NSString(std::u16string chars) : m_Chars(std::move(chars))
{
    m_Ascii = std::all_of(m_Chars.begin(), m_Chars.end(), [](char16_t c) { return c < 0x80; });
    // EncodeUtf8 stops at the first unpaired surrogate with a partial result, so m_Utf8 is emptied
    // below. Code that sees empty UTF-8 text must ask utf8Valid to tell such a string from an
    // empty one.
    m_Utf8Valid = EncodeUtf8(m_Chars, m_Utf8);
    if (!m_Utf8Valid)
        m_Utf8.clear();
}

NSRef<NSString> NSString::stringWithUTF8String(const char* text)
{
    if (text == nullptr)
        return nullptr;
    std::u16string chars;
    if (!DecodeUtf8(text, std::strlen(text), chars))
        return nullptr;
    return NSRef<NSString>::adopt(new StringObject(std::move(chars)));
}

NSRef<NSString> NSString::stringWithCharacters(std::u16string chars)
{
    return NSRef<NSString>::adopt(new StringObject(std::move(chars)));
}

CFTypeID NSString::typeID() const
{
    return kStringTypeID;
}

bool NSString::isEqual(const NSObject* other) const
{
    // Compares UTF-16 units without normalizing, so a precomposed é differs from e followed by a
    // combining accent. hash covers the same units, which keeps equal strings on equal hashes.
    return other && other->typeID() == kStringTypeID &&
           static_cast<const NSString*>(other)->m_Chars == m_Chars;
}

CFHashCode NSString::hash() const
{
    return HashBytes(m_Chars.data(), m_Chars.size() * sizeof(char16_t));
}

extern "C" {

CFTypeID CFStringGetTypeID(void)
{
    return kStringTypeID;
}

// Returns an owned string, or null for bad arguments, invalid bytes or another encoding. Null
// bytes with a count of 0 make an empty string. The last argument is ignored: a leading byte order
// mark in UTF-8 stays in the text as U+FEFF.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean)
{
    if (numBytes < 0 || (bytes == nullptr && numBytes > 0))
        return nullptr;
    const char* text = reinterpret_cast<const char*>(bytes);
    std::u16string chars;
    if (encoding == kCFStringEncodingASCII) {
        for (CFIndex i = 0; i < numBytes; ++i) {
            if (static_cast<unsigned char>(text[i]) >= 0x80)
                return nullptr;
            chars.push_back(static_cast<char16_t>(text[i]));
        }
    } else if (encoding == kCFStringEncodingUTF8) {
        if (!DecodeUtf8(text, static_cast<size_t>(numBytes), chars))
            return nullptr;
    } else {
        return nullptr;
    }
    return new StringObject(std::move(chars));
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding)
{
    if (cStr == nullptr)
        return nullptr;
    return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8*>(cStr),
                                   static_cast<CFIndex>(std::strlen(cStr)), encoding, false);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars)
{
    if (numChars < 0 || (chars == nullptr && numChars > 0))
        return nullptr;
    return new StringObject(
        std::u16string(reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(numChars)));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef str)
{
    // A string that cannot change is shared by adding a reference; a mutable one is copied, so
    // later edits do not reach the copy. The caller releases the result either way.
    if (Str(str)->isConstant() || dynamic_cast<const NSMutableString*>(str) == nullptr) {
        CFRetain(str);
        return str;
    }
    return new StringObject(str->characters());
}

CFIndex CFStringGetLength(CFStringRef str)
{
    return Str(str)->length();
}

UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex idx)
{
    if (idx < 0 || idx >= Str(str)->length())
        Fatal("CFStringGetCharacterAtIndex: index out of range");
    return str->characters()[static_cast<size_t>(idx)];
}

void CFStringGetCharacters(CFStringRef str, CFRange range, UniChar* buffer)
{
    if (range.location < 0 || range.length < 0 || range.location + range.length > Str(str)->length())
        Fatal("CFStringGetCharacters: range out of bounds");
    std::copy_n(str->characters().begin() + range.location, range.length, buffer);
}

const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding encoding)
{
    // For ASCII text the cached UTF-8 bytes are also the ASCII bytes, so one buffer serves both
    // encodings. The pointer belongs to the string and must not outlive it.
    if (str == nullptr || !Str(str)->isASCII())
        return nullptr;
    if (encoding != kCFStringEncodingUTF8 && encoding != kCFStringEncodingASCII)
        return nullptr;
    return str->utf8().c_str();
}

Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    const NSString* s = Str(str);
    if (buffer == nullptr || bufferSize <= 0)
        return false;
    if (!s->utf8Valid())
        return false;
    if (encoding == kCFStringEncodingASCII && !s->isASCII())
        return false;
    if (encoding != kCFStringEncodingASCII && encoding != kCFStringEncodingUTF8)
        return false;
    const std::string& text = s->utf8();
    // Equality fails too, because the terminator needs a byte: text of 5 bytes needs a bufferSize
    // of at least 6. Nothing is written to the buffer on failure.
    if (static_cast<CFIndex>(text.size()) >= bufferSize)
        return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return true;
}

// The result leaves out the terminator, so a caller sizing a buffer for CFStringGetCString must
// add one: a length of 10 gives 30 for UTF-8 and 10 for ASCII.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    if (length < 0)
        return kCFNotFound;
    if (encoding == kCFStringEncodingASCII)
        return length;
    // A UTF-16 unit never takes more than three UTF-8 bytes (a surrogate pair takes four for two).
    if (length > (static_cast<CFIndex>(~0ul >> 1) / 3))
        return kCFNotFound;
    return length * 3;
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options)
{
    std::u16string x = Str(a)->characters();
    std::u16string y = Str(b)->characters();
    if (options & kCFCompareCaseInsensitive) {
        // Folds only A to Z; other letters keep their case. The comparison is by UTF-16 unit, so
        // surrogate pairs sort before U+E000 to U+FFFF although their code points are higher.
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
        std::transform(x.begin(), x.end(), x.begin(), lower);
        std::transform(y.begin(), y.end(), y.begin(), lower);
    }
    const int r = x.compare(y);
    return r < 0 ? kCFCompareLessThan : r > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

// Equal literals yield the same pointer. The caller does not own the result, though a stray retain
// or release is harmless because the object is constant.
CFStringRef __CFStringMakeConstantString(const char* cStr)
{
    static std::mutex* mutex = new std::mutex();
    static auto* table = new std::map<std::string, NSString*>();
    std::lock_guard<std::mutex> lock(*mutex);
    auto it = table->find(cStr);
    if (it != table->end())
        return it->second;
    std::u16string chars;
    if (!DecodeUtf8(cStr, std::strlen(cStr), chars))
        Fatal("CFSTR: literal is not valid UTF-8");
    auto* s = new StringObject(std::move(chars));
    // Done before the table entry exists and under the lock, so no other thread can get the string
    // while it is still counted.
    s->MakeConstant();
    table->emplace(cStr, s);
    return s;
}

} // extern "C"
