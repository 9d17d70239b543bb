// The extension's end of the camera service: publishes the provider's devices and streams, runs
// the service's calls on the provider's client queue, and carries sample buffers both ways.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <cmio_wire/Wire.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pyxa_cmio {

// An error of the camera layer with `text` as its description, owned by the caller.
CFErrorRef MakeError(const std::string& text);

class HostLink : public std::enable_shared_from_this<HostLink>
{
public:
    // Serves `provider` on `fd`. With `endProcessOnClose` the main run loop is kept running until
    // the service closes the connection, then stopped.
    static std::shared_ptr<HostLink> Start(const std::shared_ptr<CMIOExtensionProvider>& provider,
                                           pyxa_ipc::Fd fd, bool endProcessOnClose, std::string* error);
    void Stop();
    ~HostLink();

    bool PublishDevice(const std::shared_ptr<CMIOExtensionDevice>& device, std::string* error);
    bool UnpublishDevice(const CMIOExtensionDevice& device, std::string* error);
    bool PublishStream(const CMIOExtensionDevice& device, const std::shared_ptr<CMIOExtensionStream>& stream,
                       std::string* error);
    bool UnpublishStream(const CMIOExtensionStream& stream, std::string* error);
    void PropertiesChanged(uint64_t handle, const CMIOExtensionPropertyStates& states);
    void SendSample(const CMIOExtensionStream& stream, CMSampleBufferRef sample,
                    CMIOExtensionStreamDiscontinuityFlags discontinuity, uint64_t hostTimeNs);
    void Consume(const CMIOExtensionStream& stream, const CMIOExtensionClientRef& client,
                 const CMIOExtensionStream::ConsumeCompletion& completion);

private:
    explicit HostLink(std::weak_ptr<CMIOExtensionProvider> provider) : m_Provider(std::move(provider)) {}
    pyxa_ipc::Result Call(uint32_t type, CFTypeRef body, std::string* error);
    void OnRequest(pyxa_ipc::IncomingRequest&& request);
    void Handle(pyxa_ipc::IncomingRequest& request);
    CMIOExtensionClientRef Canonical(const CMIOExtensionClientRef& client);
    NSRef<NSMutableDictionary> Describe(const CMIOExtensionStream& stream);
    void Register(const std::shared_ptr<CMIOExtensionDevice>& device);

    std::weak_ptr<CMIOExtensionProvider> m_Provider;
    std::shared_ptr<pyxa_ipc::Connection> m_Connection;
    std::mutex m_Mutex;
    std::map<uint64_t, std::weak_ptr<CMIOExtensionDevice>> m_Devices;
    std::map<uint64_t, std::weak_ptr<CMIOExtensionStream>> m_Streams;
    std::map<std::string, CMIOExtensionClientRef> m_Clients;
    // Attaching a surface and sending its message is one step, so a surface is never named
    // before the message that carries it has gone out.
    std::mutex m_SendMutex;
    std::shared_ptr<pyxa_ipc::SurfaceSender> m_ToService = std::make_shared<pyxa_ipc::SurfaceSender>();
    // One consume at a time, its reply's surfaces taken in the order the replies came. Apart from
    // the sending: a source stream's pictures do not wait for a sink's round trip.
    std::mutex m_ConsumeMutex;
    pyxa_ipc::SurfaceReceiver m_FromService;
};

} // namespace pyxa_cmio
