// The camera service as a backend of the client calls: one connection per process, made on first
// use and made again after the service went away.
#pragma once

#include "Backend.h"
#include "Playout.h"

#include <cmio_wire/Wire.h>

#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace pyxa_cmio {

class ServiceBackend : public Backend, public std::enable_shared_from_this<ServiceBackend>
{
public:
    // The service numbers its objects below this.
    static constexpr CMIOObjectID kLastObject = 0x00FFFFFF;

    ServiceBackend() = default;
    ~ServiceBackend() override;
    // Drops the connection, the subscriptions and the queues' hooks.
    void Shutdown();

    bool Owns(CMIOObjectID object) const override
    {
        return object > kCMIOObjectSystemObject && object <= kLastObject;
    }
    std::vector<CMIOObjectID> Devices() override;
    CMIOObjectID PlugInForBundleID(const std::string& bundleID) override;
    CMIOObjectID DeviceForUID(const std::string& uid) override;
    Boolean HasProperty(CMIOObjectID object, const CMIOObjectPropertyAddress& address) override;
    OSStatus IsPropertySettable(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                Boolean* settable) override;
    OSStatus GetPropertyDataSize(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                 UInt32 qualifierSize, const void* qualifier, UInt32* size) override;
    OSStatus GetPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                             UInt32 qualifierSize, const void* qualifier, UInt32 size, UInt32* used,
                             void* data) override;
    OSStatus SetPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                             UInt32 qualifierSize, const void* qualifier, UInt32 size,
                             const void* data) override;
    OSStatus StartStream(CMIODeviceID device, CMIOStreamID stream) override;
    OSStatus StopStream(CMIODeviceID device, CMIOStreamID stream) override;
    OSStatus CopyBufferQueue(CMIOStreamID stream, CMIODeviceStreamQueueAlteredProc proc, void* refCon,
                             CMSimpleQueueRef* queue) override;
    void Listen(CMIOObjectID object, const CMIOObjectPropertyAddress& address, bool on) override;

private:
    struct Stream
    {
        CMIOStreamID id = 0;
        bool sink = false;
        CMSimpleQueueRef queue = nullptr; // retained
        CMIODeviceStreamQueueAlteredProc proc = nullptr;
        void* refCon = nullptr;
        std::weak_ptr<ServiceBackend> backend; // for the sink queue's hook
        PlayoutClock playout;                  // a source stream's delivery times
    };
    using Key = std::tuple<CMIOObjectID, uint32_t, uint32_t, uint32_t>;

    std::shared_ptr<pyxa_ipc::Connection> Connection();
    // A request to the service; its status mapped to the layer's statuses.
    OSStatus Call(uint32_t type, CFTypeRef body, pyxa_ipc::Result* out = nullptr);
    // The value of a property as the service gives it: its kind and value.
    OSStatus Fetch(CMIOObjectID object, const CMIOObjectPropertyAddress& address, const std::string* input,
                   std::string& kind, NSRef<const NSObject>& value);
    CMIOObjectID Translate(uint32_t selector, const std::string& input);
    void OnNotification(const pyxa_ipc::Message& m, pyxa_ipc::SurfaceReceiver& surfaces);
    // A sample of an extension's stream, which waits for its time on the playout thread; false for
    // any other message. Quick and never waits for a reply: it may run on the reader thread.
    bool OnPacedSample(const pyxa_ipc::Message& m, pyxa_ipc::SurfaceReceiver& surfaces);
    void OnClosed(const pyxa_ipc::Connection* which);
    void SendSinkSample(CMIOStreamID stream, CMSampleBufferRef sample);
    // Hands a source stream's sample (its reference) to the stream's reader.
    void Deliver(CMIOStreamID stream, CMSampleBufferRef sample);
    static void SinkHook(CMSimpleQueueRef queue, void* context);

    std::mutex m_Mutex;
    std::shared_ptr<pyxa_ipc::Connection> m_Connection;
    std::set<Key> m_Subscriptions;
    std::map<CMIOStreamID, std::unique_ptr<Stream>> m_Streams;
    std::unique_ptr<PlayoutThread> m_Playout; // made with the first paced sample
    // Surfaces sent on the current connection; attaching and sending are one step (see
    // HostLink). Those received are the connection listener's own.
    std::mutex m_SendMutex;
    std::shared_ptr<pyxa_ipc::SurfaceSender> m_ToService;
};

} // namespace pyxa_cmio
