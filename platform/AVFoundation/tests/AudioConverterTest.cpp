/*
 * Tests the AAC converter against packets from the simulator's audio encoder and against input it
 * must refuse. The fixture builds matching formats, a converter and two buffers, and its Convert()
 * plays the part of the input block for a single packet. One test compares decoded audio with the
 * encoder's tone, one tries format pairs, and one feeds damaged, misdescribed and absent input to
 * the same converter in turn.
 */
#include <AVFoundation/AVFoundation.h>

#include "camera_sim/media/MediaEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using camera_sim::media::CAudioEncoder;
using camera_sim::media::SAudioPacket;

namespace {

// An AAC packet holds 1024 frames and varies in size, so the byte counts are 0. Format flags of 0
// make the converter assume AAC LC.
AudioStreamBasicDescription AacDescription(double rate, uint32_t channels)
{
    return AudioStreamBasicDescription{rate, kAudioFormatMPEG4AAC, 0, 0, 1024, 0, channels, 0, 0};
}

// The PCM buffer holds 1024 frames, exactly one decoded AAC packet, so a successful conversion
// leaves nothing over for the next call.
struct SConverterFixture
{
    SConverterFixture(double rate, uint32_t channels)
    {
        AudioStreamBasicDescription asbd = AacDescription(rate, channels);
        in = AVAudioFormat::initWithStreamDescription(&asbd);
        out = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, rate, channels, true);
        converter = AVAudioConverter::initFromFormat(in.get(), out.get());
        pcm = AVAudioPCMBuffer::initWithPCMFormat(out.get(), 1024);
        packet = AVAudioCompressedBuffer::initWithFormat(in.get(), 1, 4096);
    }

    // Converts one packet, offering it at most once.
    AVAudioConverterOutputStatus Convert(const std::vector<uint8_t>& bytes, OSStatus* error = nullptr)
    {
        // The converter asks again while its output has room. This flag makes the second request
        // report no data, so the same packet is not decoded twice.
        bool given = false;
        return converter->convertToBuffer(
            pcm.get(), error, [&](AVAudioPacketCount, AVAudioConverterInputStatus* status) -> AVAudioBuffer* {
                if (given) {
                    *status = AVAudioConverterInputStatus_NoDataNow;
                    return nullptr;
                }
                given = true;
                // The bytes must fit the packet buffer's 4096, as the copy does not check.
                std::memcpy(packet->data(), bytes.data(), bytes.size());
                packet->packetDescriptions()[0] = {0, 0, static_cast<uint32_t>(bytes.size())};
                packet->setPacketCount(1);
                // The converter refuses a packet that ends beyond this byte size, so it has to be
                // set along with the description.
                packet->mutableAudioBufferList()->mBuffers[0].mDataByteSize =
                    static_cast<uint32_t>(bytes.size());
                *status = AVAudioConverterInputStatus_HaveData;
                return packet.get();
            });
    }

    NSRef<AVAudioFormat> in, out;
    NSRef<AVAudioConverter> converter;
    NSRef<AVAudioPCMBuffer> pcm;
    NSRef<AVAudioCompressedBuffer> packet;
};

} // namespace

TEST(AudioConverterTest, DecodesTheToneToInterleavedFloat)
{
    CAudioEncoder encoder(48000, 2);
    SConverterFixture f(48000, 2);
    ASSERT_TRUE(f.converter);
    std::vector<float> decoded;
    for (int i = 0; i < 30; ++i) {
        for (const SAudioPacket& p : encoder.EncodeNext()) {
            ASSERT_EQ(f.Convert(p.data), AVAudioConverterOutputStatus_HaveData);
            ASSERT_EQ(f.pcm->frameLength(), 1024u);
            ASSERT_EQ(f.pcm->audioBufferList()->mBuffers[0].mDataByteSize, 1024u * 2 * sizeof(float));
            const float* s = static_cast<const float*>(f.pcm->audioBufferList()->mBuffers[0].mData);
            // 1024 stereo frames are 2048 interleaved floats.
            decoded.insert(decoded.end(), s, s + 2048);
        }
    }
    // After the encoder's 1024-sample delay the output follows the tone closely, in both channels.
    double err = 0, power = 0;
    // The index counts frames, not floats. Starting at 4096 leaves the first four packets out of
    // the comparison, and subtracting 1024 undoes the delay: decoded frame 4096 is held against
    // tone sample 3072.
    for (size_t i = 4096; i < decoded.size() / 2; ++i) {
        const float want = encoder.ToneSample(i - 1024);
        EXPECT_NEAR(decoded[2 * i], decoded[2 * i + 1], 1e-4);
        err += std::pow(decoded[2 * i] - want, 2);
        power += std::pow(want, 2);
    }
    // The energy of the difference must stay below 1% of the tone's own energy, which allows for
    // lossy coding but not for a shifted or swapped signal.
    EXPECT_LT(err / power, 0.01);
}

