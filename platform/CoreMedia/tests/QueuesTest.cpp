// Simple and buffer queues, attachments, and the camera layer's sample buffers for pictures.
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOSampleBuffer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Every test leaves no object alive behind it.
class MediaQueues : public testing::Test
{
protected:
    // Taken before the test body runs, so TearDown compares against the same baseline whatever
    // earlier tests or the framework left alive. A reference leaked by a test raises the count,
    // and so does a failed ASSERT that returns before the releases.
    void SetUp() override { m_Live = _CFRuntimeGetLiveObjectCount(); }
    void TearDown() override { EXPECT_EQ(_CFRuntimeGetLiveObjectCount(), m_Live); }

private:
    CFIndex m_Live = 0;
};

// The caller owns the returned buffer and releases it with CVPixelBufferRelease. EXPECT is used
// because the fatal ASSERT macros only compile in functions returning void.
CVPixelBufferRef Picture(size_t width = 64, size_t height = 48)
{
    CVPixelBufferRef pb = nullptr;
    EXPECT_EQ(CVPixelBufferCreate(nullptr, width, height, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                  nullptr, &pb),
              kCVReturnSuccess);
    return pb;
}

// A picture sample stamped `ns` nanoseconds, with its sequence number.
CMSampleBufferRef Sample(int64_t ns, UInt64 sequence = 0)
{
    CVPixelBufferRef pb = Picture();
    CMVideoFormatDescriptionRef desc = nullptr;
    EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, pb, &desc), noErr);
    // Fields are duration, presentation time and decode time: 1000/29970 s is about 33.4 ms a
    // frame, and a timescale of 1000000000 makes the value plain nanoseconds. Tests can therefore
    // compare `.value` with the number they passed in.
    const CMSampleTimingInfo timing{CMTimeMake(1000, 29970), CMTimeMake(ns, 1000000000), kCMTimeInvalid};
    CMSampleBufferRef sb = nullptr;
    EXPECT_EQ(CMIOSampleBufferCreateForImageBuffer(nullptr, pb, desc, &timing, sequence,
                                                   kCMIOSampleBufferNoDiscontinuities, &sb),
              noErr);
    // The sample holds its own references to the description and the picture, so the creation
    // references go here and the caller is left with one object to release.
    CFRelease(desc);
    CVPixelBufferRelease(pb);
    return sb;
}

TEST_F(MediaQueues, SimpleQueueIsABoundedFifoThatCallsItsHookOnEnqueue)
{
    CMSimpleQueueRef q = nullptr;
    // A capacity of zero is refused with an error; it does not mean unbounded.
    EXPECT_EQ(CMSimpleQueueCreate(nullptr, 0, &q), kCMSimpleQueueError_ParameterOutOfRange);
    ASSERT_EQ(CMSimpleQueueCreate(nullptr, 3, &q), noErr);
    int hooked = 0;
    // The lambda captures nothing, so it converts to the C function pointer the queue takes; the
    // counter reaches it through the context pointer.
    CMSimpleQueueSetEnqueueHook(
        q, [](CMSimpleQueueRef, void* c) { ++*static_cast<int*>(c); }, &hooked);
    int items[4] = {1, 2, 3, 4};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(CMSimpleQueueEnqueue(q, &items[i]), noErr);
    // The fourth item meets a full queue of three. The refused call must not run the hook either,
    // so the count below stays at 3.
    EXPECT_EQ(CMSimpleQueueEnqueue(q, &items[3]), kCMSimpleQueueError_QueueIsFull);
    EXPECT_EQ(hooked, 3);
    EXPECT_FLOAT_EQ(CMSimpleQueueGetFullness(q), 1.0f);
    // GetHead only peeks: the dequeue that follows returns the same item.
    EXPECT_EQ(CMSimpleQueueGetHead(q), &items[0]);
    EXPECT_EQ(CMSimpleQueueDequeue(q), &items[0]);
    EXPECT_EQ(CMSimpleQueueEnqueue(q, &items[3]), noErr); // wraps around the ring
    EXPECT_EQ(CMSimpleQueueDequeue(q), &items[1]);
    EXPECT_EQ(CMSimpleQueueDequeue(q), &items[2]);
    EXPECT_EQ(CMSimpleQueueDequeue(q), &items[3]);
    EXPECT_EQ(CMSimpleQueueDequeue(q), nullptr);
    // The hook has run four times by now, three for the first fill and once for the wrapped item.
    // With it cleared, the next enqueue succeeds and the count stays at 4.
    CMSimpleQueueSetEnqueueHook(q, nullptr, nullptr);
    EXPECT_EQ(CMSimpleQueueEnqueue(q, &items[0]), noErr);
    EXPECT_EQ(hooked, 4);
    EXPECT_EQ(CMSimpleQueueReset(q), noErr);
    EXPECT_EQ(CMSimpleQueueGetCount(q), 0);
    CFRelease(q);
}

