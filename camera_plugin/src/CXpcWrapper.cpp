/*
 * Exchanges camera messages with a Mach service over XPC. Outgoing calls are packed into
 * dictionaries and sent on one service connection; incoming ones arrive on peers of an anonymous
 * listener, are looked up by number and passed to the observers. RegisterPeer() builds both
 * connections and stores them only when the service has accepted them, UnregisterPeer() takes them
 * down, and a background thread runs the pair again after an interruption. One mutex guards the
 * shared state; it is not recursive, so it is released before sending and before observers are
 * called.
 */
#include "CXpcWrapper.h"
#include "PluginLog.h"

#include <cstdio>

namespace {

// XPC gives null for a missing or non-string key, and a std::string must not be built from null,
// so that case becomes an empty string. The copy also outlives the dictionary that owns the text.
std::string Text(xpc_object_t d, const char* key)
{
    const char* s = xpc_dictionary_get_string(d, key);
    return s ? s : "";
}

xpc_object_t IntArray(const std::vector<int64_t>& values)
{
    xpc_object_t a = xpc_array_create(nullptr, 0);
    for (int64_t v : values)
        xpc_array_set_int64(a, XPC_ARRAY_APPEND, v);
    return a;
}

std::vector<int64_t> Ints(xpc_object_t a)
{
    std::vector<int64_t> out;
    if (xpc_get_type(a) != XPC_TYPE_ARRAY)
        return out;
    // Elements that are not int64 are skipped, so the result can be shorter than the array and its
    // indexes need not match.
    for (size_t i = 0; i < xpc_array_get_count(a); ++i)
        if (xpc_get_type(xpc_array_get_value(a, i)) == XPC_TYPE_INT64)
            out.push_back(xpc_array_get_int64(a, i));
    return out;
}

} // namespace

CXpcWrapper::CXpcWrapper(std::string serviceName) : m_ServiceName(std::move(serviceName))
{
    // The table has to match the initial m_Role, eClient, because RegisterPeer() rebuilds it only
    // when the role changes.
    SetupHandlersForType(eClient);
    m_RetryThread = std::thread([this] { Retry(); });
}

CXpcWrapper::~CXpcWrapper()
{
    Shutdown();
}

// Can run twice, as when an owner calls it before the destructor does: the second time there is no
// thread to join and no connection to close. It must not be called from Reregistered(), which runs
// on the thread joined here.
void CXpcWrapper::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopping = true;
        m_Observers.clear();
    }
    m_RetryWake.notify_all();
    // Joined without the mutex, which Retry() needs in order to finish, and before
    // UnregisterPeer(), so that an attempt still under way cannot leave a new connection behind.
    if (m_RetryThread.joinable())
        m_RetryThread.join();
    UnregisterPeer();
}

std::string CXpcWrapper::GetError() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Error;
}

int64_t CXpcWrapper::Port() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Port;
}

CXpcWrapper::EWrapperType CXpcWrapper::Role() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Role;
}

// Builds the table aside and swaps it in under the mutex, so MessageReceived() sees either the old
// set or the new one. Numbers missing from the role's table are ignored on receipt: a client drops
// eStartStream, a server drops eVideoFrame.
void CXpcWrapper::SetupHandlersForType(EWrapperType role)
{
    std::map<int64_t, Handler> h;
    h[eIsAlive] = &CXpcWrapper::IsAlive;
    if (role == eClient) {
        h[eVideoFrame] = &CXpcWrapper::VideoFrame;
        h[eDeviceCreated] = &CXpcWrapper::DeviceCreated;
        h[eDeviceRemoved] = &CXpcWrapper::DeviceRemovedMessage;
        h[eShowStatistics] = &CXpcWrapper::ShowStatisticsMessage;
        h[eResetDrops] = &CXpcWrapper::ResetDrops;
    } else {
        h[eStartStream] = &CXpcWrapper::DeviceStartStream;
        h[eStopStream] = &CXpcWrapper::DeviceStopStream;
        h[eDropsChanged] = &CXpcWrapper::DropsChanged;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Handlers = std::move(h);
}

std::vector<CXpcWrapper::IObserver*> CXpcWrapper::Observers() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Observers;
}

