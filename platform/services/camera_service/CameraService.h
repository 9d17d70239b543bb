// The camera service: the object tree of the camera device layer for every process of the user.
//
// It keeps the system object, one plug-in object per camera extension (found by the extension's
// bundle identifier), the devices and streams the extensions publish, in the order they were
// added; it maps the extensions' custom property names to selectors, admits stream starts
// through the extension, fans a source stream out to every client that started it, and keeps a
// bounded first-in first-out queue per sink stream and client, whose consume never blocks.
//
// Who may do what. Peers of another user never get a connection (platform/ipc). A client is
// known from its first message on (platform/ipc takes its identity then); every call an extension
// receives names the client that caused it (its pid and executable from the kernel), marked as the
// application when it runs the executable the service is configured to trust. Only the
// application may ask the service to reload its extensions. A client taken for the application
// that sends from another process, or whose process runs something else or is another process by
// now when it writes a property, starts a stream or asks for a reload, is dropped.
//
// Pictures. Only the application, into a sink stream it started, and the extensions send the
// service pictures: a sample buffer from anyone else is dropped before anything of it is mapped.
// Their memory must be sealed as its maker seals it (platform/ipc/Surfaces.h) and is mapped
// read-only; clients get descriptors they cannot map for writing.
//
// Limits, and what a client past them gets. At most Options::maxOtherClients (256) connected
// programs other than the application (which is never refused): one beyond is closed at its first
// message. Its connection must speak within 5 s, and at most 128 wait to (closed otherwise). Its
// own send queue holds 512 messages, 4 MiB and 64 descriptors; its pictures are skipped while its
// socket is full, and it is dropped when the queue is full or has not moved for 10 s
// (platform/ipc/Connection.h). The service maps at most 128 surfaces of one peer (dropped beyond)
// and IOSurfaceMaxReceived() in all, names at most 64 to a client and holds at most 128 for it (the
// oldest let go beyond). At most 256 received descriptors wait to be handled per connection
// (dropped beyond). A sink stream keeps at most kSinkQueueLimit sample buffers per client (the
// oldest go), and a client listens to at most 4096 addresses (more are ignored).
//
// Threads. Each connection's messages are handled on that connection's delivery thread. The
// service's own state is under one lock, never held while it waits for an extension.
#pragma once

#include <cmio_wire/Wire.h>

#include <CoreMediaIO/CMIOHardware.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pyxa_camera_service {

struct Options
{
    // The executable of the application (the installed one, or a test's program).
    std::string trustedApplication;
    // How many programs other than the application may be connected at once.
    size_t maxOtherClients = 256;
};

// What an observer inside the service (the V4L2 bridge) is told.
struct DeviceInfo
{
    CMIOObjectID device = 0;
    CMIOObjectID sourceStream = 0; // 0 when it has none
    std::string uid, name;
};

class CameraService : public std::enable_shared_from_this<CameraService>
{
public:
    static std::shared_ptr<CameraService> Create(Options options);
    ~CameraService();
    CameraService(const CameraService&) = delete;
    CameraService& operator=(const CameraService&) = delete;

    // Accepts clients on the service's socket in the runtime folder.
    bool Listen(std::string* error);
    // Closes every connection and the socket.
    void Stop();

    // A client connection, not yet started (from the socket, or a socketpair in tests).
    void AddClient(std::shared_ptr<pyxa_ipc::Connection> connection);
    // An extension's connection, not yet started. `onRegistered` runs when it has registered its
    // provider, `onClosed` when the connection is gone (both on its delivery thread). The
    // provider keeps its object number across connections with the same bundle identifier.
    CMIOObjectID AddExtension(std::shared_ptr<pyxa_ipc::Connection> connection, const std::string& bundleID,
                              std::function<void()> onRegistered, std::function<void()> onClosed);

    // What kReloadExtensions runs (for the trusted application); its status is the reply's.
    void SetReloadHandler(std::function<int32_t()> handler);

    // A client inside the service: it starts streams like any other and receives their sample
    // buffers through `onSample` (on the sending extension's thread). Returns its key.
    struct InternalClient
    {
        std::string name;
        std::function<void(CMIOObjectID stream, CMSampleBufferRef sample)> onSample;
        std::function<void(const DeviceInfo&, bool added)> onDevice;
    };
    uint64_t AddInternalClient(InternalClient client);
    void RemoveInternalClient(uint64_t key);
    OSStatus StartStream(uint64_t clientKey, CMIOObjectID device, CMIOObjectID stream,
                         std::string* error = nullptr);
    OSStatus StopStream(uint64_t clientKey, CMIOObjectID device, CMIOObjectID stream);

