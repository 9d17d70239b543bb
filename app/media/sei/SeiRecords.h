#pragma once

// The camera's own records in the video stream (user-data SEI messages), as values: the lens
// state and the crop rectangle, with the identifiers and sizes that mark them in the stream. The
// SEI readers produce the values, the control client consumes them, and the simulated camera
// writes the records; none of them needs another's code for it.

#include <QMetaType>

#include <cstddef>
#include <cstdint>

// Lens state the camera embeds in its video as a user-data SEI message. Each group of three is
// minimum, maximum and current value.
struct MftLensSei
{
    uint16_t focus1 = 0;
    uint16_t focus2 = 0;
    uint16_t focus3 = 0;
    double aperture1 = 0;
    double aperture2 = 0;
    double aperture3 = 0;
    double zoom1 = 0;
    double zoom2 = 0;
    double zoom3 = 0;
    uint16_t flags = 0;

    bool operator==(const MftLensSei& o) const
    {
        return focus1 == o.focus1 && focus2 == o.focus2 && focus3 == o.focus3 && aperture1 == o.aperture1 &&
               aperture2 == o.aperture2 && aperture3 == o.aperture3 && zoom1 == o.zoom1 && zoom2 == o.zoom2 &&
               zoom3 == o.zoom3 && flags == o.flags;
    }
};

template <typename T> struct GenericRect
{
    T x = 0;
    T y = 0;
    T width = 0;
    T height = 0;

    bool operator==(const GenericRect& o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// Crop rectangle as fractions of the picture.
using Rectf = GenericRect<float>;

Q_DECLARE_METATYPE(MftLensSei)
Q_DECLARE_METATYPE(Rectf)

namespace sei {

// Both records are "user data unregistered" messages: payload type, payload size, a 16-byte
// identifier, then the body.
constexpr uint8_t c_userDataUnregistered = 5;
constexpr size_t c_identifierLength = 16;

constexpr uint8_t c_lensIdentifier[c_identifierLength] = {0xe3, 0x8a, 0x68, 0x89, 0xe8, 0x3a, 0x40, 0x9d,
                                                          0xaa, 0x0f, 0x9b, 0xdb, 0xa3, 0x22, 0xeb, 0x72};
constexpr uint8_t c_cropIdentifier[c_identifierLength] = {0x7a, 0x57, 0x22, 0xfe, 0xa2, 0x57, 0x45, 0x8f,
                                                          0x8f, 0xc5, 0x57, 0xb2, 0x93, 0xbd, 0xc0, 0xef};

// Payload sizes as written in the message: the lens record's is at least this, the crop
// record's exactly this.
constexpr uint8_t c_lensPayloadSize = 54;
constexpr uint8_t c_cropPayloadSize = 24;

} // namespace sei