// Disposes of connections that were not yet stored in the members; either may be null. The caller
// must not hold the mutex.
void CXpcWrapper::Fail(const std::string& error, xpc_connection_t service, xpc_connection_t listener)
{
    for (xpc_connection_t c : {service, listener})
        if (c) {
            xpc_connection_cancel(c);
            xpc_release(c);
        }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Error = error;
}

// Makes two blocking round trips: eRegisterPeer yields the port, then eAttachConnection hands over
// the listener's endpoint under that port. If a registration for the same role already exists, the
// observer just joins it and serverExists is not written. A false result leaves its reason in
// GetError(), except during shutdown.
bool CXpcWrapper::RegisterPeer(IObserver* observer, EWrapperType role, bool* serverExists)
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        changed = role != m_Role;
        m_Role = role;
    }
    // A registration belongs to one role. Without the teardown, the m_Service test below would
    // return early with the connection of the former role.
    if (changed) {
        SetupHandlersForType(role);
        UnregisterPeer();
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Stopping)
            return false;
        // Added before any connection exists, so that messages arriving as soon as the listener is
        // attached already find it. Such a call can come before RegisterPeer() returns, while
        // Port() still gives 0.
        if (observer)
            m_Observers.push_back(observer);
        if (m_Service)
            return true;
    }
    xpc_connection_t service = xpc_connection_create_mach_service(m_ServiceName.c_str(), nullptr, 0);
    if (!service) {
        Fail("No server msg port", nullptr, nullptr);
        return false;
    }
    pyxa_xpc::SetReplyTimeout(service, kReplyTimeout);
    // Only an interruption asks for a new registration; the invalid error that follows a cancel is
    // ignored, so closing the connection ourselves starts no retry. The handler just raises a
    // flag, because registering again blocks and also cancels this connection.
    xpc_connection_set_event_handler(service, [this](xpc_object_t event) {
        if (event != XPC_ERROR_CONNECTION_INTERRUPTED)
            return;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Interrupted = true;
        }
        m_RetryWake.notify_all();
    });
    xpc_connection_resume(service);

    xpc_object_t request = NewMessage(eRegisterPeer);
    xpc_dictionary_set_bool(request, "client", role == eClient);
    xpc_object_t reply = xpc_connection_send_message_with_reply_sync(service, request);
    xpc_release(request);
    if (xpc_get_type(reply) != XPC_TYPE_DICTIONARY) {
        const std::string error = Text(reply, XPC_ERROR_KEY_DESCRIPTION);
        xpc_release(reply);
        Fail(error, service, nullptr);
        return false;
    }
    const bool exists = xpc_dictionary_get_bool(reply, "server_exist");
    const int64_t port = xpc_dictionary_get_int64(reply, "port");
    xpc_release(reply);
    if (serverExists)
        *serverExists = exists;
    // A second server gives up here, with *serverExists already set so that the caller can tell
    // this failure from the others. A client carries on whatever the answer.
    if (role == eServer && exists) {
        Fail("Another instance is already running", service, nullptr);
        return false;
    }

    xpc_connection_t listener = xpc_connection_create(nullptr, nullptr);
    if (!listener) {
        Fail("No msg port", service, nullptr);
        return false;
    }
    xpc_connection_set_event_handler(listener, [this](xpc_object_t event) {
        if (xpc_get_type(event) == XPC_TYPE_CONNECTION) {
            // This reference belongs to m_Peers and is released in UnregisterPeer(). The peer
            // stays suspended until its handler is set and it is listed.
            xpc_connection_t peer = xpc_retain(event);
            xpc_connection_set_event_handler(peer,
                                             [this, peer](xpc_object_t m) { MessageReceived(peer, m); });
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Peers.push_back(peer);
            }
            xpc_connection_resume(peer);
        } else if (xpc_get_type(event) == XPC_TYPE_ERROR) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Error = "XPC_TYPE_ERROR";
        }
    });
    xpc_connection_resume(listener);

    xpc_object_t attach = NewMessage(eAttachConnection);
    xpc_dictionary_set_int64(attach, "port", port);
    xpc_endpoint_t endpoint = xpc_endpoint_create(listener);
    xpc_dictionary_set_value(attach, "connection", endpoint);
    xpc_release(endpoint);
    reply = xpc_connection_send_message_with_reply_sync(service, attach);
    xpc_release(attach);
    if (xpc_get_type(reply) != XPC_TYPE_DICTIONARY) {
        xpc_release(reply);
        Fail("reply_type != XPC_TYPE_DICTIONARY", service, listener);
        return false;
    }
    const bool status = xpc_dictionary_get_bool(reply, "status");
    xpc_release(reply);
    if (!status) {
        Fail("!status", service, listener);
        return false;
    }
    // Stored together and last: until the attach has been accepted, Service() returns null and
    // Send() drops its messages.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Port = port;
    m_Listener = listener;
    m_Service = service;
    m_Error.clear();
    return true;
}

