#pragma once

// The stream session's arithmetic without threads or I/O: the latency setting's bounds, the video
// request for a format, the tick factors of a stream description, the 960 kHz time line and the
// mapping of the camera's clock onto the host's, and the client identifier.

#include "CVideoResolution.h"
#include "control/client/CameramanClient.h"
#include "streaming/latency/LatencySetting.h"

#include <QString>

#include <array>
#include <cstdint>

namespace streaming {

// The session's time line counts 960000 ticks per second.
constexpr int64_t c_TicksPerSecond = 960000;

// The latency setting within its range (latency/LatencySetting.h).
int ClampLatency(int milliseconds);

// What the session asks the camera for, from a format and an encoder type (1 H.264, 2 H.265).
struct SVideoRequest
{
    uint width = 0;
    uint height = 0;
    int encoderType = 1;
    uint bitrateMaxKbps = 0;
    uint bitrateMinKbps = 0;
    uint audioBitrateKbps = 128;
    cameraman::SVideoFrameRate frameRate;
};
SVideoRequest VideoRequest(uint32_t format, int encoderType);

// "None", "360p" ... "2160p" for the formats 0 to 6, "unknown" otherwise.
QString FormatName(uint32_t format);

// The tick factors of a stream description.
struct SStreamTiming
{
    uint32_t videoTickFactor = 0; // 960 kHz ticks per video time-stamp unit
    uint32_t frameDuration = 0;   // 960 kHz ticks per picture
    uint32_t audioTickFactor = 0; // 960 kHz ticks per audio time-stamp unit
    uint32_t ticksPerSample = 0;  // 960 kHz ticks per sample frame
    uint32_t jumpThreshold = 0;   // samples (5 ms)
    uint32_t tolerance = 0;       // samples (4 ms), until the clock model gives its own
};
// False when the rates cannot be timed on the 960 kHz line: a zero numerator or denominator, a
// rate above 960000 per second (its tick factor would be 0), or fewer than one picture or sample
// per second.
bool StreamTimingFor(uint32_t videoNumerator, uint32_t videoDenominator, uint32_t audioNumerator,
                     uint32_t audioDenominator, SStreamTiming& timing);

// Time stamp x factor on the 960 kHz line, saturated instead of wrapping.
int64_t ToTicks(uint64_t timestamp, uint32_t factor);
// a + b, saturated instead of overflowing.
int64_t AddSaturated(int64_t a, int64_t b);

// Host nanoseconds to 960 kHz ticks after the clock base, rounded to the nearest tick, and back
// ((ticks x 3125 + 1) / 3 + base, truncated). Both saturate instead of overflowing.
int64_t HostNsToTicks(int64_t hostNs, int64_t clockBase);
int64_t TicksToHostNs(int64_t ticks, int64_t clockBase);

// The clock model's fit of (host - camera) as copied out of it: Y0 + B + K x (t - X0). Without a
// data point nothing can be mapped.
struct SClockMapping
{
    bool valid = false;
    uint64_t x0 = 0;
    int64_t y0 = 0;
    long double k = 0;
    long double b = 0;
};
// The host tick of camera tick t: t + Y0 + floor(B + K x (t - X0) + 0.5).
int64_t MapCameraTicks(const SClockMapping& mapping, int64_t t);

// The identifier the control client introduces itself with, from 16 random bytes: two lower-case
// hexadecimal digits per byte, grouped 1-1-1-2-6-5 bytes.
QString ClientIdentifier(const std::array<uint8_t, 16>& bytes);

} // namespace streaming
