// Rate meters of the media transport: the stream session's frame-rate counter and the
// receiver's byte-rate meter.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

// Bits per second over the span of the sample timestamps.
class CRateCounter
{
public:
    CRateCounter() = default;

    void SetWindow(int64_t unitsPerSecond) { m_Window = unitsPerSecond; }
    void AddSample(int64_t timestamp, uint64_t bytes);
    void Reset();
    // Same as Reset.
    void Clear() { Reset(); }
    // 0 without samples, and 0 when the span or the window gives no finite rate.
    int64_t GetBitsPerSecond() const;

    uint32_t GetCount() const { return m_Count; }

private:
    bool m_Empty = true;
    int64_t m_First = 0;
    int64_t m_Last = 0;
    uint64_t m_Total = 0;
    int64_t m_Window = 1000;
    uint32_t m_Count = 0;
};

// Bytes counted always, time counted only while running, in whole seconds.
class CBitRateMeter
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using NowFunction = TimePoint (*)();

    // A test may pass its own clock.
    explicit CBitRateMeter(NowFunction now = &std::chrono::steady_clock::now);

    void AddBytes(uint64_t n);
    void Resume();
    void Pause();
    uint64_t GetKbitsPerSecond();

private:
    void FoldRunningTime(TimePoint now);

    NowFunction m_Now;
    uint64_t m_Bytes = 0;
    uint64_t m_Seconds = 0;
    bool m_Paused = true;
    TimePoint m_Started{};
    std::mutex m_Mutex;
};
