// The records of the camera service; private to its sources.
#pragma once

#include "CameraService.h"

#include <deque>

namespace pyxa_camera_service {

// Sample buffers a sink stream holds per client before the extension takes them: about a
// second of video. The oldest go first when the extension falls behind.
constexpr size_t kSinkQueueLimit = 30;

struct CameraService::Client
{
    uint64_t key = 0;
    std::shared_ptr<pyxa_ipc::Connection> connection; // null for a client inside the service
    // Set under the service's lock when the first message comes (at once for a client inside the
    // service); only then does the client take part.
    pyxa_ipc::PeerCredentials peer;
    CMIOExtensionClientRef identity;
    InternalClient internal;

    // Sending to the client: attaching surfaces and sending is one step.
    std::mutex sendMutex;
    std::shared_ptr<pyxa_ipc::SurfaceSender> toClient = std::make_shared<pyxa_ipc::SurfaceSender>();
    // Receiving from it, on its delivery thread only, and only once it may feed a sink.
    pyxa_ipc::SurfaceReceiver fromClient;

    // Under the service's lock:
    std::vector<std::pair<CMIOObjectID, pyxa_cmio_wire::Address>> listens;
    std::set<std::pair<CMIOObjectID, uint64_t>> connected; // provider and its connection's generation
    bool closed = false;
};

struct CameraService::Provider
{
    CMIOObjectID id = 0;
    std::string bundleID;
    uint64_t generation = 0; // one per connection of the extension
    std::shared_ptr<pyxa_ipc::Connection> connection;
    bool registered = false;
    uint64_t handle = 0; // the provider's own handle in the extension
    std::function<void()> onRegistered, onClosed;
    std::map<uint64_t, CMIOObjectID> byHandle;           // its devices and streams
    std::map<uint64_t, std::set<std::string>> available; // property names, asked once per object

    std::mutex sendMutex;
    std::shared_ptr<pyxa_ipc::SurfaceSender> toExtension;
    std::shared_ptr<pyxa_ipc::SurfaceReceiver> fromExtension;
};

struct CameraService::Device
{
    CMIOObjectID id = 0;
    CMIOObjectID provider = 0;
    uint64_t handle = 0;
    std::string deviceID, legacyID, name;
    std::vector<CMIOObjectID> streams; // in the order added

    const std::string& UID() const { return legacyID.empty() ? deviceID : legacyID; }
};

struct CameraService::Stream
{
    CMIOObjectID id = 0;
    CMIOObjectID device = 0;
    CMIOObjectID provider = 0;
    uint64_t handle = 0;
    std::string streamID, name;
    bool sink = false;
    std::vector<pyxa_cmio_wire::Format> formats;
    std::set<uint64_t> started;                               // client keys
    std::map<uint64_t, std::deque<CMSampleBufferRef>> queued; // sink: per client, retained
};

// Reply helpers.
CFDictionaryRef BodyOf(const pyxa_ipc::Result& r);
void ReplyValue(pyxa_ipc::IncomingRequest& request, const char* kind, CFTypeRef value);
void ReplyError(pyxa_ipc::IncomingRequest& request, int32_t status, const std::string& text);

} // namespace pyxa_camera_service
