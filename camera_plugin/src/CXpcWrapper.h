#pragma once

// The plug-in's side of the assistant's protocol: every process registers with the assistant
// service as the server (the application's process) or a client, gets a port, and attaches an
// anonymous listener through which the assistant delivers the messages of its role. Received
// messages go to the observers on the connection's thread.
//
// When the assistant goes away and comes back, the peer registers again with its own role (a
// thread of the wrapper retries until it succeeds or the wrapper goes), and tells the observers.

#include <IOSurface/IOSurfaceXPC.h>
#include <xpc/xpc.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SCameraPreferences {

struct CameraDescription
{
    std::string identifier, description; // both "key_descr"
    std::string name;                    // "key_name"
    int64_t resolution = 0;              // "key_resol"
    uint32_t latency = 0;                // "key_latency"
    int64_t time = 0;                    // "key_time"
    std::vector<int64_t> resolutions;    // "resolutions"
};

} // namespace SCameraPreferences

class CXpcWrapper
{
public:
    enum EWrapperType : int32_t
    {
        eServer = 0,
        eClient = 1,
    };

    enum EMessage : int64_t
    {
        eIsAlive = 0,
        eVideoFrame = 1,
        eRegisterPeer = 3,
        eAttachConnection = 4,
        eUnregisterPeer = 5,
        eListDevices = 6,
        eCreateDevice = 8,
        eRemoveDevice = 9,
        eDeviceCreated = 11,
        eDeviceRemoved = 12,
        eStartStream = 14,
        eStopStream = 15,
        eShowStatistics = 16,
        eDropsChanged = 17,
        eResetDrops = 18,
    };

    class IObserver
    {
    public:
        virtual ~IObserver() = default;
        virtual void DeviceAdded(const std::string& identifier, const std::string& name, int64_t resolution,
                                 const std::vector<int64_t>& resolutions, uint32_t latency, int64_t hostTime,
                                 int64_t memSize) = 0;
        virtual void DeviceRemoved(const std::string& identifier) = 0;
        virtual void DeviceStreamStart(const std::string& identifier, int64_t resolution, int64_t port) = 0;
        virtual void DeviceStreamStop(const std::string& identifier, int64_t port) = 0;
        virtual void VideoFrameReady(const std::string& identifier, IOSurfaceRef surface, int64_t timestamp,
                                     int64_t hostTime) = 0;
        virtual void ShowStatistics() = 0;
        virtual void DeviceDrops(const std::string& identifier, int64_t drops) = 0;
        virtual void DeviceResetDrops(const std::string& identifier) = 0;
        // Registered again after the assistant came back.
        virtual void Reregistered() = 0;
    };

    // How long a registration step waits for the assistant.
    static constexpr std::chrono::milliseconds kReplyTimeout{3000};

    explicit CXpcWrapper(std::string serviceName);
    // Unregisters and stops the retries: no observer call starts after it.
    ~CXpcWrapper();
    CXpcWrapper(const CXpcWrapper&) = delete;
    CXpcWrapper& operator=(const CXpcWrapper&) = delete;

    // What the destructor does, for an owner that must stop the messages before it goes.
    void Shutdown();

    bool RegisterPeer(IObserver* observer, EWrapperType role, bool* serverExists);
    void UnregisterPeer();
    std::string GetError() const;
    int64_t Port() const;
    EWrapperType Role() const;
    void SetupHandlersForType(EWrapperType role);
    void MessageReceived(xpc_connection_t connection, xpc_object_t message);

    void SendVideoFrame(const std::string& identifier, IOSurfaceRef surface, int64_t timestamp,
                        int64_t hostTime);
    bool CreateDevice(const std::string& identifier, const std::string& name, int64_t resolution,
                      const std::vector<int64_t>& resolutions, uint32_t latency, int64_t hostTime);
    void RemoveDevice(const std::string& identifier);
    void StartStream(const std::string& identifier, int64_t resolution);
    void StopStream(const std::string& identifier);
    void NotifyDropsChanged(const std::string& identifier, int64_t drops);
    void NotifyResetDrops(const std::string& identifier);
    void ListDevices(std::vector<SCameraPreferences::CameraDescription>& out);

private:
    using Handler = void (CXpcWrapper::*)(xpc_connection_t, xpc_object_t);
    xpc_object_t NewMessage(EMessage code) const;
    // The service connection, retained for the caller; null when not registered.
    xpc_connection_t Service() const;
    void Send(xpc_object_t message, bool ifRoom = false);
    void Fail(const std::string& error, xpc_connection_t service, xpc_connection_t listener);
    std::vector<IObserver*> Observers() const;
    void Retry();

    void IsAlive(xpc_connection_t, xpc_object_t);
    void VideoFrame(xpc_connection_t, xpc_object_t);
    void DeviceCreated(xpc_connection_t, xpc_object_t);
    void DeviceRemovedMessage(xpc_connection_t, xpc_object_t);
    void DeviceStartStream(xpc_connection_t, xpc_object_t);
    void DeviceStopStream(xpc_connection_t, xpc_object_t);
    void ShowStatisticsMessage(xpc_connection_t, xpc_object_t);
    void DropsChanged(xpc_connection_t, xpc_object_t);
    void ResetDrops(xpc_connection_t, xpc_object_t);

    const std::string m_ServiceName;
    mutable std::mutex m_Mutex;
    EWrapperType m_Role = eClient;
    std::string m_Error;
    xpc_connection_t m_Listener = nullptr;
    xpc_connection_t m_Service = nullptr;
    std::vector<xpc_connection_t> m_Peers; // the assistant's connections to the listener
    int64_t m_Port = 0;
    std::map<int64_t, Handler> m_Handlers;
    std::vector<IObserver*> m_Observers;

    // Registering again after an interruption.
    std::condition_variable m_RetryWake;
    bool m_Interrupted = false;
    bool m_Stopping = false;
    std::thread m_RetryThread;
};
