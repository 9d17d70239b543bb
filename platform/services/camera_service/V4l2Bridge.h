// The V4L2 bridge: every program of the platform can read the virtual cameras. When v4l2loopback
// devices exist, the service starts the source stream of each virtual camera (one camera per
// free loopback device, in the order they appear) and writes its pictures to the device as
// NV12, so V4L2 programs read what the camera's clients read. Holding the source stream open is
// what makes the application stream from the camera while a loopback device is assigned.
#pragma once

#include "CameraService.h"

#include <dispatch/dispatch.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pyxa_camera_service {

class V4l2Bridge
{
public:
    // The device calls, so that a stand-in node can take the real device's place in tests.
    struct Io
    {
        std::function<std::vector<std::string>(const std::string& folder)> list; // candidate nodes
        std::function<int(const std::string& path)> openForWriting;
        std::function<int(int fd, unsigned long request, void* argument)> ioctl;
        std::function<long(int fd, const void* bytes, size_t size)> write;
        std::function<void(int fd)> close;
    };
    static Io SystemIo();

    // Whether a node is a loopback device that takes pictures.
    static bool IsLoopbackOutput(const Io& io, int fd);

    // Null when `folder` holds no loopback device.
    static std::unique_ptr<V4l2Bridge> Start(std::shared_ptr<CameraService> service,
                                             const std::string& folder, Io io);
    ~V4l2Bridge();

    // One node's writer: the newest picture waits; older ones that were not written yet are dropped.
    class Writer
    {
    public:
        Writer(const Io& io, int fd, std::string path);
        ~Writer();
        void Offer(CMSampleBufferRef sample);
        uint64_t Written() const { return m_Written.load(); }

    private:
        void Run();
        bool Write(CVPixelBufferRef pixels);
        const Io& m_Io;
        const int m_Fd;
        const std::string m_Path;
        std::mutex m_Mutex;
        std::condition_variable m_Wake;
        CMSampleBufferRef m_Next = nullptr;
        bool m_Stop = false;
        size_t m_Width = 0, m_Height = 0;
        std::vector<uint8_t> m_Frame;
        std::atomic<uint64_t> m_Written{0};
        std::thread m_Thread;
    };

    // Ends every assignment; the service calls the bridge no more.
    void Stop();

private:
    // Lets the service's callbacks reach the bridge only while it is there.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable idle;
        int active = 0;
        V4l2Bridge* bridge = nullptr;
    };

    V4l2Bridge(std::shared_ptr<CameraService> service, Io io, std::vector<std::string> nodes);
    void OnDevice(const DeviceInfo& info, bool added);
    void OnSample(CMIOObjectID stream, CMSampleBufferRef sample);

    struct Assignment
    {
        DeviceInfo device;
        std::string node;
        std::unique_ptr<Writer> writer;
    };

    std::shared_ptr<CameraService> m_Service;
    const Io m_Io;
    std::shared_ptr<Gate> m_Gate;
    uint64_t m_Client = 0;
    dispatch_queue_t m_Queue; // device events, off the service's threads
    std::mutex m_Mutex;
    std::vector<std::string> m_Free;
    std::map<CMIOObjectID, Assignment> m_Assigned; // by source stream
};

} // namespace pyxa_camera_service