    // For tests and logs.
    size_t ClientCount();
    std::vector<CMIOObjectID> Devices();

    struct Client;
    struct Provider;
    struct Device;
    struct Stream;

private:
    explicit CameraService(Options options);

    // Clients.
    std::shared_ptr<Client> ClientFor(uint64_t key);
    // At the client's first message: whether it may stay (the cap).
    bool OnClientIdentified(const std::shared_ptr<Client>& client, const pyxa_ipc::PeerCredentials& peer);
    // For a client taken for the application: whether `sender` is its process, which for a
    // `command` must also still run the application; else the client is dropped.
    bool StillTheApplication(const std::shared_ptr<Client>& client, pid_t sender, bool command);
    void OnClientRequest(const std::shared_ptr<Client>& client, pyxa_ipc::IncomingRequest& request);
    void OnClientNotification(const std::shared_ptr<Client>& client, const pyxa_ipc::Message& message);
    void OnClientClosed(const std::shared_ptr<Client>& client);
    OSStatus StartFor(const std::shared_ptr<Client>& client, CMIOObjectID device, CMIOObjectID stream,
                      std::string* error);
    OSStatus StopFor(const std::shared_ptr<Client>& client, CMIOObjectID device, CMIOObjectID stream);
    OSStatus ConnectTo(const std::shared_ptr<Client>& client, const std::shared_ptr<Provider>& provider,
                       std::string* error);

    // Properties (ServiceProperties.cpp).
    void GetProperty(const std::shared_ptr<Client>& client, CFDictionaryRef body,
                     pyxa_ipc::IncomingRequest& request);
    void SetProperty(const std::shared_ptr<Client>& client, CFDictionaryRef body,
                     pyxa_ipc::IncomingRequest& request);
    void PropertyInfo(CFDictionaryRef body, pyxa_ipc::IncomingRequest& request);
    // The extension's value of `name` on the object with `handle`.
    OSStatus AskExtension(const std::shared_ptr<Provider>& provider, uint64_t handle, const std::string& name,
                          NSRef<const NSObject>& value, bool* readOnly, std::string* error);
    bool Available(const std::shared_ptr<Provider>& provider, uint64_t handle, const std::string& name);

    // Extensions (ServiceExtensions.cpp).
    void OnExtensionRequest(const std::shared_ptr<Provider>& provider, pyxa_ipc::IncomingRequest& request);
    void OnExtensionNotification(const std::shared_ptr<Provider>& provider, const pyxa_ipc::Message& message);
    void OnExtensionClosed(const std::shared_ptr<Provider>& provider);
    bool AddDeviceLocked(const std::shared_ptr<Provider>& provider, CFDictionaryRef body, std::string* error);
    bool AddStreamLocked(const std::shared_ptr<Device>& device, CFTypeRef description, std::string* error);
    void RemoveDeviceLocked(CMIOObjectID device,
                            std::vector<std::pair<std::shared_ptr<Client>, CMIOObjectID>>* starts);
    void RemoveStreamLocked(CMIOObjectID stream);
    void ForwardSample(const std::shared_ptr<Provider>& provider, const pyxa_ipc::Message& message);

    // Notifications to the clients that listen to `object` at one of `changed`.
    void Changed(CMIOObjectID object, const std::vector<pyxa_cmio_wire::Address>& changed);
    void DeviceEvent(const DeviceInfo& info, bool added);

    std::shared_ptr<Provider> ProviderOfLocked(CMIOObjectID object);
    // The extension's current connection (null while it is not running).
    std::shared_ptr<pyxa_ipc::Connection> ConnectionOf(const std::shared_ptr<Provider>& provider);
    CMIOObjectID NewObjectLocked() { return m_NextObject++; }

    const Options m_Options;
    std::mutex m_Mutex;
    CMIOObjectID m_NextObject = 2;
    uint64_t m_NextClient = 1;
    std::map<uint64_t, std::shared_ptr<Client>> m_Clients;
    std::map<CMIOObjectID, std::shared_ptr<Provider>> m_Providers;
    std::map<CMIOObjectID, std::shared_ptr<Device>> m_Devices;
    std::map<CMIOObjectID, std::shared_ptr<Stream>> m_Streams;
    std::vector<CMIOObjectID> m_DeviceOrder;
    std::function<int32_t()> m_Reload;
    std::unique_ptr<pyxa_ipc::SocketListener> m_Listener;
    bool m_Stopped = false;
};

} // namespace pyxa_camera_service
