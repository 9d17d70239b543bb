// Reads a virtual camera as any application does: finds it among the devices, chooses a format
// of its source stream, starts the stream and takes the sample buffers as they arrive.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vcam {

struct CameraInfo
{
    CMIOObjectID device = 0;
    CMIOStreamID source = 0;
    std::string uid, name;
    std::vector<std::pair<int32_t, int32_t>> formats; // of the source stream, in its order
};

// Every device with a source stream.
std::vector<CameraInfo> ListCameras();
// The camera whose UID or name is `which` (the first one when empty), waiting up to `wait` for it
// to appear.
bool FindCamera(const std::string& which, std::chrono::milliseconds wait, CameraInfo& out);

struct Arrival
{
    CMSampleBufferRef sample = nullptr; // owned by the receiver
    int64_t arrivalNs = 0;              // host time when it was handed over
    uint64_t checksum = 0;              // of its pixels on arrival, when asked for
};

class Reader
{
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Selects width x height (0 x 0: the stream's current format) and starts the stream.
    bool Open(const CameraInfo& camera, int32_t width, int32_t height, std::string* error);
    // Takes each picture's checksum as it arrives, before its sender may write it again.
    void ChecksumOnArrival(bool on) { m_Checksums = on; }
    // The next frame, waiting at most `wait`; no sample when none came.
    Arrival Next(std::chrono::milliseconds wait);
    void Close();

private:
    static void Altered(CMIOStreamID stream, void* token, void* refCon);
    CameraInfo m_Camera;
    CMSimpleQueueRef m_Queue = nullptr;
    bool m_Started = false;
    bool m_Checksums = false;
    std::mutex m_Mutex;
    std::condition_variable m_Arrived;
    std::deque<Arrival> m_Pending;
};

// FNV-1a over a picture's visible pixels, plane by plane: what both ends of a test compare.
uint64_t Checksum(CVPixelBufferRef pixels);

// Percentiles of a set of values (sorted copies).
struct Summary
{
    double p50 = 0, p99 = 0, max = 0, mean = 0;
};
Summary Summarize(std::vector<double> values);

} // namespace vcam
