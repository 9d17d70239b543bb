/*
 * Turns DNS-SD browse replies into added, removed and updated signals for named services. An
 * announcement creates a record and a resolver; the record enters m_Services only when
 * OnServiceAdded receives it with its addresses, and a monitor then takes over from the resolver.
 * The record is shared by pointer along this path, so later changes by the monitor show in the map
 * too. Removing a service or stopping drops its lookups before the removal is signalled.
 */
#include "discovery/BonjourBrowser.h"

#include "discovery/BonjourOperation.h"

#include <QDebug>
#include <QMutexLocker>

#include <limits>

namespace bonjour_v2 {

namespace {
// Resolvers and monitors may be dropped while a callback of theirs runs: their DNS-SD work ends
// at once, the object itself goes from the event loop.
template <typename T> QSharedPointer<T> MakeShared(T* object)
{
    return QSharedPointer<T>(object, [](T* o) {
        o->Cancel();
        o->deleteLater();
    });
}
} // namespace

CBonjourBrowser::CBonjourBrowser(QObject* parent) : QObject(parent)
{
    // Queued signal delivery needs the type registered, under the qualified name used in the slot
    // signatures.
    qRegisterMetaType<SBaseServiceDataP>("bonjour_v2::SBaseServiceDataP");
}

CBonjourBrowser::~CBonjourBrowser()
{
    qDebug() << "QBonjourBrowser::~QBonjourBrowser()";
    EndBrowse();
    m_Monitors.clear();
    m_Resolvers.clear();
}

void CBonjourBrowser::Start(const QString& serviceType)
{
    qDebug() << "[QBonjourBrowser::Start] " << serviceType;
    // A second Start is ignored, even for another service type, until Stop has ended the first.
    if (m_pRef) {
        qDebug() << "[QBonjourBrowser::Start] already browsing";
        return;
    }
    const QByteArray type = serviceType.toUtf8();
    DNSServiceErrorType err = DNSServiceBrowse(&m_pRef, 0, kDNSServiceInterfaceIndexAny, type.constData(),
                                               nullptr, &CBonjourBrowser::BrowseReply, this);
    if (err != kDNSServiceErr_NoError) {
        // IsBrowsing and the guard above test this pointer, so a failed start must leave it null
        // for a retry to work.
        m_pRef = nullptr;
        emit error(err);
        return;
    }
    m_pNotifier = WatchReference(m_pRef, this, &CBonjourBrowser::SocketReadyRead);
}

void CBonjourBrowser::EndBrowse()
{
    EndReference(m_pRef, m_pNotifier);
}

void CBonjourBrowser::Stop()
{
    EndBrowse();
    QList<QString> names;
    {
        QMutexLocker lock(&m_Mutex);
        // Names are copied and the map emptied under the lock, but signals go out after it is
        // released: a receiver that calls GetService would otherwise deadlock on the non-recursive
        // mutex.
        names = m_Services.keys();
        m_Services.clear();
    }
    m_Monitors.clear();
    // A resolve left running would report its camera again after the stop.
    m_Resolvers.clear();
    for (const QString& name : names)
        emit ServiceRemoved(name);
}

SBaseServiceDataP CBonjourBrowser::GetService(const QString& name) const
{
    // Gives null for an unknown name. The lock covers the map lookup, not the fields of the shared
    // record returned.
    QMutexLocker lock(&m_Mutex);
    return m_Services.value(name);
}

void CBonjourBrowser::SocketReadyRead()
{
    if (!m_pRef)
        return;
    // Runs BrowseReply before it returns. It blocks when no reply is waiting, so it belongs behind
    // the socket notifier.
    DNSServiceErrorType err = DNSServiceProcessResult(m_pRef);
    if (err != kDNSServiceErr_NoError) {
        qDebug() << "[QBonjourBrowser::SocketReadyRead] Error:" << err;
        emit error(err);
    }
}

void DNSSD_API CBonjourBrowser::BrowseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                            DNSServiceErrorType errorCode, const char* name, const char* type,
                                            const char* domain, void* context)
{
    auto* self = static_cast<CBonjourBrowser*>(context);
    if (errorCode != kDNSServiceErr_NoError)
        emit self->error(errorCode);
    const QString serviceName = QString::fromUtf8(name ? name : "");
    if (flags & kDNSServiceFlagsAdd) {
        {
            QMutexLocker lock(&self->m_Mutex);
            auto it = self->m_Services.find(serviceName);
            if (it != self->m_Services.end()) {
                qDebug() << "[QBonjourBrowser::BrowseReply]: service already exists" << serviceName;
                uint16_t& count = (*it)->m_AnnouncementCount;
                // Stops at 65535 instead of wrapping to 0.
                if (count < std::numeric_limits<uint16_t>::max())
                    ++count;
                return;
            }
        }
        auto service = SBaseServiceDataP::create();
        service->m_Name = serviceName;
        service->m_InterfaceIndex = interfaceIndex;
        service->m_ServiceType = QString::fromUtf8(type ? type : "");
        service->m_Domain = QString::fromUtf8(domain ? domain : "");
        service->m_AnnouncementCount = 1;
        // The record is not in m_Services yet, so a repeated announcement during the resolve comes
        // here again with a fresh record and a count of 1.
        self->AddService(service);
    } else {
        qDebug() << "[QBonjourBrowser::BrowseReply] Remove " << serviceName;
        self->RemoveService(serviceName);
    }
}

void CBonjourBrowser::AddService(const SBaseServiceDataP& service)
{
    auto resolver = MakeShared(new CBonjourResolver(this, service, this));
    // An earlier resolve of the same name is dropped and ends.
    m_Resolvers.insert(service->m_Name, resolver);
    resolver->Resolve();
}

void CBonjourBrowser::RemoveService(const QString& name)
{
    {
        QMutexLocker lock(&m_Mutex);
        m_Services.remove(name);
    }
    m_Monitors.remove(name);
    // A resolve still running would bring the camera back after it left.
    m_Resolvers.remove(name);
    // Sent even if the service was never reported as added, for example when it leaves during its
    // resolve; receivers must cope with unknown names.
    emit ServiceRemoved(name);
}

void CBonjourBrowser::OnServiceAdded(QString name, SBaseServiceDataP service)
{
    {
        QMutexLocker lock(&m_Mutex);
        if (!m_Services.contains(name))
            m_Services.insert(name, service);
    }
    // This slot can run inside a callback of the resolver's own address lookup. Dropping the
    // resolver is possible here only because its deleter cancels now and deletes later.
    m_Resolvers.remove(name);
    m_Monitors.remove(name);
    emit ServiceAdded(name, service->m_CustomName);

    // A receiver may have stopped the browser or removed the service meanwhile.
    if (!m_pRef || !GetService(name))
        return;
    auto monitor = MakeShared(new CBonjourRecordMonitor(this, service, this));
    m_Monitors.insert(service->m_Name, monitor);
    monitor->Monitor();
}

void CBonjourBrowser::OnServiceUpdated(QString name, SBaseServiceDataP)
{
    // Only the name is passed on; receivers fetch the data with GetService.
    emit ServiceUpdated(name);
}

} // namespace bonjour_v2
