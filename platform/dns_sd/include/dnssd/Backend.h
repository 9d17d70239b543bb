#pragma once

// How the dns_sd layer reaches a DNS-SD implementation. The default backend talks to the
// Avahi daemon; tests install the scripted one. A backend delivers replies with the Post
// functions, from any thread; it must post nothing to a reference after Stop returned.

#include <dns_sd.h>

#include <netinet/in.h>

#include <string>
#include <vector>

namespace dnssd {

class IBackend
{
public:
    virtual ~IBackend() = default;

    virtual DNSServiceErrorType StartBrowse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                            const std::string& type, const std::string& domain) = 0;
    virtual DNSServiceErrorType StartResolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                             const std::string& name, const std::string& type,
                                             const std::string& domain) = 0;
    virtual DNSServiceErrorType StartAddrInfo(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                              DNSServiceProtocol protocol, const std::string& host) = 0;
    virtual DNSServiceErrorType StartQuery(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                           const std::string& fullName, uint16_t rrtype,
                                           uint16_t rrclass) = 0;
    // port in host byte order, txt in wire form
    virtual DNSServiceErrorType StartRegister(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                              const std::string& name, const std::string& type,
                                              const std::string& domain, const std::string& host,
                                              uint16_t port, const std::vector<uint8_t>& txt) = 0;
    virtual DNSServiceErrorType UpdateTxt(DNSServiceRef ref, const std::vector<uint8_t>& txt) = 0;
    // Ends the reference's operation; no reply is posted to it afterwards.
    virtual void Stop(DNSServiceRef ref) = 0;
};

// Installs a backend for the operations started from now on; null restores the default.
// Returns the backend that was installed before.
IBackend* SetBackend(IBackend* backend);

// The backend that a reference was started with.
IBackend* BackendOf(DNSServiceRef ref);
DNSServiceFlags FlagsOf(DNSServiceRef ref);

void PostBrowse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex, DNSServiceErrorType err,
                const std::string& name, const std::string& type, const std::string& domain);
void PostResolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex, DNSServiceErrorType err,
                 const std::string& fullName, const std::string& host, uint16_t port,
                 const std::vector<uint8_t>& txt);
void PostAddrInfo(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex, DNSServiceErrorType err,
                  const std::string& host, const sockaddr_in& address, uint32_t ttl);
void PostQuery(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex, DNSServiceErrorType err,
               const std::string& fullName, uint16_t rrtype, uint16_t rrclass,
               const std::vector<uint8_t>& rdata, uint32_t ttl);
void PostRegister(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType err, const std::string& name,
                  const std::string& type, const std::string& domain);
// The connection behind the reference is gone: DNSServiceProcessResult returns err once.
void PostFailure(DNSServiceRef ref, DNSServiceErrorType err);

// Builds a TXT record in wire form; items longer than 255 bytes are cut.
std::vector<uint8_t> MakeTxtRecord(const std::vector<std::string>& items);

} // namespace dnssd
