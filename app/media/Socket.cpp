/*
 * Wraps one socket descriptor together with the address lookups it needs. The descriptor comes
 * either from createDescriptor, which takes the family from the numeric host, or from
 * openConnected, which creates and connects in one step; bind, connect and the option setters fail
 * until one of them has succeeded. For IPv6, bind and connect also need an interface index, which
 * they can find by looking a local address up in a table of interfaces rebuilt for each lookup.
 * Failure is reported as false, and closing the socket allows a new descriptor to be made.
 */
#include "media/Socket.h"

#include "media/LogStream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Text of an IPv4 or IPv6 socket address; empty for other families. No "%scope" suffix.
std::string NumericText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!address)
        return {};
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)))
            return text;
    } else if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)))
            return text;
    }
    return {};
}

// Frees the getaddrinfo results on each return path of the function that owns it; after a failed
// lookup head is still null and nothing is freed.
struct AddrInfoList
{
    addrinfo* head = nullptr;
    ~AddrInfoList()
    {
        if (head)
            freeaddrinfo(head);
    }
};

// Network service types of the socket option are mapped onto Linux socket priorities
// (0 to 6 need no privilege): background lowest, voice highest.
int ServiceTypeToPriority(int serviceType)
{
    // Indexed by service type: type 4 (voice) gives priority 6, type 7 (operations) gives 2.
    static const int kPriority[] = {0 /*best effort*/,  1 /*background*/, 5 /*signalling*/,
                                    5 /*video*/,        6 /*voice*/,      4 /*responsive*/,
                                    4 /*av streaming*/, 2 /*operations*/, 4 /*responsive data*/};
    // The -1 for a type outside 0 to 8 becomes EINVAL in setNetServiceType.
    if (serviceType < 0 || serviceType >= static_cast<int>(sizeof(kPriority) / sizeof(kPriority[0])))
        return -1;
    return kPriority[serviceType];
}

} // namespace

AddrInfo::AddrInfo(const addrinfo& info, uint32_t kind_)
    : flags(info.ai_flags), family(info.ai_family), socketType(info.ai_socktype), protocol(info.ai_protocol),
      addressLength(info.ai_addrlen), kind(kind_)
{
    // The bytes are copied because the addrinfo belongs to a list that is freed when the lookup's
    // owner goes out of scope, while this object lives on.
    if (info.ai_addr && info.ai_addrlen > 0) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(info.ai_addr);
        address.assign(bytes, bytes + info.ai_addrlen);
    }
    if (family == AF_INET || family == AF_INET6)
        addressText = NumericText(info.ai_addr);
}

Socket::Socket(int32_t socketType, int32_t protocol, const std::string& host, uint32_t port)
    : m_SocketType(socketType), m_Protocol(protocol), m_Host(host), m_Port(port)
{
}

Socket::~Socket()
{
    close();
}

bool Socket::createDescriptor()
{
    // An open descriptor is not replaced: the call fails and changes nothing until close() has
    // run.
    if (m_Descriptor >= 0)
        return false;

    // Once resolved, the address stays in m_LocalAddress. As close() does not clear it, a later
    // call skips the lookup and goes straight to creating the socket.
    if (!m_LocalAddress) {
        if (m_Host.empty()) {
            // An empty host gives an IPv6 socket without any lookup, and m_LocalAddress stays
            // null; connect then takes its family from m_Family.
            const int fd = ::socket(AF_INET6, m_SocketType, m_Protocol);
            if (fd < 0)
                return false;
            m_Descriptor = fd;
            m_Family = AF_INET6;
            return true;
        }
        addrinfo hints{};
        // Both parts must be numeric, so no name service is asked and a host name fails here. The
        // form of the text decides between IPv4 and IPv6, as the family is left open.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = m_SocketType;
        hints.ai_protocol = m_Protocol;
        AddrInfoList results;
        const std::string service = std::to_string(m_Port);
        const int rc = getaddrinfo(m_Host.c_str(), service.c_str(), &hints, &results.head);
        if (rc != 0) {
            CoreLogError("Socket::Failed to createDescriptor():getaddrinfo() socket: %d - %s", rc,
                         gai_strerror(rc));
            return false;
        }
        for (addrinfo* it = results.head; it; it = it->ai_next) {
            // A trial socket shows whether the system supports this family. It is closed at once,
            // and the first result that passes becomes the local address for the real socket
            // below.
            const int trial = ::socket(it->ai_family, m_SocketType, m_Protocol);
            if (trial < 0) {
                const int err = errno;
                CoreLogError("Failed to createDescriptor %d - %s", err, strerror(err));
                continue;
            }
            m_LocalAddress = std::make_shared<AddrInfo>(*it, 2);
            ::close(trial);
            break;
        }
        if (!m_LocalAddress)
            return false;
    }

    const int fd = ::socket(m_LocalAddress->family, m_SocketType, m_Protocol);
    if (fd < 0)
        return false;
    m_Descriptor = fd;
    m_Family = m_LocalAddress->family;
    return true;
}