// Takes the connections out of the members in one locked step, so two threads cannot release the
// same one twice and a repeated call does nothing. Observers, role and handlers stay for the next
// RegisterPeer().
void CXpcWrapper::UnregisterPeer()
{
    xpc_connection_t listener, service;
    std::vector<xpc_connection_t> peers;
    int64_t port;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        listener = std::exchange(m_Listener, nullptr);
        service = std::exchange(m_Service, nullptr);
        peers.swap(m_Peers);
        port = std::exchange(m_Port, 0);
    }
    if (service && port) {
        xpc_object_t m = NewMessage(eUnregisterPeer);
        xpc_dictionary_set_int64(m, "port", port);
        xpc_connection_send_message(service, m);
        xpc_release(m);
    }
    for (xpc_connection_t c : peers) {
        xpc_connection_cancel(c);
        xpc_release(c);
    }
    for (xpc_connection_t c : {listener, service})
        if (c) {
            xpc_connection_cancel(c);
            xpc_release(c);
        }
}

// Sleeps until an interruption is flagged, then repeats teardown and registration until an attempt
// succeeds or Shutdown() is called. For a server, another registered server counts as a failure,
// so it keeps trying until that one is gone.
void CXpcWrapper::Retry()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;) {
        m_RetryWake.wait(lock, [this] { return m_Stopping || m_Interrupted; });
        if (m_Stopping)
            return;
        // Cleared before the attempts, so an interruption during them stays flagged and starts
        // another round.
        m_Interrupted = false;
        IObserver* first = m_Observers.empty() ? nullptr : m_Observers.front();
        m_Observers.clear();
        const EWrapperType role = m_Role;
        std::chrono::milliseconds pause(100);
        for (;;) {
            lock.unlock();
            // Needed although the connection broke: m_Service is still set, and RegisterPeer()
            // would take it for a working registration and return true.
            UnregisterPeer();
            // With its own role, and the check that no other server is registered.
            bool exists = false;
            const bool ok = RegisterPeer(first, role, &exists);
            lock.lock();
            if (ok) {
                lock.unlock();
                if (first)
                    first->Reregistered();
                lock.lock();
                break;
            }
            // RegisterPeer() lists the observer before it connects, so a failed attempt leaves it
            // there. Without this the next attempt would list it twice.
            m_Observers.clear();
            // True only when stopping; a timeout goes on to the next attempt. The pauses run 100,
            // 200, 400, 800 and then 1000 ms each time.
            if (m_RetryWake.wait_for(lock, pause, [this] { return m_Stopping; }))
                return;
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        }
        m_Observers.assign(first ? 1 : 0, first);
    }
}

xpc_object_t CXpcWrapper::NewMessage(EMessage code) const
{
    xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_int64(m, "message", code);
    return m;
}

// The extra reference keeps the connection valid if another thread runs UnregisterPeer() while the
// caller is sending.
xpc_connection_t CXpcWrapper::Service() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Service ? xpc_retain(m_Service) : nullptr;
}

// Takes over the caller's reference to the message and releases it in every case. While
// unregistered, the message is dropped without notice.
void CXpcWrapper::Send(xpc_object_t message, bool ifRoom)
{
    if (xpc_connection_t service = Service()) {
        if (ifRoom)
            pyxa_xpc::SendMessageIfRoom(service, message);
        else
            xpc_connection_send_message(service, message);
        xpc_release(service);
    }
    xpc_release(message);
}

// The handler is found under the mutex but run after its release, because handlers lock it again
// through Observers(). XPC reads a missing or non-integer "message" as 0, which is eIsAlive.
void CXpcWrapper::MessageReceived(xpc_connection_t connection, xpc_object_t message)
{
    if (xpc_get_type(message) != XPC_TYPE_DICTIONARY)
        return; // errors and anything else
    Handler h = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Handlers.find(xpc_dictionary_get_int64(message, "message"));
        if (it != m_Handlers.end())
            h = it->second;
    }
    if (h)
        (this->*h)(connection, message);
}

