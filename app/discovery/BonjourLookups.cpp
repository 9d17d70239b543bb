/*
 * Carries out the three lookups behind a browsed service, each on its own DNS-SD reference. The
 * resolver fills in host, port and TXT data, then starts an address lookup; that one finds the
 * matching local address and hands the record to the browser, which starts the record monitor. All
 * three follow one pattern: start the query, watch its socket, let DNSServiceProcessResult call
 * the static reply function, and end the reference in Cancel. They write to the same shared
 * record, so each step relies on fields set by the one before.
 */
#include "discovery/BonjourBrowser.h"

#include "discovery/BonjourOperation.h"
#include "discovery/BonjourRecords.h"

#include <QDebug>
#include <QNetworkInterface>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace bonjour_v2 {

namespace {
// Holds one source for the whole process. An empty function means that the system's own interface
// list is used.
CBonjourAddressNotifier::InterfaceEntries& InterfaceEntriesSource()
{
    static CBonjourAddressNotifier::InterfaceEntries s_Entries;
    return s_Entries;
}

QList<QNetworkAddressEntry> EntriesOf(uint32_t interfaceIndex)
{
    const auto& source = InterfaceEntriesSource();
    if (source)
        return source(interfaceIndex);
    return QNetworkInterface::interfaceFromIndex(int(interfaceIndex)).addressEntries();
}
} // namespace

// Resolver

CBonjourResolver::CBonjourResolver(CBonjourBrowser* browser, SBaseServiceDataP service, QObject* parent)
    : QObject(parent), m_Service(std::move(service)), m_pBrowser(browser)
{
}

CBonjourResolver::~CBonjourResolver()
{
    // DNS-SD holds this object as its callback context, so the reference must end before the
    // object does. The browser's deleter has often called Cancel already, so Cancel must bear
    // being called twice.
    Cancel();
}

void CBonjourResolver::Cancel()
{
    EndReference(m_pRef, m_pNotifier);
    // The address lookup is stopped but not deleted, because this can run from inside its own
    // callback. As a child object it is destroyed with the resolver.
    if (m_pAddressNotifier)
        m_pAddressNotifier->Cancel();
}

void CBonjourResolver::Resolve()
{
    // These arrays stay in named locals because constData() must remain valid during the call
    // below.
    const QByteArray name = m_Service->m_Name.toUtf8();
    const QByteArray type = m_Service->m_ServiceType.toUtf8();
    const QByteArray domain = m_Service->m_Domain.toUtf8();
    // The timeout flag makes DNS-SD give up after a while and report an error, which ResolveReply
    // drops without telling the browser.
    DNSServiceErrorType err =
        DNSServiceResolve(&m_pRef, kDNSServiceFlagsTimeout, m_Service->m_InterfaceIndex, name.constData(),
                          type.constData(), domain.constData(), &CBonjourResolver::ResolveReply, this);
    if (err != kDNSServiceErr_NoError) {
        m_pRef = nullptr;
        qDebug() << "[QBonjourResolver::Resolve] Error:" << err;
        return;
    }
    m_pNotifier = WatchReference(m_pRef, this, &CBonjourResolver::SocketReadyRead);
}

void CBonjourResolver::SocketReadyRead()
{
    // A socket event can still come in after Cancel has cleared the reference.
    if (!m_pRef)
        return;
    DNSServiceErrorType err = DNSServiceProcessResult(m_pRef);
    if (err != kDNSServiceErr_NoError)
        qDebug() << "[QBonjourResolver::SocketReadyRead] Error: " << err;
}

