// The placeholder animation: while a client already reads a virtual camera whose stream has not
// delivered its first real picture, a thread pushes the current animation frame into it at
// 29.97 frames per second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CoreVideo/CoreVideo.h>

#include "CAnimationFile.h"

namespace animation {

// What the animation needs of its owner (the sessions manager).
class IPlaceholderHost
{
public:
    using WaitingDevices = std::map<uint32_t, std::vector<std::string>>;

    // Guards everything the calls below read; held by the animation while it pushes a tick.
    virtual std::mutex& AnimationMutex() = 0;
    // With the mutex held: for each format, the devices that wait for their first real picture.
    virtual void CollectWaiting_locked(WaitingDevices& waiting) = 0;
    // With the mutex held: hands one placeholder picture to the virtual camera of `id`; `timestamp`
    // is in 1/960000 s, the presentation time in host nanoseconds.
    virtual void PushPlaceholder_locked(const std::string& id, CVPixelBufferRef picture, int64_t timestamp,
                                        uint64_t presentationNs) = 0;
    // Host time in nanoseconds.
    virtual uint64_t HostNowNs() = 0;

protected:
    ~IPlaceholderHost() = default;
};

// Animations by video format (the numbering of the virtual cameras' formats).
using AnimationSet = std::map<uint32_t, std::shared_ptr<const CAnimationFile>>;

// The 29.97 Hz grid: tick n is due at start + n x 100,100,000 / 3 ns. Ticks whose time has passed
// are skipped, not caught up, and the later ones stay on the same grid.
class CAnimationTicker
{
public:
    struct STick
    {
        uint64_t n;
        int64_t deadlineNs;
    };

    explicit CAnimationTicker(int64_t startNs) : m_StartNs(startNs) {}

    // The next tick whose deadline is not before `nowNs`.
    STick Next(int64_t nowNs)
    {
        int64_t deadline;
        do {
            ++m_N;
            deadline = Deadline(m_N);
        } while (deadline < nowNs);
        return {m_N, deadline};
    }
    int64_t Deadline(uint64_t n) const { return m_StartNs + int64_t(n * 100100000ull / 3); }

private:
    int64_t m_StartNs;
    uint64_t m_N = 0;
};

// Decodes the frame of a tick into one picture per format and pushes it to the waiting devices.
// A format's picture (and the decoding buffer) exists only while the placeholder is shown: made
// when a device first waits for that format, let go once none has for c_IdleTicks ticks (the
// picture lives on with whoever still holds it).
class CPlaceholderPainter
{
public:
    // Pictures are due one tick after they are pushed.
    static constexpr uint64_t c_PresentationDelayNs = 33366666;
    // Two seconds of ticks.
    static constexpr uint32_t c_IdleTicks = 60;

    CPlaceholderPainter(IPlaceholderHost& host, AnimationSet animations);
    ~CPlaceholderPainter();
    CPlaceholderPainter(const CPlaceholderPainter&) = delete;
    CPlaceholderPainter& operator=(const CPlaceholderPainter&) = delete;

    // Frame `tick` modulo each animation's frame count, to every device that waits for it.
    void Paint(uint64_t tick);
    // The pictures the painter holds now, and the bytes of its decoding buffer.
    size_t PicturesHeld() const;
    size_t WorkBytes() const { return m_Work.capacity(); }

private:
    struct SFormat
    {
        std::shared_ptr<const CAnimationFile> animation;
        CVPixelBufferRef picture = nullptr;
        uint32_t idleTicks = 0;
    };
    bool Render(SFormat& format, uint64_t tick);

    IPlaceholderHost& m_Host;
    std::map<uint32_t, SFormat> m_Formats;
    std::vector<uint8_t> m_Work;
    IPlaceholderHost::WaitingDevices m_Waiting;
};

} // namespace animation

// The thread that paints the placeholder on the 29.97 Hz grid from its start until Stop.
class CFrameAnimationThread
{
public:
    using IHost = animation::IPlaceholderHost;

    // Starts the thread at once.
    CFrameAnimationThread(IHost& host, animation::AnimationSet animations);
    // Stops and joins the thread.
    ~CFrameAnimationThread();
    CFrameAnimationThread(const CFrameAnimationThread&) = delete;
    CFrameAnimationThread& operator=(const CFrameAnimationThread&) = delete;

    // Ends the thread and waits for it; the host is not called once this returns.
    void Stop();

private:
    void Run();

    animation::CPlaceholderPainter m_Painter;
    std::mutex m_StopMutex;
    std::condition_variable m_StopChanged;
    bool m_Running = true;
    std::thread m_Thread;
};
