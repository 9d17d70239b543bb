/*
 * Checks the rate meters with chosen timestamps or a scripted clock, and the log stream through a
 * sink that gathers lines in g_lines. The clock in g_now only moves forward and is not reset,
 * since the meters depend on differences alone. The log tests clear g_lines first and take their
 * sink away before they end.
 */
#include "media/LogEntity.h"
#include "media/LogStream.h"
#include "media/RateMeters.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(RateCounter, BitsPerSecondOverTheSpan)
{
    CRateCounter counter;
    EXPECT_EQ(counter.GetBitsPerSecond(), 0);
    counter.SetWindow(30000);
    for (int64_t ts : {0, 15000, 30000})
        counter.AddSample(ts, 1000);
    // 3000 bytes are 24000 bits, and the span of 30000 equals the window, so the rate is the bit
    // total itself.
    EXPECT_EQ(counter.GetBitsPerSecond(), 24000);

    // After a reset the next sample is the new first one.
    counter.Reset();
    EXPECT_EQ(counter.GetBitsPerSecond(), 0);
    counter.AddSample(60000, 500);
    counter.AddSample(90000, 500);
    EXPECT_EQ(counter.GetBitsPerSecond(), 8000);
}

TEST(RateCounter, NoFiniteRateGivesZero)
{
    CRateCounter sameTime;
    sameTime.AddSample(7, 1000);
    sameTime.AddSample(7, 1000);
    EXPECT_EQ(sameTime.GetBitsPerSecond(), 0);

    CRateCounter noWindow;
    noWindow.SetWindow(0);
    noWindow.AddSample(0, 10);
    EXPECT_EQ(noWindow.GetBitsPerSecond(), 0);

    // A rate too large for 64 bits.
    CRateCounter huge;
    huge.SetWindow(1000000000);
    huge.AddSample(0, UINT64_MAX / 16);
    huge.AddSample(1, 0);
    // About 9.2e18 bits in one tick, times a window of 1e9.
    EXPECT_EQ(huge.GetBitsPerSecond(), 0);
}

std::chrono::steady_clock::time_point g_now;
std::chrono::steady_clock::time_point FakeNow()
{
    return g_now;
}
void Advance(int ms)
{
    g_now += std::chrono::milliseconds(ms);
}

TEST(BitRateMeter, CountsWholeSecondsOfRunningTime)
{
    CBitRateMeter shortRun(&FakeNow);
    shortRun.AddBytes(1000);
    shortRun.Resume();
    Advance(900);
    EXPECT_EQ(shortRun.GetKbitsPerSecond(), 0u); // under one second of running time

    CBitRateMeter meter(&FakeNow);
    meter.AddBytes(1000); // counted while paused too
    meter.Resume();
    Advance(2700);
    EXPECT_EQ(meter.GetKbitsPerSecond(), 4u); // 2 s: 8000 bits / 2000
    Advance(600);                             // 0.6 s more: the dropped 0.7 s is lost
    meter.AddBytes(1000);
    EXPECT_EQ(meter.GetKbitsPerSecond(), 8u); // still 2 s

    meter.Pause();
    Advance(10000); // paused time does not count
    meter.Resume();
    Advance(1000);
    meter.Pause();
    // Two seconds before the pause and one after make 3000 ms, and 5.33 is cut to 5. With the
    // paused 10 s counted it would be 1.
    EXPECT_EQ(meter.GetKbitsPerSecond(), 5u); // 16000 bits / 3000
}

TEST(LogEntity, PrefixIsCutTo64Characters)
{
    // The 64 characters cover name and kind together but not the colon: a name of 60 leaves 4 for
    // the kind, and one of 70 is cut and leaves none. GetName still returns the full name.
    const struct
    {
        std::string name, kind, prefix;
    } cases[] = {
        {"cam", "UDPReceiver", "cam:UDPReceiver"},
        {std::string(70, 'n'), "UDPReceiver", std::string(64, 'n') + ":"},
        {std::string(60, 'n'), "UDPReceiver", std::string(60, 'n') + ":UDPR"},
        {"", "CSyncInput", ":CSyncInput"},
    };
    for (const auto& c : cases) {
        ILogEntity entity(c.name, c.kind);
        EXPECT_EQ(entity.GetPrefix(), c.prefix);
        EXPECT_EQ(entity.GetName(), c.name);
    }
}

std::vector<std::string> g_lines;
void Collect(const char* text)
{
    g_lines.emplace_back(text);
}

TEST(LogStream, HandsOnCompletedLines)
{
    g_lines.clear();
    LogStream::SetLineSink(&Collect);
    GetLogStream() << "port: " << 5000;
    EXPECT_TRUE(g_lines.empty());
    // Text waits across separate GetLogStream calls until a line end, which may be a newline or a
    // carriage return and is handed on with the line.
    GetLogStream() << "\n";
    GetLogStream() << "second" << '\r';
    LogStream::SetLineSink(nullptr);
    GetLogStream() << "unseen\n";
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "port: 5000\n");
    EXPECT_EQ(g_lines[1], "second\r");

    GetNullStream() << "discarded" << 42 << std::endl;
    EXPECT_TRUE(GetNullStream().good());
}

TEST(LogStream, ThreadsWriteWholeLines)
{
    g_lines.clear();
    LogStream::SetLineSink(&Collect);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each line goes in as one string with a single insertion. Collect takes no lock, so
            // the test relies on the stream calling the sink from one thread at a time.
            for (int i = 0; i < 200; ++i)
                GetLogStream() << std::string("thread ") + std::to_string(t) + "\n";
        });
    for (auto& th : threads)
        th.join();
    LogStream::SetLineSink(nullptr);
    ASSERT_EQ(g_lines.size(), 800u);
    for (const auto& line : g_lines)
        EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
}

} // namespace
