// The reference machinery shared by all backends: reply queues behind an eventfd, processing
// one reply per call, and release that is safe inside a reference's own callback.

#include "Ref.h"

#include <dnssd/Backend.h>

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace dnssd {
IBackend* DefaultBackend(); // AvahiBackend.cpp
}

namespace {
// Replies beyond this wait are dropped: a reader that stopped reading must not make us grow.
constexpr size_t c_MaxQueued = 4096;

// Null here stands for the default backend, so nothing has to be installed before the first
// operation starts.
std::atomic<dnssd::IBackend*> g_pBackend{nullptr};

dnssd::IBackend* Current()
{
    // The pointer is loaded once, so the value tested and the value returned are the same even if
    // SetBackend swaps it in between.
    dnssd::IBackend* b = g_pBackend.load();
    return b ? b : dnssd::DefaultBackend();
}

void Signal(int fd)
{
    // An eventfd write adds to a counter, so the descriptor stays readable until it is drained. A
    // failed write is ignored because the non-blocking write is refused only when the counter is
    // nearly full, and then the descriptor is readable already.
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof(one));
    (void)r;
}

void Drain(int fd)
{
    // One read returns the whole count and resets it to zero, so a single call undoes many Signal
    // calls. The descriptor is non-blocking, so draining a zero counter returns at once instead of
    // hanging.
    uint64_t v;
    ssize_t r = read(fd, &v, sizeof(v));
    (void)r;
}

// Common path of the Post functions for queued replies. It can run on a backend thread while
// another thread processes the same reference, so the queue is touched only under the reference's
// lock.
void Push(DNSServiceRef ref, _DNSServiceRef_t::Reply reply)
{
    if (!ref)
        return;
    std::lock_guard<std::mutex> lock(ref->m_Lock);
    // A dropped reply is not signalled either. With 4096 replies waiting the descriptor is already
    // readable, and a stopped reference has no use for more.
    if (ref->m_Stopped || ref->m_Queue.size() >= c_MaxQueued)
        return;
    ref->m_Queue.push_back(std::move(reply));
    // Signalling under the lock keeps queue and descriptor in step: DNSServiceProcessResult drains
    // under the same lock, so it cannot swallow the signal of a reply it has not seen.
    Signal(ref->m_Fd);
}

// Returns null when no eventfd can be created, which StartOp reports as kDNSServiceErr_NoMemory.
template <typename Callback>
DNSServiceRef NewRef(DNSServiceFlags flags, dnssd::IBackend* backend, Callback cb, void* context)
{
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto* ref = new _DNSServiceRef_t;
    ref->m_Fd = fd;
    ref->m_Flags = flags;
    ref->m_pBackend = backend;
    // The typed callback is stored as a plain function pointer. It must be cast back to its exact
    // type before being called, which the Post functions do.
    ref->m_Callback = reinterpret_cast<void (*)()>(cb);
    ref->m_pContext = context;
    return ref;
}

// The caller must hold no lock on the reference and must not touch it afterwards, because the
// mutex goes away with it.
void FreeRef(DNSServiceRef ref)
{
    close(ref->m_Fd);
    delete ref;
}

// Starts an operation through the current backend and hands out the reference on success.
template <typename Callback, typename Start>
DNSServiceErrorType StartOp(DNSServiceRef* out, DNSServiceFlags flags, Callback cb, void* context,
                            Start&& start)
{
    if (!out)
        return kDNSServiceErr_BadParam;
    *out = nullptr;
    if (!cb)
        return kDNSServiceErr_BadParam;
    dnssd::IBackend* backend = Current();
    if (!backend)
        return kDNSServiceErr_ServiceNotRunning;
    // The reference exists before the backend starts because the backend may post replies from
    // inside its start method. They wait in the queue until the caller processes them.
    DNSServiceRef ref = NewRef(flags, backend, cb, context);
    if (!ref)
        return kDNSServiceErr_NoMemory;
    DNSServiceErrorType err = start(backend, ref);
    if (err != kDNSServiceErr_NoError) {
        // Stop is not called on this path, so a backend that returns an error must not have kept
        // the reference.
        FreeRef(ref);
        return err;
    }
    *out = ref;
    return kDNSServiceErr_NoError;
}

