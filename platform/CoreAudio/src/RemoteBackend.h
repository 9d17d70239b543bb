#pragma once

// The client calls over the transport to pyxa-audio-server (pyxa_coreaudio/Protocol.h). The
// connection is made at the first call and made again after it was lost; IO sessions end with
// the connection they were started on.

#include "ClientIO.h"
#include "ListenerSet.h"

#include <pyxa_coreaudio/AudioBackend.h>
#include <pyxa_coreaudio/Protocol.h>

#include <ipc/Connection.h>

#include <map>
#include <memory>
#include <mutex>

namespace pyxa_coreaudio {

class RemoteBackend final : public IAudioBackend, public std::enable_shared_from_this<RemoteBackend>
{
public:
    static std::shared_ptr<RemoteBackend> Create();
    ~RemoteBackend() override;

    Boolean HasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    OSStatus IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                Boolean* outIsSettable) override;
    OSStatus GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32 qualifierSize, const void* qualifier, UInt32* outSize) override;
    OSStatus GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                             void* outData) override;
    OSStatus SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             UInt32 qualifierSize, const void* qualifier, UInt32 size,
                             const void* data) override;
    OSStatus AddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 AudioObjectPropertyListenerProc listener, void* clientData) override;
    OSStatus RemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    AudioObjectPropertyListenerProc listener, void* clientData) override;
    OSStatus CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID* outID) override;
    OSStatus DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) override;
    OSStatus Start(AudioObjectID device, AudioDeviceIOProcID id) override;
    OSStatus Stop(AudioObjectID device, AudioDeviceIOProcID id) override;

private:
    RemoteBackend() = default;

    struct Proc
    {
        AudioObjectID device;
        AudioDeviceIOProc proc;
        void* clientData;
        bool started;
    };
    struct Session
    {
        std::shared_ptr<IOSession> io;
        std::weak_ptr<pyxa_ipc::Connection> connection;
        int bareStarts = 0; // starts without an IOProc
        // The server ended it (the device went, or the connection): no cycle comes any more. It
        // stays until the device is stopped, so that the stop waits for a cycle still under way.
        bool ended = false;
    };

    std::shared_ptr<pyxa_ipc::Connection> Connection();
    pyxa_ipc::Result Request(uint32_t type, CFDictionaryRef body, const std::vector<int>& fds = {});
    protocol::PropertyKind KindOf(AudioObjectID object, const AudioObjectPropertyAddress& address);
    void OnNotification(const pyxa_ipc::Message& message);
    void OnClosed(const pyxa_ipc::Connection* connection);
    // What an IO session must be told once m_IOMutex is released.
    struct SessionChange
    {
        std::shared_ptr<IOSession> io;
        std::vector<IOProcEntry> procs;
        uint64_t version = 0;
        bool ended = false;
    };
    // Under m_IOMutex: starts the device's session when it has none (or one the server ended,
    // which goes to `retired`); a status.
    OSStatus EnsureSession(AudioObjectID device, SessionChange& retired);
    // Under m_IOMutex: the device's started IOProcs for its session, and the end of the session
    // (told to the server at once) when nothing started remains.
    SessionChange Update(AudioObjectID device);
    // Without m_IOMutex: hands the change to the session. IOProcs may call the client calls.
    static void Apply(SessionChange change);

    std::mutex m_ConnectionMutex;
    std::shared_ptr<pyxa_ipc::Connection> m_Connection;
    std::mutex m_KindsMutex;
    std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, protocol::PropertyKind> m_Kinds;
    ListenerSet m_Listeners;

    // Serialises starting and stopping; IOProcs never run under it.
    std::mutex m_IOMutex;
    std::map<uintptr_t, Proc> m_Procs;
    uintptr_t m_NextProc = 0x1000;
    uint64_t m_ProcsVersion = 0;
    std::map<AudioObjectID, Session> m_Sessions;
};

} // namespace pyxa_coreaudio
