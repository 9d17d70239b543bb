/*
 * Feeds v4l2loopback nodes from the camera service. Start probes the nodes and joins the service
 * as an internal client whose callbacks pass through a shared gate. Device events hop to a serial
 * queue, where OnDevice pairs a source stream with a free node, gives it a Writer and starts the
 * stream. Samples go straight to OnSample, which hands them to that Writer; its own thread packs
 * and writes them, so a slow node does not hold up the service. Stop closes the gate first, then
 * leaves the service, then ends the writers.
 */
#include "V4l2Bridge.h"

#include <CoreVideo/CoreVideo.h>
#include <os/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace pyxa_camera_service {
namespace {

os_log_t Log()
{
    static os_log_t log = os_log_create("pyxa.camera-service", "v4l2");
    return log;
}

// Runs `call` on the bridge unless it is stopping or gone.
template <class Gate, class Call> void Through(const std::shared_ptr<Gate>& gate, Call call)
{
    {
        // The check and the count share one lock, so Stop either turns a caller away or sees it
        // counted and waits. The call itself runs unlocked, so samples and device events can pass
        // side by side.
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (!gate->bridge)
            return;
        ++gate->active;
    }
    call(gate->bridge);
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (--gate->active == 0)
        gate->idle.notify_all();
}

} // namespace

V4l2Bridge::Io V4l2Bridge::SystemIo()
{
    Io io;
    io.list = [](const std::string& folder) {
        std::vector<std::string> nodes;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.path().filename().string().rfind("video", 0) == 0)
                nodes.push_back(e.path().string());
        // The order decides which camera gets which node. It goes by text, so video10 comes before
        // video2.
        std::sort(nodes.begin(), nodes.end());
        return nodes;
    };
    io.openForWriting = [](const std::string& path) {
        // Non-blocking, so that a node of another kind (a pipe without reader) cannot hold us up.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // Back to blocking for the pictures: a busy node then makes the writer thread wait instead
        // of failing the write with EAGAIN.
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    };
    io.ioctl = [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); };
    io.write = [](int fd, const void* bytes, size_t size) {
        return static_cast<long>(::write(fd, bytes, size));
    };
    io.close = [](int fd) { ::close(fd); };
    return io;
}

bool V4l2Bridge::IsLoopbackOutput(const Io& io, int fd)
{
    v4l2_capability cap{};
    if (io.ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0)
        return false;
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    // The bound is the field's 16 bytes and the name has 13 characters, so the closing zero is
    // compared too: a longer driver name that begins the same does not match.
    return std::strncmp(reinterpret_cast<const char*>(cap.driver), "v4l2 loopback", sizeof cap.driver) == 0 &&
           (caps & V4L2_CAP_VIDEO_OUTPUT);
}

std::unique_ptr<V4l2Bridge> V4l2Bridge::Start(std::shared_ptr<CameraService> service,
                                              const std::string& folder, Io io)
{
    std::vector<std::string> nodes;
    for (const std::string& path : io.list(folder)) {
        const int fd = io.openForWriting(path);
        if (fd < 0)
            continue;
        if (IsLoopbackOutput(io, fd))
            nodes.push_back(path);
        io.close(fd);
    }
    if (nodes.empty()) {
        os_log_info(Log(), "no v4l2loopback device in %s: the virtual cameras are not written to V4L2",
                    folder.c_str());
        return nullptr;
    }
    std::unique_ptr<V4l2Bridge> bridge(new V4l2Bridge(std::move(service), std::move(io), std::move(nodes)));
    std::shared_ptr<Gate> gate = bridge->m_Gate;
    CameraService::InternalClient client;
    client.name = "pyxa-camera-service (V4L2)";
    client.onSample = [gate](CMIOObjectID stream, CMSampleBufferRef sample) {
        Through(gate, [&](V4l2Bridge* b) { b->OnSample(stream, sample); });
    };
    client.onDevice = [gate](const DeviceInfo& info, bool added) {
        Through(gate, [&](V4l2Bridge* b) {
            // The block runs later, perhaps after Stop has closed the gate, so it has to pass the
            // gate again for itself.
            dispatch_async(b->m_Queue, [gate, info, added] {
                Through(gate, [&](V4l2Bridge* inner) { inner->OnDevice(info, added); });
            });
        });
    };
    // Devices already there are told at once; their events wait until the bridge knows its key.
    dispatch_suspend(bridge->m_Queue);
    bridge->m_Client = bridge->m_Service->AddInternalClient(std::move(client));
    dispatch_resume(bridge->m_Queue);
    return bridge;
}