void CXpcWrapper::SendVideoFrame(const std::string& identifier, IOSurfaceRef surface, int64_t timestamp,
                                 int64_t hostTime)
{
    xpc_object_t m = NewMessage(eVideoFrame);
    xpc_dictionary_set_string(m, "device", identifier.c_str());
    // Wraps a reference to the surface, so the pixels are shared with the receiver and not copied
    // into the message.
    xpc_object_t s = IOSurfaceCreateXPCObject(surface);
    xpc_dictionary_set_value(m, "video_frame", s);
    xpc_release(s);
    xpc_dictionary_set_int64(m, "timestamp", timestamp);
    xpc_dictionary_set_int64(m, "hosttime", hostTime);
    Send(m, true); // a late picture is worth less than a lost one
}

// Does not use Send(), because it has to tell the caller when there is no registration. True means
// the message was queued, not that a device exists.
bool CXpcWrapper::CreateDevice(const std::string& identifier, const std::string& name, int64_t resolution,
                               const std::vector<int64_t>& resolutions, uint32_t latency, int64_t hostTime)
{
    xpc_connection_t service = Service();
    if (!service)
        return false;
    xpc_object_t m = NewMessage(eCreateDevice);
    xpc_dictionary_set_int64(m, "resolution", resolution);
    xpc_dictionary_set_int64(m, "latency", latency);
    xpc_dictionary_set_int64(m, "hosttime", hostTime);
    xpc_dictionary_set_string(m, "device", identifier.c_str());
    xpc_dictionary_set_string(m, "device_name", name.c_str());
    for (int64_t r : resolutions)
        std::printf("%lld\n", static_cast<long long>(r));
    std::fflush(stdout);
    xpc_object_t list = IntArray(resolutions);
    xpc_dictionary_set_value(m, "resolutions", list);
    xpc_release(list);
    xpc_connection_send_message(service, m);
    xpc_release(m);
    xpc_release(service);
    return true;
}

void CXpcWrapper::RemoveDevice(const std::string& identifier)
{
    xpc_object_t m = NewMessage(eRemoveDevice);
    xpc_dictionary_set_string(m, "device", identifier.c_str());
    Send(m);
}

void CXpcWrapper::StartStream(const std::string& identifier, int64_t resolution)
{
    xpc_object_t m = NewMessage(eStartStream);
    xpc_dictionary_set_string(m, "device", identifier.c_str());
    xpc_dictionary_set_int64(m, "port", Port());
    xpc_dictionary_set_int64(m, "resolution", resolution);
    Send(m);
}

void CXpcWrapper::StopStream(const std::string& identifier)
{
    xpc_object_t m = NewMessage(eStopStream);
    xpc_dictionary_set_string(m, "device", identifier.c_str());
    xpc_dictionary_set_int64(m, "port", Port());
    Send(m);
}

// Only the server's table handles eDropsChanged and only the client's handles eResetDrops, so the
// count is meant for the server and the reset for clients.
void CXpcWrapper::NotifyDropsChanged(const std::string& identifier, int64_t drops)
{
    xpc_object_t m = NewMessage(eDropsChanged);
    xpc_dictionary_set_string(m, "device", identifier.c_str());
    xpc_dictionary_set_int64(m, "drops", drops);
    Send(m);
}

void CXpcWrapper::NotifyResetDrops(const std::string& identifier)
{
    xpc_object_t m = NewMessage(eResetDrops);
    xpc_dictionary_set_string(m, "device", identifier.c_str());
    Send(m);
}

// Blocks for the reply without holding the mutex. An empty result can mean no devices, no
// registration or a failed request.
void CXpcWrapper::ListDevices(std::vector<SCameraPreferences::CameraDescription>& out)
{
    out.clear();
    xpc_connection_t service = Service();
    if (!service)
        return;
    xpc_object_t m = NewMessage(eListDevices);
    xpc_object_t reply = xpc_connection_send_message_with_reply_sync(service, m);
    xpc_release(m);
    xpc_release(service);
    if (xpc_get_type(reply) == XPC_TYPE_DICTIONARY) {
        xpc_object_t devices = xpc_dictionary_get_value(reply, "devices");
        for (size_t i = 0; i < xpc_array_get_count(devices); ++i) {
            xpc_object_t d = xpc_array_get_value(devices, i);
            if (xpc_get_type(d) != XPC_TYPE_DICTIONARY)
                continue;
            SCameraPreferences::CameraDescription c;
            c.identifier = c.description = Text(d, "key_descr");
            c.name = Text(d, "key_name");
            c.resolution = xpc_dictionary_get_int64(d, "key_resol");
            c.latency = static_cast<uint32_t>(xpc_dictionary_get_int64(d, "key_latency"));
            c.time = xpc_dictionary_get_int64(d, "key_time");
            c.resolutions = Ints(xpc_dictionary_get_value(d, "resolutions"));
            LOG_INFO("resolutions_available - %zu", c.resolutions.size());
            out.push_back(std::move(c));
        }
    }
    xpc_release(reply);
}

