#include "media/SynchroPacketsManager.h"
#include "probe_fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <set>

using namespace probe_test;

namespace {

struct Sample
{
    uint16_t id;
    uint64_t timestamp, request, arrival;
};

struct Observer : SynchroPacketsManagerObserver
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<Sample> samples;
    std::vector<std::pair<uint16_t, int>> errors;
    std::vector<uint16_t> disconnected;

    void onSynchroInputError(uint16_t id, int err) override
    {
        std::lock_guard<std::mutex> l(m);
        errors.emplace_back(id, err);
        cv.notify_all();
    }
    void onSynchroInputDisconnected(uint16_t id) override
    {
        std::lock_guard<std::mutex> l(m);
        disconnected.push_back(id);
        cv.notify_all();
    }
    void onSynchroPacketReady(uint16_t id, uint64_t ts, const uint64_t& request,
                              const uint64_t& arrival) override
    {
        std::lock_guard<std::mutex> l(m);
        samples.push_back({id, ts, request, arrival});
        cv.notify_all();
    }
};

SSyncPacket Request(uint64_t packetId, uint64_t sendNs)
{
    SSyncPacket r;
    r.magic = SSyncPacket::kMagicValue;
    r.sessionId = 7;
    r.packetId = packetId;
    r.sendTimeNs = sendNs;
    return r;
}

std::unique_ptr<CSyncPacket> AnswerAt(uint64_t ts, uint64_t packetId, uint64_t arrivalNs)
{
    const auto bytes = Answer(ts, packetId);
    return std::make_unique<CSyncPacket>(bytes.data(), bytes.size(), arrivalNs);
}

TEST(SyncPacket, ParsesLittleEndianRecord)
{
    const auto bytes = Answer(0x1122334455667788ull, 0x0102030405060708ull);
    EXPECT_EQ(bytes[0], 'C');
    EXPECT_EQ(bytes[3], 'P');
    const uint64_t arrival = 99;
    CSyncPacket packet(bytes.data(), bytes.size(), arrival);
    EXPECT_EQ(packet.GetMagic(), SSyncPacket::kMagicValue);
    EXPECT_EQ(packet.GetSessionId(), 7u);
    EXPECT_EQ(packet.GetTimestamp(), 0x1122334455667788ull);
    EXPECT_EQ(packet.GetPacketId(), 0x0102030405060708ull);
    EXPECT_EQ(packet.GetArrivalTime(), 99u);
    EXPECT_THROW(CSyncPacket(bytes.data(), 23, arrival), std::runtime_error);
}

struct InputFixture : ::testing::Test
{
    LoopbackPeer camera;
    Observer observer;
    CSyncInput input{"127.0.0.1", "127.0.0.1", 0, camera.port, 7, 3, 12, "cam"};
};

TEST_F(InputFixture, RoundTripLimit)
{
    const uint64_t sent = 5000000000ull;
    const struct
    {
        int64_t roundTripNs;
        bool reported;
    } cases[] = {
        {0, true},         {12999999, true},  {13000000, false},  {-999999, true},
        {-1000000, false}, {-2000000, false}, {INT64_MAX, false}, {INT64_MIN + 1, false},
    };
    uint64_t id = 100;
    for (const auto& c : cases) {
        input.RecordRequest(Request(++id, sent));
        auto answer = AnswerAt(id * 10, id, sent + uint64_t(c.roundTripNs));
        ASSERT_TRUE(input.StoreAnswer(answer));
        observer.samples.clear();
        testing::internal::CaptureStderr();
        input.MatchAnswers(&observer);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(observer.samples.size(), c.reported ? 1u : 0u) << c.roundTripNs;
        if (c.reported) {
            EXPECT_EQ(observer.samples[0].id, 3u);
            EXPECT_EQ(observer.samples[0].timestamp, id * 10);
            EXPECT_EQ(observer.samples[0].request, sent);
            EXPECT_EQ(observer.samples[0].arrival, sent + uint64_t(c.roundTripNs));
        }
        // Only round trips of -1 ms and below are written out.
        EXPECT_EQ(!err.empty(), c.roundTripNs <= -1000000) << err;
        EXPECT_EQ(input.GetPendingRequests(), 0u);
    }

    input.RecordRequest(Request(500, sent));
    auto answer = AnswerAt(1, 500, sent - 2000000);
    ASSERT_TRUE(input.StoreAnswer(answer));
    testing::internal::CaptureStderr();
    input.MatchAnswers(&observer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "(ERROR) [CORE] CSynchroPacketsManager::onClientDataReceive(): packet_id:[500] - diff:[-2]ms "
              "request_time():[5000] receive_time():[4998] \r\n");
}

