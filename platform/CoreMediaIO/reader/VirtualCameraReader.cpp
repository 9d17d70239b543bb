/*
 * Finds cameras through the device layer's client calls and reads sample buffers from one of them.
 * ListCameras and FindCamera produce the CameraInfo that Reader::Open takes; Open selects a
 * format, obtains the stream's queue and starts the stream. From then on the layer's notification
 * thread runs Altered, which moves buffers from the queue to m_Pending, and Next hands them to the
 * reading thread under the same mutex. Close stops the stream and releases what was not collected.
 * Checksum and Summarize are independent helpers for comparing pictures and condensing
 * measurements.
 */
#include "VirtualCameraReader.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <numeric>
#include <thread>

namespace vcam {
namespace {

CMIOObjectPropertyAddress Global(CMIOObjectPropertySelector s,
                                 CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal)
{
    return CMIOObjectPropertyAddress{s, scope, kCMIOObjectPropertyElementMain};
}

// Asks for the size first, then the data. The list can change between the two calls: a shorter one
// is trimmed to the bytes used, while one that outgrew the buffer makes the second call fail and
// gives an empty list, the same result as having no objects.
std::vector<CMIOObjectID> Ids(CMIOObjectID object, CMIOObjectPropertySelector s,
                              CMIOObjectPropertyScope scope)
{
    const CMIOObjectPropertyAddress a = Global(s, scope);
    UInt32 size = 0, used = 0;
    if (CMIOObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != kCMIOHardwareNoError || size == 0)
        return {};
    std::vector<CMIOObjectID> ids(size / sizeof(CMIOObjectID));
    if (CMIOObjectGetPropertyData(object, &a, 0, nullptr, size, &used, ids.data()) != kCMIOHardwareNoError)
        return {};
    ids.resize(used / sizeof(CMIOObjectID));
    return ids;
}

std::string Text(CMIOObjectID object, CMIOObjectPropertySelector s)
{
    const CMIOObjectPropertyAddress a = Global(s);
    CFStringRef value = nullptr;
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(object, &a, 0, nullptr, sizeof value, &used, &value) !=
            kCMIOHardwareNoError ||
        !value)
        return std::string();
    // The text is copied out before the release, because the caller of the property call owns the
    // string.
    std::string out = value->utf8();
    CFRelease(value);
    return out;
}

} // namespace

std::vector<CameraInfo> ListCameras()
{
    std::vector<CameraInfo> cameras;
    for (CMIOObjectID device :
         Ids(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal)) {
        const std::vector<CMIOObjectID> sources =
            Ids(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput);
        // A device without an input stream has nothing to read, so it is not listed as a camera.
        if (sources.empty())
            continue;
        CameraInfo c;
        c.device = device;
        c.source = sources[0];
        c.uid = Text(device, kCMIODevicePropertyDeviceUID);
        c.name = Text(device, kCMIOObjectPropertyName);
        const CMIOObjectPropertyAddress pfta = Global(kCMIOStreamPropertyFormatDescriptions);
        CFArrayRef formats = nullptr;
        UInt32 used = 0;
        // A camera whose formats cannot be read is still listed, with an empty format list.
        if (CMIOObjectGetPropertyData(c.source, &pfta, 0, nullptr, sizeof formats, &used, &formats) ==
                kCMIOHardwareNoError &&
            formats) {
            for (CFIndex i = 0; i < CFArrayGetCount(formats); ++i) {
                const CMVideoDimensions d = CMVideoFormatDescriptionGetDimensions(
                    static_cast<CMFormatDescriptionRef>(CFArrayGetValueAtIndex(formats, i)));
                c.formats.emplace_back(d.width, d.height);
            }
            CFRelease(formats);
        }
        cameras.push_back(std::move(c));
    }
    return cameras;
}