std::string Str(const char* s)
{
    return s ? std::string(s) : std::string();
}
} // namespace

namespace dnssd {

// Returns the backend installed before, or null if the default was in effect, so the result can be
// passed back later to restore that state. References already started keep the backend they were
// created with.
IBackend* SetBackend(IBackend* backend)
{
    return g_pBackend.exchange(backend);
}

IBackend* BackendOf(DNSServiceRef ref)
{
    return ref ? ref->m_pBackend : nullptr;
}

DNSServiceFlags FlagsOf(DNSServiceRef ref)
{
    return ref ? ref->m_Flags : 0;
}

void PostBrowse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex, DNSServiceErrorType err,
                const std::string& name, const std::string& type, const std::string& domain)
{
    // The lambda captures the strings by value, so the pointers given to the callback stay valid
    // during the call even though the poster's arguments are long gone. The more flag is merged at
    // delivery because only then is it known whether other replies wait.
    Push(ref, [=](DNSServiceRef r, DNSServiceFlags more) {
        // This cast is right only if the reference was started by DNSServiceBrowse. Each Post
        // function must be used with references of its own kind.
        auto cb = reinterpret_cast<DNSServiceBrowseReply>(r->m_Callback);
        cb(r, flags | more, ifIndex, err, name.c_str(), type.c_str(), domain.c_str(), r->m_pContext);
    });
}

void PostResolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex, DNSServiceErrorType err,
                 const std::string& fullName, const std::string& host, uint16_t port,
                 const std::vector<uint8_t>& txt)
{
    // The callback takes a 16-bit length. A record of 65536 bytes would be announced as length 0,
    // so the whole reply is dropped instead.
    if (txt.size() > 0xFFFF)
        return;
    Push(ref, [=](DNSServiceRef r, DNSServiceFlags more) {
        auto cb = reinterpret_cast<DNSServiceResolveReply>(r->m_Callback);
        // Backends give the port in host order, while the callback receives it in network order.
        // DNSServiceRegister converts the other way.
        cb(r, flags | more, ifIndex, err, fullName.c_str(), host.c_str(), htons(port), uint16_t(txt.size()),
           txt.empty() ? nullptr : txt.data(), r->m_pContext);
    });
}

void PostAddrInfo(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex, DNSServiceErrorType err,
                  const std::string& host, const sockaddr_in& address, uint32_t ttl)
{
    Push(ref, [=](DNSServiceRef r, DNSServiceFlags more) {
        auto cb = reinterpret_cast<DNSServiceGetAddrInfoReply>(r->m_Callback);
        // The address points into the captured copy, so a callback that needs it later has to copy
        // it.
        cb(r, flags | more, ifIndex, err, host.c_str(), reinterpret_cast<const sockaddr*>(&address), ttl,
           r->m_pContext);
    });
}

void PostQuery(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex, DNSServiceErrorType err,
               const std::string& fullName, uint16_t rrtype, uint16_t rrclass,
               const std::vector<uint8_t>& rdata, uint32_t ttl)
{
    if (rdata.size() > 0xFFFF)
        return;
    Push(ref, [=](DNSServiceRef r, DNSServiceFlags more) {
        auto cb = reinterpret_cast<DNSServiceQueryRecordReply>(r->m_Callback);
        cb(r, flags | more, ifIndex, err, fullName.c_str(), rrtype, rrclass, uint16_t(rdata.size()),
           rdata.empty() ? nullptr : rdata.data(), ttl, r->m_pContext);
    });
}