TEST_F(InputFixture, UnmatchedAndDuplicateAnswersAreDropped)
{
    auto early = AnswerAt(1, 10, 1000); // its request is not recorded yet
    ASSERT_TRUE(input.StoreAnswer(early));
    input.MatchAnswers(&observer);
    EXPECT_TRUE(observer.samples.empty());

    input.RecordRequest(Request(11, 1000));
    auto first = AnswerAt(2, 11, 2000);
    auto again = AnswerAt(3, 11, 2000);
    ASSERT_TRUE(input.StoreAnswer(first));
    EXPECT_FALSE(input.StoreAnswer(again)); // one is waiting already
    EXPECT_NE(again, nullptr);              // and stays with the caller
    input.MatchAnswers(&observer);
    ASSERT_EQ(observer.samples.size(), 1u);
    EXPECT_EQ(observer.samples[0].timestamp, 2u);

    auto late = AnswerAt(4, 11, 3000); // already answered
    ASSERT_TRUE(input.StoreAnswer(late));
    input.MatchAnswers(&observer);
    EXPECT_EQ(observer.samples.size(), 1u);
}

TEST_F(InputFixture, UnansweredRequestsExpireAndAreCapped)
{
    // A silent camera: requests every 100 ms for a minute.
    for (uint64_t i = 1; i <= 600; ++i)
        input.RecordRequest(Request(i, i * 100000000ull));
    EXPECT_LE(input.GetPendingRequests(), CSyncInput::kMaxRequests);
    EXPECT_GE(input.GetPendingRequests(), 20u);

    // The newest are still matched.
    auto answer = AnswerAt(1, 600, 600 * 100000000ull + 1000);
    ASSERT_TRUE(input.StoreAnswer(answer));
    input.MatchAnswers(&observer);
    EXPECT_EQ(observer.samples.size(), 1u);

    // Answers held at once are bounded too.
    size_t stored = 0;
    for (uint64_t i = 0; i < 1000; ++i) {
        auto flood = AnswerAt(1, 10000 + i, 0);
        stored += input.StoreAnswer(flood) ? 1 : 0;
    }
    EXPECT_EQ(stored, CSyncInput::kMaxAnswers);
}

TEST(SynchroPacketsManager, FirstPacketIdOfTheProcessIsTwo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const uint64_t a = CSynchroPacketsManager::NextPacketId();
            const uint64_t b = CSynchroPacketsManager::NextPacketId();
            std::_Exit(a == 2 && b == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SynchroPacketsManager, WriterServesTheLeastServedInput)
{
    using L = CSynchroPacketsManager::SInputLoad;
    const struct
    {
        std::vector<L> inputs; // in identifier order
        int chosen;
    } cases[] = {
        {{}, -1},
        {{{0, 0, 0}}, 0},
        {{{0, 5, 100}, {1, 3, 900}}, 1},   // fewest sent while young
        {{{0, 3, 100}, {1, 3, 50}}, 0},    // a tie goes to the lowest identifier
        {{{0, 25, 100}, {1, 19, 900}}, 1}, // 19 sent still counts as young
        {{{0, 25, 700}, {1, 20, 300}}, 1}, // both served 20 or more: longest ago
        {{{2, 30, 500}, {7, 40, 500}}, 2}, // same time: lowest identifier
    };
    for (const auto& c : cases)
        EXPECT_EQ(CSynchroPacketsManager::ChooseInput(c.inputs), c.chosen);
}

TEST(SynchroPacketsManager, ProbesAndReportsAnswers)
{
    LoopbackPeer camera;
    Observer observer;
    CSynchroPacketsManager manager(&observer);
    // The answers come from this thread, which a loaded machine may hold back far longer than a
    // camera's round trip: no limit here (RoundTripLimit tests it).
    manager.AddInput("127.0.0.1", "127.0.0.1", 0, camera.port, 0xABCD, 0, 600000, "cam");

    std::vector<uint64_t> ids;
    std::vector<std::chrono::steady_clock::time_point> times;
    for (int i = 0; i < 3; ++i) {
        const auto request = camera.Receive(20000);
        ASSERT_EQ(request.size(), 16u);
        times.push_back(std::chrono::steady_clock::now());
        EXPECT_EQ(std::string(request.begin(), request.begin() + 4), "CMRP");
        EXPECT_EQ(request[4] | request[5] << 8, 0xABCD);
        ids.push_back(Le64At(request, 8));
        camera.Reply(Answer(1000 + uint64_t(i), ids.back()));
    }
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(ids[2], ids[1] + 1);
    // About one request every 100 ms.
    EXPECT_GE(times[2] - times[0], std::chrono::milliseconds(150));

    ASSERT_TRUE(WaitFor(
        observer.m, observer.cv, [&] { return observer.samples.size() == 3; }, 20000));
    std::lock_guard<std::mutex> l(observer.m);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(observer.samples[size_t(i)].id, 0u);
        EXPECT_EQ(observer.samples[size_t(i)].timestamp, 1000u + uint64_t(i));
        EXPECT_LE(observer.samples[size_t(i)].request, observer.samples[size_t(i)].arrival);
    }
    EXPECT_TRUE(observer.errors.empty());
}

