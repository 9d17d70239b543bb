/*
 * Paints the placeholder tick by tick. The thread's loop takes a tick from the grid and hands it
 * to the painter, which asks the host who waits, decodes that tick's frame once per waiting format
 * and pushes the one picture to each of its devices. The painter works under the host's mutex for
 * the whole tick, while the stop flag has its own. The host must outlive the running thread.
 */
#include "CFrameAnimationThread.h"

#include <algorithm>
#include <chrono>

#include <CoreFoundation/CoreFoundation.h>

#include "base/FmtTxt.h"
#include "media/ThreadName.h"

namespace animation {

namespace {

// The caller owns the returned reference and must release it; null means the creation failed.
CVPixelBufferRef CreatePicture(uint32_t width, uint32_t height)
{
    const void* keys[] = {kCVPixelBufferIOSurfaceCoreAnimationCompatibilityKey};
    const void* values[] = {kCFBooleanTrue};
    CFDictionaryRef attributes = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks);
    CVPixelBufferRef picture = nullptr;
    const CVReturn rc = CVPixelBufferCreate(
        nullptr, width, height, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, attributes, &picture);
    CFRelease(attributes);
    if (rc != kCVReturnSuccess) {
        base::LogRecord(
            base::CFmtTxt<>("CFrameAnimationThread: no %0%x%1% picture (%2%)").Arg(width).Arg(height).Arg(rc),
            logrec_error);
        return nullptr;
    }
    return picture;
}

} // namespace

CPlaceholderPainter::CPlaceholderPainter(IPlaceholderHost& host, AnimationSet animations) : m_Host(host)
{
    // A null animation gets no entry, so Render may dereference `animation` unchecked.
    for (auto& [type, animation] : animations)
        if (animation)
            m_Formats[type].animation = animation;
}

CPlaceholderPainter::~CPlaceholderPainter()
{
    for (auto& entry : m_Formats)
        CVPixelBufferRelease(entry.second.picture);
}

size_t CPlaceholderPainter::PicturesHeld() const
{
    return size_t(std::count_if(m_Formats.begin(), m_Formats.end(),
                                [](const auto& entry) { return entry.second.picture != nullptr; }));
}

bool CPlaceholderPainter::Render(SFormat& format, uint64_t tick)
{
    const CAnimationFile& animation = *format.animation;
    // After a failure the picture stays null, so the next tick with a waiting device tries again.
    if (!format.picture && !(format.picture = CreatePicture(animation.Width(), animation.Height())))
        return false;
    if (m_Work.size() < animation.DecodedSize())
        m_Work.resize(animation.DecodedSize());
    const size_t stride = size_t(animation.Width()) * 2;
    if (CVPixelBufferLockBaseAddress(format.picture, 0) != kCVReturnSuccess)
        return false;
    // The remainder is taken in 64 bits before narrowing, and files without frames are refused on
    // opening, so the divisor is not zero. Tick 53 of 52 frames gives frame 1.
    const bool decoded =
        animation.DecodeFrame(uint32_t(tick % animation.FrameCount()), m_Work.data(), stride);
    if (decoded) {
        ConvertToBiPlanar420(m_Work.data(), stride, animation.Width(), animation.Height(),
                             static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(format.picture, 0)),
                             CVPixelBufferGetBytesPerRowOfPlane(format.picture, 0),
                             static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(format.picture, 1)),
                             CVPixelBufferGetBytesPerRowOfPlane(format.picture, 1));
    }
    CVPixelBufferUnlockBaseAddress(format.picture, 0);
    return decoded;
}

void CPlaceholderPainter::Paint(uint64_t tick)
{
    std::lock_guard<std::mutex> lock(m_Host.AnimationMutex());
    // The keys stay, so a format the host leaves out this time would otherwise still carry last
    // tick's devices.
    for (auto& entry : m_Waiting)
        entry.second.clear();
    m_Host.CollectWaiting_locked(m_Waiting);
    for (auto& [type, format] : m_Formats) {
        const auto waiting = m_Waiting.find(type);
        if (waiting != m_Waiting.end() && !waiting->second.empty()) {
            format.idleTicks = 0;
        } else if (format.picture && ++format.idleTicks >= c_IdleTicks) {
            CVPixelBufferRelease(format.picture);
            format.picture = nullptr;
        }
    }
    // clear() would keep the capacity; the swap gives the memory back.
    if (PicturesHeld() == 0 && !m_Work.empty())
        std::vector<uint8_t>().swap(m_Work);
    for (auto& [type, ids] : m_Waiting) {
        if (ids.empty())
            continue;
        auto format = m_Formats.find(type);
        if (format == m_Formats.end())
            continue;
        if (!Render(format->second, tick))
            continue;
        // Stamped once painted: painting can take longer than a period on a slow machine, and a
        // picture stamped before it would be too late for the virtual camera when it arrives.
        const uint64_t presentationNs = m_Host.HostNowNs() + c_PresentationDelayNs;
        // 960,000 / 10^9 is 3 / 3125. Multiplying first keeps precision: 33,366,666 ns give 32,031
        // units.
        const int64_t timestamp = int64_t(presentationNs * 3 / 3125);
        for (const std::string& id : ids)
            m_Host.PushPlaceholder_locked(id, format->second.picture, timestamp, presentationNs);
    }
}

} // namespace animation

namespace {
int64_t SteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// m_Thread is declared last, so the painter, mutex and flag exist before Run uses them.
CFrameAnimationThread::CFrameAnimationThread(IHost& host, animation::AnimationSet animations)
    : m_Painter(host, std::move(animations)), m_Thread([this] { Run(); })
{
}

CFrameAnimationThread::~CFrameAnimationThread()
{
    Stop();
}

void CFrameAnimationThread::Stop()
{
    {
        // Without the mutex the change could slip between the loop's test of the flag and its
        // sleep, and the wake-up would be lost.
        std::lock_guard<std::mutex> lock(m_StopMutex);
        m_Running = false;
    }
    m_StopChanged.notify_all();
    // False on a second call, such as the destructor's after an explicit Stop. The caller must not
    // hold the host's mutex, since Paint may be waiting for it.
    if (m_Thread.joinable())
        m_Thread.join();
}

void CFrameAnimationThread::Run()
{
    SetCurrentThreadName("FrameAnimation");
    animation::CAnimationTicker ticker(SteadyNowNs());
    std::unique_lock<std::mutex> lock(m_StopMutex);
    while (m_Running) {
        lock.unlock();
        // The deadline is fixed before painting. If painting overruns it, the wait below ends at
        // once and Next skips the missed ticks.
        const animation::CAnimationTicker::STick tick = ticker.Next(SteadyNowNs());
        m_Painter.Paint(tick.n);
        lock.lock();
        m_StopChanged.wait_until(
            lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(tick.deadlineNs)),
            [this] { return !m_Running; });
    }
}
