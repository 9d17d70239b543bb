// A virtual camera: its properties, its streams' rules, and the pacing of its frames on a clock
// the test drives.
#include "TestSupport.h"
#include <camera_extension/Errors.h>
#include <camera_extension/PyxaVirtualWebcamDeviceSource.h>
#include <support/PacingCases.h>

#include <mach/mach_time_hook.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

using namespace ext_test;
using namespace pyxa_pacing;

namespace {

// Tests one virtual camera directly, without a camera service: the properties it reports, who may
// start its streams, and which queued frame a tick hands out. Frames go straight into the device's
// queue and come back from getNextFrame, which judges them by the current time. The pacing tests
// replace that time with DrivenClock, which returns g_Now, so a test moves time by assigning it.
// g_Now is shared by the whole program and keeps its value between tests, so it has to be set
// again whenever the clock is installed.
std::atomic<int64_t> g_Now{kNowNs};
uint64_t DrivenClock()
{
    return static_cast<uint64_t>(g_Now.load());
}

// Gives 0xFFFFFFFF when the property is absent, is not data or is not exactly four bytes long, a
// value none of the tests expects. The bytes are copied because their address need not be aligned
// for a uint32_t.
uint32_t DataValue(const CMIOExtensionDeviceProperties& p, const char* name)
{
    const CMIOExtensionPropertyState* s = p.stateFor(name);
    uint32_t v = 0xFFFFFFFF;
    if (s && s->value() && s->value()->typeID() == CFDataGetTypeID()) {
        auto d = static_cast<const NSData*>(s->value().get());
        if (d->length() == sizeof v)
            std::memcpy(&v, d->bytes(), sizeof v);
    }
    return v;
}

// Its camera has three formats, at index 0 for 1080p, 1 for 720p and 2 for 480p. The active format
// property reports the resolution's own number, so index 1 reads as 4 and index 2 as 2.
class Device : public testing::Test
{
protected:
    void SetUp() override
    {
        m_Device = PyxaVirtualWebcamDeviceSource::Create(
            "Cam (Wireless)", "cam-1",
            {VideoResolutionType1080p, VideoResolutionType720p, VideoResolutionType480p});
        ASSERT_TRUE(m_Device);
    }
    // Runs after tests that left the clock alone too. A driven clock left installed would make
    // time stand still for the tests that follow.
    void TearDown() override { pyxa_mach::ResetForTest(); }

    uint32_t Read(const char* name) { return DataValue(m_Device->deviceProperties({name}), name); }
    uint32_t ActiveFormat() { return Read(CMIOExtensionPropertyDevice_ActiveFormat); }