void CXpcWrapper::IsAlive(xpc_connection_t connection, xpc_object_t message)
{
    // Null when the sender did not ask for a reply; then nothing is sent.
    if (xpc_object_t reply = xpc_dictionary_create_reply(message)) {
        xpc_dictionary_set_bool(reply, "alive", true);
        xpc_connection_send_message(connection, reply);
        xpc_release(reply);
    }
}

// The lookup returns a reference that is released once the last observer has returned, so an
// observer that keeps the surface longer must retain it. If the lookup fails, the frame is
// dropped.
void CXpcWrapper::VideoFrame(xpc_connection_t, xpc_object_t message)
{
    IOSurfaceRef surface = IOSurfaceLookupFromXPCObject(xpc_dictionary_get_value(message, "video_frame"));
    if (!surface)
        return;
    const std::string device = Text(message, "device");
    for (IObserver* o : Observers())
        o->VideoFrameReady(device, surface, xpc_dictionary_get_int64(message, "timestamp"),
                           xpc_dictionary_get_int64(message, "hosttime"));
    CFRelease(surface);
}

void CXpcWrapper::DeviceCreated(xpc_connection_t, xpc_object_t message)
{
    const std::string device = Text(message, "device"), name = Text(message, "device_name");
    LOG_INFO("%s, %s", device.c_str(), name.c_str());
    for (IObserver* o : Observers())
        o->DeviceAdded(device, name, xpc_dictionary_get_int64(message, "resolution"),
                       Ints(xpc_dictionary_get_value(message, "resolutions")),
                       static_cast<uint32_t>(xpc_dictionary_get_int64(message, "latency")),
                       xpc_dictionary_get_int64(message, "hosttime"),
                       xpc_dictionary_get_int64(message, "mem_size"));
}

void CXpcWrapper::DeviceRemovedMessage(xpc_connection_t connection, xpc_object_t message)
{
    const std::string device = Text(message, "device");
    for (IObserver* o : Observers())
        o->DeviceRemoved(device);
    // Sent after the observers have returned, so a sender that waits for this empty reply knows
    // the removal has been handled.
    if (xpc_object_t reply = xpc_dictionary_create_reply(message)) {
        xpc_connection_send_message(connection, reply);
        xpc_release(reply);
    }
}

void CXpcWrapper::DeviceStartStream(xpc_connection_t, xpc_object_t message)
{
    const std::string device = Text(message, "device");
    LOG_INFO("%s", device.c_str());
    for (IObserver* o : Observers())
        o->DeviceStreamStart(device, xpc_dictionary_get_int64(message, "resolution"),
                             xpc_dictionary_get_int64(message, "port"));
}

void CXpcWrapper::DeviceStopStream(xpc_connection_t, xpc_object_t message)
{
    const std::string device = Text(message, "device");
    LOG_INFO("%s", device.c_str());
    for (IObserver* o : Observers())
        o->DeviceStreamStop(device, xpc_dictionary_get_int64(message, "port"));
}

void CXpcWrapper::ShowStatisticsMessage(xpc_connection_t, xpc_object_t)
{
    for (IObserver* o : Observers())
        o->ShowStatistics();
}

void CXpcWrapper::DropsChanged(xpc_connection_t, xpc_object_t message)
{
    const std::string device = Text(message, "device");
    for (IObserver* o : Observers())
        o->DeviceDrops(device, xpc_dictionary_get_int64(message, "drops"));
}

void CXpcWrapper::ResetDrops(xpc_connection_t, xpc_object_t message)
{
    const std::string device = Text(message, "device");
    for (IObserver* o : Observers())
        o->DeviceResetDrops(device);
}
