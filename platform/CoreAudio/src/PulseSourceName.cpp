/*
 * Turns a device UID into a source name: a fixed prefix, up to 48 readable characters and a hash.
 */
#include <pyxa_coreaudio/PulseSourceName.h>

#include <cstdint>
#include <cstdio>

namespace pyxa_coreaudio {

std::string PulseSourceNameForDevice(const std::string& deviceUID)
{
    constexpr size_t kMaxReadable = 48;
    std::string name = "pyxa.";
    for (size_t i = 0; i < deviceUID.size() && i < kMaxReadable; ++i) {
        const char c = deviceUID[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-';
        name += plain ? c : '_';
    }
    // Covers the whole UID, so "a:b" and "a.b", both "a_b" above, still get different suffixes.
    uint32_t hash = 2166136261u; // FNV-1a
    for (unsigned char c : deviceUID) {
        hash ^= c;
        hash *= 16777619u;
    }
    // A dot, eight hex digits and the terminating zero.
    char suffix[10];
    std::snprintf(suffix, sizeof suffix, ".%08x", hash);
    return name + suffix;
}

} // namespace pyxa_coreaudio
