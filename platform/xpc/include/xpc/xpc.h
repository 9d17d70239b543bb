// Inter-process messages: the subset of the platform's XPC interface that the camera plug-in and
// its assistant use, over the transport of platform/ipc.
//
// Objects. Reference-counted values (xpc_retain, xpc_release): dictionaries, arrays, 64-bit
// integers, Booleans, strings, data, endpoints, surfaces (IOSurface/IOSurfaceXPC.h), connections
// and errors. A dictionary or array takes a reference to the values put in it; the getters return
// values the caller does not own.
//
// Connections. A named service is a socket of the runtime folder ("xpc.<name>"): a connection to
// it is made at resume; once it was up and then went away, its event handler hears
// XPC_ERROR_CONNECTION_INTERRUPTED once, and the next send connects again. A connection made
// while nobody listens hears XPC_ERROR_CONNECTION_INVALID and its sends fail. A listener of a
// named service (XPC_CONNECTION_MACH_SERVICE_LISTENER) hands each new peer to its event handler
// as a connection; so does an anonymous listener (xpc_connection_create with no name), whose
// peers come through the endpoints made from it: each endpoint that travels in a message is a
// socket pair, one end kept as a new peer of the listener, the other sent along, so that only a
// process that received the endpoint can reach the listener.
//
// Threads. Event handlers run on a thread of the connection (the transport's delivery thread),
// one event at a time in arrival order, never under a lock of the caller; the queue argument is
// accepted and not used. A handler is not called any more once xpc_connection_cancel returns,
// unless cancel was called from that handler. Synchronous sends wait at most a time-out
// (xpc_connection_set_reply_timeout, 5 s by default) and then answer an error, so that a hung
// peer never blocks its caller for good.
//
// Who is at the other end: xpc_connection_get_pid, xpc_connection_get_euid, and the stand-in
// extensions below. A peer is known from its first message on (platform/ipc/Connection.h): the
// process that sent it, its executable and start time.
#pragma once

#include <dispatch/dispatch.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

struct xpc_object_s;
typedef xpc_object_s* xpc_object_t;
typedef xpc_object_t xpc_connection_t;
typedef xpc_object_t xpc_endpoint_t;

struct _xpc_type_s;
typedef const _xpc_type_s* xpc_type_t;

typedef std::function<void(xpc_object_t object)> xpc_handler_t;

extern "C" {

extern const _xpc_type_s _xpc_type_dictionary, _xpc_type_array, _xpc_type_int64, _xpc_type_bool,
    _xpc_type_string, _xpc_type_data, _xpc_type_endpoint, _xpc_type_connection, _xpc_type_error,
    _xpc_type_surface;
extern xpc_object_s _xpc_error_connection_interrupted, _xpc_error_connection_invalid;

} // extern "C"

#define XPC_TYPE_DICTIONARY (&_xpc_type_dictionary)
#define XPC_TYPE_ARRAY (&_xpc_type_array)
#define XPC_TYPE_INT64 (&_xpc_type_int64)
#define XPC_TYPE_BOOL (&_xpc_type_bool)
#define XPC_TYPE_STRING (&_xpc_type_string)
#define XPC_TYPE_DATA (&_xpc_type_data)
#define XPC_TYPE_ENDPOINT (&_xpc_type_endpoint)
#define XPC_TYPE_CONNECTION (&_xpc_type_connection)
#define XPC_TYPE_ERROR (&_xpc_type_error)

#define XPC_ERROR_CONNECTION_INTERRUPTED (&_xpc_error_connection_interrupted)
#define XPC_ERROR_CONNECTION_INVALID (&_xpc_error_connection_invalid)
#define XPC_ERROR_KEY_DESCRIPTION "XPCErrorDescription"

#define XPC_CONNECTION_MACH_SERVICE_LISTENER (1 << 0)
#define XPC_ARRAY_APPEND ((size_t)-1)

