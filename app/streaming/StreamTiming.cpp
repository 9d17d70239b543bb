/*
 * Puts stream rates, time stamps and clock values on one line of 960000 ticks per second, and
 * builds the camera request and the client identifier. StreamTimingFor yields the factors that
 * ToTicks multiplies by; MapCameraTicks carries camera ticks over to host ticks, which
 * TicksToHostNs turns into nanoseconds. The conversions calculate in 128 bits or long double and
 * narrow through Saturate. Nothing is remembered between calls.
 */
#include "streaming/StreamTiming.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace streaming {

namespace {

int64_t Saturate(__int128 v)
{
    if (v > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

int64_t Saturate(long double v)
{
    // The negated comparison also catches NaN, which ends up at the maximum. 9.2e18 lies a little
    // below the int64_t limit, so the final cast stays in range.
    if (!(v < 9.2e18L))
        return std::numeric_limits<int64_t>::max();
    if (!(v > -9.2e18L))
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

} // namespace

int ClampLatency(int milliseconds)
{
    return std::clamp(milliseconds, c_MinLatencyMs, c_MaxLatencyMs);
}

SVideoRequest VideoRequest(uint32_t format, int encoderType)
{
    const SVideoResolution row = CVideoResolution::forType(VideoResolutionType(format));
    SVideoRequest r;
    r.width = uint(row.width);
    r.height = uint(row.height);
    r.encoderType = encoderType;
    if (encoderType == 2) {
        // H.265 carries the same picture in fewer bits.
        const uint rate = uint(static_cast<double>(row.lowerBitrate) * 0.6);
        // Both limits get the same value, taken from the lower bit rate: 9999 gives 5999.
        r.bitrateMaxKbps = rate;
        r.bitrateMinKbps = rate;
    } else {
        r.bitrateMaxKbps = uint(row.upperBitrate);
        r.bitrateMinKbps = uint(row.lowerBitrate);
    }
    r.audioBitrateKbps = 128;
    r.frameRate.time_scale = 30000;
    r.frameRate.value = 1001;
    return r;
}

QString FormatName(uint32_t format)
{
    static const char* const names[] = {"None", "360p", "480p", "540p", "720p", "1080p", "2160p"};
    return format < sizeof(names) / sizeof(names[0]) ? QString::fromLatin1(names[format])
                                                     : QStringLiteral("unknown");
}

bool StreamTimingFor(uint32_t videoNumerator, uint32_t videoDenominator, uint32_t audioNumerator,
                     uint32_t audioDenominator, SStreamTiming& timing)
{
    if (videoNumerator == 0 || videoDenominator == 0 || audioNumerator == 0 || audioDenominator == 0)
        return false;
    if (videoNumerator > c_TicksPerSecond || audioNumerator > c_TicksPerSecond)
        return false;
    SStreamTiming t;
    t.videoTickFactor = uint32_t(c_TicksPerSecond / videoNumerator);
    t.audioTickFactor = uint32_t(c_TicksPerSecond / audioNumerator);
    // A factor of up to 960000 times a 32-bit denominator needs 64 bits, so the range is checked
    // before narrowing. 30000 / 1001 gives factor 32 and 32032 ticks per picture.
    const uint64_t frameDuration = uint64_t(t.videoTickFactor) * videoDenominator;
    const uint64_t ticksPerSample = uint64_t(t.audioTickFactor) * audioDenominator;
    if (frameDuration > uint64_t(c_TicksPerSecond) || ticksPerSample > uint64_t(c_TicksPerSecond))
        return false;
    t.frameDuration = uint32_t(frameDuration);
    t.ticksPerSample = uint32_t(ticksPerSample);
    // At 48000 / 1 this is 240 samples, and the tolerance below is 192.
    t.jumpThreshold = uint32_t(audioNumerator / (uint64_t(audioDenominator) * 200));
    t.tolerance = uint32_t(audioNumerator / (uint64_t(audioDenominator) * 250));
    timing = t;
    return true;
}

int64_t AddSaturated(int64_t a, int64_t b)
{
    int64_t sum;
    // Overflow needs two operands of the same sign, so the sign of b alone picks the limit.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

int64_t ToTicks(uint64_t timestamp, uint32_t factor)
{
    return Saturate(static_cast<__int128>(static_cast<unsigned __int128>(timestamp) * factor));
}

int64_t HostNsToTicks(int64_t hostNs, int64_t clockBase)
{
    // 960000 / 1e9 is 3 / 3125, and 1562 is half the divisor: 1000 ns after the base give 4562 /
    // 3125, which is tick 1.
    return Saturate(((static_cast<__int128>(hostNs) - clockBase) * 3 + 1562) / 3125);
}

int64_t TicksToHostNs(int64_t ticks, int64_t clockBase)
{
    return Saturate((static_cast<__int128>(ticks) * 3125 + 1) / 3 + clockBase);
}

int64_t MapCameraTicks(const SClockMapping& m, int64_t t)
{
    // Subtracting in 128 bits keeps the unsigned x0 and the signed t exact. With x0 = 960000, t =
    // 1920000, k = 1e-5, b = 0.2 and y0 = 500 the correction is floor(10.3) and the result
    // 1920510. m.valid is not looked at, so that check belongs to the caller.
    const long double dx = static_cast<long double>(static_cast<__int128>(t) - static_cast<__int128>(m.x0));
    const long double correction = std::floor(m.b + m.k * dx + 0.5L);
    return Saturate(static_cast<long double>(t) + static_cast<long double>(m.y0) + correction);
}

QString ClientIdentifier(const std::array<uint8_t, 16>& bytes)
{
    QString id = QStringLiteral("%1-%2-%3-%4%5-%6%7%8%9%10%11-%12%13%14%15%16");
    // Bytes fill the placeholders from the left, so an inserted digit cannot land behind an open
    // number and change it. The zero padding turns 10 into 0a.
    for (uint8_t byte : bytes)
        id = id.arg(byte, 2, 16, QLatin1Char('0'));
    return id;
}

} // namespace streaming