V4l2Bridge::V4l2Bridge(std::shared_ptr<CameraService> service, Io io, std::vector<std::string> nodes)
    : m_Service(std::move(service)), m_Io(std::move(io)), m_Gate(std::make_shared<Gate>()),
      m_Queue(dispatch_queue_create("camera-service.v4l2", DISPATCH_QUEUE_SERIAL)), m_Free(std::move(nodes))
{
    m_Gate->bridge = this;
    for (const std::string& n : m_Free)
        os_log(Log(), "v4l2loopback device %s available", n.c_str());
}

V4l2Bridge::~V4l2Bridge()
{
    Stop();
    dispatch_release(m_Queue);
}

// Must not run on m_Queue or inside a call that came through the gate: dispatch_sync or the wait
// for active to reach 0 would never end. A second call finds nothing left to do.
void V4l2Bridge::Stop()
{
    {
        std::unique_lock<std::mutex> lock(m_Gate->mutex);
        m_Gate->bridge = nullptr;
        m_Gate->idle.wait(lock, [&] { return m_Gate->active == 0; });
    }
    dispatch_sync(m_Queue, [] {}); // events already queued find the gate closed
    // The gate's lock is free by now, so a callback made during the removal finds the gate closed
    // and returns instead of blocking.
    if (m_Client) {
        m_Service->RemoveInternalClient(m_Client); // stops its streams
        m_Client = 0;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Assigned.clear(); // writers stop and close their nodes
}

void V4l2Bridge::OnDevice(const DeviceInfo& info, bool added)
{
    if (!added) {
        std::unique_ptr<Writer> writer;
        {
            // The map is keyed by source stream, so the device has to be searched for. The writer
            // is moved out because its destructor joins a thread that may be in the middle of a
            // write; that happens after the lock is released, so samples of other cameras keep
            // flowing. The node is listed as free before it is closed, but the next event on the
            // serial queue runs only after both.
            std::lock_guard<std::mutex> lock(m_Mutex);
            for (auto it = m_Assigned.begin(); it != m_Assigned.end(); ++it)
                if (it->second.device.device == info.device) {
                    writer = std::move(it->second.writer);
                    m_Free.push_back(it->second.node);
                    os_log(Log(), "%s released", it->second.node.c_str());
                    m_Assigned.erase(it);
                    break;
                }
        }
        return; // the writer closes its node as it goes
    }
    if (!info.sourceStream)
        return;
    std::string node;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        while (!m_Free.empty() && fd < 0) {
            node = m_Free.front();
            m_Free.erase(m_Free.begin());
            fd = m_Io.openForWriting(node);
            if (fd < 0)
                os_log_error(Log(), "%s cannot be opened: %{errno}d", node.c_str(), errno);
        }
        if (fd < 0) {
            os_log(Log(), "no free v4l2loopback device for %s", info.name.c_str());
            return;
        }
        // The assignment is in place before the stream starts, so the first sample finds its
        // writer. StartStream is called outside m_Mutex because OnSample takes that lock.
        Assignment& a = m_Assigned[info.sourceStream];
        a.device = info;
        a.node = node;
        a.writer = std::make_unique<Writer>(m_Io, fd, node);
    }
    std::string error;
    const OSStatus status = m_Service->StartStream(m_Client, info.device, info.sourceStream, &error);
    if (status != kCMIOHardwareNoError) {
        os_log_error(Log(), "%s: the stream of %s did not start (%d %s)", node.c_str(), info.name.c_str(),
                     status, error.c_str());
        // Erasing joins the writer's thread and closes the node before the node counts as free
        // again.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Assigned.erase(info.sourceStream);
        m_Free.push_back(node);
        return;
    }
    os_log(Log(), "%s shows %s", node.c_str(), info.name.c_str());
}