extern "C" {

xpc_object_t xpc_retain(xpc_object_t object);
void xpc_release(xpc_object_t object);
xpc_type_t xpc_get_type(xpc_object_t object);
// A text for logs, owned by the caller (free()).
char* xpc_copy_description(xpc_object_t object);

xpc_object_t xpc_int64_create(int64_t value);
int64_t xpc_int64_get_value(xpc_object_t object);
xpc_object_t xpc_bool_create(bool value);
bool xpc_bool_get_value(xpc_object_t object);
xpc_object_t xpc_string_create(const char* string);
const char* xpc_string_get_string_ptr(xpc_object_t object);
xpc_object_t xpc_data_create(const void* bytes, size_t length);

xpc_object_t xpc_array_create(const xpc_object_t* objects, size_t count);
size_t xpc_array_get_count(xpc_object_t array);
void xpc_array_append_value(xpc_object_t array, xpc_object_t value);
xpc_object_t xpc_array_get_value(xpc_object_t array, size_t index);
void xpc_array_set_int64(xpc_object_t array, size_t index, int64_t value);
int64_t xpc_array_get_int64(xpc_object_t array, size_t index);

xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values, size_t count);
// The reply to a message that its sender waits for; null for any other dictionary.
xpc_object_t xpc_dictionary_create_reply(xpc_object_t original);
// The connection a received message came over (not owned); null for one made here.
xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t dictionary);
size_t xpc_dictionary_get_count(xpc_object_t dictionary);
void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value);
xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_int64(xpc_object_t dictionary, const char* key, int64_t value);
int64_t xpc_dictionary_get_int64(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value);
bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* string);
const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key);

xpc_connection_t xpc_connection_create(const char* name, dispatch_queue_t targetq);
xpc_connection_t xpc_connection_create_mach_service(const char* name, dispatch_queue_t targetq,
                                                    uint64_t flags);
xpc_endpoint_t xpc_endpoint_create(xpc_connection_t listener);
xpc_connection_t xpc_connection_create_from_endpoint(xpc_endpoint_t endpoint);
void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler);
void xpc_connection_resume(xpc_connection_t connection);
void xpc_connection_suspend(xpc_connection_t connection);
void xpc_connection_cancel(xpc_connection_t connection);
void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message);
// The reply, owned by the caller: a dictionary, or an error (XPC_TYPE_ERROR) when the
// connection failed or the reply did not come in time.
xpc_object_t xpc_connection_send_message_with_reply_sync(xpc_connection_t connection, xpc_object_t message);
pid_t xpc_connection_get_pid(xpc_connection_t connection);
uid_t xpc_connection_get_euid(xpc_connection_t connection);

} // extern "C"

namespace pyxa_xpc {

// Stand-in extensions.
// How long synchronous sends on `connection` wait for their reply.
void SetReplyTimeout(xpc_connection_t connection, std::chrono::milliseconds timeout);
// Sends only when the peer has room now (for pictures, where a late one is worth less than a
// lost one); false when it was not sent.
bool SendMessageIfRoom(xpc_connection_t connection, xpc_object_t message);
// Whether the peer runs `executable` (compared as canonical paths at its first message).
bool PeerIsTrusted(xpc_connection_t connection, const std::string& executable);
// Whether pictures (surfaces) in the messages of a peer that a named service's listener accepted
// are taken. They are not until the service says so for the peer it trusts to send them: a
// message that carries one is dropped, and nothing of it mapped. Other connections take them.
void AcceptSurfacesFrom(xpc_connection_t connection, bool accept);
// Whether a received message came from the process its connection's peer was identified as.
bool MessageIsFromPeer(xpc_object_t message);
// MessageIsFromPeer, and that process still runs `executable` and is still the same process (for
// what only the trusted program may ask; it reads /proc).
bool MessageIsFromTrustedPeer(xpc_object_t message, const std::string& executable);
// The socket name of a named service in the runtime folder.
std::string ServiceSocketName(const std::string& name);

} // namespace pyxa_xpc
