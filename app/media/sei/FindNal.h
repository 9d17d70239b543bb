#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Locates the NAL units of one Annex B access unit and the SEI units among them. Works on the
// frame's bytes in place; the only allocation is the result list.

struct NalUnitRecord
{
    uint64_t offset = 0; // of the NAL unit header, from the start of the frame
    uint64_t size = 0;   // up to the next start code, or to the end of the data for the last unit
    uint8_t type = 0;
};

class FindNal
{
public:
    virtual ~FindNal() = default;
    virtual uint8_t NalType(const uint8_t* header) const = 0;
    virtual std::vector<NalUnitRecord> Find(const uint8_t* data, size_t size) const;
};

class FindNalH264 : public FindNal
{
public:
    uint8_t NalType(const uint8_t* header) const override { return header[0] & 0x1F; }
};

class FindNalH265 : public FindNal
{
public:
    uint8_t NalType(const uint8_t* header) const override { return (header[0] >> 1) & 0x3F; }
};

class FindSei
{
public:
    explicit FindSei(const FindNal* findNal, uint8_t seiType) : m_FindNal(findNal), m_SeiType(seiType) {}
    virtual ~FindSei() = default;
    virtual std::vector<NalUnitRecord> Find(const uint8_t* data, size_t size) const;

private:
    const FindNal* m_FindNal;
    uint8_t m_SeiType;
};

class FindSeiH264 : public FindSei
{
public:
    explicit FindSeiH264(const FindNal* findNal) : FindSei(findNal, 6) {}
};

class FindSeiH265 : public FindSei
{
public:
    // Prefix SEI only.
    explicit FindSeiH265(const FindNal* findNal) : FindSei(findNal, 39) {}
};