TEST(AudioConverterTest, RefusesWhatItCannotConvert)
{
    AudioStreamBasicDescription aac = AacDescription(48000, 2);
    auto in = AVAudioFormat::initWithStreamDescription(&aac);
    struct Case
    {
        double rate;
        uint32_t channels;
        bool interleaved;
        bool ok;
    };
    // The first case matches the input. Each of the others changes one property, in turn the rate,
    // the channel count and the layout, so a failure points to a single check.
    for (const Case& c : {Case{48000, 2, true, true}, Case{44100, 2, true, false},
                          Case{48000, 1, true, false}, Case{48000, 2, false, false}}) {
        auto out =
            AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, c.rate, c.channels, c.interleaved);
        EXPECT_EQ(static_cast<bool>(AVAudioConverter::initFromFormat(in.get(), out.get())), c.ok)
            << c.rate << " " << c.channels << " " << c.interleaved;
    }
    // Without channels the format itself is nil, so no converter is attempted.
    AudioStreamBasicDescription noChannels = AacDescription(48000, 0);
    EXPECT_FALSE(AVAudioFormat::initWithStreamDescription(&noChannels));
    AudioStreamBasicDescription odd = AacDescription(22050, 1); // rate index 7
    auto oddIn = AVAudioFormat::initWithStreamDescription(&odd);
    auto oddOut = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, 22050, 1, true);
    EXPECT_TRUE(AVAudioConverter::initFromFormat(oddIn.get(), oddOut.get()));
}

TEST(AudioConverterTest, BadInputIsAnErrorAndNoInputRunsDry)
{
    SConverterFixture f(48000, 2);
    OSStatus error = noErr;
    // 300 bytes of one repeated value do not form a valid AAC packet, so the decoder reports the
    // failure.
    EXPECT_EQ(f.Convert(std::vector<uint8_t>(300, 0xA5), &error), AVAudioConverterOutputStatus_Error);
    EXPECT_NE(error, noErr);

    // A packet described past the bytes in use.
    auto result = f.converter->convertToBuffer(
        f.pcm.get(), &error, [&](AVAudioPacketCount, AVAudioConverterInputStatus* status) {
            // The description claims 100 bytes while 50 are in use, so the converter returns an
            // error before the decoder sees the packet.
            f.packet->packetDescriptions()[0] = {0, 0, 100};
            f.packet->setPacketCount(1);
            f.packet->mutableAudioBufferList()->mBuffers[0].mDataByteSize = 50;
            *status = AVAudioConverterInputStatus_HaveData;
            return f.packet.get();
        });
    EXPECT_EQ(result, AVAudioConverterOutputStatus_Error);

    // With no input and nothing held back from the failed calls, the converter reports that it ran
    // dry and sets the frame length to 0.
    result = f.converter->convertToBuffer(f.pcm.get(), &error,
                                          [](AVAudioPacketCount, AVAudioConverterInputStatus* s) {
                                              *s = AVAudioConverterInputStatus_NoDataNow;
                                              return static_cast<AVAudioBuffer*>(nullptr);
                                          });
    EXPECT_EQ(result, AVAudioConverterOutputStatus_InputRanDry);
    EXPECT_EQ(f.pcm->frameLength(), 0u);
}