TEST_F(MediaQueues, SimpleQueueLosesNothingBetweenAProducerAndAConsumer)
{
    CMSimpleQueueRef q = nullptr;
    // Eight slots for 20000 items make the producer run into a full queue and the consumer into an
    // empty one, so both retry paths can be taken.
    ASSERT_EQ(CMSimpleQueueCreate(nullptr, 8, &q), noErr);
    std::vector<intptr_t> seen;
    // Only this thread touches `seen` until the join below, which is what lets the main thread
    // read it without a lock.
    std::thread consumer([&] {
        while (seen.size() < 20000)
            if (const void* e = CMSimpleQueueDequeue(q))
                seen.push_back(reinterpret_cast<intptr_t>(e));
            else
                std::this_thread::yield();
    });
    // Values start at 1 because 0 would become a null pointer, which the consumer takes for an
    // empty queue. `i` advances only on success, so a refused value is offered again and none is
    // skipped.
    for (intptr_t i = 1; i <= 20000;)
        if (CMSimpleQueueEnqueue(q, reinterpret_cast<const void*>(i)) == noErr)
            ++i;
        else
            std::this_thread::yield();
    consumer.join();
    // Position 0 must hold 1, position 1 must hold 2 and so on, which catches loss, duplication
    // and reordering alike. ASSERT stops at the first mismatch.
    for (size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], static_cast<intptr_t>(i + 1));
    CFRelease(q);
}

TEST_F(MediaQueues, SortedBufferQueueOrdersByPresentationTimeAndRespectsItsCapacity)
{
    CMBufferQueueRef q = nullptr;
    ASSERT_EQ(
        CMBufferQueueCreate(nullptr, 4, CMBufferQueueGetCallbacksForSampleBuffersSortedByOutputPTS(), &q),
        noErr);
    // An empty queue's first time stamp is invalid with value 0, which the pacing reads as is.
    EXPECT_FALSE(CMTIME_IS_VALID(CMBufferQueueGetFirstPresentationTimeStamp(q)));
    EXPECT_EQ(CMBufferQueueGetFirstPresentationTimeStamp(q).value, 0);
    // The fifth entry has the earliest time, 5, but arrives when four are queued. It is refused
    // and does not displace a later one, so the first time stamp stays 10.
    const struct
    {
        int64_t pts;
        UInt64 sequence;
    } in[] = {{30, 0}, {10, 1}, {20, 2}, {10, 3}, {5, 4}};
    for (const auto& i : in) {
        CMSampleBufferRef sb = Sample(i.pts, i.sequence);
        EXPECT_EQ(CMBufferQueueEnqueue(q, sb),
                  i.sequence < 4 ? OSStatus(noErr) : OSStatus(kCMBufferQueueError_QueueIsFull));
        // The queue keeps its own reference to an accepted sample; for the refused one this
        // release is the last.
        CFRelease(sb);
    }
    EXPECT_EQ(CMBufferQueueGetFirstPresentationTimeStamp(q).value, 10);
    std::vector<UInt64> order;
    // Each dequeued buffer comes with a reference the loop must drop, and null ends the loop.
    // Times 10, 10, 20, 30 come out as sequences 1, 3, 2, 0.
    while (CMBufferRef b = CMBufferQueueDequeueAndRetain(q)) {
        order.push_back(
            CMIOSampleBufferGetSequenceNumber(static_cast<CMSampleBufferRef>(const_cast<void*>(b))));
        CFRelease(b);
    }
    // Equal times keep their arrival order.
    EXPECT_EQ(order, (std::vector<UInt64>{1, 3, 2, 0}));
    EXPECT_TRUE(CMBufferQueueIsEmpty(q));
    CFRelease(q);
}

