// The real backend: the Avahi daemon through its client library. All Avahi objects live on one
// threaded poll; callbacks there turn events into replies queued on the reference, which the
// application reads from the reference's socket on its own thread.

#include <dnssd/Backend.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace {

// Time to live handed with address replies; Avahi does not report one.
constexpr uint32_t c_DefaultTtl = 120;

// The two sides mark "any interface" differently: 0 here, a negative number in Avahi. So 0 becomes
// AVAHI_IF_UNSPEC (-1), while 3 stays 3.
AvahiIfIndex IfIndex(uint32_t ifIndex)
{
    return ifIndex == kDNSServiceInterfaceIndexAny ? AVAHI_IF_UNSPEC : AvahiIfIndex(ifIndex);
}

// The way back: -1 becomes 0 and 3 stays 3. A plain cast would turn -1 into 4294967295, which
// callers would take for a real interface.
uint32_t ToIfIndex(AvahiIfIndex i)
{
    return i < 0 ? 0u : uint32_t(i);
}

// Null makes Avahi use its default domain. The pointer belongs to the string passed in, so that
// string must live until the Avahi call has returned.
const char* DomainOrNull(const std::string& d)
{
    return d.empty() ? nullptr : d.c_str();
}

// Compares the whole value, not single bits: IPv4 and IPv6 together (3) match neither test and,
// like 0, end as "unspecified".
AvahiProtocol Protocol(DNSServiceProtocol p)
{
    if (p == kDNSServiceProtocol_IPv4)
        return AVAHI_PROTO_INET;
    if (p == kDNSServiceProtocol_IPv6)
        return AVAHI_PROTO_INET6;
    return AVAHI_PROTO_UNSPEC;
}

// Many Avahi codes share one result here, so the mapping can't be reversed. A code that is not
// listed becomes Unknown, so no failure is mistaken for success.
DNSServiceErrorType FromAvahi(int err)
{
    switch (err) {
    case AVAHI_OK:
        return kDNSServiceErr_NoError;
    case AVAHI_ERR_TIMEOUT:
        return kDNSServiceErr_Timeout;
    case AVAHI_ERR_NO_MEMORY:
        return kDNSServiceErr_NoMemory;
    case AVAHI_ERR_COLLISION:
        return kDNSServiceErr_NameConflict;
    case AVAHI_ERR_NOT_FOUND:
        return kDNSServiceErr_NoSuchName;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_INTERFACE:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_FLAGS:
        return kDNSServiceErr_BadParam;
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_BAD_STATE:
        return kDNSServiceErr_ServiceNotRunning;
    default:
        return kDNSServiceErr_Unknown;
    }
}

// 0xFFFF is the largest length that the 16-bit txtLen of a reply can express. The buffer starts at
// that size and is then cut to the number of bytes written.
std::vector<uint8_t> Serialize(AvahiStringList* txt)
{
    std::vector<uint8_t> out(0xFFFF);
    out.resize(avahi_string_list_serialize(txt, out.data(), out.size()));
    return out;
}

class CAvahiBackend;

// One client connection; replaced by a new one when the daemon goes away. A failed connection
// is freed once none of its operations is left.
struct SConnection
{
    AvahiClient* m_pClient = nullptr;
    // Set once by ClientCb and never cleared; from then on Connection makes a new client for later
    // operations.
    bool m_Failed = false;
    // Raised in Start and lowered in Release. It keeps the client alive while Avahi objects made
    // from it still exist.
    int m_Operations = 0;
    // The way for the static ClientCb to reach the operations that it has to fail.
    CAvahiBackend* m_pBackend = nullptr;
};

// The Avahi objects behind one reference.
struct SOperation
{
    // The address of this struct is the userdata of its Avahi callbacks, so it must not move or
    // die before FreeObjects has run. That is why it is held through a unique_ptr.
    DNSServiceRef m_Ref = nullptr;
    SConnection* m_pConnection = nullptr;
    // Read again long after the start: the callbacks check it for the time-out and no-rename
    // flags.
    DNSServiceFlags m_Flags = 0;
    // kept to restart a resolve or lookup that timed out without the time-out flag
    uint32_t m_IfIndex = 0;
    std::string m_Name, m_Type, m_Domain, m_Host;
    AvahiProtocol m_Protocol = AVAHI_PROTO_UNSPEC;
    AvahiLookupFlags m_LookupFlags = AvahiLookupFlags(0);