void V4l2Bridge::OnSample(CMIOObjectID stream, CMSampleBufferRef sample)
{
    // Held through Offer so that the writer cannot be destroyed meanwhile. Offer only swaps a
    // pointer, so this stays short.
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Assigned.find(stream);
    if (it != m_Assigned.end())
        it->second.writer->Offer(sample);
}

// ---- writer ----

V4l2Bridge::Writer::Writer(const Io& io, int fd, std::string path)
    : m_Io(io), m_Fd(fd), m_Path(std::move(path)), m_Thread([this] { Run(); })
{
}

// m_Stop is set under the lock so that the thread cannot miss it between its check and its sleep.
// The join comes before the release and the close because Run uses both m_Next and the node until
// it returns.
V4l2Bridge::Writer::~Writer()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
    if (m_Next)
        CFRelease(m_Next);
    m_Io.close(m_Fd);
}

void V4l2Bridge::Writer::Offer(CMSampleBufferRef sample)
{
    // The slot owns a reference of its own. If B and then C arrive while Run writes A, C takes B's
    // place, B is released here and C is written next.
    CFRetain(sample);
    CMSampleBufferRef older = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        older = m_Next;
        m_Next = sample;
    }
    if (older)
        CFRelease(older);
    m_Wake.notify_one();
}

void V4l2Bridge::Writer::Run()
{
    for (;;) {
        CMSampleBufferRef sample = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_Wake.wait(lock, [&] { return m_Stop || m_Next; });
            if (m_Stop)
                return;
            sample = std::exchange(m_Next, nullptr);
        }
        if (CVImageBufferRef pixels = CMSampleBufferGetImageBuffer(sample))
            if (Write(pixels))
                m_Written.fetch_add(1);
        CFRelease(sample);
    }
}

bool V4l2Bridge::Writer::Write(CVPixelBufferRef pixels)
{
    const OSType format = CVPixelBufferGetPixelFormatType(pixels);
    if (format != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange &&
        format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange)
        return false;
    const size_t width = CVPixelBufferGetWidth(pixels), height = CVPixelBufferGetHeight(pixels);
    if (width != m_Width || height != m_Height) {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        f.fmt.pix.width = static_cast<uint32_t>(width);
        f.fmt.pix.height = static_cast<uint32_t>(height);
        f.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
        f.fmt.pix.field = V4L2_FIELD_NONE;
        f.fmt.pix.bytesperline = static_cast<uint32_t>(width);
        f.fmt.pix.sizeimage = static_cast<uint32_t>(width * height * 3 / 2);
        f.fmt.pix.colorspace = V4L2_COLORSPACE_REC709;
        f.fmt.pix.quantization = format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                                     ? V4L2_QUANTIZATION_FULL_RANGE
                                     : V4L2_QUANTIZATION_LIM_RANGE;
        if (m_Io.ioctl(m_Fd, VIDIOC_S_FMT, &f) != 0) {
            os_log_error(Log(), "%s refuses %zux%zu NV12: %{errno}d", m_Path.c_str(), width, height, errno);
            // No picture has size 0, so the next one asks the node again.
            m_Width = m_Height = 0;
            return false;
        }
        m_Width = width;
        m_Height = height;
        m_Frame.resize(width * height * 3 / 2);
    }
    CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    uint8_t* out = m_Frame.data();
    // Rows are copied one by one because the source may pad them, while the node was told width
    // bytes per line. At 1280x720, plane 0 gives 720 rows and plane 1, with Cb and Cr interleaved
    // at half height, 360 rows of 1280 bytes: 1382400 in all, which is width * height * 3 / 2.
    for (size_t plane = 0; plane < 2; ++plane) {
        const auto* in = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, plane));
        const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(pixels, plane);
        const size_t rows = plane == 0 ? height : height / 2;
        for (size_t r = 0; r < rows; ++r, out += width)
            std::memcpy(out, in + r * stride, width);
    }
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    // The picture goes out in one write, after the pixel buffer is unlocked, so a blocking node
    // does not keep it locked. A short count is a failure, like -1.
    const long written = m_Io.write(m_Fd, m_Frame.data(), m_Frame.size());
    if (written != static_cast<long>(m_Frame.size())) {
        os_log_error(Log(), "%s: a picture was not written (%ld)", m_Path.c_str(), written);
        return false;
    }
    return true;
}

} // namespace pyxa_camera_service