void DNSSD_API CBonjourResolver::ResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t,
                                              DNSServiceErrorType errorCode, const char* fullName,
                                              const char* hostTarget, uint16_t port, uint16_t txtLen,
                                              const unsigned char* txtRecord, void* context)
{
    if (errorCode != kDNSServiceErr_NoError)
        return;
    auto* self = static_cast<CBonjourResolver*>(context);
    TxtMap txt = ParseTxtRecord(txtLen, txtRecord);
    self->m_Service->SwapTxt(txt);
    self->m_Service->m_FullName = QString::fromUtf8(fullName ? fullName : "");
    self->m_Service->m_HostName = QString::fromUtf8(hostTarget ? hostTarget : "");
    // The port arrives in network byte order. Bytes 0x1F 0x90 mean 8080; read unconverted on a
    // little-endian host they would give 36895.
    self->m_Service->m_Port = ntohs(port);

    // Only the latest resolve's host counts; an older lookup would keep running for nothing.
    if (self->m_pAddressNotifier) {
        self->m_pAddressNotifier->Cancel();
        self->m_pAddressNotifier->deleteLater();
    }
    self->m_pAddressNotifier = new CBonjourAddressNotifier(self, self->m_Service, self);
    // The address lookup reports straight to the browser, not through the resolver. With
    // everything on one thread, the slot runs within the emit.
    connect(self->m_pAddressNotifier, &CBonjourAddressNotifier::ServiceAdded, self->m_pBrowser,
            &CBonjourBrowser::OnServiceAdded);
    // Must come after the record is filled, as GetAddrInfo takes the host name from it. The full
    // name set above is needed later by the record monitor.
    self->m_pAddressNotifier->GetAddrInfo();
}

// Address notifier

CBonjourAddressNotifier::CBonjourAddressNotifier(CBonjourResolver* resolver, SBaseServiceDataP service,
                                                 QObject* parent)
    : QObject(parent), m_pResolver(resolver), m_Service(std::move(service))
{
}

CBonjourAddressNotifier::~CBonjourAddressNotifier()
{
    Cancel();
}

void CBonjourAddressNotifier::Cancel()
{
    EndReference(m_pRef, m_pNotifier);
}

// The source is read again at every address reply, so a change also affects lookups already
// running, and it stays until set again.
void CBonjourAddressNotifier::SetInterfaceEntries(InterfaceEntries entries)
{
    InterfaceEntriesSource() = std::move(entries);
}

void CBonjourAddressNotifier::GetAddrInfo()
{
    const QByteArray host = m_Service->m_HostName.toUtf8();
    // Asks by multicast only, on the interface where the service was found, and for IPv4 alone,
    // which is what the subnet test in AddrInfoReply can handle.
    DNSServiceErrorType err = DNSServiceGetAddrInfo(
        &m_pRef, kDNSServiceFlagsForceMulticast, m_Service->m_InterfaceIndex, kDNSServiceProtocol_IPv4,
        host.constData(), &CBonjourAddressNotifier::AddrInfoReply, this);
    if (err != kDNSServiceErr_NoError) {
        m_pRef = nullptr;
        qDebug() << "[QBonjourAddressNotifier::GetAddrInfo] Error:" << err;
        return;
    }
    m_pNotifier = WatchReference(m_pRef, this, &CBonjourAddressNotifier::SocketReadyRead);
}

void CBonjourAddressNotifier::SocketReadyRead()
{
    if (!m_pRef)
        return;
    DNSServiceErrorType err = DNSServiceProcessResult(m_pRef);
    if (err != kDNSServiceErr_NoError)
        qDebug() << "[QBonjourAddressNotifier::SocketReadyRead] Error:" << err;
}

void DNSSD_API CBonjourAddressNotifier::AddrInfoReply(DNSServiceRef, DNSServiceFlags, uint32_t interfaceIndex,
                                                      DNSServiceErrorType errorCode, const char*,
                                                      const struct sockaddr* address, uint32_t, void* context)
{
    // The family check must come before the address is used as IPv4.
    if (errorCode != kDNSServiceErr_NoError || !address || address->sa_family != AF_INET)
        return;
    auto* self = static_cast<CBonjourAddressNotifier*>(context);
    const QHostAddress camera(address);
    // Stored even if no local entry matches below; in that case the service is not reported for
    // this reply.
    self->m_Service->m_CameraAddress = camera;
    const quint32 cameraIp = camera.toIPv4Address();
    for (const QNetworkAddressEntry& entry : EntriesOf(interfaceIndex)) {
        // toIPv4Address() gives no usable number for an IPv6 entry, so these are left out before
        // the comparison.
        if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        if (((entry.ip().toIPv4Address() ^ cameraIp) & entry.netmask().toIPv4Address()) != 0)
            continue;
        // Set before the emit, since receivers read the record at once. The first matching entry
        // wins.
        self->m_Service->m_LocalAddress = entry.ip();
        emit self->ServiceAdded(self->m_Service->m_Name, self->m_Service);
        // The emit can make the browser drop the resolver and with it cancel this lookup, so
        // nothing more is done with self.
        return;
    }
}