void PostRegister(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType err, const std::string& name,
                  const std::string& type, const std::string& domain)
{
    Push(ref, [=](DNSServiceRef r, DNSServiceFlags more) {
        auto cb = reinterpret_cast<DNSServiceRegisterReply>(r->m_Callback);
        cb(r, flags | more, err, name.c_str(), type.c_str(), domain.c_str(), r->m_pContext);
    });
}

// A failure is a sticky state rather than a queued reply, so the queue limit cannot drop it. The
// first error wins, and replies already waiting are delivered before it.
void PostFailure(DNSServiceRef ref, DNSServiceErrorType err)
{
    if (!ref)
        return;
    std::lock_guard<std::mutex> lock(ref->m_Lock);
    if (ref->m_Stopped || ref->m_Failed)
        return;
    ref->m_Failed = true;
    ref->m_Failure = err;
    Signal(ref->m_Fd);
}

// Builds the length-prefixed form of a TXT record: the item "a=1" becomes the byte 3 followed by
// its three characters. An empty list gives an empty vector, while an empty item gives a single
// zero byte.
std::vector<uint8_t> MakeTxtRecord(const std::vector<std::string>& items)
{
    std::vector<uint8_t> out;
    for (const auto& item : items) {
        // The length prefix is one byte, so an item of 300 bytes is cut to its first 255.
        const size_t n = item.size() > 255 ? 255 : item.size();
        // Building ends at the first item that would push the record past 65535 bytes; later items
        // are left out even if they are short enough to fit.
        if (out.size() + 1 + n > 0xFFFF)
            break;
        out.push_back(uint8_t(n));
        out.insert(out.end(), item.begin(), item.begin() + n);
    }
    return out;
}

} // namespace dnssd

extern "C" {

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                     const char* regtype, const char* domain, DNSServiceBrowseReply callBack,
                                     void* context)
{
    if (!regtype)
        return kDNSServiceErr_BadParam;
    // The lambda runs before StartOp returns, so capturing the arguments by reference is fine. A
    // null domain reaches the backend as an empty string.
    return StartOp(sdRef, flags, callBack, context, [&](dnssd::IBackend* b, DNSServiceRef ref) {
        return b->StartBrowse(ref, flags, interfaceIndex, regtype, Str(domain));
    });
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                      const char* name, const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context)
{
    if (!name || !regtype || !domain)
        return kDNSServiceErr_BadParam;
    return StartOp(sdRef, flags, callBack, context, [&](dnssd::IBackend* b, DNSServiceRef ref) {
        return b->StartResolve(ref, flags, interfaceIndex, name, regtype, domain);
    });
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char* hostname, DNSServiceGetAddrInfoReply callBack,
                                          void* context)
{
    if (!hostname || !*hostname)
        return kDNSServiceErr_BadParam;
    return StartOp(sdRef, flags, callBack, context, [&](dnssd::IBackend* b, DNSServiceRef ref) {
        return b->StartAddrInfo(ref, flags, interfaceIndex, protocol, hostname);
    });
}

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char* fullname, uint16_t rrtype,
                                          uint16_t rrclass, DNSServiceQueryRecordReply callBack,
                                          void* context)
{
    if (!fullname || !*fullname)
        return kDNSServiceErr_BadParam;
    return StartOp(sdRef, flags, callBack, context, [&](dnssd::IBackend* b, DNSServiceRef ref) {
        return b->StartQuery(ref, flags, interfaceIndex, fullname, rrtype, rrclass);
    });
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                       const char* name, const char* regtype, const char* domain,
                                       const char* host, uint16_t port, uint16_t txtLen,
                                       const void* txtRecord, DNSServiceRegisterReply callBack, void* context)
{
    // A null record is accepted only with length 0, which yields an empty vector below.
    if (!regtype || (txtLen && !txtRecord))
        return kDNSServiceErr_BadParam;
    const auto* txt = static_cast<const uint8_t*>(txtRecord);
    std::vector<uint8_t> record(txt, txt + txtLen);
    return StartOp(sdRef, flags, callBack, context, [&](dnssd::IBackend* b, DNSServiceRef ref) {
        return b->StartRegister(ref, flags, interfaceIndex, Str(name), regtype, Str(domain), Str(host),
                                ntohs(port), record);
    });
}

