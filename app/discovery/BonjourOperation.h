#pragma once

// Socket watching shared by the DNS-SD objects (internal to discovery).

#include <dns_sd.h>

#include <QObject>
#include <QSocketNotifier>

namespace bonjour_v2 {

// Watches the reference's socket for reading; each activation calls slot on owner.
template <typename Owner, typename Slot>
QSocketNotifier* WatchReference(DNSServiceRef ref, Owner* owner, Slot slot)
{
    auto* notifier = new QSocketNotifier(DNSServiceRefSockFD(ref), QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, slot);
    return notifier;
}

// Ends an operation. Either may be in use further up the stack (a callback of this very
// operation), so the reference is released by the layer after its callback and the notifier is
// deleted from the event loop.
inline void EndReference(DNSServiceRef& ref, QSocketNotifier*& notifier)
{
    if (notifier) {
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
    if (ref) {
        DNSServiceRefDeallocate(ref);
        ref = nullptr;
    }
}

} // namespace bonjour_v2
