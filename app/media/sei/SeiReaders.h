/*
 * Walks the SEI units of a frame and gives each reader a pointer just past the NAL unit header.
 * The H264 and H265 classes pair the matching finder type with its header length, 1 or 2 bytes, so
 * that their users need not match the two. Read keeps no state between calls.
 */
#pragma once

#include "media/sei/FindNal.h"
#include "media/sei/SeiRecords.h"

#include <cstddef>
#include <cstdint>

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
            // A frame that ends within or right after this header leaves no payload; without this
            // test, size - start could wrap round to a huge count.
            if (start >= size)
                continue;
            visit(data + start, size - static_cast<size_t>(start));
        }
    }

private:
    // Not owned: the finder must outlive the reader.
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
