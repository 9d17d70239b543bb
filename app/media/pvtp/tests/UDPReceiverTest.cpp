/*
 * Runs a real CUDPReceiver against a scripted peer on loopback sockets. The receiver sends hellos,
 * the peer replies with a session description, and the receiver answers it; after that the peer
 * can start sessions and send frames. Callbacks arrive in CObserver, which stores them under a
 * mutex while the test thread waits on a condition variable. Each test follows that order, because
 * the peer can reply only to an address it has already heard from.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "PvtpTestRecords.h"
#include "media/pvtp/UDPReceiver.h"
#include "support/LoopbackPeer.h"

using namespace pvtp;
using namespace pvtptest;
using namespace std::chrono_literals;

namespace {

// A scripted camera on loopback, answering whoever wrote last.
using CPeer = test_support::CLoopbackPeer;

// Keeps what the receiver reports so that the test thread can examine it later. The fields set by
// one callback change under a single lock, so once connects has been seen to rise, the codec,
// rates and channels belong to the same call.
class CObserver : public IMediaReceiverObserver
{
public:
    void mediaReceiverOnConnect(uint32_t codec, uint32_t vn, uint32_t vd, uint32_t an, uint32_t ad,
                                uint8_t ch) override
    {
        Note([&] {
            ++connects;
            this->codec = codec;
            videoRate = {vn, vd};
            audioRate = {an, ad};
            channels = ch;
        });
    }
    void mediaReceiverOnVideoPacket(CEncodedFrame& f, uint32_t id) override
    {
        // The bytes are copied during the callback, so the test does not depend on the frame
        // staying alive after it returns.
        Note([&] { video.push_back({Bytes(f.GetData(), f.GetData() + f.GetSize()), f.IsKeyFrame(), id}); });
    }
    void mediaReceiverOnAudioPacket(CEncodedFrame& f, uint32_t id) override
    {
        Note([&] { audio.push_back({Bytes(f.GetData(), f.GetData() + f.GetSize()), f.IsKeyFrame(), id}); });
    }
    void mediaReceiverOnDidFailWithError(const std::string& text, int32_t code) override
    {
        Note([&] { errors.emplace_back(text, code); });
    }
    void mediaReceiverOnStatistics(const MediaReceiverStatistics*) override {}

    // The condition is tested before the first wait, so an event that has already happened is not
    // missed. It runs with m held: it may read the fields, but must not lock m again, since the
    // mutex is not recursive. On timeout the result is the condition's last value.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3000ms)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, timeout, done);
    }

    struct Frame
    {
        Bytes data;
        bool key;
        uint32_t session;
    };
    std::mutex m;
    std::condition_variable cv;
    int connects = 0;
    uint32_t codec = 0;
    std::pair<uint32_t, uint32_t> videoRate, audioRate;
    uint8_t channels = 0;
    std::vector<Frame> video, audio;
    std::vector<std::pair<std::string, int32_t>> errors;

private:
    template <class F> void Note(F f)
    {
        std::lock_guard<std::mutex> lock(m);
        f();
        cv.notify_all();
    }
};

bool IsHello(const Bytes& b)
{
    uint32_t s;
    SConfig c;
    return ParseHello(b.data(), b.size(), s, c);
}

// This is type 1 with an empty payload. The comparison is exact, so an answer sharing its datagram
// with another record would not match.
bool IsAnswer(const Bytes& b)
{
    return b == Bytes{0x01, 0x00};
}

} // namespace

class UDPReceiverTest : public ::testing::Test
{
protected:
    // The receiver is given a pointer to the fixture's observer. Tests keep the receiver in a
    // local variable, so it is destroyed before the observer that it calls.
    std::unique_ptr<CUDPReceiver> MakeReceiver(uint16_t port)
    {
        return std::make_unique<CUDPReceiver>(&observer, "127.0.0.1", "127.0.0.1", port, "cam",
                                              CUDPReceiver::ConfigForLatency(200));
    }
    // Greets and answers with `d`; returns once the receiver answered.
    void Connect(CPeer& peer, const SSessionDescription& d)
    {
        // The hello has to be received first, since it tells the peer where to reply. A failed
        // ASSERT here leaves only Connect; the calling test goes on to its next statement.
        ASSERT_FALSE(peer.ReceiveMatching(IsHello).empty());
        peer.Reply(DescriptionRecord(d));
        ASSERT_FALSE(peer.ReceiveMatching(IsAnswer).empty());
    }

    CObserver observer;
};

TEST(UDPReceiverConfig, LatencyIsClampedBeforeItBecomesTheDelay)
{
    // The expected numbers fit a delay of 200 less about 67, which is 133, then twice that for key
    // frames, 266, half of it rounded down, 66, and a third, 44.
    const auto c = CUDPReceiver::ConfigForLatency(200);
    EXPECT_EQ(c.frameDelayMs, 133u);
    EXPECT_EQ(c.keyFrameDelayMs, 266u);
    EXPECT_EQ(c.peerParam2, 66u);
    EXPECT_EQ(c.peerParam6, 44u);
    EXPECT_EQ(c.peerParam13, 1000000u);
    // Below 67 ms the delay would be negative and wrap to about 4.29e9 ms.
    EXPECT_EQ(CUDPReceiver::ConfigForLatency(50).frameDelayMs, CUDPReceiver::kMinFrameDelayMs);
    EXPECT_EQ(CUDPReceiver::ConfigForLatency(1e9).frameDelayMs, CUDPReceiver::kMaxFrameDelayMs);
}

TEST_F(UDPReceiverTest, GreetsUntilDescribedThenOnlyAnswers)
{
    CPeer peer;
    auto receiver = MakeReceiver(peer.Port());
    Bytes h1 = peer.ReceiveMatching(IsHello);
    Bytes h2 = peer.ReceiveMatching(IsHello); // repeated every 500 ms while not described
    ASSERT_FALSE(h2.empty());
    EXPECT_EQ(h1, h2);

    SSessionDescription bad = FullDescription(SWidths{}, 0, false);
    // Read as little-endian bytes this is UDP2, so the description is refused and the greeting has
    // to go on.
    bad.magic = 0x32504455;
    peer.Reply(DescriptionRecord(bad));
    ASSERT_FALSE(peer.ReceiveMatching(IsHello).empty());
    EXPECT_FALSE(receiver->IsConnected());

    SSessionDescription d = FullDescription(SWidths{}, 1, false);
    d.codec = kCodecH265;
    d.channels = 1;
    peer.Reply(DescriptionRecord(d));
    ASSERT_FALSE(peer.ReceiveMatching(IsAnswer).empty());
    // The answer on the wire and the callback reach the test by different routes, so seeing one
    // does not prove that the other has happened.
    ASSERT_TRUE(observer.WaitFor([&] { return observer.connects == 1; }));
    EXPECT_EQ(observer.codec, kCodecH265);
    EXPECT_EQ(observer.videoRate, std::make_pair(30000u, 1001u));
    EXPECT_EQ(observer.channels, 1);
    EXPECT_TRUE(receiver->IsConnected());

    // A repeated description is answered again, as the camera may have lost the first answer, but
    // must not be announced to the observer twice.
    peer.Reply(DescriptionRecord(d));
    ASSERT_FALSE(peer.ReceiveMatching(IsAnswer).empty());
    EXPECT_EQ(observer.connects, 1);
}

TEST_F(UDPReceiverTest, UnknownCodecAndMissingAudioDenominator)
{
    {
        CPeer peer;
        auto receiver = MakeReceiver(peer.Port());
        SSessionDescription d = FullDescription(SWidths{}, 0, false);
        d.codec = 0x30385056; // "VP80"
        Connect(peer, d);
        // An unknown codec does not prevent the connection. The errors are read straight after
        // this wait, so the receiver has to report the error before it reports the connection.
        ASSERT_TRUE(observer.WaitFor([&] { return observer.connects == 1; }));
        EXPECT_EQ(observer.codec, 0x35363249u);
        ASSERT_EQ(observer.errors.size(), 1u);
        EXPECT_EQ(observer.errors[0],
                  std::make_pair(std::string("Wrong video format received from source"), -100));
    }
    CPeer peer;
    auto receiver = MakeReceiver(peer.Port());
    SSessionDescription d = FullDescription(SWidths{}, 0, false);
    // The parser lets a zero denominator through, unlike a zero numerator, which gives ZeroRate.
    // The receiver therefore answers and counts as connected, but makes no connect callback.
    d.audioRateDenominator = 0;
    Connect(peer, d);
    EXPECT_TRUE(receiver->IsConnected());
    EXPECT_EQ(observer.connects, 1); // only the first receiver's
}

TEST_F(UDPReceiverTest, FramesReachTheObserverWithTheirFlags)
{
    CPeer peer;
    auto receiver = MakeReceiver(peer.Port());
    const SWidths w;
    Connect(peer, FullDescription(w, 0, false));
    // Selector 0 starts the video session with id 41 and selector 1 the audio session with id 42,
    // both from packet 1. An echo is six bytes, so the 12-byte condition below waits for a
    // datagram that holds both.
    peer.Reply(Cat({Record(kSessionStart, 0, w, 0, StartPayload(w, 1, 41)),
                    Record(kSessionStart, 1, w, 0, StartPayload(w, 1, 42))}));
    // The echoes come back.
    ASSERT_FALSE(peer.ReceiveMatching([](const Bytes& b) { return b.size() >= 12 && b[0] == 0x04; }).empty());
    // Each declared size equals the bytes supplied, so every frame is complete in its head record.
    // Packet and fragment numbers run on across video and audio, 1 to 3 and 0 to 2, while frame
    // numbers count separately and audio begins again at 0.
    peer.Reply(Cat({Record(kVideoKeyHead, 3, w, 1, HeadPayload(w, 0, 0, 3, 0, {1, 2, 3})),
                    Record(kVideoHead, 3, w, 2, HeadPayload(w, 1, 1001, 2, 1, {4, 5})),
                    Record(kAudioHead, 3, w, 3, HeadPayload(w, 0, 0, 1, 2, {6}))}));
    ASSERT_TRUE(observer.WaitFor([&] { return observer.video.size() == 2 && observer.audio.size() == 1; }));
    EXPECT_EQ(observer.video[0].data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(observer.video[0].key);
    EXPECT_FALSE(observer.video[1].key);
    EXPECT_EQ(observer.video[1].session, 41u);
    // Audio frames are expected to be flagged as key frames although their record type is the
    // plain audio head.
    EXPECT_TRUE(observer.audio[0].key);
    EXPECT_EQ(observer.audio[0].session, 42u);
}

TEST_F(UDPReceiverTest, DatagramsFromAnotherPortAreNotRead)
{
    CPeer peer;
    auto receiver = MakeReceiver(peer.Port());
    const SWidths w;
    Connect(peer, FullDescription(w, 0, false));
    peer.Reply(Record(kSessionStart, 0, w, 0, StartPayload(w, 1, 1)));

    CPeer intruder;
    // Apart from its source port this is a well-formed key frame at the session's first packet, so
    // only the sender can be the reason to ignore it.
    const Bytes forged = Record(kVideoKeyHead, 3, w, 1, HeadPayload(w, 0, 0, 3, 0, {9, 9, 9}));
    for (int i = 0; i < 5; ++i)
        intruder.SendTo(peer.LastSender(), forged);
    // Success here means the full 300 ms pass without a frame.
    EXPECT_FALSE(observer.WaitFor([&] { return !observer.video.empty(); }, 300ms));
    // This reuses frame 0 with different bytes, so the stored data tells which datagram was used.
    // Packet 1 never comes from the real peer, and the frame must still be delivered within the
    // default three seconds.
    peer.Reply(Record(kVideoKeyHead, 3, w, 2, HeadPayload(w, 0, 0, 3, 0, {1, 2, 3})));
    ASSERT_TRUE(observer.WaitFor([&] { return !observer.video.empty(); }));
    EXPECT_EQ(observer.video[0].data, (Bytes{1, 2, 3}));
}

TEST_F(UDPReceiverTest, KeepsGreetingWhileTheCameraIsAway)
{
    uint16_t port;
    // Declared outside the block so that the receiver outlives the first peer, whose socket closes
    // at the end of it.
    std::unique_ptr<CUDPReceiver> receiver;
    {
        CPeer peer;
        port = peer.Port();
        receiver = MakeReceiver(port);
        ASSERT_FALSE(peer.ReceiveMatching(IsHello).empty());
    }
    // Nobody listens: sends are refused for a while. The receiver must not give up.
    std::this_thread::sleep_for(1200ms);
    // Binds the same port again, the only one the receiver sends to. The 1200 ms pause spans at
    // least two of the 500 ms greeting intervals, and a refused send must not reach the observer
    // as an error.
    CPeer back(port);
    Connect(back, FullDescription(SWidths{}, 0, false));
    EXPECT_TRUE(receiver->IsConnected());
    EXPECT_TRUE(observer.errors.empty());
}

TEST_F(UDPReceiverTest, ConstructionFailureThrowsAndDestructionIsPrompt)
{
    // An IPv4 address paired with an IPv6 one cannot work on one socket, and the constructor has
    // to report that by throwing.
    EXPECT_THROW(CUDPReceiver(&observer, "127.0.0.1", "::1", 9, "cam", CUDPReceiver::ConfigForLatency(200)),
                 std::runtime_error);
    CPeer peer;
    auto receiver = MakeReceiver(peer.Port());
    const SWidths w;
    Connect(peer, FullDescription(w, 0, false));
    peer.Reply(Record(kSessionStart, 0, w, 0, StartPayload(w, 1, 1)));
    const auto start = std::chrono::steady_clock::now();
    // A session is running at this point, so the destructor has to stop active reception, not just
    // an idle receiver. The steady clock keeps the measurement free of system time changes.
    receiver.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}