TEST(SynchroPacketsManager, ManagersShareOneIdentifierSequence)
{
    LoopbackPeer a, b;
    Observer observer;
    std::set<uint64_t> ids;
    {
        CSynchroPacketsManager first(&observer), second(&observer);
        first.AddInput("127.0.0.1", "127.0.0.1", 0, a.port, 1, 0, 12, "a");
        second.AddInput("127.0.0.1", "127.0.0.1", 0, b.port, 1, 0, 12, "b");
        for (int i = 0; i < 4; ++i) {
            for (LoopbackPeer* peer : {&a, &b}) {
                const auto request = peer->Receive(2000);
                ASSERT_EQ(request.size(), 16u);
                EXPECT_TRUE(ids.insert(Le64At(request, 8)).second);
            }
        }
    }
    EXPECT_EQ(ids.size(), 8u);
}

TEST(SynchroPacketsManager, InputsComeAndGo)
{
    LoopbackPeer first, second;
    Observer observer;
    CSynchroPacketsManager manager(&observer);
    manager.AddInput("127.0.0.1", "127.0.0.1", 0, first.port, 1, 0, 12, "first");
    auto kept = manager.GetInput(0);
    manager.AddInput("127.0.0.1", "127.0.0.1", 0, second.port, 2, 0, 12, "second");
    EXPECT_EQ(manager.GetInput(0), kept); // a taken identifier keeps its input
    manager.RemoveInput(42);              // not present: nothing changes
    EXPECT_EQ(manager.GetInput(0), kept);
    ASSERT_EQ(first.Receive(2000).size(), 16u);
    EXPECT_TRUE(second.Receive(300).empty());

    manager.RemoveInput(0);
    EXPECT_EQ(manager.GetInput(0), nullptr);
    while (!first.Receive(150).empty()) {
    }
    EXPECT_TRUE(first.Receive(300).empty()); // no more requests
}

TEST(SynchroPacketsManager, EmptyReplyDisconnectsTheInput)
{
    for (uint16_t id : {uint16_t(5), uint16_t(65535)}) {
        LoopbackPeer camera;
        Observer observer;
        CSynchroPacketsManager manager(&observer);
        manager.AddInput("127.0.0.1", "127.0.0.1", 0, camera.port, 1, id, 12, "cam");
        ASSERT_EQ(camera.Receive(2000).size(), 16u);
        camera.Reply({});
        for (int i = 0; i < 100 && manager.GetInput(id); ++i)
            usleep(10000);
        EXPECT_EQ(manager.GetInput(id), nullptr);
        usleep(20000);
        std::lock_guard<std::mutex> l(observer.m);
        if (id == 65535)
            EXPECT_TRUE(observer.disconnected.empty());
        else
            EXPECT_EQ(observer.disconnected, std::vector<uint16_t>{id});
    }
}

TEST(SynchroPacketsManager, SendFailureIsReported)
{
    Observer observer;
    CSynchroPacketsManager manager(&observer);
    testing::internal::CaptureStderr();
    // An empty local address: the socket is neither bound nor connected, so every send fails.
    manager.AddInput("", "127.0.0.1", 0, 9, 1, 4, 12, "cam");
    ASSERT_TRUE(WaitFor(observer.m, observer.cv, [&] { return !observer.errors.empty(); }));
    const std::string err = testing::internal::GetCapturedStderr();
    std::lock_guard<std::mutex> l(observer.m);
    EXPECT_EQ(observer.errors[0].first, 4u);
    EXPECT_NE(observer.errors[0].second, 0);
    EXPECT_NE(err.find("send to input:[cam:CSyncInput]"), std::string::npos) << err;
}

TEST(SynchroPacketsManager, ManyLifetimesWithLiveTraffic)
{
    LoopbackPeer camera;
    std::atomic<bool> done{false};
    // Answers every request at once.
    std::thread responder([&] {
        while (!done) {
            const auto request = camera.Receive(20);
            if (request.size() == 16)
                camera.Reply(Answer(1, Le64At(request, 8)));
        }
    });
    Observer observer;
    for (int i = 0; i < 1000; ++i) {
        CSynchroPacketsManager manager(&observer);
        if (i % 2 == 0)
            manager.AddInput("127.0.0.1", "127.0.0.1", 0, camera.port, 1, 0, 12, "cam");
        if (i % 100 == 0)
            usleep(120000); // now and then long enough for a full exchange
    }
    done = true;
    responder.join();
    std::lock_guard<std::mutex> l(observer.m);
    EXPECT_FALSE(observer.samples.empty());
}

} // namespace
