#include "settings/DeviceLookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Memory that the process's exit frees: a lookup still reading it then would crash.
const std::vector<int>& Table()
{
    static const std::vector<int> table(1 << 22, 1);
    return table;
}

// A lookup blocked (here: reading for ever) when the program ends: the process ends with the
// program's status, its exit tearing down nothing under the lookup.
TEST(DeviceLookup, ALookupStillBlockedAtTheEndLeavesTheProcessWithItsStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Table();
            static std::atomic<bool> reading{false};
            CDeviceLookup::Run<long>(
                nullptr,
                [] {
                    reading = true;
                    volatile long sum = 0;
                    for (;;)
                        for (int v : Table())
                            sum = sum + v;
                    return long(sum);
                },
                [](long) {});
            const auto start = std::chrono::steady_clock::now();
            while (!reading && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::exit(CDeviceLookup::Finish(7, std::chrono::milliseconds(100)));
        },
        testing::ExitedWithCode(7), "");
}

} // namespace