DNSServiceErrorType DNSServiceUpdateRecord(DNSServiceRef sdRef, DNSRecordRef recordRef, DNSServiceFlags flags,
                                           uint16_t rdlen, const void* rdata, uint32_t ttl)
{
    // Only the primary record of a registration can be updated, which callers select with a null
    // recordRef.
    if (!sdRef || recordRef || (rdlen && !rdata))
        return kDNSServiceErr_BadParam;
    const auto* p = static_cast<const uint8_t*>(rdata);
    // The update goes to the backend that started the operation, not to the one currently
    // installed.
    return sdRef->m_pBackend->UpdateTxt(sdRef, std::vector<uint8_t>(p, p + rdlen));
}

// The descriptor belongs to the reference and is closed with it, so callers may poll it but must
// not close it.
int DNSServiceRefSockFD(DNSServiceRef sdRef)
{
    return sdRef ? sdRef->m_Fd : -1;
}

// Delivers at most one reply on the calling thread. It also returns without blocking when nothing
// waits.
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef)
{
    if (!sdRef)
        return kDNSServiceErr_BadReference;
    _DNSServiceRef_t::Reply reply;
    DNSServiceFlags more = 0;
    {
        std::lock_guard<std::mutex> lock(sdRef->m_Lock);
        if (sdRef->m_Queue.empty()) {
            // Nothing waits: report a lost connection once, then stay quiet so that a socket
            // watcher does not spin on it.
            Drain(sdRef->m_Fd);
            if (sdRef->m_Failed && !sdRef->m_FailureReported) {
                sdRef->m_FailureReported = true;
                return sdRef->m_Failure;
            }
            return kDNSServiceErr_NoError;
        }
        // The reply is moved out so that it can run after the lock is released. The callback may
        // call DNSServiceRefDeallocate, which takes the same non-recursive mutex.
        reply = std::move(sdRef->m_Queue.front());
        sdRef->m_Queue.pop_front();
        // With replies left, the descriptor stays readable and the callback is told that more is
        // coming. With an empty queue it is drained, unless a failure is still unreported, in
        // which case it stays readable so the next call returns that error. Two waiting replies
        // therefore mean one call with the flag and one without.
        if (!sdRef->m_Queue.empty())
            more = kDNSServiceFlagsMoreComing;
        else if (!sdRef->m_Failed || sdRef->m_FailureReported)
            Drain(sdRef->m_Fd);
    }
    // This is a counter rather than a flag because a callback may process the same reference
    // again. Only the outermost call may free it.
    ++sdRef->m_CallbackDepth;
    reply(sdRef, more);
    if (--sdRef->m_CallbackDepth == 0 && sdRef->m_DeallocPending)
        FreeRef(sdRef);
    return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef)
{
    if (!sdRef || sdRef->m_DeallocPending)
        return;
    // The backend is stopped without holding the reference's lock. A backend may hold its own lock
    // while posting, which then takes the reference's lock, so taking them in the opposite order
    // here could deadlock.
    sdRef->m_pBackend->Stop(sdRef);
    {
        std::lock_guard<std::mutex> lock(sdRef->m_Lock);
        // Matters when the object outlives this call because a callback is running: anything
        // posted until it is freed is discarded.
        sdRef->m_Stopped = true;
        sdRef->m_Queue.clear();
    }
    // The running DNSServiceProcessResult still uses the object, so it frees it once the outermost
    // callback has returned.
    if (sdRef->m_CallbackDepth > 0) {
        sdRef->m_DeallocPending = true;
        return;
    }
    FreeRef(sdRef);
}

} // extern "C"