// Record monitor

CBonjourRecordMonitor::CBonjourRecordMonitor(CBonjourBrowser* browser, SBaseServiceDataP service,
                                             QObject* parent)
    : QObject(parent), m_Service(std::move(service)), m_pBrowser(browser)
{
    connect(this, &CBonjourRecordMonitor::ServiceUpdated, m_pBrowser, &CBonjourBrowser::OnServiceUpdated);
}

CBonjourRecordMonitor::~CBonjourRecordMonitor()
{
    Cancel();
}

void CBonjourRecordMonitor::Cancel()
{
    EndReference(m_pRef, m_pNotifier);
}

void CBonjourRecordMonitor::Monitor()
{
    const QByteArray fullName = m_Service->m_FullName.toUtf8();
    // A query for any type brings TXT and SRV changes through one reference; the reply function
    // ignores other types. Records that already exist are delivered too, so the first updates may
    // carry nothing new.
    DNSServiceErrorType err = DNSServiceQueryRecord(
        &m_pRef, 0, m_Service->m_InterfaceIndex, fullName.constData(), kDNSServiceType_ANY,
        kDNSServiceClass_IN, &CBonjourRecordMonitor::QueryRecordReply, this);
    if (err != kDNSServiceErr_NoError) {
        m_pRef = nullptr;
        qDebug() << "[QBonjourRecordMonitor::Monitor] Error:" << err;
        return;
    }
    m_pNotifier = WatchReference(m_pRef, this, &CBonjourRecordMonitor::SocketReadyRead);
}

void CBonjourRecordMonitor::SocketReadyRead()
{
    if (!m_pRef)
        return;
    DNSServiceErrorType err = DNSServiceProcessResult(m_pRef);
    if (err != kDNSServiceErr_NoError)
        qDebug() << "[QBonjourRecordMonitor::SocketReadyRead] Error:" << err;
}

void DNSSD_API CBonjourRecordMonitor::QueryRecordReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                                       DNSServiceErrorType errorCode, const char*,
                                                       uint16_t rrtype, uint16_t, uint16_t rdlen,
                                                       const void* rdata, uint32_t, void* context)
{
    if (errorCode != kDNSServiceErr_NoError)
        return;
    auto* self = static_cast<CBonjourRecordMonitor*>(context);
    if (rrtype == kDNSServiceType_TXT) {
        if (!(flags & kDNSServiceFlagsAdd))
            return; // a TXT record going away leaves the last one in place
        TxtMap txt = ParseTxtRecord(rdlen, rdata);
        self->m_Service->SwapTxt(txt);
        // Sent for every TXT record received, without comparing it to the previous one.
        emit self->ServiceUpdated(self->m_Service->m_Name, self->m_Service);
    } else if (rrtype == kDNSServiceType_SRV) {
        uint16_t port = 0;
        // In SRV data the port follows two 16-bit fields, priority and weight, so it sits in bytes
        // 4 and 5. Shorter data has no port, and the old one is kept.
        if (!ParseSrvPort(rdlen, rdata, port)) {
            qDebug() << "[QBonjourRecordMonitor::QueryRecordReply] short SRV record:" << rdlen;
            return;
        }
        // No ntohs here, unlike in ResolveReply: ParseSrvPort has to deliver the port in host
        // order.
        self->m_Service->m_Port = port;
        emit self->ServiceUpdated(self->m_Service->m_Name, self->m_Service);
    }
}

} // namespace bonjour_v2
