/*
 * Turns bytes into wide characters and appends them to a string the caller owns. The strict
 * conversion follows the current LC_CTYPE locale and throws at the first sequence it cannot
 * convert. The lenient one tries the strict one first and, if that throws, takes back its partial
 * output and decodes the same bytes from the start as UTF-8.
 */
#include "base/base_AppendStringToWideString.h"

#include <cwchar>
#include <stdexcept>

namespace base {

void AppendStringToWideString(std::wstring& dest, const char* src, size_t count)
{
    std::mbstate_t state{};
    while (count > 0) {
        wchar_t wc = 0;
        const size_t used = std::mbrtowc(&wc, src, count, &state);
        // -1 is an invalid sequence, -2 one that the remaining bytes leave unfinished. As size_t
        // both are huge, so they must be caught before `used` moves src.
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2))
            throw std::runtime_error("unconvertible multibyte sequence encountered");
        if (used == 0) {
            // An embedded zero byte: keep it so that lengths stay honest.
            dest.push_back(L'\0');
            ++src;
            --count;
            continue;
        }
        dest.push_back(wc);
        src += used;
        count -= used;
    }
}

namespace {
void AppendUtf8Lenient(std::wstring& dest, const unsigned char* p, size_t count)
{
    constexpr wchar_t kReplacement = 0xFFFD;
    size_t i = 0;
    while (i < count) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            dest.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        size_t need = 0;
        unsigned long cp = 0;
        unsigned long min = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3, cp = c & 0x07, min = 0x10000;
        } else {
            dest.push_back(kReplacement);
            ++i;
            continue;
        }
        // For C3 A9 the lead byte leaves cp = 3 and the loop makes it (3 << 6) | 0x29 = 0xE9,
        // ending at j = 2.
        size_t j = 1;
        for (; j <= need && i + j < count && (p[i + j] & 0xC0) == 0x80; ++j)
            cp = (cp << 6) | (p[i + j] & 0x3F);
        // j <= need means that a continuation byte was missing. The other tests refuse overlong
        // forms (E0 80 80 gives 0, below 0x800), values past U+10FFFF and surrogates.
        if (j <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // Invalid or cut sequence: replace the lead byte and resynchronise after it.
            dest.push_back(kReplacement);
            ++i;
            continue;
        }
        dest.push_back(static_cast<wchar_t>(cp));
        i += need + 1;
    }
}
} // namespace

void AppendStringToWideStringLenient(std::wstring& dest, const char* src, size_t count)
{
    const size_t start = dest.size();
    try {
        AppendStringToWideString(dest, src, count);
    } catch (const std::runtime_error&) {
        dest.resize(start);
        AppendUtf8Lenient(dest, reinterpret_cast<const unsigned char*>(src), count);
    }
}

} // namespace base
