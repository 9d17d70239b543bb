/*
 * Checks the encoders from the consumer's side. The picture counter is drawn and read back without
 * a codec; then H.264, H.265 and AAC streams are encoded and examined for NAL types, key frame
 * spacing, time stamps and packet form. The last test passes lens and crop records through the
 * encoder to the SEI readers, so both sides must agree on the byte layout. Libavcodec needs
 * libx264, libx265 and its aac encoder, or the constructors throw.
 */
#include "camera_sim/media/MediaEncoder.h"
#include "media/sei/FindNal.h"
#include "media/sei/SeiReaders.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace camera_sim::media;

namespace {

// NAL unit types in stream order (3- and 4-byte start codes).
std::vector<int> NalTypes(EVideoCodec codec, const std::vector<uint8_t>& au)
{
    std::vector<int> types;
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        // Matching 00 00 01 also finds four-byte start codes, from their second byte on. The loop
        // limit keeps the header byte in range, and the extra step of 2 plus the loop's own lands
        // on it.
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            uint8_t h = au[i + 3];
            types.push_back(codec == EVideoCodec::H264 ? (h & 0x1F) : ((h >> 1) & 0x3F));
            i += 2;
        }
    }
    return types;
}

bool Contains(const std::vector<int>& v, int x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

} // namespace

TEST(MediaEncoderTest, TestPictureCounterRoundTrips)
{
    const int w = 320, h = 240;
    std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
    // 0x80000001 sets the first and last blocks, and reads back as a positive number because the
    // result has 64 bits.
    for (uint32_t counter : {0u, 1u, 0x80000001u, 123456789u}) {
        DrawTestPicture(counter, w, h, y.data(), w, u.data(), w / 2, v.data(), w / 2);
        EXPECT_EQ(ReadFrameCounter(y.data(), w, w, h), counter);
    }
    // A mean of 128 lies between the limits 90 and 160, so the first block is already unreadable.
    std::fill(y.begin(), y.end(), 128);
    EXPECT_EQ(ReadFrameCounter(y.data(), w, w, h), -1);
}

TEST(MediaEncoderTest, KeyFramesCarryParameterSetsAndEveryFrameTheRecords)
{
    struct Case
    {
        EVideoCodec codec;
        std::vector<int> keyTypes; // parameter sets
        int seiType;
    };
    // Types 7 and 8 are the H.264 SPS and PPS; 32, 33 and 34 are the H.265 VPS, SPS and PPS.
    for (const Case& c : {Case{EVideoCodec::H264, {7, 8}, 6}, Case{EVideoCodec::H265, {32, 33, 34}, 39}}) {
        SVideoEncoderConfig config;
        config.codec = c.codec;
        config.width = 320;
        config.height = 240;
        config.keyInterval = 5;
        CVideoEncoder encoder(config);
        // Eleven pictures at an interval of 5 take in three key frames: 0, 5 and 10.
        for (int i = 0; i < 11; ++i) {
            SAccessUnit au = encoder.EncodeNext();
            EXPECT_EQ(au.frameCounter, static_cast<uint32_t>(i));
            EXPECT_EQ(au.timestamp, static_cast<uint64_t>(i) * 1001);
            EXPECT_EQ(au.keyFrame, i % 5 == 0) << i;
            auto types = NalTypes(c.codec, au.data);
            // Compared with keyFrame, not with true, so parameter sets on any other picture fail
            // as well.
            for (int t : c.keyTypes)
                EXPECT_EQ(Contains(types, t), au.keyFrame) << "frame " << i << " type " << t;
            // Lens and crop records are on by default and make two; the encoder may add SEI of its
            // own.
            EXPECT_EQ(std::count(types.begin(), types.end(), c.seiType) >= 2, true);
        }
    }
}

TEST(MediaEncoderTest, ToneEncodesToRawAacPackets)
{
    CAudioEncoder encoder(48000, 2);
    // In bits, 11 90 is 00010 for object type 2, 0011 for rate index 3 and 0010 for two channels,
    // then three zeros.
    EXPECT_EQ(encoder.AudioSpecificConfig(), (std::vector<uint8_t>{0x11, 0x90})); // LC, 48 kHz, stereo
    size_t packets = 0;
    for (int i = 0; i < 20; ++i) {
        for (const SAudioPacket& p : encoder.EncodeNext()) {
            // packets runs on across calls, so the stamps must be free of gaps from the first
            // packet.
            EXPECT_EQ(p.timestamp, packets * 1024);
            EXPECT_GT(p.data.size(), 0u);
            EXPECT_NE(p.data[0], 0xFF); // no ADTS header
            ++packets;
        }
    }
    // Nothing flushes the encoder, so up to two of the twenty frames may still be inside it.
    EXPECT_GE(packets, 18u);
}

TEST(MediaEncoderTest, RecordsReadBackThroughTheSeiReaders)
{
    SLensRecord lens;
    lens.focus[0] = 100;
    lens.focus[1] = 2000;
    lens.focus[2] = 1500;
    lens.aperture[0] = 1.5f;
    lens.aperture[1] = 16.0f;
    lens.aperture[2] = 2.8f;
    lens.zoom[0] = 1.0f;
    lens.zoom[1] = 4.0f;
    lens.zoom[2] = 2.25f;
    lens.flags = 0x55;
    // These fractions have exact 15-bit codes, so the crop can be compared for equality. The width
    // of 1.0 takes the special form 7f ff.
    SCropRecord crop{0.25f, 0.125f, 1.0f, 0.75f};
    for (EVideoCodec codec : {EVideoCodec::H264, EVideoCodec::H265}) {
        SVideoEncoderConfig config;
        config.codec = codec;
        config.width = 160;
        config.height = 96;
        CVideoEncoder encoder(config);
        encoder.SetLens(lens);
        encoder.SetCrop(crop);
        SAccessUnit au = encoder.EncodeNext();

        // The readers reach the NAL finders through pointers, so the finders are declared first
        // and outlive them.
        FindNalH264 nal264;
        FindNalH265 nal265;
        FindSeiH264 sei264(&nal264);
        FindSeiH265 sei265(&nal265);
        MftLensSei readLens;
        Rectf readCrop;
        if (codec == EVideoCodec::H264) {
            readLens = ReadLensSeiH264(&sei264).Read(au.data.data(), au.data.size());
            readCrop = ReadCropSeiH264(&sei264).Read(au.data.data(), au.data.size());
        } else {
            readLens = ReadLensSeiH265(&sei265).Read(au.data.data(), au.data.size());
            readCrop = ReadCropSeiH265(&sei265).Read(au.data.data(), au.data.size());
        }
        EXPECT_EQ(readCrop, (Rectf{0.25f, 0.125f, 1.0f, 0.75f}));
        EXPECT_EQ(readLens.focus1, 100);
        EXPECT_EQ(readLens.focus2, 2000);
        EXPECT_EQ(readLens.focus3, 1500);
        // 2.8 has no exact code: 2.8 * 32768 is 91750.4, stored as 91750, hence a tolerance of one
        // step. The other lens values checked here are whole and come back exactly.
        EXPECT_NEAR(readLens.aperture3, 2.8, 1.0 / 32768);
        EXPECT_EQ(readLens.zoom2, 4.0);
        EXPECT_EQ(readLens.flags, 0x55);
    }
}
