#pragma once

#include "media/sei/FindNal.h"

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

class ReadSei
{
public:
    ReadSei(const FindSei* findSei, size_t headerLength) : m_FindSei(findSei), m_HeaderLength(headerLength) {}
    virtual ~ReadSei() = default;

protected:
    // Calls `visit(payload, available)` for every SEI unit, where `payload` points at the byte after
    // the NAL unit header and `available` counts the bytes from there to the end of the frame.
    template <typename Visit> void ForEachSei(const uint8_t* data, size_t size, Visit visit) const
    {
        for (const NalUnitRecord& unit : m_FindSei->Find(data, size)) {
            const uint64_t start = unit.offset + m_HeaderLength;
            if (start >= size)
                continue;
            visit(data + start, size - static_cast<size_t>(start));
        }
    }

private:
    const FindSei* m_FindSei;
    size_t m_HeaderLength;
};

class ReadLensSei : public ReadSei
{
public:
    using ReadSei::ReadSei;
    virtual MftLensSei Read(const uint8_t* data, size_t size) const;
};

class ReadCropSei : public ReadSei
{
public:
    using ReadSei::ReadSei;
    virtual Rectf Read(const uint8_t* data, size_t size) const;
};

class ReadLensSeiH264 : public ReadLensSei
{
public:
    explicit ReadLensSeiH264(const FindSeiH264* findSei) : ReadLensSei(findSei, 1) {}
};

class ReadLensSeiH265 : public ReadLensSei
{
public:
    explicit ReadLensSeiH265(const FindSeiH265* findSei) : ReadLensSei(findSei, 2) {}
};

class ReadCropSeiH264 : public ReadCropSei
{
public:
    explicit ReadCropSeiH264(const FindSeiH264* findSei) : ReadCropSei(findSei, 1) {}
};

class ReadCropSeiH265 : public ReadCropSei
{
public:
    explicit ReadCropSeiH265(const FindSeiH265* findSei) : ReadCropSei(findSei, 2) {}
};
