#pragma once

// A 128-bit report identifier, written as 8-4-4-4-12 lower-case hexadecimal digits.

#include <array>
#include <cstdint>
#include <string>

namespace crashpad {

struct UUID
{
    std::array<std::uint8_t, 16> bytes{};

    // A new random (version 4) identifier; false when the system has no randomness to give.
    bool InitializeWithNew();
    // Accepts exactly the written form, in either case; leaves the value alone otherwise.
    bool InitializeFromString(const std::string& text);
    std::string ToString() const;

    bool operator==(const UUID& other) const { return bytes == other.bytes; }
    bool operator!=(const UUID& other) const { return bytes != other.bytes; }
    bool operator<(const UUID& other) const { return bytes < other.bytes; }
};

} // namespace crashpad