// Polls until a camera matches by UID or name; an empty `which` takes the first one listed. The
// deadline is checked after each search, so a zero wait still looks once. On failure `out` is left
// untouched.
bool FindCamera(const std::string& which, std::chrono::milliseconds wait, CameraInfo& out)
{
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        for (const CameraInfo& c : ListCameras())
            if (which.empty() || c.uid == which || c.name == which) {
                out = c;
                return true;
            }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Reader::~Reader()
{
    Close();
}

bool Reader::Open(const CameraInfo& camera, int32_t width, int32_t height, std::string* error)
{
    m_Camera = camera;
    // A width or height of zero or less keeps the format the stream already has.
    if (width > 0 && height > 0) {
        CMVideoFormatDescriptionRef d = nullptr;
        CMVideoFormatDescriptionCreate(nullptr, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, width, height,
                                       nullptr, &d);
        const CMIOObjectPropertyAddress pft = Global(kCMIOStreamPropertyFormatDescription);
        const OSStatus status = CMIOObjectSetPropertyData(camera.source, &pft, 0, nullptr, sizeof d, &d);
        CFRelease(d);
        if (status != kCMIOHardwareNoError) {
            if (error)
                *error = "the camera offers no " + std::to_string(width) + "x" + std::to_string(height) +
                         " format";
            return false;
        }
    }
    // The queue and its proc are in place before the stream starts, so the first buffers already
    // have somewhere to go.
    if (CMIOStreamCopyBufferQueue(camera.source, &Altered, this, &m_Queue) != kCMIOHardwareNoError) {
        if (error)
            *error = "the stream's queue is not available";
        return false;
    }
    const OSStatus status = CMIODeviceStartStream(camera.device, camera.source);
    if (status != kCMIOHardwareNoError) {
        if (error)
            *error = "the stream did not start (status " + std::to_string(status) + ")";
        return false;
    }
    m_Started = true;
    return true;
}

void Reader::Altered(CMIOStreamID, void*, void* refCon)
{
    auto* self = static_cast<Reader*>(refCon);
    // The time is taken before the lock, so waiting for the mutex or computing checksums does not
    // add to it. Buffers drained in the same call share this one arrival time.
    const int64_t now = static_cast<int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
    std::lock_guard<std::mutex> lock(self->m_Mutex);
    if (!self->m_Queue)
        return;
    // Empties the queue rather than taking one buffer per call, so a later call may find nothing
    // left. Each buffer's reference passes from the queue to m_Pending.
    while (const void* e = CMSimpleQueueDequeue(self->m_Queue)) {
        Arrival a{static_cast<CMSampleBufferRef>(const_cast<void*>(e)), now};
        if (CVPixelBufferRef pixels = self->m_Checksums ? CMSampleBufferGetImageBuffer(a.sample) : nullptr) {
            CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
            a.checksum = Checksum(pixels);
            CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
        }
        self->m_Pending.push_back(a);
    }
    self->m_Arrived.notify_all();
}

// Gives the oldest pending arrival, and with it the sample's reference, which the caller must
// release. A timeout gives a default Arrival instead.
Arrival Reader::Next(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (!m_Arrived.wait_for(lock, wait, [&] { return !m_Pending.empty(); }))
        return Arrival{};
    Arrival a = m_Pending.front();
    m_Pending.pop_front();
    return a;
}

void Reader::Close()
{
    // The layer calls are made without holding m_Mutex, since Altered needs that mutex on the
    // notification thread.
    if (m_Started) {
        CMIODeviceStopStream(m_Camera.device, m_Camera.source);
        // Detach this reader from the layer's queue before it goes (a plug-in gives no queue back).
        CMSimpleQueueRef detached = nullptr;
        if (CMIOStreamCopyBufferQueue(m_Camera.source, nullptr, nullptr, &detached) == kCMIOHardwareNoError &&
            detached)
            CFRelease(detached);
    }
    m_Started = false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (Arrival& a : m_Pending)
        CFRelease(a.sample);
    m_Pending.clear();
    if (m_Queue) {
        // The queue holds plain pointers and does not release its elements, so leftover buffers
        // are released one by one before the queue itself.
        while (const void* e = CMSimpleQueueDequeue(m_Queue))
            CFRelease(e);
        CFRelease(m_Queue);
        // The null queue makes an Altered call that gets the mutex after this return without
        // touching anything.
        m_Queue = nullptr;
    }
}

// Mixes in the visible bytes one at a time, so both their values and their order count. The pixels
// must be locked for reading, as Altered does. Row padding is left out, so equal pictures with
// different strides give equal results.
uint64_t Checksum(CVPixelBufferRef pixels)
{
    uint64_t hash = 1469598103934665603ull;
    const size_t width = CVPixelBufferGetWidth(pixels), height = CVPixelBufferGetHeight(pixels);
    for (size_t plane = 0; plane < CVPixelBufferGetPlaneCount(pixels); ++plane) {
        const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, plane));
        const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(pixels, plane);
        // Later planes have half the rows but still `width` bytes in each, as two colour bytes
        // serve two pixels.
        const size_t rows = plane ? height / 2 : height;
        for (size_t r = 0; r < rows; ++r)
            for (size_t x = 0; x < width; ++x)
                hash = (hash ^ base[r * stride + x]) * 1099511628211ull;
    }
    return hash;
}

// Takes its own copy because the percentiles need sorted values. No values gives the Summary as
// constructed.
Summary Summarize(std::vector<double> values)
{
    Summary s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        // The index is q times the count, rounded down and capped at the last element: with 10
        // values, p50 is the sixth smallest and p99 the largest.
        return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
    };
    s.p50 = at(0.5);
    s.p99 = at(0.99);
    s.max = values.back();
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
    return s;
}

} // namespace vcam
