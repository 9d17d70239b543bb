// The synthetic clip every sender sends and every receiver reports on: seeded frame sizes and
// bytes, the frame index in the first four bytes, and a fast hash to judge a delivery by.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pvtpbench {

using Bytes = std::vector<uint8_t>;

inline uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A word-at-a-time hash: cheap enough that the receivers' CPU figures stay theirs.
inline uint64_t Hash(const uint8_t* p, size_t n)
{
    uint64_t h = 0x243F6A8885A308D3ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p + i, n - i);
    return Mix(h ^ tail);
}

struct SClip
{
    uint32_t seed = 1;
    double scale = 1.0; // 1.0 = 8 Mbit/s
    uint32_t pace = 1;  // frames per 1/29.97 s: more, smaller frames keep bursts small at high rates

    double IntervalUs() const { return 1e6 * 1001 / 30000 / pace; }
    uint64_t Timestamp(uint32_t i) const { return uint64_t(i) * 1001 / pace; } // 30 kHz clock
    bool Key(uint32_t i) const { return i % (30 * pace) == 0; }
    size_t Size(uint32_t i) const
    {
        // Key frames about 150 KB, others about 29 KB: 1 MB per second at scale 1, pace 1.
        const double base = Key(i) ? 150000 : 29300;
        const double jitter = 0.7 + 0.6 * double(Mix(seed * 1000003ull + i) % 1000) / 1000.0;
        return std::max<size_t>(16, size_t(base * jitter * scale / pace));
    }
    Bytes Frame(uint32_t i) const
    {
        Bytes b(Size(i));
        uint64_t s = Mix(uint64_t(seed) << 32 | i);
        for (size_t k = 0; k < b.size(); k += 8) {
            s = Mix(s);
            std::memcpy(b.data() + k, &s, std::min<size_t>(8, b.size() - k));
        }
        std::memcpy(b.data(), &i, 4);
        return b;
    }
};

// Frames cut into chunks for SRT and plain UDP: [index u32][chunk u16][chunks u16][size u32].
constexpr size_t kChunkHeader = 12;
constexpr size_t kSrtChunkBody = 1316 - kChunkHeader; // SRT's live-mode payload
constexpr size_t kUdpChunkBody = 1400;                // as the PVTP sender's records

} // namespace pvtpbench
