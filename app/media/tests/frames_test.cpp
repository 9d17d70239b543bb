/*
 * Checks that encoded frames hold a shared payload instead of a copy, and that frames give back
 * unusual sizes and times unchanged.
 */
#include "media/MediaFrames.h"

#include <gtest/gtest.h>

namespace {

TEST(MediaFrames, PayloadIsSharedNotCopied)
{
    ByteVectorPtr payload = MakeByteVector(4);
    EXPECT_EQ(*payload, ByteVector(4, 0));

    auto a = std::make_shared<CEncodedFrame>(100, payload, true);
    auto b = std::make_shared<CEncodedFrame>(200, payload, false);
    // One reference for the local pointer and one for each frame.
    EXPECT_EQ(payload.use_count(), 3);
    EXPECT_EQ(a->GetData(), b->GetData());

    a->GetMutableData()[2] = 0x7f;
    EXPECT_EQ(b->GetData()[2], 0x7f);

    // The filler (a reassembly record) drops its reference, then one frame goes away.
    payload.reset();
    // b is now the last owner, so reading it shows that the buffer lives as long as one frame
    // does.
    a.reset();
    ASSERT_EQ(b->GetSize(), 4u);
    EXPECT_EQ(b->GetData()[2], 0x7f);
    EXPECT_EQ(b->GetTimestamp(), 200u);
    EXPECT_FALSE(b->IsKeyFrame());
}

TEST(MediaFrames, EmptyPayloadAndReceiveTime)
{
    CEncodedFrame frame(UINT64_MAX, MakeByteVector(0), true);
    EXPECT_EQ(frame.GetSize(), 0u);
    EXPECT_EQ(frame.GetTimestamp(), UINT64_MAX);
    EXPECT_EQ(frame.GetReceiveTime(), 0);
    // Unlike the timestamp, which takes UINT64_MAX, the receive time is signed.
    frame.SetReceiveTime(-5);
    EXPECT_EQ(frame.GetReceiveTime(), -5);

    auto pcm = std::make_shared<ByteVector>(ByteVector{1, 2, 3});
    CDecodedAudioFrame audio(48000, pcm);
    audio.SetReceiveTime(frame.GetReceiveTime());
    EXPECT_EQ(audio.GetSize(), 3u);
    EXPECT_EQ(audio.GetData(), pcm->data());
    EXPECT_EQ(audio.GetTimestamp(), 48000u);
    EXPECT_EQ(audio.GetReceiveTime(), -5);
}

} // namespace
