// Record replies from the network as the record monitor and the address lookup receive them,
// delivered through the layer to the application's browser: the first byte picks the reply.

#include "discovery/BonjourRecords.h"
#include "discovery/WirelessService.h"

#include <dnssd/ScriptedNetwork.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A backend that answers every operation with the fuzzer's bytes.
class CFuzzBackend : public dnssd::IBackend
{
public:
    // Holds the whole input, selector byte included. It is filled before the service starts and
    // only read by the Start methods.
    std::vector<uint8_t> m_Data;

    DNSServiceErrorType StartBrowse(DNSServiceRef ref, DNSServiceFlags, uint32_t, const std::string& type,
                                    const std::string&) override
    {
        dnssd::PostBrowse(ref, kDNSServiceFlagsAdd, 1, 0, "cam", type, "local.");
        return 0;
    }
    // The resolved name and host are fixed, so the fuzzer controls only the TXT bytes, taken from
    // the second byte on because the first one is the selector.
    DNSServiceErrorType StartResolve(DNSServiceRef ref, DNSServiceFlags, uint32_t, const std::string&,
                                     const std::string&, const std::string&) override
    {
        dnssd::PostResolve(ref, 0, 1, 0, "cam._zr-cameraman._tcp.local.", "cam.local.", 80, Rest(1));
        return 0;
    }
    DNSServiceErrorType StartAddrInfo(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceProtocol,
                                      const std::string& host) override
    {
        // Zeroed first, so an input shorter than the structure leaves the remaining fields zero.
        // The copy starts at byte 0, so the selector byte is also the first byte of the address.
        sockaddr_in sin{};
        const size_t n = std::min(sizeof(sin), m_Data.size());
        if (n)
            std::memcpy(&sin, m_Data.data(), n);
        // Bit 0 forces the IPv4 family so that the input's address bytes are reached; with it
        // clear, the family is whatever the input spells.
        if (!m_Data.empty() && (m_Data[0] & 1))
            sin.sin_family = AF_INET;
        dnssd::PostAddrInfo(ref, kDNSServiceFlagsAdd, 1, 0, host, sin, 0);
        // The second reply has a valid address whatever the input holds. Only family and address
        // are overwritten, so the port and padding still come from the input.
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(0xC0000232); // 192.0.2.50: matches the interface below
        dnssd::PostAddrInfo(ref, kDNSServiceFlagsAdd, 1, 0, host, sin, 0);
        return 0;
    }
    DNSServiceErrorType StartQuery(DNSServiceRef ref, DNSServiceFlags, uint32_t, const std::string& name,
                                   uint16_t, uint16_t) override
    {
        // Bits 1 and 2 index the type table, and bit 2 also sets the add flag. For example, 2
        // gives SRV without the flag, and 6 gives type 0 with it.
        const uint8_t sel = m_Data.empty() ? 0 : m_Data[0];
        const uint16_t types[] = {kDNSServiceType_TXT, kDNSServiceType_SRV, kDNSServiceType_A, 0};
        dnssd::PostQuery(ref, (sel & 4) ? kDNSServiceFlagsAdd : 0, 1, 0, name, types[(sel >> 1) & 3],
                         kDNSServiceClass_IN, Rest(1), 0);
        // The same bytes follow as an added SRV record, so that type is delivered whatever the
        // selector says.
        dnssd::PostQuery(ref, kDNSServiceFlagsAdd, 1, 0, name, kDNSServiceType_SRV, kDNSServiceClass_IN,
                         Rest(1), 0);
        return 0;
    }
    DNSServiceErrorType StartRegister(DNSServiceRef, DNSServiceFlags, uint32_t, const std::string&,
                                      const std::string&, const std::string&, const std::string&, uint16_t,
                                      const std::vector<uint8_t>&) override
    {
        return kDNSServiceErr_Unsupported;
    }
    DNSServiceErrorType UpdateTxt(DNSServiceRef, const std::vector<uint8_t>&) override
    {
        return kDNSServiceErr_Unsupported;
    }
    // Nothing to cancel here: each Start method posts its replies before it returns and keeps no
    // record of the operation.
    void Stop(DNSServiceRef) override {}

private:
    // An offset at or past the end gives an empty record, so empty and one-byte inputs stay valid.
    std::vector<uint8_t> Rest(size_t from) const
    {
        return from < m_Data.size() ? std::vector<uint8_t>(m_Data.begin() + from, m_Data.end())
                                    : std::vector<uint8_t>();
    }
};

// Qt keeps references to argc and argv, so both must live as long as the application; it is
// created once and never deleted.
QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "dns_sd_records_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* s_pApp = new QCoreApplication(argc, argv);
    return *s_pApp;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Record lengths are 16 bits wide; a larger size would be cut short by the cast below.
    if (size > 0xFFFF)
        return 0;
    App();
    static bool s_Quiet = [] {
        qSetMessagePattern(QString());
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        bonjour_v2::CBonjourAddressNotifier::SetInterfaceEntries([](uint32_t) {
            QNetworkAddressEntry e;
            e.setIp(QHostAddress("192.0.2.1"));
            e.setPrefixLength(24);
            return QList<QNetworkAddressEntry>{e};
        });
        return true;
    }();
    (void)s_Quiet;

    uint16_t port = 0;
    bonjour_v2::ParseSrvPort(uint16_t(size), size ? data : nullptr, port);

    // Declared before the service and installed until after the last deferred deletions, so
    // operations ended during teardown still find a live backend.
    CFuzzBackend backend;
    backend.m_Data.assign(data, data + size);
    dnssd::IBackend* previous = dnssd::SetBackend(&backend);
    {
        wireless::CWirelessPyxaService service;
        service.Start();
        // Handling one reply can start another operation with replies of its own, hence repeated
        // passes. AllEvents does not wait for new events, and the fixed count bounds the run.
        // Deferred deletions are sent explicitly because no event loop is running here to do it.
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents);
        }
        service.Stop();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    dnssd::SetBackend(previous);
    return 0;
}
