#pragma once

#include "discovery/ServiceData.h"

#include <dns_sd.h>

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QNetworkAddressEntry>
#include <QObject>
#include <QSharedPointer>

#include <functional>

class QSocketNotifier;

namespace bonjour_v2 {

class CBonjourResolver;
class CBonjourRecordMonitor;

// Browses one DNS-SD service type and keeps one record per announced instance up to date. A
// service is reported added once its address and this host's address on the same subnet are
// known. Everything runs on the thread that owns the browser (the main thread).
class CBonjourBrowser : public QObject
{
    Q_OBJECT
public:
    explicit CBonjourBrowser(QObject* parent = nullptr);
    ~CBonjourBrowser() override;

    void Start(const QString& serviceType);
    // Ends browsing and every lookup, and reports each known service removed.
    void Stop();
    bool IsBrowsing() const { return m_pRef != nullptr; }

    SBaseServiceDataP GetService(const QString& name) const;

signals:
    void error(int err);
    void ServiceAdded(QString name, QString custom_name);
    void ServiceRemoved(QString name);
    void ServiceUpdated(QString name);

public slots:
    void OnServiceAdded(QString name, bonjour_v2::SBaseServiceDataP service);
    void OnServiceUpdated(QString name, bonjour_v2::SBaseServiceDataP service);

private slots:
    void SocketReadyRead();

private:
    static void DNSSD_API BrowseReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                      DNSServiceErrorType errorCode, const char* name, const char* type,
                                      const char* domain, void* context);
    void AddService(const SBaseServiceDataP& service);
    void RemoveService(const QString& name);
    void EndBrowse();

    DNSServiceRef m_pRef = nullptr;
    QSocketNotifier* m_pNotifier = nullptr;
    mutable QMutex m_Mutex; // guards m_Services
    QMap<QString, SBaseServiceDataP> m_Services;
    QHash<QString, QSharedPointer<CBonjourResolver>> m_Resolvers;
    QHash<QString, QSharedPointer<CBonjourRecordMonitor>> m_Monitors;
};

class CBonjourAddressNotifier;

// Resolves one found instance to host, port and TXT record, then looks up the host's address.
class CBonjourResolver : public QObject
{
    Q_OBJECT
public:
    CBonjourResolver(CBonjourBrowser* browser, SBaseServiceDataP service, QObject* parent);
    ~CBonjourResolver() override;

    void Resolve();
    // Ends the resolve and the address lookup; nothing is reported afterwards.
    void Cancel();

private slots:
    void SocketReadyRead();

private:
    static void DNSSD_API ResolveReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                       DNSServiceErrorType errorCode, const char* fullName,
                                       const char* hostTarget, uint16_t port, uint16_t txtLen,
                                       const unsigned char* txtRecord, void* context);

    SBaseServiceDataP m_Service;
    DNSServiceRef m_pRef = nullptr;
    QSocketNotifier* m_pNotifier = nullptr;
    CBonjourBrowser* m_pBrowser;
    CBonjourAddressNotifier* m_pAddressNotifier = nullptr;
};

// Looks up the IPv4 address of a resolved host and picks this host's address on its subnet.
class CBonjourAddressNotifier : public QObject
{
    Q_OBJECT
public:
    using InterfaceEntries = std::function<QList<QNetworkAddressEntry>(uint32_t interfaceIndex)>;

    CBonjourAddressNotifier(CBonjourResolver* resolver, SBaseServiceDataP service, QObject* parent);
    ~CBonjourAddressNotifier() override;

    void GetAddrInfo();
    void Cancel();

    // Where the address entries of an interface come from; null restores the system's list.
    static void SetInterfaceEntries(InterfaceEntries entries);

signals:
    void ServiceAdded(QString name, bonjour_v2::SBaseServiceDataP service);

public slots:
    void SocketReadyRead();

private:
    static void DNSSD_API AddrInfoReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                        DNSServiceErrorType errorCode, const char* hostName,
                                        const struct sockaddr* address, uint32_t ttl, void* context);

    CBonjourResolver* m_pResolver;
    SBaseServiceDataP m_Service;
    DNSServiceRef m_pRef = nullptr;
    QSocketNotifier* m_pNotifier = nullptr;
};

// Watches an added service's records for TXT and port changes.
class CBonjourRecordMonitor : public QObject
{
    Q_OBJECT
public:
    CBonjourRecordMonitor(CBonjourBrowser* browser, SBaseServiceDataP service, QObject* parent);
    ~CBonjourRecordMonitor() override;

    void Monitor();
    void Cancel();

signals:
    void ServiceUpdated(QString name, bonjour_v2::SBaseServiceDataP service);

private slots:
    void SocketReadyRead();

private:
    static void DNSSD_API QueryRecordReply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                           DNSServiceErrorType errorCode, const char* fullName,
                                           uint16_t rrtype, uint16_t rrclass, uint16_t rdlen,
                                           const void* rdata, uint32_t ttl, void* context);

    SBaseServiceDataP m_Service;
    DNSServiceRef m_pRef = nullptr;
    QSocketNotifier* m_pNotifier = nullptr;
    CBonjourBrowser* m_pBrowser;
};

} // namespace bonjour_v2