bool Socket::bind(const std::string& address, uint32_t port)
{
    if (m_Descriptor < 0)
        return false;

    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV | AI_V4MAPPED | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = m_SocketType;
    hints.ai_protocol = m_Protocol;
    AddrInfoList results;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &results.head);
    if (rc != 0) {
        GetLogStream() << "Failed to bind local socket " << rc << " - " << gai_strerror(rc) << "\n";
        return false;
    }

    // Results are tried in turn; one whose family does not suit the descriptor makes ::bind fail,
    // and the loop goes on to the next.
    for (addrinfo* it = results.head; it; it = it->ai_next) {
        int result = -1;
        if (it->ai_family == AF_INET) {
            sockaddr_in in{};
            in.sin_family = static_cast<sa_family_t>(it->ai_family);
            in.sin_port = htons(static_cast<uint16_t>(port));
            // A literal address is taken from the text itself; a host name does not parse and
            // falls back to the resolved address.
            if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1)
                in.sin_addr = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr;
            result = ::bind(m_Descriptor, reinterpret_cast<const sockaddr*>(&in), sizeof(in));
        } else if (it->ai_family == AF_INET6) {
            prepareInterfacesList();
            // The key is the text that inet_ntop produces, so the address must be spelled that way
            // (lower case, zeros compressed) and belong to a local interface. If it is not found,
            // bind ends here without trying further results.
            const auto found = m_Interfaces.find(address);
            if (found == m_Interfaces.end())
                return false;
            sockaddr_in6 in6{};
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(static_cast<uint16_t>(port));
            // A link-local address can exist on several links at once, so the kernel needs the
            // index of the interface to tell which one is meant.
            in6.sin6_scope_id = if_nametoindex(found->second.first.c_str());
            if (inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) != 1)
                in6.sin6_addr = reinterpret_cast<const sockaddr_in6*>(it->ai_addr)->sin6_addr;
            result = ::bind(m_Descriptor, reinterpret_cast<const sockaddr*>(&in6), sizeof(in6));
        } else {
            continue;
        }
        if (result == 0)
            return true;
        const int err = errno;
        GetLogStream() << "Failed to bind local socket " << err << " - " << strerror(err) << "\n";
    }
    return false;
}

bool Socket::connect(const std::string& remoteAddress, uint32_t port, const std::string& interfaceName)
{
    if (m_Descriptor < 0)
        return false;

    addrinfo hints{};
    // When the socket is IPv6, AI_V4MAPPED lets a remote host that has only IPv4 resolve to a
    // mapped IPv6 address, which keeps the results in the socket's family. AI_ADDRCONFIG leaves
    // out families that this machine has no address for.
    hints.ai_flags = AI_NUMERICSERV | AI_V4MAPPED | AI_ADDRCONFIG;
    hints.ai_family = m_LocalAddress ? m_LocalAddress->family : m_Family;
    hints.ai_socktype = m_SocketType;
    hints.ai_protocol = m_Protocol;
    AddrInfoList results;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(remoteAddress.c_str(), service.c_str(), &hints, &results.head);
    if (rc != 0) {
        GetLogStream() << "Failed to resolve remote host " << remoteAddress << " with error:" << rc << " - "
                       << gai_strerror(rc) << "\n";
        return false;
    }

    int lastError = 0;
    for (addrinfo* it = results.head; it; it = it->ai_next) {
        if (it->ai_family == AF_INET6) {
            // The scope is written into the result entry itself, which ::connect reads below and
            // which is freed on return.
            auto* in6 = reinterpret_cast<sockaddr_in6*>(it->ai_addr);
            if (!interfaceName.empty()) {
                in6->sin6_scope_id = if_nametoindex(interfaceName.c_str());
            } else {
                prepareInterfacesList();
                // Without an interface name, the interface that carries m_Host gives the scope.
                // The table holds no empty key, so a socket made with an empty host needs a name
                // here to connect over IPv6.
                const auto found = m_Interfaces.find(m_Host);
                if (found == m_Interfaces.end())
                    return false;
                in6->sin6_scope_id = if_nametoindex(found->second.first.c_str());
            }
        }
        // On a datagram socket this only records the peer and completes at once. EINPROGRESS
        // counts as a failure, so a stream socket has to be connected before setNonBlockMode.
        if (::connect(m_Descriptor, it->ai_addr, it->ai_addrlen) == 0)
            return true;
        lastError = errno;
        GetLogStream() << "Failed to connect socket " << lastError << " - " << strerror(lastError) << "\n";
    }
    GetLogStream() << "Failed to connect socket " << lastError << " - " << strerror(lastError) << "\n";
    return false;
}