    // An operation uses only the members of its own kind; the rest stay null or empty, and
    // FreeObjects skips them.
    AvahiServiceBrowser* m_pBrowser = nullptr;
    AvahiServiceResolver* m_pResolver = nullptr;
    AvahiHostNameResolver* m_pHostResolver = nullptr;
    std::vector<AvahiRecordBrowser*> m_RecordBrowsers;
    AvahiEntryGroup* m_pGroup = nullptr;
    uint16_t m_Port = 0;
    std::vector<uint8_t> m_Txt;
    std::string m_Registered; // name in use after collisions
};

// Requests come in on the application's threads, take m_InitLock and then the poll lock; Avahi's
// callbacks run on the poll thread with the poll lock already held. The operations and connections
// are therefore touched only under the poll lock, and a callback must not call back into Start,
// UpdateTxt or Stop, which would lock again.
class CAvahiBackend : public dnssd::IBackend
{
public:
    DNSServiceErrorType StartBrowse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                    const std::string& type, const std::string& domain) override
    {
        // The lambda runs inside Start, before this method returns, so capturing by reference is
        // sound. Returning false makes Start read the client's error and undo everything.
        return Start(ref, flags, [&](SOperation& op, AvahiClient* c) {
            // IPv4 only: one report per interface, as the application expects.
            op.m_pBrowser =
                avahi_service_browser_new(c, IfIndex(ifIndex), AVAHI_PROTO_INET, type.c_str(),
                                          DomainOrNull(domain), AvahiLookupFlags(0), &BrowseCb, &op);
            return op.m_pBrowser != nullptr;
        });
    }

    DNSServiceErrorType StartResolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                     const std::string& name, const std::string& type,
                                     const std::string& domain) override
    {
        return Start(ref, flags, [&](SOperation& op, AvahiClient* c) {
            // The arguments are copied first because NewResolver reads them from the operation,
            // both now and when ResolveCb starts over after a time-out.
            op.m_IfIndex = ifIndex;
            op.m_Name = name;
            op.m_Type = type;
            op.m_Domain = domain;
            return NewResolver(op, c);
        });
    }

    DNSServiceErrorType StartAddrInfo(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                      DNSServiceProtocol protocol, const std::string& host) override
    {
        return Start(ref, flags, [&](SOperation& op, AvahiClient* c) {
            op.m_IfIndex = ifIndex;
            op.m_Host = host;
            op.m_Protocol = Protocol(protocol);
            // Multicast is what Avahi does for .local names; forcing it also keeps other names
            // off wide-area DNS.
            op.m_LookupFlags =
                (flags & kDNSServiceFlagsForceMulticast) ? AVAHI_LOOKUP_USE_MULTICAST : AvahiLookupFlags(0);
            return NewHostResolver(op, c);
        });
    }

    DNSServiceErrorType StartQuery(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                   const std::string& fullName, uint16_t rrtype, uint16_t rrclass) override
    {
        return Start(ref, flags, [&](SOperation& op, AvahiClient* c) {
            // Avahi browses one record type at a time; "any" on a service name means its TXT
            // and SRV records.
            std::vector<uint16_t> types;
            // An ANY query therefore gets its replies from two browsers, each reply with its
            // concrete type, 16 or 33.
            if (rrtype == kDNSServiceType_ANY)
                types = {kDNSServiceType_TXT, kDNSServiceType_SRV};
            else
                types = {rrtype};
            for (uint16_t t : types) {
                AvahiRecordBrowser* b =
                    avahi_record_browser_new(c, IfIndex(ifIndex), AVAHI_PROTO_INET, fullName.c_str(), rrclass,
                                             t, AvahiLookupFlags(0), &RecordCb, &op);
                // If the second browser fails, the first is already in the list, so the clean-up
                // in Start frees it.
                if (!b)
                    return false;
                op.m_RecordBrowsers.push_back(b);
            }
            return true;
        });
    }

    DNSServiceErrorType StartRegister(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                      const std::string& name, const std::string& type,
                                      const std::string& domain, const std::string& host, uint16_t port,
                                      const std::vector<uint8_t>& txt) override
    {
        return Start(ref, flags, [&](SOperation& op, AvahiClient* c) {
            op.m_IfIndex = ifIndex;
            // A registration without a name goes under this machine's host name.
            op.m_Name = name.empty() ? avahi_client_get_host_name(c) : name;
            // Kept apart from m_Name because a collision changes it, and later TXT updates must
            // address the service by the name in use.
            op.m_Registered = op.m_Name;
            op.m_Type = type;
            op.m_Domain = domain;
            op.m_Host = host;
            op.m_Port = port;
            op.m_Txt = txt;
            op.m_pGroup = avahi_entry_group_new(c, &GroupCb, &op);
            // True means only that the entry was handed to the daemon. Whether the name was
            // accepted arrives later in GroupCb.
            return op.m_pGroup && AddService(op) == AVAHI_OK;
        });
    }

    DNSServiceErrorType UpdateTxt(DNSServiceRef ref, const std::vector<uint8_t>& txt) override
    {
        std::lock_guard<std::mutex> init(m_InitLock);
        // Without a poll no operation has been started, so the reference can't be known.
        if (!m_pPoll)
            return kDNSServiceErr_BadReference;
        avahi_threaded_poll_lock(m_pPoll);
        DNSServiceErrorType err = kDNSServiceErr_BadReference;
        auto it = m_Operations.find(ref);
        // Only registrations have a group; a reference of another kind, such as a browse, keeps
        // the BadReference set above.
        if (it != m_Operations.end() && it->second->m_pGroup) {
            SOperation& op = *it->second;
            op.m_Txt = txt;
            AvahiStringList* list = nullptr;
            // An empty record skips the parser and leaves the list null, which Avahi takes as a
            // list without items.
            if (!txt.empty() && avahi_string_list_parse(txt.data(), txt.size(), &list) < 0) {
                err = kDNSServiceErr_BadParam;
            } else {
                // Avahi finds the entry by interface, protocol, name, type and domain, so these
                // have to match what AddService passed, including a name changed by a collision.
                int r = avahi_entry_group_update_service_txt_strlst(
                    op.m_pGroup, IfIndex(op.m_IfIndex), AVAHI_PROTO_INET, AvahiPublishFlags(0),
                    op.m_Registered.c_str(), op.m_Type.c_str(), DomainOrNull(op.m_Domain), list);
                err = FromAvahi(r);
            }
            avahi_string_list_free(list);
        }
        avahi_threaded_poll_unlock(m_pPoll);
        return err;
    }

    // Waiting for the poll lock lets a running callback finish, and once the objects are freed no
    // other can start. This is how the promise that nothing is posted after Stop is kept. An
    // unknown reference, such as one whose start failed, is ignored.
    void Stop(DNSServiceRef ref) override
    {
        std::lock_guard<std::mutex> init(m_InitLock);
        if (!m_pPoll)
            return;
        avahi_threaded_poll_lock(m_pPoll);
        auto it = m_Operations.find(ref);
        if (it != m_Operations.end()) {
            // Taken out of the map before the erase, which would otherwise destroy the struct
            // while Avahi objects still point to it.
            std::unique_ptr<SOperation> op = std::move(it->second);
            m_Operations.erase(it);
            // Must come before Release: that may free the client, and Avahi frees a client's
            // remaining objects with it, which would leave the pointers here dangling.
            FreeObjects(*op);
            Release(op->m_pConnection);
        }
        avahi_threaded_poll_unlock(m_pPoll);
    }

