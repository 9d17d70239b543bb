/*
 * Creates, parses and prints 16-byte identifiers. Both initializers build the value in a local
 * array and assign `bytes` last, so a failure leaves the old value as it was.
 */
#include "util/misc/uuid.h"

#include "async_safe.h"

namespace crashpad {

bool UUID::InitializeWithNew()
{
    std::array<std::uint8_t, 16> fresh;
    if (!internal::SafeRandom(fresh.data(), fresh.size()))
        return false;
    // The upper half of byte 6 becomes 4, so 0xb7 turns into 0x47. The top two bits of byte 8
    // become 10, so 0xf3 turns into 0xb3 and the printed digit there is 8, 9, a or b.
    fresh[6] = static_cast<std::uint8_t>((fresh[6] & 0x0f) | 0x40); // version 4
    fresh[8] = static_cast<std::uint8_t>((fresh[8] & 0x3f) | 0x80); // RFC 4122 variant
    bytes = fresh;
    return true;
}

bool UUID::InitializeFromString(const std::string& text)
{
    // Four dashes and 32 digits: the exact length keeps the pair loop inside the text and `b`
    // below 16.
    if (text.size() != 36)
        return false;
    std::array<std::uint8_t, 16> parsed{};
    std::size_t b = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        int value = 0;
        for (int k = 0; k < 2; ++k, ++i) {
            const char c = text[i];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            // "a5" gives 10 * 16 + 5 = 165.
            value = value * 16 + digit;
        }
        parsed[b++] = static_cast<std::uint8_t>(value);
    }
    bytes = parsed;
    return true;
}

std::string UUID::ToString() const
{
    // Room for the 36 characters alone, without a terminator, hence the explicit length below.
    char text[36];
    internal::FormatUuid(bytes.data(), text);
    return std::string(text, sizeof text);
}

} // namespace crashpad
