// The frame-pacing cases of the virtual cameras: a queue of synthetic frames (presentation
// times only), the moment of a tick, and what that tick must hand out and drop. The camera
// extension's pacer and the camera plug-in's are held to the same table. Both count a drop for
// every frame they discard and for nothing else (an empty queue drops nothing); the extension
// announces the frames discarded as too late one by one, which "expired" tells apart.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pyxa_pacing {

// One frame period at 29.97 frames per second.
constexpr int64_t kWindowNs = 33366700;
constexpr int64_t kMs = 1000000;
// The uptime of the tick in every case, far from 0 (0 means "no frame").
constexpr int64_t kNowNs = 100 * 1000 * kMs;

enum class LastAfter
{
    Kept,    // the last time shown stays as it was
    Sent,    // it becomes the time of the frame handed out
    Cleared, // it returns to "none" (a frame lies too far ahead)
};

struct TickCase
{
    const char* name;
    std::optional<int64_t> last; // time of the last frame shown, relative to the tick; none
    std::vector<int64_t> queued; // frame times relative to the tick, in any order
    std::optional<int64_t> sent; // the frame handed out, relative to the tick
    int expired;                 // frames discarded as too late
    int skipped;                 // frames discarded for a better-timed one behind them
    LastAfter lastAfter;
    size_t remaining; // frames left queued
};

inline const std::vector<TickCase>& TickCases()
{
    static const std::vector<TickCase> cases = {
        {"empty queue drops nothing", std::nullopt, {}, std::nullopt, 0, 0, LastAfter::Kept, 0},
        {"a frame one period old expires",
         std::nullopt,
         {-kWindowNs},
         std::nullopt,
         1,
         0,
         LastAfter::Kept,
         0},
        {"expiry that empties the queue",
         std::nullopt,
         {-50 * kMs, -40 * kMs},
         std::nullopt,
         2,
         0,
         LastAfter::Kept,
         0},
        {"stale frame expires, the nearest is shown",
         std::nullopt,
         {-40 * kMs, -5 * kMs, 20 * kMs},
         -5 * kMs,
         1,
         0,
         LastAfter::Sent,
         1},
        {"a nearer frame behind wins", std::nullopt, {-10 * kMs, 5 * kMs}, 5 * kMs, 0, 1, LastAfter::Sent, 0},
        {"a tie keeps the earlier frame",
         std::nullopt,
         {-10 * kMs, 10 * kMs},
         -10 * kMs,
         0,
         0,
         LastAfter::Sent,
         1},
        {"a frame too far ahead waits", std::nullopt, {40 * kMs}, std::nullopt, 0, 0, LastAfter::Kept, 1},
        {"a frame far ahead clears the last time",
         -kWindowNs,
         {100 * kMs},
         std::nullopt,
         0,
         0,
         LastAfter::Cleared,
         1},
        {"the frame one period after the last keeps the cadence",
         10 * kMs,
         {10 * kMs + kWindowNs},
         10 * kMs + kWindowNs,
         0,
         0,
         LastAfter::Sent,
         0},
        {"the next frame a little off the period keeps the cadence",
         10 * kMs,
         {10 * kMs + kWindowNs + 3 * kMs},
         10 * kMs + kWindowNs + 3 * kMs,
         0,
         0,
         LastAfter::Sent,
         0},
        // Stamps a hair under two periods apart, as the clock model's corrections leave them.
        {"the frame after a missing one waits for its time",
         10 * kMs,
         {10 * kMs + 2 * kWindowNs - kMs / 2},
         std::nullopt,
         0,
         0,
         LastAfter::Cleared,
         1},
        {"just inside the window is still shown",
         std::nullopt,
         {-kWindowNs + 1},
         -kWindowNs + 1,
         0,
         0,
         LastAfter::Sent,
         0},
    };
    return cases;
}

// Frames stamped exactly one period apart, 20 ms ahead of the ticks that show them: every tick
// hands out the next frame and nothing is dropped.
struct CadenceCase
{
    int frames = 30;
    int64_t leadNs = 20 * kMs;
};

} // namespace pyxa_pacing