private:
    // The common path of all operations: create the poll on first use, get a live connection, let
    // make create the Avahi objects, and store the operation only when that worked. The poll lock
    // is held throughout, so the poll thread can't deliver an event for a half-built operation.
    template <typename Make> DNSServiceErrorType Start(DNSServiceRef ref, DNSServiceFlags flags, Make&& make)
    {
        std::lock_guard<std::mutex> init(m_InitLock);
        if (!m_pPoll) {
            m_pPoll = avahi_threaded_poll_new();
            if (!m_pPoll)
                return kDNSServiceErr_NoMemory;
            if (avahi_threaded_poll_start(m_pPoll) < 0) {
                avahi_threaded_poll_free(m_pPoll);
                // Back to null, so that the next start tries again instead of using a freed poll.
                m_pPoll = nullptr;
                return kDNSServiceErr_Unknown;
            }
        }
        avahi_threaded_poll_lock(m_pPoll);
        DNSServiceErrorType err = kDNSServiceErr_NoError;
        SConnection* conn = Connection(err);
        if (conn) {
            auto op = std::make_unique<SOperation>();
            op->m_Ref = ref;
            op->m_Flags = flags;
            op->m_pConnection = conn;
            // Counted before make runs, so that the failure path can undo it with the same Release
            // that Stop uses.
            ++conn->m_Operations;
            if (make(*op, conn->m_pClient)) {
                // Only the owning pointer moves; the struct stays at the address that Avahi was
                // given.
                m_Operations[ref] = std::move(op);
            } else {
                err = FromAvahi(avahi_client_errno(conn->m_pClient));
                // make can fail without an error on the client, for example on a TXT record that
                // doesn't parse. Returning NoError then would promise replies for an operation
                // that doesn't exist.
                if (err == kDNSServiceErr_NoError)
                    err = kDNSServiceErr_Unknown;
                FreeObjects(*op);
                Release(conn);
            }
        }
        avahi_threaded_poll_unlock(m_pPoll);
        return err;
    }

    // Under the poll lock: the live connection, made when there is none.
    SConnection* Connection(DNSServiceErrorType& err)
    {
        // A failed connection is not repaired. It stays here until the next start, which replaces
        // it.
        if (m_pConnection && !m_pConnection->m_Failed)
            return m_pConnection;
        auto* conn = new SConnection;
        conn->m_pBackend = this;
        int error = 0;
        conn->m_pClient =
            avahi_client_new(avahi_threaded_poll_get(m_pPoll), AvahiClientFlags(0), &ClientCb, conn, &error);
        // m_pConnection is left as it was, so while the daemon can't be reached each start tries a
        // new client and returns that error.
        if (!conn->m_pClient) {
            delete conn;
            err = FromAvahi(error);
            return nullptr;
        }
        SConnection* old = m_pConnection;
        m_pConnection = conn;
        // A replaced connection that still has operations is left alone: its references have yet
        // to be stopped, and the last Release frees it. One without operations would never see
        // another Release, so it goes now.
        if (old && old->m_Operations == 0)
            FreeConnection(old);
        return conn;
    }

    // Frees only a connection that has failed, has no operations left and has been replaced. A
    // healthy one is kept at zero operations for the next start, and the current one is left to
    // Connection, which still holds a pointer to it.
    void Release(SConnection* conn)
    {
        if (--conn->m_Operations == 0 && conn->m_Failed && conn != m_pConnection)
            FreeConnection(conn);
    }

    static void FreeConnection(SConnection* conn)
    {
        avahi_client_free(conn->m_pClient);
        delete conn;
    }

    // Also runs on an operation that was only partly built. Clearing the pointers makes a second
    // call harmless.
    static void FreeObjects(SOperation& op)
    {
        if (op.m_pBrowser)
            avahi_service_browser_free(op.m_pBrowser);
        if (op.m_pResolver)
            avahi_service_resolver_free(op.m_pResolver);
        if (op.m_pHostResolver)
            avahi_host_name_resolver_free(op.m_pHostResolver);
        for (AvahiRecordBrowser* b : op.m_RecordBrowsers)
            avahi_record_browser_free(b);
        if (op.m_pGroup)
            avahi_entry_group_free(op.m_pGroup);
        op.m_pBrowser = nullptr;
        op.m_pResolver = nullptr;
        op.m_pHostResolver = nullptr;
        op.m_RecordBrowsers.clear();
        op.m_pGroup = nullptr;
    }

    static bool NewResolver(SOperation& op, AvahiClient* c)
    {
        // The address comes from the separate address lookup.
        op.m_pResolver = avahi_service_resolver_new(
            c, IfIndex(op.m_IfIndex), AVAHI_PROTO_INET, op.m_Name.c_str(), op.m_Type.c_str(),
            DomainOrNull(op.m_Domain), AVAHI_PROTO_INET, AVAHI_LOOKUP_NO_ADDRESS, &ResolveCb, &op);
        return op.m_pResolver != nullptr;
    }

    // The first protocol is the one the question travels over, fixed to IPv4; m_Protocol is the
    // address family wanted in the answer.
    static bool NewHostResolver(SOperation& op, AvahiClient* c)
    {
        op.m_pHostResolver =
            avahi_host_name_resolver_new(c, IfIndex(op.m_IfIndex), AVAHI_PROTO_INET, op.m_Host.c_str(),
                                         op.m_Protocol, op.m_LookupFlags, &HostCb, &op);
        return op.m_pHostResolver != nullptr;
    }

    // Returns an Avahi code. Nothing is announced before the commit, and an empty host becomes
    // null, which means this machine. GroupCb calls it again with a new name after a collision.
    static int AddService(SOperation& op)
    {
        AvahiStringList* list = nullptr;
        if (!op.m_Txt.empty() && avahi_string_list_parse(op.m_Txt.data(), op.m_Txt.size(), &list) < 0)
            return AVAHI_ERR_INVALID_RECORD;
        int r = avahi_entry_group_add_service_strlst(
            op.m_pGroup, IfIndex(op.m_IfIndex), AVAHI_PROTO_INET, AvahiPublishFlags(0),
            op.m_Registered.c_str(), op.m_Type.c_str(), DomainOrNull(op.m_Domain),
            op.m_Host.empty() ? nullptr : op.m_Host.c_str(), op.m_Port, list);
        avahi_string_list_free(list);
        if (r == AVAHI_OK)
            r = avahi_entry_group_commit(op.m_pGroup);
        return r;
    }

    // Callbacks: on the poll thread, with the poll lock held.

    static void ClientCb(AvahiClient* c, AvahiClientState state, void* userdata)
    {
        auto* conn = static_cast<SConnection*>(userdata);
        // Other states need no action, and the m_Failed test keeps a repeated failure from being
        // reported twice. The client is not freed here, because the operations still own objects
        // made from it.
        if (state != AVAHI_CLIENT_FAILURE || conn->m_Failed)
            return;
        conn->m_Failed = true;
        // Every operation on this connection is over; its reference reports it once.
        for (auto& entry : conn->m_pBackend->m_Operations)
            if (entry.second->m_pConnection == conn)
                dnssd::PostFailure(entry.first, kDNSServiceErr_ServiceNotRunning);
    }

    // Turns appear and disappear events into replies with and without the Add flag. The remaining
    // events carry no service, so they are dropped.
    static void BrowseCb(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol, AvahiBrowserEvent event,
                         const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                         void* userdata)
    {
        auto* op = static_cast<SOperation*>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW:
            dnssd::PostBrowse(op->m_Ref, kDNSServiceFlagsAdd, ToIfIndex(iface), kDNSServiceErr_NoError, name,
                              type, domain);
            break;
        case AVAHI_BROWSER_REMOVE:
            dnssd::PostBrowse(op->m_Ref, 0, ToIfIndex(iface), kDNSServiceErr_NoError, name, type, domain);
            break;
        case AVAHI_BROWSER_FAILURE:
            dnssd::PostFailure(op->m_Ref, FromAvahi(avahi_client_errno(avahi_service_browser_get_client(b))));
            break;
        default:
            break;
        }
    }

    static void ResolveCb(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol,
                          AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                          const char* host, const AvahiAddress*, uint16_t port, AvahiStringList* txt,
                          AvahiLookupResultFlags, void* userdata)
    {
        auto* op = static_cast<SOperation*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND) {
            char full[AVAHI_DOMAIN_NAME_MAX];
            // The join escapes the instance name, so that its dots are not taken for separators:
            // "My.Cam" of type _http._tcp in local becomes "My\.Cam._http._tcp.local".
            if (avahi_service_name_join(full, sizeof(full), name, type, domain) < 0)
                return;
            dnssd::PostResolve(op->m_Ref, 0, ToIfIndex(iface), kDNSServiceErr_NoError, full, host ? host : "",
                               port, Serialize(txt));
            return;
        }
        AvahiClient* c = avahi_service_resolver_get_client(r);
        const int err = avahi_client_errno(c);
        // Avahi gives up after a while by itself. With the time-out flag that becomes the final
        // reply below; without it the resolver is made anew from the stored arguments and the
        // application notices nothing.
        if (err == AVAHI_ERR_TIMEOUT && !(op->m_Flags & kDNSServiceFlagsTimeout)) {
            // Without the time-out flag a resolve goes on until it is released.
            avahi_service_resolver_free(r);
            op->m_pResolver = nullptr;
            NewResolver(*op, c);
            return;
        }
        // An error reply has empty strings, port 0 and no TXT record, so the receiver has to look
        // at the error code first.
        dnssd::PostResolve(op->m_Ref, 0, ToIfIndex(iface), FromAvahi(err), "", "", 0, {});
    }

    static void HostCb(AvahiHostNameResolver* r, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event,
                       const char* name, const AvahiAddress* a, AvahiLookupResultFlags, void* userdata)
    {
        auto* op = static_cast<SOperation*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND && a && a->proto == AVAHI_PROTO_INET) {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            // Both sides keep the address in network byte order, so it is copied without swapping.
            sin.sin_addr.s_addr = a->data.ipv4.address;
            dnssd::PostAddrInfo(op->m_Ref, kDNSServiceFlagsAdd, ToIfIndex(iface), kDNSServiceErr_NoError,
                                name ? name : "", sin, c_DefaultTtl);
            return;
        }
        if (event == AVAHI_RESOLVER_FOUND)
            return; // only IPv4 is handed out
        AvahiClient* c = avahi_host_name_resolver_get_client(r);
        const int err = avahi_client_errno(c);
        if (err == AVAHI_ERR_TIMEOUT && !(op->m_Flags & kDNSServiceFlagsTimeout)) {
            avahi_host_name_resolver_free(r);
            op->m_pHostResolver = nullptr;
            NewHostResolver(*op, c);
            return;
        }
        sockaddr_in none{};
        none.sin_family = AF_INET;
        dnssd::PostAddrInfo(op->m_Ref, 0, ToIfIndex(iface), FromAvahi(err), op->m_Host, none, 0);
    }

    static void RecordCb(AvahiRecordBrowser* b, AvahiIfIndex iface, AvahiProtocol, AvahiBrowserEvent event,
                         const char* name, uint16_t clazz, uint16_t type, const void* rdata, size_t size,
                         AvahiLookupResultFlags, void* userdata)
    {
        auto* op = static_cast<SOperation*>(userdata);
        if (event == AVAHI_BROWSER_NEW || event == AVAHI_BROWSER_REMOVE) {
            // The reply's length field has 16 bits, so longer data could not be passed on whole.
            if (size > 0xFFFF)
                return;
            const auto* p = static_cast<const uint8_t*>(rdata);
            // When rdata is null the range is empty whatever size says, which gives an empty
            // record and no read through null.
            dnssd::PostQuery(op->m_Ref, event == AVAHI_BROWSER_NEW ? kDNSServiceFlagsAdd : 0,
                             ToIfIndex(iface), kDNSServiceErr_NoError, name ? name : "", type, clazz,
                             std::vector<uint8_t>(p, p + (p ? size : 0)), c_DefaultTtl);
        } else if (event == AVAHI_BROWSER_FAILURE) {
            dnssd::PostFailure(op->m_Ref, FromAvahi(avahi_client_errno(avahi_record_browser_get_client(b))));
        }
    }

    // Reports how the registration went. It can run more than once for one reference, since each
    // rename starts a new attempt.
    static void GroupCb(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata)
    {
        auto* op = static_cast<SOperation*>(userdata);
        op->m_pGroup = g; // called once from inside avahi_entry_group_new
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            dnssd::PostRegister(op->m_Ref, kDNSServiceFlagsAdd, kDNSServiceErr_NoError, op->m_Registered,
                                op->m_Type, op->m_Domain.empty() ? "local." : op->m_Domain);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            // The caller wants to keep its exact name, so the conflict is reported and no other
            // name is tried.
            if (op->m_Flags & kDNSServiceFlagsNoAutoRename) {
                dnssd::PostRegister(op->m_Ref, 0, kDNSServiceErr_NameConflict, op->m_Registered, op->m_Type,
                                    op->m_Domain);
                break;
            }
            // Gives the next free-looking name: "Cam" becomes "Cam #2", then "Cam #3". If that one
            // is taken too, this case runs again.
            char* alt = avahi_alternative_service_name(op->m_Registered.c_str());
            op->m_Registered = alt;
            avahi_free(alt);
            // The group still holds the entry under the old name; it has to be emptied before
            // AddService puts the new one in and commits.
            avahi_entry_group_reset(g);
            AddService(*op);
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            dnssd::PostRegister(op->m_Ref, 0, FromAvahi(avahi_client_errno(avahi_entry_group_get_client(g))),
                                op->m_Registered, op->m_Type, op->m_Domain);
            break;
        default:
            break;
        }
    }

    std::mutex m_InitLock; // creation of the poll; taken before the poll lock
    AvahiThreadedPoll* m_pPoll = nullptr;
    // The connection that new operations use. An older, failed one can be reached only through the
    // operations that still belong to it.
    SConnection* m_pConnection = nullptr;
    // Erasing an entry frees the struct but not its Avahi objects, so FreeObjects has to be called
    // for it as well.
    std::map<DNSServiceRef, std::unique_ptr<SOperation>> m_Operations; // under the poll lock
};

} // namespace

namespace dnssd {
// The first call creates the backend, and the language makes that safe when several threads call
// at once. The caller does not own the result and must not delete it.
IBackend* DefaultBackend()
{
    // Lives until the process ends: references may be released during static destruction.
    static CAvahiBackend* s_pBackend = new CAvahiBackend;
    return s_pBackend;
}
} // namespace dnssd