    LogCapture m_Log;
    std::shared_ptr<PyxaVirtualWebcamDeviceSource> m_Device;
};

TEST_F(Device, ActiveFormatFollowsTheSourceStreamsClients)
{
    EXPECT_EQ(ActiveFormat(), 7u); // nobody reads it
    CMIOExtensionStreamProperties p;
    p.setActiveFormatIndex(1); // 1280 x 720
    m_Device->_streamSource->setStreamProperties(p);
    // Choosing a format is not enough; the property stays at 7 until a client streams.
    EXPECT_EQ(ActiveFormat(), 7u);
    m_Device->startStreaming();
    EXPECT_EQ(ActiveFormat(), 4u);
    m_Device->startStreaming(); // a second client
    m_Device->stopStreaming();
    EXPECT_EQ(ActiveFormat(), 4u);
    m_Device->stopStreaming();
    EXPECT_EQ(ActiveFormat(), 7u);
    // The count has gone 1, 2, 1, 0 by now. If this stop took it to -1, the next client's start
    // would bring it to 0 and the camera would look unused.
    m_Device->stopStreaming(); // one stop too many changes nothing
    EXPECT_EQ(m_Device->streamingCounter(), 0u);
}

TEST_F(Device, AnIndexOutsideTheFormatsIsRefused)
{
    CMIOExtensionStreamProperties p;
    // Starts from index 2 and not from the default 0, so that a refusal which fell back to 0 would
    // be noticed.
    p.setActiveFormatIndex(2);
    m_Device->_streamSource->setStreamProperties(p);
    // With three formats, 3 is the first index past the end and -1 the first below the start.
    for (long bad : {3L, -1L}) {
        p.setActiveFormatIndex(bad);
        m_Device->_streamSource->setStreamProperties(p);
    }
    EXPECT_TRUE(m_Log.Contains("Invalid index"));
    EXPECT_EQ(m_Device->_streamSource->activeFormatIndex(), 2);
    m_Device->startStreaming();
    EXPECT_EQ(ActiveFormat(), 2u); // 848 x 480
    m_Device->stopStreaming();
    // What a client reads back is always 0.
    const auto read =
        m_Device->_streamSource->streamProperties({CMIOExtensionPropertyStreamActiveFormatIndex});
    EXPECT_EQ(read.activeFormatIndex(), std::optional<long long>(0));
}

// A frame two windows old is dropped as expired and counted. Writing 42 then brings the count to 0
// and not to 42: the write is a reset, and its value is not taken over.
TEST_F(Device, DropCountResetsWhenWritten)
{
    pyxa_mach::SetTickSourceForTest(&DrivenClock);
    g_Now = kNowNs;
    CMSampleBufferRef stale = Frame(kNowNs - 2 * kWindowNs);
    CMBufferQueueEnqueue(m_Device->frameQueue(), stale);
    // The queue holds its own reference, so the test gives up the one it created.
    CFRelease(stale);
    EXPECT_EQ(m_Device->getNextFrame(), nullptr);
    EXPECT_EQ(Read(CMIOExtensionPropertyDevice_Drops), 1u);
    EXPECT_TRUE(m_Log.Contains("dropped total"));
    CMIOExtensionDeviceProperties write;
    write.setPropertyState(CMIOExtensionPropertyDevice_Drops,
                           CMIOExtensionPropertyState::stateWithValue(NSNumber::numberWithLongLong(42)));
    const uint32_t announced = m_Device->announcedDrops();
    m_Device->setDeviceProperties(write);
    EXPECT_EQ(Read(CMIOExtensionPropertyDevice_Drops), 0u);
    EXPECT_EQ(m_Device->announcedDrops(), announced); // the reset is not announced
}

TEST_F(Device, DeviceProperties)
{
    const auto p = m_Device->deviceProperties(m_Device->availableProperties());
    EXPECT_EQ(p.transportType(), std::optional<long long>(0x76697274));
    EXPECT_EQ(p.model(), std::optional<std::string>("Pyxa Camera"));
    EXPECT_EQ(m_Device->device->legacyDeviceID(), "cam-1");
    EXPECT_EQ(m_Device->device->streams().size(), 2u);
    // The source comes first and the sink second; the service tests pick the streams by these
    // positions.
    EXPECT_EQ(m_Device->device->streams()[0]->direction(), CMIOExtensionStreamDirectionSource);
    EXPECT_EQ(m_Device->device->streams()[1]->direction(), CMIOExtensionStreamDirectionSink);
}

TEST_F(Device, TheSinkAdmitsOneApplicationAtATime)
{
    PyxaVirtualWebcamStreamSink& sink = *m_Device->_streamSink;
    EXPECT_FALSE(sink.authorizedToStartStream(Client(false))); // not the application
    // A refused client must not be recorded as the sink's client.
    EXPECT_EQ(sink.client(), nullptr);
    const CMIOExtensionClientRef first = Client(true);
    ASSERT_TRUE(sink.authorizedToStartStream(first));
    EXPECT_EQ(sink.client(), first);
    sink.startStream();
    sink.stream->addStreamingClient(first); // as the platform records it after the start

    const CMIOExtensionClientRef second = Client(true);
    EXPECT_FALSE(sink.authorizedToStartStream(second));
    EXPECT_EQ(sink.client(), first);
    // A start that got past the authorisation meanwhile fails with the platform's error.
    try {
        // Calls startStream with no new authorisation, as if a second client had been let through
        // before the first was recorded. The exception is caught by hand because its kind and its
        // text are both checked.
        sink.startStream();
        FAIL() << "a second sink client started";
    } catch (const StreamError& e) {
        EXPECT_EQ(e.kind(), StreamError::alreadyExists);
        EXPECT_STREQ(e.what(), "Stream already exists");
    }
    // A client's end takes two steps here, the stop and its removal from the stream's list; after
    // both, the second client is admitted.
    sink.stopStream();
    sink.stream->removeStreamingClient(first->clientID());
    EXPECT_EQ(sink.client(), first); // kept until the next authorisation
    EXPECT_TRUE(sink.authorizedToStartStream(second));
    // The source admits anyone.
    EXPECT_TRUE(m_Device->_streamSource->authorizedToStartStream(Client(false)));
}

class Pacing : public Device
{
protected:
    // The device is made first, then the clock is installed and set back to kNowNs, because an
    // earlier test may have moved it.
    void SetUp() override
    {
        Device::SetUp();
        pyxa_mach::SetTickSourceForTest(&DrivenClock);
        g_Now = kNowNs;
    }
    // Takes the time in nanoseconds relative to kNowNs, negative for the past. A failed assertion
    // leaves just this helper, and the calling test goes on.
    void Queue(int64_t relative)
    {
        CMSampleBufferRef f = Frame(kNowNs + relative);
        ASSERT_EQ(CMBufferQueueEnqueue(m_Device->frameQueue(), f), noErr);
        CFRelease(f);
    }
};

// The cases share one device, so the queue, the drop count and the last timestamp are set anew for
// each. A last timestamp of 0 means that no frame has been handed out.
TEST_F(Pacing, EachTickHandsOutTheFrameOfTheMoment)
{
    for (const TickCase& c : TickCases()) {
        SCOPED_TRACE(c.name);
        CMBufferQueueReset(m_Device->frameQueue());
        m_Device->setDeviceProperties([] {
            CMIOExtensionDeviceProperties p;
            p.setPropertyState(CMIOExtensionPropertyDevice_Drops,
                               CMIOExtensionPropertyState::stateWithValue(NSNumber::numberWithLongLong(0)));
            return p;
        }());
        const int64_t last = c.last ? kNowNs + *c.last : 0;
        m_Device->setLastFrameTimestamp(last);
        for (int64_t t : c.queued)
            Queue(t);
        // Resetting the drops leaves the announced count as it was, so the check below uses the
        // difference.
        const uint32_t announcedBefore = m_Device->announcedDrops();

        CMSampleBufferRef frame = m_Device->getNextFrame();
        if (c.sent) {
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(frame).value, kNowNs + *c.sent);
            // getNextFrame hands its reference to the caller.
            CFRelease(frame);
        } else {
            EXPECT_EQ(frame, nullptr);
            if (frame)
                CFRelease(frame);
        }
        // Expired and skipped frames both count as drops, but just the expired ones are announced:
        // one expired and two skipped give 3 drops and 1 announced.
        EXPECT_EQ(m_Device->drops(), static_cast<uint32_t>(c.expired + c.skipped));
        EXPECT_EQ(m_Device->announcedDrops() - announcedBefore, static_cast<uint32_t>(c.expired));
        EXPECT_EQ(static_cast<size_t>(CMBufferQueueGetBufferCount(m_Device->frameQueue())), c.remaining);
        switch (c.lastAfter) {
        case LastAfter::Kept:
            EXPECT_EQ(m_Device->lastFrameTimestamp(), last);
            break;
        case LastAfter::Sent:
            // A case marked Sent must also name the frame it sends, since c.sent is dereferenced
            // here.
            EXPECT_EQ(m_Device->lastFrameTimestamp(), kNowNs + *c.sent);
            break;
        case LastAfter::Cleared:
            EXPECT_EQ(m_Device->lastFrameTimestamp(), 0);
            break;
        }
    }
}

