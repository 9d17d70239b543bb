#pragma once

#include <dns_sd.h>

#include <deque>
#include <functional>
#include <mutex>

namespace dnssd {
class IBackend;
}

// One DNS-SD operation. Replies queue here and the eventfd is readable while any is waiting.
struct _DNSServiceRef_t
{
    using Reply = std::function<void(DNSServiceRef ref, DNSServiceFlags moreComing)>;

    int m_Fd = -1;
    dnssd::IBackend* m_pBackend = nullptr;
    DNSServiceFlags m_Flags = 0;
    void (*m_Callback)() = nullptr; // the reply function of the operation's kind
    void* m_pContext = nullptr;

    std::mutex m_Lock; // guards the fields below
    std::deque<Reply> m_Queue;
    bool m_Failed = false;
    bool m_FailureReported = false;
    DNSServiceErrorType m_Failure = kDNSServiceErr_NoError;
    bool m_Stopped = false;

    // Main-thread state: a reference released inside its own callback is freed afterwards.
    int m_CallbackDepth = 0;
    bool m_DeallocPending = false;
};
