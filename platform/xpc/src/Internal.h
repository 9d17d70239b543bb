// The objects behind the interface: one record type for every kind of value, and the state of a
// connection, shared with the transport's threads.
#pragma once

#include <xpc/xpc.h>

#include <ipc/Connection.h>
#include <ipc/Surfaces.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _xpc_type_s
{
    const char* name;
};

namespace pyxa_xpc {

struct ConnectionState;

} // namespace pyxa_xpc

struct xpc_object_s
{
    explicit xpc_object_s(xpc_type_t t, bool immortal = false, const char* description = "")
        : type(t), immortal(immortal), text(description)
    {
    }
    ~xpc_object_s();
    xpc_object_s(const xpc_object_s&) = delete;
    xpc_object_s& operator=(const xpc_object_s&) = delete;

    const xpc_type_t type;
    const bool immortal;
    std::string text; // string, data, an error's description
    std::atomic<int> refs{1};
    int64_t integer = 0;
    bool boolean = false;
    std::vector<xpc_object_t> items;                       // array (retained)
    std::map<std::string, xpc_object_t> entries;           // dictionary (retained)
    IOSurfaceRef surface = nullptr;                        // surface (retained, one use held)
    std::shared_ptr<pyxa_ipc::Fd> endpointFd;              // a received endpoint: the end to connect with
    std::shared_ptr<pyxa_xpc::ConnectionState> connection; // connection; an endpoint's listener
    // A received message whose sender waits: its request. A reply: the request it answers.
    std::shared_ptr<pyxa_ipc::IncomingRequest> request;
    xpc_connection_t remote = nullptr; // a received message's connection (retained)
    pid_t sender = 0;                  // a received message's process, as the kernel told
};

namespace pyxa_xpc {

constexpr uint32_t kMessageType = 1;

// One transport connection with the surfaces sent and received over it.
struct Link
{
    std::shared_ptr<pyxa_ipc::Connection> ipc;
    std::shared_ptr<pyxa_ipc::SurfaceSender> sender = std::make_shared<pyxa_ipc::SurfaceSender>();
    pyxa_ipc::SurfaceReceiver receiver;
    // Attaching surfaces to a message and sending it are one step.
    std::mutex sendMutex;
    // Whether surfaces that come from this peer are taken (AcceptSurfacesFrom).
    std::atomic<bool> surfaces{true};
};

// The message as a property list with its descriptors; false when a value cannot travel.
bool Encode(xpc_object_t message, Link& link, NSRef<NSMutableDictionary>& body, std::vector<int>& fds,
            std::vector<pyxa_ipc::Fd>& keep);
// The received body as a dictionary (owned by the caller); null when it is not one.
xpc_object_t Decode(CFTypeRef body, const std::vector<pyxa_ipc::Fd>& fds, Link& link);

xpc_object_t NewError(const std::string& description);
// Hands the local end of an endpoint's socket pair to its anonymous listener as a new peer.
void AcceptAnonymousPeer(const std::shared_ptr<ConnectionState>& listener, pyxa_ipc::Fd fd);

} // namespace pyxa_xpc