// Frame i is stamped leadNs + i periods and tick i comes i periods after the start, so the frame
// lies leadNs ahead at every tick. The whole run is queued beforehand, so a tick must also leave
// the later frames in place.
TEST_F(Pacing, FramesOnePeriodApartKeepTheCadence)
{
    const CadenceCase c;
    for (int i = 0; i < c.frames; ++i)
        Queue(c.leadNs + i * kWindowNs);
    for (int i = 0; i < c.frames; ++i) {
        g_Now = kNowNs + i * kWindowNs;
        CMSampleBufferRef frame = m_Device->getNextFrame();
        ASSERT_NE(frame, nullptr) << "tick " << i;
        EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(frame).value, kNowNs + c.leadNs + i * kWindowNs);
        CFRelease(frame);
    }
    EXPECT_EQ(m_Device->drops(), 0u);
}

// The frame is due at this very moment, yet both ticks leave it queued and ask the sink for
// nothing, because no stream was started.
TEST_F(Pacing, NothingIsSentOrCountedBeforeTheApplicationStartedTheSink)
{
    Queue(0);
    m_Device->sourceTick();
    m_Device->sinkTick();
    EXPECT_EQ(CMBufferQueueGetBufferCount(m_Device->frameQueue()), 1);
    EXPECT_EQ(m_Device->drops(), 0u);
    EXPECT_FALSE(m_Device->pullInFlight());
}

} // namespace
