#include "camera_sim/media/SyncMarks.h"
#include "camera_sim/media/MediaEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace camera_sim::media;

namespace {

// Decodes raw AAC packets to channel 0 at 48 kHz, from the first packet's time stamp on.
std::vector<float> Decode(const std::vector<uint8_t>& config, const std::vector<SAudioPacket>& packets)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(config.begin(), config.end(), c->extradata);
    c->extradata_size = int(config.size());
    EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> out;
    for (const SAudioPacket& p : packets) {
        EXPECT_EQ(p.timestamp - packets.front().timestamp, out.size()) << "a gap in the packets";
        av_new_packet(packet, int(p.data.size()));
        std::copy(p.data.begin(), p.data.end(), packet->data);
        EXPECT_EQ(avcodec_send_packet(c, packet), 0);
        av_packet_unref(packet);
        while (avcodec_receive_frame(c, frame) == 0) {
            const float* s = reinterpret_cast<const float*>(frame->extended_data[0]);
            out.insert(out.end(), s, s + frame->nb_samples);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&c);
    return out;
}

} // namespace

// Marked pictures and the time stamps of their marks' first samples, on the nominal time line and
// on a camera clock whose bases do not start on a whole picture or sample.
TEST(SyncMarksTest, MarksStartAtTheMarkedPicturesInstant)
{
    struct Case
    {
        uint64_t videoBase;
    };
    for (const Case& c : {Case{0}, Case{123456789}, Case{30000ull * 86400 * 3 + 17}}) {
        const CSyncMarks marks({30, 480}, 30000, 1001, 48000, c.videoBase);
        size_t silent = 0;
        const uint64_t from = marks.MarkStamp(0), to = marks.MarkStamp(95);
        for (uint64_t s = from; s < to; ++s)
            silent += marks.Silent(s);
        EXPECT_EQ(silent, 4u * 480) << "marks of pictures 0, 30, 60 and 90 only";
        for (uint64_t counter : {0, 30, 60, 90}) {
            SCOPED_TRACE(counter);
            EXPECT_TRUE(marks.Marked(counter));
            EXPECT_FALSE(marks.Marked(counter + 1));
            // The picture's instant in seconds, against the mark's first sample.
            const double picture = double(c.videoBase + counter * 1001) / 30000;
            const uint64_t stamp = marks.MarkStamp(counter);
            EXPECT_LE(std::fabs(double(stamp) / 48000 - picture), 0.5 / 48000);
            EXPECT_FALSE(stamp > 0 && marks.Silent(stamp - 1));
            EXPECT_TRUE(marks.Silent(stamp));
            EXPECT_TRUE(marks.Silent(stamp + 479));
            EXPECT_FALSE(marks.Silent(stamp + 480));
        }
    }
    EXPECT_FALSE(CSyncMarks({0, 480}, 30000, 1001, 48000).Silent(0)) << "a steady tone without marks";
}

// Through the encoder and a decoder, each mark is found where its picture's time stamp says: the
// encoder's look-ahead is accounted for, and the codec's smearing moves the mark by a few samples.
TEST(SyncMarksTest, MarksDecodeAtTheirPicturesTimeStamps)
{
    const uint64_t audioBase = 7777777, videoBase = audioBase * 30000 / 48000;
    const CSyncMarks marks({30, 480}, 30000, 1001, 48000, videoBase);
    CAudioEncoder encoder(48000, 2);
    encoder.SetSilence([&](uint64_t stamp) { return marks.Silent(audioBase + stamp); });
    std::vector<SAudioPacket> packets;
    while (packets.size() < 48000 * 35 / 10 / 1024) // 3.5 s
        for (SAudioPacket& p : encoder.EncodeNext()) {
            p.timestamp += audioBase;
            packets.push_back(std::move(p));
        }
    const std::vector<float> sound = Decode(encoder.AudioSpecificConfig(), packets);
    const std::vector<double> found = FindSyncMarks(sound.data(), sound.size(), 1, 480);
    // Picture 0 comes with the encoder's first silent look-ahead; 30, 60 and 90 are in the tone.
    ASSERT_EQ(found.size(), 3u);
    for (size_t i = 0; i < found.size(); ++i) {
        const double stamp = double(packets.front().timestamp) + found[i];
        EXPECT_NEAR(stamp, double(marks.MarkStamp(30 * (i + 1))), 8.0) << "mark of picture " << 30 * (i + 1);
    }

    // The picture that goes with the mark carries its counter and that instant.
    SVideoEncoderConfig config;
    config.width = 160;
    config.height = 96;
    CVideoEncoder video(config);
    video.Skip(30);
    const SAccessUnit au = video.EncodeNext();
    EXPECT_EQ(au.frameCounter, 30u);
    EXPECT_EQ(marks.MarkStamp(30), ((videoBase + au.timestamp) * 48000 + 15000) / 30000);
}

// Only a silence of about a mark's length inside the tone is a mark: a lost packet's longer one,
// a shorter dip and silence at either end are not.
TEST(SyncMarksTest, FindsOnlyMarkLengthSilencesInTheTone)
{
    const CAudioEncoder tone(48000, 1);
    struct Gap
    {
        size_t at, length;
        bool mark;
    };
    const std::vector<Gap> gaps = {{1000, 200, false},  {6000, 480, true},  {12000, 1024, false},
                                   {20000, 100, false}, {30000, 520, true}, {47000, 1000, false}};
    std::vector<float> sound(48000);
    for (size_t i = 0; i < sound.size(); ++i)
        sound[i] = tone.ToneSample(i);
    std::fill(sound.begin(), sound.begin() + 300, 0.0f);
    for (const Gap& g : gaps)
        std::fill(sound.begin() + long(g.at), sound.begin() + long(g.at + g.length), 0.0f);
    const std::vector<double> found = FindSyncMarks(sound.data(), sound.size(), 1, 480);
    // The tone's own quiet samples at either edge move a mark by a few.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NEAR(found[0], 6000, 8);
    EXPECT_NEAR(found[1], 30000 + 20, 8); // the middle of a longer silence
}