TEST_F(MediaQueues, UnsortedBufferQueueKeepsArrivalOrderAndResetReleasesItsBuffers)
{
    CMBufferQueueRef q = nullptr;
    ASSERT_EQ(CMBufferQueueCreate(nullptr, 31, CMBufferQueueGetCallbacksForUnsortedSampleBuffers(), &q),
              noErr);
    for (int64_t pts : {30, 10, 20}) {
        CMSampleBufferRef sb = Sample(pts);
        ASSERT_EQ(CMBufferQueueEnqueue(q, sb), noErr);
        CFRelease(sb);
    }
    EXPECT_EQ(CMBufferQueueGetBufferCount(q), 3);
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(
                  static_cast<CMSampleBufferRef>(const_cast<void*>(CMBufferQueueGetHead(q))))
                  .value,
              30);
    // The head is the first arrival, at 30, yet this call reports the earliest time in the queue,
    // 10. In an unsorted queue the two can differ.
    EXPECT_EQ(CMBufferQueueGetFirstPresentationTimeStamp(q).value, 10);
    EXPECT_EQ(CMBufferQueueReset(q), noErr);
    EXPECT_EQ(CMBufferQueueGetBufferCount(q), 0);
    CFRelease(q);
}

TEST_F(MediaQueues, CameraSampleBufferCarriesPictureSequenceAndDiscontinuity)
{
    CVPixelBufferRef pb = Picture(1280, 720);
    CMVideoFormatDescriptionRef desc = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, pb, &desc), noErr);
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(desc), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(desc).height, 720);
    const CMSampleTimingInfo timing{CMTimeMake(1000, 29970), CMTimeMake(123456789, 1000000000),
                                    kCMTimeInvalid};
    CMSampleBufferRef sb = nullptr;
    ASSERT_EQ(CMIOSampleBufferCreateForImageBuffer(nullptr, pb, desc, &timing, 7,
                                                   kCMIOSampleBufferDiscontinuityFlag_UnknownDiscontinuity,
                                                   &sb),
              noErr);
    // The same pointer is expected: the sample refers to the picture and does not copy its pixels.
    EXPECT_EQ(CMSampleBufferGetImageBuffer(sb), pb);
    EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(sb), 7u);
    EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(sb),
              kCMIOSampleBufferDiscontinuityFlag_UnknownDiscontinuity);
    EXPECT_EQ(CMSampleBufferGetOutputPresentationTimeStamp(sb).value, 123456789);
    CMIOSampleBufferSetDiscontinuityFlags(nullptr, sb, kCMIOSampleBufferNoDiscontinuities);
    EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(sb), kCMIOSampleBufferNoDiscontinuities);

    // Attachments by mode; the copy holds only that mode's keys.
    CMSetAttachment(sb, CFSTR("local"), kCFBooleanTrue, kCMAttachmentMode_ShouldNotPropagate);
    // 99 is neither attachment mode, so the check below passes only if the call really writes the
    // mode.
    CMAttachmentMode mode = 99;
    EXPECT_EQ(CMGetAttachment(sb, CFSTR("local"), &mode), kCFBooleanTrue);
    EXPECT_EQ(mode, kCMAttachmentMode_ShouldNotPropagate);
    // The copied dictionary is owned by the test and released below, unlike the value from
    // CMGetAttachment, which is borrowed.
    CFDictionaryRef local = CMCopyDictionaryOfAttachments(nullptr, sb, kCMAttachmentMode_ShouldNotPropagate);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(CFDictionaryGetCount(local), 1);
    CFRelease(local);
    CMRemoveAttachment(sb, CFSTR("local"));
    EXPECT_EQ(CMGetAttachment(sb, CFSTR("local"), nullptr), nullptr);

    // A description of another size does not match the picture.
    CVPixelBufferRef other = Picture(640, 360);
    CMSampleBufferRef bad = nullptr;
    // `desc` says 1280x720 and the picture is 640x360. On this failure the output stays null, so
    // there is nothing to release.
    EXPECT_EQ(CMIOSampleBufferCreateForImageBuffer(nullptr, other, desc, &timing, 0, 0, &bad),
              kCMSampleBufferError_InvalidMediaFormat);
    EXPECT_EQ(bad, nullptr);
    CVPixelBufferRelease(other);
    CFRelease(sb);
    CFRelease(desc);
    CVPixelBufferRelease(pb);
}

TEST_F(MediaQueues, PictureDescriptionsOfDifferentSizesAreNotEqual)
{
    // `a` and `c` are separate objects with the same codec and size, so their equality must come
    // from content, not from the pointer; `b` differs in size alone.
    CMVideoFormatDescriptionRef a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1920,
                                             1080, nullptr, &a),
              noErr);
    ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1280,
                                             720, nullptr, &b),
              noErr);
    ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1920,
                                             1080, nullptr, &c),
              noErr);
    EXPECT_FALSE(CMFormatDescriptionEqual(a, b));
    EXPECT_TRUE(CMFormatDescriptionEqual(a, c));
    for (auto d : {a, b, c})
        CFRelease(d);
}

} // namespace
