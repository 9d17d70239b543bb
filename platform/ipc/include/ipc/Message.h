// The messages of the transport between the processes of this system.
//
// One message is one SOCK_SEQPACKET datagram: a 28-byte header, then a body that is a binary
// property list (or nothing), with up to kMaxDescriptors descriptors attached (SCM_RIGHTS).
// Header, little-endian:
//   0  u32 magic 'PYXI'     4  u16 version (1)     6  u8 kind     7  u8 descriptor count
//   8  u32 type             12 i32 status          16 u64 id      24 u32 body length
// A request carries an id that its reply repeats; a notification carries id 0. Only replies
// carry a status. Decoding checks every field against the datagram and the descriptors that
// came with it; anything else is refused.
#pragma once

#include <CoreFoundation/CFRuntime.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pyxa_ipc {

enum class Kind : uint8_t
{
    Request = 1,
    Reply = 2,
    Notification = 3,
};

constexpr uint32_t kMagic = 0x49585950; // "PYXI" on the wire
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 28;
constexpr size_t kMaxMessageSize = 128 * 1024;
constexpr size_t kMaxDescriptors = 16;

// Statuses of the transport itself, as replies report them.
enum Status : int32_t
{
    kOk = 0,
    kTimedOut = -30001,   // no reply within the request's time-out
    kPeerClosed = -30002, // the connection closed before the reply
    kSendFailed = -30003, // the message could not be sent (too large, or the peer does not read)
    kBusy = -30004,       // the peer's queue of unhandled messages is full
    kNotHandled = -30005, // the peer has no handler for requests, or dropped the request unanswered
    kBadMessage = -30006, // the body has no property-list form
};

// One owned descriptor, closed with the object.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_Fd(fd) {}
    Fd(Fd&& other) noexcept : m_Fd(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int Get() const { return m_Fd; }
    explicit operator bool() const { return m_Fd >= 0; }
    // Gives up ownership.
    int Release();

private:
    int m_Fd = -1;
};

using Body = NSRef<const NSObject>;

struct Message
{
    Kind kind = Kind::Notification;
    uint32_t type = 0; // the operation or notification code of the protocol above the transport
    int32_t status = kOk;
    uint64_t id = 0;
    Body body;           // a property list, or null
    std::vector<Fd> fds; // received descriptors, owned by the message
    pid_t sender = 0;    // the process that sent a received message, as the kernel tells; 0 if not

    CFTypeRef Value() const { return body.get(); }
    // The body when it is a dictionary, else null.
    CFDictionaryRef Dictionary() const;
};

// Takes a reference of its own to a property-list value (null stays null).
Body MakeBody(CFTypeRef value);

// The header and body of `m` (its descriptors travel beside). False, with a reason, when the body
// has no property-list form or the message would be larger than kMaxMessageSize.
bool Encode(const Message& m, size_t fdCount, std::vector<uint8_t>& out, std::string* error);
// Reads one datagram that came with `fds`; on success they move into `out`. False, with a
// reason, for anything malformed; the descriptors are then closed.
bool Decode(const uint8_t* data, size_t size, std::vector<Fd> fds, Message& out, std::string* error);

} // namespace pyxa_ipc