bool Socket::setNonBlockMode()
{
    if (m_Descriptor < 0)
        return false;
    const int flags = fcntl(m_Descriptor, F_GETFL);
    if (flags < 0)
        return false;
    // The flags read above are passed back with the new one, since F_SETFL replaces the whole set.
    return fcntl(m_Descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool Socket::setReuseAddress(int value)
{
    if (m_Descriptor < 0)
        return false;
    return setsockopt(m_Descriptor, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) == 0;
}

bool Socket::setNetServiceType(int value)
{
    const int priority = ServiceTypeToPriority(value);
    // A closed socket and an unknown type set errno themselves, so that they share the log line
    // below with a failed setsockopt.
    int result = -1;
    if (m_Descriptor < 0)
        errno = EBADF;
    else if (priority < 0)
        errno = EINVAL;
    else
        result = setsockopt(m_Descriptor, SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority));
    if (result != 0) {
        GetLogStream() << "Socket::setNetServiceType " << value << " failed with errno " << errno << "\n";
        return false;
    }
    return true;
}

bool Socket::setLowWatermark(int option, int value)
{
    if (m_Descriptor < 0)
        return false;
    int current = 0;
    socklen_t length = sizeof(current);
    if (getsockopt(m_Descriptor, SOL_SOCKET, option, &current, &length) != 0)
        return false;
    // A value already in place succeeds without a set call. This matters for SO_SNDLOWAT, which
    // Linux reports as 1 but does not let anyone change: asking for 1 works, another value fails.
    if (current == value)
        return true;
    return setsockopt(m_Descriptor, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

bool Socket::setSendLowWatermark(int value)
{
    return setLowWatermark(SO_SNDLOWAT, value);
}

bool Socket::setReceiveLowWatermark(int value)
{
    return setLowWatermark(SO_RCVLOWAT, value);
}

void Socket::prepareInterfacesList()
{
    // Cleared first, so if getifaddrs fails the table is empty and the lookups in bind and connect
    // find nothing, rather than using old entries.
    m_Interfaces.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        GetLogStream() << "Socket::prepareInterfacesList getifaddrs returned " << -1 << " errno is " << errno
                       << "\n";
        return;
    }
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, and entries of other families have
        // no text to serve as a key.
        if (!it->ifa_addr || (it->ifa_addr->sa_family != AF_INET && it->ifa_addr->sa_family != AF_INET6))
            continue;
        const std::string text = NumericText(it->ifa_addr);
        if (text.empty())
            continue;
        // Maps the address text to the interface name and netmask text. If two interfaces carry
        // the same address, the later one in the list wins.
        m_Interfaces[text] = {it->ifa_name ? it->ifa_name : "", NumericText(it->ifa_netmask)};
    }
    freeifaddrs(list);
}

void Socket::close()
{
    if (m_Descriptor >= 0) {
        ::close(m_Descriptor);
        // The reset makes a second close harmless, such as the one in the destructor. Host, port
        // and local address stay, so createDescriptor can open the socket again.
        m_Descriptor = -1;
        m_Family = 0;
    }
}

// No descriptor exists yet after construction; createDescriptor or openConnected makes it.
UDPSocket::UDPSocket(const std::string& host, uint32_t port) : Socket(SOCK_DGRAM, IPPROTO_UDP, host, port)
{
    GetLogStream() << "Creating UDP socket with host: " << host << " and port: " << port << "\n";
}

UDPSocket::~UDPSocket()
{
    GetLogStream() << "UDPSocket::~UDPSocket()"
                   << "\n";
}

// The new descriptor is made and connected before the held one is touched, so a failure leaves the
// current socket in use.
bool UDPSocket::openConnected(const sockaddr* address, uint16_t port)
{
    if (!address)
        return false;
    const int family = address->sa_family;
    const int fd = ::socket(family, m_SocketType, m_Protocol);
    if (fd < 0)
        return false;
    int result = 0;
    if (family == AF_INET6) {
        sockaddr_in6 in6;
        // Works on a copy, so that the caller's address keeps its own port; an IPv6 scope is
        // carried over with it. The caller must pass a complete structure for its family, because
        // its full size is read.
        memcpy(&in6, address, sizeof(in6));
        in6.sin6_port = htons(port);
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&in6), sizeof(in6));
    } else if (family == AF_INET) {
        sockaddr_in in;
        memcpy(&in, address, sizeof(in));
        in.sin_port = htons(port);
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof(in));
    }
    // Until it is stored in m_Descriptor, nothing else owns fd, so it has to be closed here.
    if (result != 0) {
        ::close(fd);
        return false;
    }
    // A socket opened again replaces the one held.
    close();
    m_Descriptor = fd;
    m_Family = family;
    return true;
}
