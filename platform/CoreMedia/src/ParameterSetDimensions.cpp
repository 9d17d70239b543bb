/*
 * Pulls a few fields out of H.264 and HEVC parameter sets: the cropped picture size from a
 * sequence parameter set, and the wavefront flag from an HEVC picture parameter set. Each entry
 * point checks the NAL unit type, gives the bytes after the header to a CBitReader and walks the
 * fields in bitstream order. Most fields have variable length, so a later one is found only by
 * parsing those before it. Read failures stick in the reader, which lets the parsers check for
 * them once at the end.
 */
#include "ParameterSetDimensions.h"

#include <CoreMedia/PyxaParameterSets.h>

#include <vector>

namespace pyxa_media {

namespace {

// Bit reader over the payload with emulation-prevention bytes removed; reads past the end set
// the failure flag instead of reading memory.
class CBitReader
{
public:
    // Drops a 0x03 that follows two zero bytes: 00 00 03 01 is stored as 00 00 01. The zero run
    // restarts after a drop, so 00 00 03 00 00 03 loses both 03 bytes.
    CBitReader(const uint8_t* data, size_t size)
    {
        m_Bytes.reserve(size);
        int zeros = 0;
        for (size_t i = 0; i < size; ++i) {
            if (zeros >= 2 && data[i] == 0x03) {
                zeros = 0;
                continue;
            }
            zeros = data[i] == 0 ? zeros + 1 : 0;
            m_Bytes.push_back(data[i]);
        }
    }
    // Most significant bit first, as both standards code their fields. A failed read answers 0, so
    // callers may carry on and ask Failed() later.
    uint32_t Bits(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (m_Pos >= m_Bytes.size() * 8) {
                m_Failed = true;
                return 0;
            }
            v = (v << 1) | ((m_Bytes[m_Pos / 8] >> (7 - m_Pos % 8)) & 1);
            ++m_Pos;
        }
        return v;
    }
    // Landing exactly on the end is no failure; only the next read there is.
    void Skip(size_t n)
    {
        m_Pos += n;
        if (m_Pos > m_Bytes.size() * 8)
            m_Failed = true;
    }
    // Unsigned Exp-Golomb code: z zero bits, a one, then z more bits, worth 2^z - 1 plus those
    // bits. 00101 has z = 2 and gives 3 + 1 = 4. More than 31 zeros would not fit in 32 bits and
    // fails.
    uint32_t Ue()
    {
        int zeros = 0;
        while (!m_Failed && Bits(1) == 0) {
            if (++zeros > 31) {
                m_Failed = true;
                return 0;
            }
        }
        if (zeros == 0)
            return 0;
        return static_cast<uint32_t>((1ull << zeros) - 1 + Bits(zeros));
    }
    // Signed form of the same code, alternating in sign: 1, 2, 3, 4 become 1, -1, 2, -2.
    int32_t Se()
    {
        uint32_t k = Ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    bool Failed() const { return m_Failed; }
    void Fail() { m_Failed = true; }

private:
    std::vector<uint8_t> m_Bytes;
    size_t m_Pos = 0;
    bool m_Failed = false;
};

// Once `next` becomes 0 the rest of the list repeats `last` and has no bits of its own, so the
// loop stops reading. A first delta of -8 does this at once: (8 - 8 + 256) % 256 = 0.
void SkipH264ScalingList(CBitReader& r, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && !r.Failed(); ++j) {
        if (next != 0) {
            const int32_t delta = r.Se();
            if (delta < -128 || delta > 127) { // outside its range the list is malformed
                r.Fail();
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// The outputs are written only on success. Cropping larger than the picture arrives here as a zero
// or negative size and is refused.
bool Finish(CBitReader& r, int64_t w, int64_t h, int32_t* width, int32_t* height)
{
    if (r.Failed() || w <= 0 || h <= 0 || w > 16384 || h > 16384)
        return false;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return true;
}

} // namespace

bool H264SpsDimensions(const uint8_t* sps, size_t size, int32_t* width, int32_t* height)
{
    if (size < 4 || (sps[0] & 0x1F) != 7)
        return false;
    CBitReader r(sps + 1, size - 1);
    const uint32_t profile = r.Bits(8);
    r.Skip(16); // constraint flags, level
    r.Ue();     // seq_parameter_set_id
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    // Only these profiles carry the chroma format, bit depth and scaling fields; for others the
    // defaults above, 4:2:0 in shared planes, hold.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
        chromaFormat = r.Ue();
        if (chromaFormat == 3)
            separatePlanes = r.Bits(1);
        r.Ue();    // bit depth luma
        r.Ue();    // bit depth chroma
        r.Skip(1); // qpprime_y_zero_transform_bypass
        if (r.Bits(1)) {
            // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64; 4:4:4 has twelve
            // lists instead of eight.
            for (int i = 0; i < (chromaFormat != 3 ? 8 : 12) && !r.Failed(); ++i) {
                if (r.Bits(1))
                    SkipH264ScalingList(r, i < 6 ? 16 : 64);
            }
        }
    }
    r.Ue(); // log2_max_frame_num_minus4
    const uint32_t pocType = r.Ue();
    if (pocType == 0) {
        r.Ue();
    } else if (pocType == 1) {
        r.Skip(1);
        r.Se();
        r.Se();
        uint32_t cycle = r.Ue();
        if (cycle > 255)
            return false;
        for (uint32_t i = 0; i < cycle && !r.Failed(); ++i)
            r.Se();
    }
    r.Ue();    // max_num_ref_frames
    r.Skip(1); // gaps_in_frame_num_allowed
    // Widened before the + 1 and the multiplication by 16, which could overflow 32 bits.
    const int64_t mbWidth = int64_t(r.Ue()) + 1;
    const int64_t mapHeight = int64_t(r.Ue()) + 1;
    const uint32_t frameMbsOnly = r.Bits(1);
    if (!frameMbsOnly)
        r.Skip(1);
    r.Skip(1); // direct_8x8_inference
    // Without frame_mbs_only a map unit spans two macroblock rows, so the height doubles.
    int64_t w = mbWidth * 16, h = mapHeight * 16 * (2 - frameMbsOnly);
    if (r.Bits(1)) {
        // Declarators are initialised from left to right, so these reads keep the bitstream order.
        const int64_t left = r.Ue(), right = r.Ue(), top = r.Ue(), bottom = r.Ue();
        const bool mono = chromaFormat == 0 || separatePlanes;
        const int64_t unitX = mono ? 1 : (chromaFormat == 3 ? 1 : 2);
        // Crop offsets count chroma samples. For 4:2:0 frames a height of 1088 with a bottom
        // offset of 4 gives 1088 - 4 * 2 = 1080.
        const int64_t unitY = (mono ? 1 : (chromaFormat == 1 ? 2 : 1)) * (2 - frameMbsOnly);
        w -= (left + right) * unitX;
        h -= (top + bottom) * unitY;
    }
    return Finish(r, w, h, width, height);
}

bool HevcSpsDimensions(const uint8_t* sps, size_t size, int32_t* width, int32_t* height)
{
    if (size < 4 || ((sps[0] >> 1) & 0x3F) != 33)
        return false;
    CBitReader r(sps + 2, size - 2);
    r.Skip(4); // sps_video_parameter_set_id
    const uint32_t maxSubLayersMinus1 = r.Bits(3);
    r.Skip(1);
    r.Skip(88 + 8); // general profile, tier and level
    // Three bits give at most 7 sub-layers, so eight entries are enough.
    uint32_t profilePresent[8] = {}, levelPresent[8] = {};
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.Bits(1);
        levelPresent[i] = r.Bits(1);
    }
    // The flag pairs are padded to eight: 2 sub-layers use 4 bits and leave 12 to skip.
    if (maxSubLayersMinus1 > 0)
        r.Skip(2 * (8 - maxSubLayersMinus1));
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i])
            r.Skip(88);
        if (levelPresent[i])
            r.Skip(8);
    }
    r.Ue(); // sps_seq_parameter_set_id
    const uint32_t chromaFormat = r.Ue();
    bool separatePlanes = false;
    if (chromaFormat == 3)
        separatePlanes = r.Bits(1);
    // Already in luma samples, unlike the macroblock counts of H.264.
    int64_t w = r.Ue(), h = r.Ue();
    if (r.Bits(1)) {
        const int64_t left = r.Ue(), right = r.Ue(), top = r.Ue(), bottom = r.Ue();
        const bool mono = chromaFormat == 0 || separatePlanes;
        const int64_t unitX = (mono || chromaFormat == 3) ? 1 : 2;
        const int64_t unitY = (mono || chromaFormat != 1) ? 1 : 2;
        w -= (left + right) * unitX;
        h -= (top + bottom) * unitY;
    }
    return Finish(r, w, h, width, height);
}

// False also covers a set that is cut short or of another type, so callers cannot tell those from
// a cleared flag.
bool HevcPpsWavefrontRows(const uint8_t* pps, size_t size)
{
    if (size < 3 || ((pps[0] >> 1) & 0x3F) != 34)
        return false;
    CBitReader r(pps + 2, size - 2);
    r.Ue();    // pps_pic_parameter_set_id
    r.Ue();    // pps_seq_parameter_set_id
    r.Skip(7); // dependent slices, output flag, extra header bits, sign hiding, cabac init
    r.Ue();    // num_ref_idx_l0_default_active_minus1
    r.Ue();    // num_ref_idx_l1_default_active_minus1
    r.Se();    // init_qp_minus26
    r.Skip(2); // constrained intra, transform skip
    if (r.Bits(1))
        r.Ue(); // diff_cu_qp_delta_depth
    r.Se();     // pps_cb_qp_offset
    r.Se();     // pps_cr_qp_offset
    r.Skip(5);  // chroma qp offsets present, weighted pred and bipred, transquant bypass, tiles
    const bool wavefront = r.Bits(1);
    return !r.Failed() && wavefront;
}

} // namespace pyxa_media
