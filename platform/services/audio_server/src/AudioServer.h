#pragma once

// pyxa-audio-server: the audio server of this system. It loads the driver bundles of its
// plug-in folder, serves the Core Audio client library's requests on the socket "audio-server"
// of the runtime folder, tells every client of every property change, runs the devices' IO, and
// publishes each virtual microphone as a PulseAudio source while a pulse server is reachable.
//
// Who may do what: peers of another user are refused by the transport. Every property write
// reaches the driver with the writer's process id as the kernel reported it for that message; a
// driver asks the server whether that process is the application, which it is when it is a
// client's process as identified at its first message (platform/ipc), still with the start time
// and the executable it had then, and that executable is one the server was told to trust.
//
// Limits, and what a client past them gets. At most kMaxClients clients other than the
// application (which is never refused): one beyond is closed at its first message. A connection
// that sends nothing within 5 s is closed, and at most 128 wait to speak. Each client has its own
// send queue (512 messages, 4 MiB, 64 descriptors; platform/ipc/Connection.h): one that stops
// reading is dropped when its queue is full or has not moved for 10 s, and never holds up the
// notifications to the others. One IO session per client and device, each with three descriptors
// (IO memory that must be a memfd sealed against shrinking and growing, mapped only once the
// device is known, and two eventfds); at most 256 received descriptors wait to be handled per
// connection (dropped beyond).

#include "DriverHost.h"
#include "IOEngine.h"

#include <ipc/Connection.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pyxa_audio_server {

class PulseBridge;

class AudioServer
{
public:
    struct Options
    {
        std::string pluginFolder;
        // Executables whose processes are the application.
        std::vector<std::string> trustedExecutables;
        // Empty: the service socket of the runtime folder.
        std::string socketPath;
        IOEngine::Config io;
        bool pulseBridge = true;
    };

    // Null, with a reason, when the socket cannot be made.
    static std::unique_ptr<AudioServer> Start(Options options, std::string* error);
    ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    const std::string& SocketPath() const { return m_SocketPath; }
    size_t DriverCount() const { return m_DriverCount; }

    static constexpr size_t kMaxClients = 64;

private:
    struct Client;
    // Handlers of the connections pass it before they touch the server: the server's end closes
    // it, waiting for the handlers under way, and later ones find it closed.
    struct Gate;

    explicit AudioServer(Options options);
    void Accept(std::shared_ptr<pyxa_ipc::Connection> connection);
    // At the client's first message: whether it may stay (the cap).
    bool Admit(Client& client, const pyxa_ipc::PeerCredentials& peer);
    void OnRequest(const std::shared_ptr<Client>& client, pyxa_ipc::IncomingRequest&& request);
    void OnClosed(uint64_t key);
    void Broadcast(uint32_t type, CFDictionaryRef body);
    void BroadcastChange(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses);
    void OnDevicesChanged(const std::vector<DeviceInfo>& devices);
    bool IsApplicationProcess(pid_t pid);
    // 'gone' is the server's: whether any client runs IO on the device.
    bool IsServerProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);

    Options m_Options;
    std::shared_ptr<Gate> m_Gate;
    std::string m_SocketPath;
    size_t m_DriverCount = 0;

    std::mutex m_Mutex;
    std::map<uint64_t, std::shared_ptr<Client>> m_Clients;
    uint64_t m_NextClient = 1;
    std::vector<AudioObjectID> m_DeviceIDs; // as last listed

    // Destroyed in reverse order: the listener first (no new clients), the drivers last but one
    // (their announcements reach the engine and the clients), the engine before them.
    std::unique_ptr<DriverHost> m_Host;
    std::unique_ptr<IOEngine> m_IO;
    std::unique_ptr<PulseBridge> m_Bridge;
    std::unique_ptr<pyxa_ipc::SocketListener> m_Listener;
};

} // namespace pyxa_audio_server
