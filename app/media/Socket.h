// Thin layer over BSD sockets for the UDP clients of the media side (PVTP receiver, clock probe).
// Hosts are numeric address texts; failures are reported by result, with diagnostic lines on the
// log stream or as core error lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct addrinfo;
struct sockaddr;

class AddrInfo
{
public:
    AddrInfo(const addrinfo& info, uint32_t kind);
    virtual ~AddrInfo() = default;

    int32_t flags = 0;
    int32_t family = 0;
    int32_t socketType = 0;
    int32_t protocol = 0;
    uint32_t addressLength = 0;
    std::vector<uint8_t> address;
    std::string addressText; // numeric text of an IPv4 or IPv6 address, else empty
    std::string interfaceName;
    uint32_t kind = 0;
};

class Socket
{
public:
    virtual bool openConnected(const sockaddr* address, uint16_t port) = 0;
    virtual ~Socket();

    bool createDescriptor();
    bool bind(const std::string& address, uint32_t port);
    bool connect(const std::string& remoteAddress, uint32_t port, const std::string& interfaceName);
    bool setNonBlockMode();
    bool setReuseAddress(int value);
    bool setNetServiceType(int value);
    bool setSendLowWatermark(int value);
    bool setReceiveLowWatermark(int value);
    void prepareInterfacesList();
    void close();
    int getDescriptor() const { return m_Descriptor; }

    const std::shared_ptr<AddrInfo>& getLocalAddress() const { return m_LocalAddress; }
    // Address family of the open descriptor (AF_UNSPEC while closed).
    int getFamily() const { return m_Family; }

protected:
    Socket(int32_t socketType, int32_t protocol, const std::string& host, uint32_t port);

    bool setLowWatermark(int option, int value);

    int32_t m_SocketType;
    int32_t m_Protocol;
    std::string m_Host;
    uint32_t m_Port;
    int m_Descriptor = -1;
    int m_Family = 0;
    std::shared_ptr<AddrInfo> m_LocalAddress;
    // address text -> (interface name, netmask text)
    std::unordered_map<std::string, std::pair<std::string, std::string>> m_Interfaces;
};

class UDPSocket : public Socket
{
public:
    UDPSocket(const std::string& host, uint32_t port);
    ~UDPSocket() override;

    bool openConnected(const sockaddr* address, uint16_t port) override;
};
