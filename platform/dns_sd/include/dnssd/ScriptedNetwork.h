#pragma once

// An in-process DNS-SD network for tests. While an instance exists it is the dns_sd backend:
// services announced here (or registered through DNSServiceRegister) are browsed, resolved,
// looked up and queried as on a network, and the test scripts every change. Replies reach the
// references' sockets like real ones; nothing leaves the process.

#include <dnssd/Backend.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace dnssd {

class CScriptedNetwork : public IBackend
{
public:
    struct SService
    {
        std::string m_Name;
        std::string m_Type; // "_zr-cameraman._tcp"
        std::string m_Domain = "local.";
        uint32_t m_IfIndex = 1;
        std::string m_Host;             // "camera.local."
        uint16_t m_Port = 0;            // host byte order
        std::vector<std::string> m_Txt; // "key=value" items
    };

    // What an operation was started with, for checking the flags a caller passes.
    struct SStart
    {
        std::string m_Kind; // "browse", "resolve", "addrinfo", "query", "register"
        DNSServiceFlags m_Flags;
        uint32_t m_IfIndex;
        std::string m_Subject; // type, instance name, host or full name
        uint16_t m_RRType;
    };

    CScriptedNetwork();
    ~CScriptedNetwork() override;

    // Announces a service on its interface (another interface of the same name is a second
    // announcement); an existing announcement on that interface is replaced.
    void Announce(const SService& service);
    // Withdraws the announcement of the interface; 0 withdraws it from every interface.
    void Withdraw(const std::string& name, const std::string& type, uint32_t ifIndex = 0);
    // The service changes its TXT record: record queries see the old record go and the new come.
    void UpdateTxt(const std::string& name, const std::string& type, const std::vector<std::string>& txt);
    // The service moves to another port: record queries see a new SRV record.
    void UpdatePort(const std::string& name, const std::string& type, uint16_t port);
    // The IPv4 address that a host name has on an interface (0: on every interface).
    void SetHostAddress(const std::string& host, const std::string& ipv4, uint32_t ifIndex = 0);

    // While held, resolves get no reply until ReleaseResolves.
    void HoldResolves(bool hold);
    void ReleaseResolves();
    // Resolves started with the time-out flag that have not completed get kDNSServiceErr_Timeout.
    void TimeOutResolves();
    // The next operation of that kind ("browse", "resolve", ...) fails to start with err.
    void FailNextStart(const std::string& kind, DNSServiceErrorType err);
    // Every browse of the type gets an error reply.
    void BrowseError(const std::string& type, DNSServiceErrorType err);
    // Every reference loses its connection, as when the daemon stops.
    void FailAll(DNSServiceErrorType err);

    // Operations running now, by kind.
    int Active(const std::string& kind) const;
    std::vector<SStart> Starts() const;

    // Full service name as the platform writes it: escaped instance, type and domain.
    static std::string FullName(const std::string& name, const std::string& type, const std::string& domain);

    DNSServiceErrorType StartBrowse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                    const std::string& type, const std::string& domain) override;
    DNSServiceErrorType StartResolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                     const std::string& name, const std::string& type,
                                     const std::string& domain) override;
    DNSServiceErrorType StartAddrInfo(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                      DNSServiceProtocol protocol, const std::string& host) override;
    DNSServiceErrorType StartQuery(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                   const std::string& fullName, uint16_t rrtype, uint16_t rrclass) override;
    DNSServiceErrorType StartRegister(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                      const std::string& name, const std::string& type,
                                      const std::string& domain, const std::string& host, uint16_t port,
                                      const std::vector<uint8_t>& txt) override;
    DNSServiceErrorType UpdateTxt(DNSServiceRef ref, const std::vector<uint8_t>& txt) override;
    void Stop(DNSServiceRef ref) override;

private:
    struct SOp
    {
        std::string m_Kind;
        DNSServiceFlags m_Flags = 0;
        uint32_t m_IfIndex = 0;
        std::string m_A, m_B, m_C; // kind-specific: type/name/host/full name, type, domain
        uint16_t m_RRType = 0;
        bool m_Resolved = false;
    };
    using Key = std::pair<std::string, uint32_t>; // (full name, interface)

    bool TakeFailure(const std::string& kind, DNSServiceErrorType& err);
    void ResolveLocked(DNSServiceRef ref, SOp& op);
    void AnswerQueryLocked(DNSServiceRef ref, const SOp& op, const SService& s, bool txt, bool srv, bool add);
    void AnswerAddrLocked(DNSServiceRef ref, const SOp& op);
    void WithdrawLocked(const std::string& full, uint32_t ifIndex);
    static std::vector<uint8_t> Srv(const SService& s);

    mutable std::mutex m_Lock;
    IBackend* m_pPrevious = nullptr;
    std::map<Key, SService> m_Services;
    std::map<std::string, std::map<uint32_t, std::string>> m_Hosts; // host -> interface -> address
    std::map<DNSServiceRef, SOp> m_Ops;
    std::map<DNSServiceRef, std::string> m_Registered; // register ref -> full name
    std::map<std::string, DNSServiceErrorType> m_FailNext;
    std::vector<SStart> m_Starts;
    bool m_HoldResolves = false;
};

} // namespace dnssd
