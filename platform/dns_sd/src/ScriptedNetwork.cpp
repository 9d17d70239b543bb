/*
 * Implements a DNS-SD backend that answers from in-memory tables instead of a network. While an
 * instance exists it is the installed backend: each start method records the call, applies a
 * scripted failure if one is set, and otherwise stores the operation under its reference and
 * answers from the tables. Later calls that change services or hosts walk the stored operations
 * and post replies to those that match. A single mutex guards the tables and is held while
 * posting, so methods ending in Locked, and TakeFailure, expect the caller to hold it.
 */
#include <dnssd/ScriptedNetwork.h>

#include <arpa/inet.h>

#include <cstdio>

namespace dnssd {

namespace {
// Types, domains and hosts may come with or without a trailing dot. Comparing trimmed forms makes
// "_http._tcp." and "_http._tcp" equal.
std::string Trim(std::string s)
{
    while (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// Reverses MakeTxtRecord, turning length-prefixed bytes back into strings.
std::vector<std::string> Items(const std::vector<uint8_t>& txt)
{
    std::vector<std::string> out;
    size_t i = 0;
    // Stops at an item whose length runs past the end. For the bytes 3, a, =, 1, 5, b the first
    // item ends at 4 and gives "a=1"; the second would end at 10 of 6 bytes and is dropped.
    while (i < txt.size() && i + 1 + txt[i] <= txt.size()) {
        out.emplace_back(reinterpret_cast<const char*>(&txt[i + 1]), txt[i]);
        i += 1 + txt[i];
    }
    return out;
}

// Only the wanted side can be the wildcard; the actual index is compared as it stands.
bool OnInterface(uint32_t wanted, uint32_t actual)
{
    return wanted == kDNSServiceInterfaceIndexAny || wanted == actual;
}
} // namespace

CScriptedNetwork::CScriptedNetwork()
{
    // The previous backend is kept so the destructor can put it back. Nested instances must
    // therefore be destroyed in reverse order of creation.
    m_pPrevious = SetBackend(this);
}

CScriptedNetwork::~CScriptedNetwork()
{
    SetBackend(m_pPrevious);
}

// Produces the escaped full name that is the first half of the key in m_Services and what queries
// are matched against. Name "A.b", type "_x._tcp." and an empty domain give "A\.b._x._tcp.local.".
std::string CScriptedNetwork::FullName(const std::string& name, const std::string& type,
                                       const std::string& domain)
{
    std::string out;
    // Reading the bytes as unsigned matters: with a signed char, UTF-8 bytes of 0x80 and above
    // would be negative and be escaped as control characters.
    for (unsigned char c : name) {
        if (c == '.' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            // Control characters become a backslash and three decimal digits, so a tab is written
            // as \009.
            std::snprintf(buf, sizeof(buf), "\\%03u", unsigned(c));
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "." + Trim(type) + "." + Trim(domain.empty() ? "local" : domain) + ".";
}

// Builds the record data of an SRV answer. Port 8080 is 0x1F90 and gives the bytes 0x1F and 0x90;
// host "a.local." gives 1, a, 5, local, 0.
std::vector<uint8_t> CScriptedNetwork::Srv(const SService& s)
{
    // priority, weight, port (big-endian), then the target host as a DNS name
    std::vector<uint8_t> rd = {0, 0, 0, 0, uint8_t(s.m_Port >> 8), uint8_t(s.m_Port & 0xFF)};
    std::string host = Trim(s.m_Host);
    size_t start = 0;
    while (start < host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string::npos)
            dot = host.size();
        // A DNS label holds at most 63 bytes. The rest of a longer label is skipped, since the
        // next search starts after its dot.
        const size_t n = std::min<size_t>(dot - start, 63);
        rd.push_back(uint8_t(n));
        rd.insert(rd.end(), host.begin() + start, host.begin() + start + n);
        start = dot + 1;
    }
    // The zero-length root label ends the name.
    rd.push_back(0);
    return rd;
}

// Adds or replaces a service, then tells matching browses and retries resolves that have no answer
// yet.
void CScriptedNetwork::Announce(const SService& service)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    const std::string full = FullName(service.m_Name, service.m_Type, service.m_Domain);
    // Has to be checked before the table is written. Announcing the same name on the same
    // interface again replaces the data without a second add reply, while another interface counts
    // as a new entry.
    const bool isNew = m_Services.count({full, service.m_IfIndex}) == 0;
    m_Services[{full, service.m_IfIndex}] = service;
    for (auto& entry : m_Ops) {
        SOp& op = entry.second;
        if (op.m_Kind == "browse" && isNew && Trim(op.m_A) == Trim(service.m_Type) &&
            OnInterface(op.m_IfIndex, service.m_IfIndex))
            PostBrowse(entry.first, kDNSServiceFlagsAdd, service.m_IfIndex, kDNSServiceErr_NoError,
                       service.m_Name, Trim(service.m_Type) + ".", service.m_Domain);
        else if (op.m_Kind == "resolve" && !op.m_Resolved)
            ResolveLocked(entry.first, op);
    }
}

// Removes the service from one interface, or from all of them when ifIndex is
// kDNSServiceInterfaceIndexAny.
void CScriptedNetwork::Withdraw(const std::string& name, const std::string& type, uint32_t ifIndex)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    for (auto it = m_Services.begin(); it != m_Services.end();) {
        const SService& s = it->second;
        if (s.m_Name == name && Trim(s.m_Type) == Trim(type) && OnInterface(ifIndex, s.m_IfIndex)) {
            // WithdrawLocked erases this entry, so the key is copied and the iterator moved on
            // first; otherwise both would refer to a destroyed element.
            const Key key = it->first;
            ++it;
            WithdrawLocked(key.first, key.second);
        } else {
            ++it;
        }
    }
}

void CScriptedNetwork::WithdrawLocked(const std::string& full, uint32_t ifIndex)
{
    auto it = m_Services.find({full, ifIndex});
    if (it == m_Services.end())
        return;
    // The copy outlives the erased entry and supplies the names for the removal replies, which are
    // browse replies without the add flag.
    const SService s = it->second;
    m_Services.erase(it);
    for (auto& entry : m_Ops) {
        const SOp& op = entry.second;
        if (op.m_Kind == "browse" && Trim(op.m_A) == Trim(s.m_Type) && OnInterface(op.m_IfIndex, ifIndex))
            PostBrowse(entry.first, 0, ifIndex, kDNSServiceErr_NoError, s.m_Name, Trim(s.m_Type) + ".",
                       s.m_Domain);
    }
}

void CScriptedNetwork::UpdateTxt(const std::string& name, const std::string& type,
                                 const std::vector<std::string>& txt)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    for (auto& entry : m_Services) {
        SService& s = entry.second;
        if (s.m_Name != name || Trim(s.m_Type) != Trim(type))
            continue;
        // The old contents are kept so that the removal can carry the record as it was.
        const SService old = s;
        s.m_Txt = txt;
        for (auto& op : m_Ops) {
            if (op.second.m_Kind == "query" && op.second.m_A == entry.first.first &&
                OnInterface(op.second.m_IfIndex, s.m_IfIndex)) {
                // A TXT change reaches a query as removal of the old record followed by an add of
                // the new one, in that order.
                AnswerQueryLocked(op.first, op.second, old, true, false, false);
                AnswerQueryLocked(op.first, op.second, s, true, false, true);
            }
        }
    }
}

// Stores the new port and posts matching queries an SRV add with it, without a removal of the old
// record first.
void CScriptedNetwork::UpdatePort(const std::string& name, const std::string& type, uint16_t port)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    for (auto& entry : m_Services) {
        SService& s = entry.second;
        if (s.m_Name != name || Trim(s.m_Type) != Trim(type))
            continue;
        s.m_Port = port;
        for (auto& op : m_Ops)
            if (op.second.m_Kind == "query" && op.second.m_A == entry.first.first &&
                OnInterface(op.second.m_IfIndex, s.m_IfIndex))
                AnswerQueryLocked(op.first, op.second, s, false, true, true);
    }
}

// An address stored under interface 0 counts for every interface. Matching operations are sent all
// stored addresses of the host that fit their interface, not just the one set here, so they can
// see an address again.
void CScriptedNetwork::SetHostAddress(const std::string& host, const std::string& ipv4, uint32_t ifIndex)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Hosts[Trim(host)][ifIndex] = ipv4;
    for (auto& entry : m_Ops)
        if (entry.second.m_Kind == "addrinfo" && Trim(entry.second.m_A) == Trim(host))
            AnswerAddrLocked(entry.first, entry.second);
}

// Passing false only lifts the hold; it does not itself answer the waiting resolves, as
// ReleaseResolves does.
void CScriptedNetwork::HoldResolves(bool hold)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_HoldResolves = hold;
}

void CScriptedNetwork::ReleaseResolves()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    // Must be cleared before the loop, because ResolveLocked returns at once while the hold is on.
    m_HoldResolves = false;
    for (auto& entry : m_Ops)
        if (entry.second.m_Kind == "resolve" && !entry.second.m_Resolved)
            ResolveLocked(entry.first, entry.second);
}

void CScriptedNetwork::TimeOutResolves()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    for (auto& entry : m_Ops) {
        SOp& op = entry.second;
        // Only resolves started with the timeout flag can time out. Marking them resolved keeps a
        // later Announce or ReleaseResolves from answering them as well.
        if (op.m_Kind == "resolve" && !op.m_Resolved && (op.m_Flags & kDNSServiceFlagsTimeout)) {
            op.m_Resolved = true;
            PostResolve(entry.first, 0, op.m_IfIndex, kDNSServiceErr_Timeout, "", "", 0, {});
        }
    }
}

// Arms one failure per kind, used up by the next start of that kind. Setting it again before then
// replaces the error.
void CScriptedNetwork::FailNextStart(const std::string& kind, DNSServiceErrorType err)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_FailNext[kind] = err;
}

// Sends an error through the browse callback; the operation stays active and can still get later
// replies.
void CScriptedNetwork::BrowseError(const std::string& type, DNSServiceErrorType err)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    for (auto& entry : m_Ops)
        if (entry.second.m_Kind == "browse" && Trim(entry.second.m_A) == Trim(type))
            PostBrowse(entry.first, 0, 0, err, "", "", "");
}

// Unlike BrowseError, this marks every active reference as failed, so the error comes out as the
// result of DNSServiceProcessResult once its queue is empty.
void CScriptedNetwork::FailAll(DNSServiceErrorType err)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    for (auto& entry : m_Ops)
        PostFailure(entry.first, err);
}

int CScriptedNetwork::Active(const std::string& kind) const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    int n = 0;
    for (const auto& entry : m_Ops)
        n += entry.second.m_Kind == kind;
    return n;
}

std::vector<CScriptedNetwork::SStart> CScriptedNetwork::Starts() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Starts;
}

// Removes the armed failure as it reports it. When it returns false, err is left unset and must
// not be read.
bool CScriptedNetwork::TakeFailure(const std::string& kind, DNSServiceErrorType& err)
{
    auto it = m_FailNext.find(kind);
    if (it == m_FailNext.end())
        return false;
    err = it->second;
    m_FailNext.erase(it);
    return true;
}

// Answers a resolve at most once, from the first entry that matches its name and interface.
// Without a match, or during a hold, the operation stays open and is tried again by Announce or
// ReleaseResolves.
void CScriptedNetwork::ResolveLocked(DNSServiceRef ref, SOp& op)
{
    if (m_HoldResolves)
        return;
    const std::string full = FullName(op.m_A, op.m_B, op.m_C);
    for (const auto& entry : m_Services) {
        if (entry.first.first != full || !OnInterface(op.m_IfIndex, entry.first.second))
            continue;
        const SService& s = entry.second;
        op.m_Resolved = true;
        PostResolve(ref, 0, s.m_IfIndex, kDNSServiceErr_NoError, full, s.m_Host, s.m_Port,
                    MakeTxtRecord(s.m_Txt));
        return;
    }
}

// The txt and srv arguments say which records the caller wants to send, and the query's own record
// type narrows that further. A query for ANY gets both at start, but only the changed one after an
// update.
void CScriptedNetwork::AnswerQueryLocked(DNSServiceRef ref, const SOp& op, const SService& s, bool txt,
                                         bool srv, bool add)
{
    const std::string full = FullName(s.m_Name, s.m_Type, s.m_Domain);
    const DNSServiceFlags flags = add ? kDNSServiceFlagsAdd : 0;
    const bool any = op.m_RRType == kDNSServiceType_ANY;
    if (txt && (any || op.m_RRType == kDNSServiceType_TXT)) {
        // An empty TXT record is one empty item on the wire.
        std::vector<uint8_t> rd = MakeTxtRecord(s.m_Txt);
        if (rd.empty())
            rd.push_back(0);
        PostQuery(ref, flags, s.m_IfIndex, kDNSServiceErr_NoError, full, kDNSServiceType_TXT,
                  kDNSServiceClass_IN, rd, 4500);
    }
    if (srv && (any || op.m_RRType == kDNSServiceType_SRV))
        PostQuery(ref, flags, s.m_IfIndex, kDNSServiceErr_NoError, full, kDNSServiceType_SRV,
                  kDNSServiceClass_IN, Srv(s), 120);
}

void CScriptedNetwork::AnswerAddrLocked(DNSServiceRef ref, const SOp& op)
{
    auto host = m_Hosts.find(Trim(op.m_A));
    if (host == m_Hosts.end())
        return;
    for (const auto& entry : host->second) {
        // Addresses stored under interface 0 pass whatever interface was asked for.
        if (!OnInterface(op.m_IfIndex, entry.first) && entry.first != 0)
            continue;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        // Text that is not a valid IPv4 address is skipped without a reply.
        if (inet_pton(AF_INET, entry.second.c_str(), &sin.sin_addr) != 1)
            continue;
        // An address stored for every interface is reported with the index the operation asked
        // for, which may itself be 0.
        PostAddrInfo(ref, kDNSServiceFlagsAdd, entry.first ? entry.first : op.m_IfIndex,
                     kDNSServiceErr_NoError, op.m_A, sin, 120);
    }
}

DNSServiceErrorType CScriptedNetwork::StartBrowse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                                  const std::string& type, const std::string& domain)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    // Recorded before the failure check, so Starts also lists attempts that were made to fail.
    m_Starts.push_back({"browse", flags, ifIndex, type, 0});
    DNSServiceErrorType err;
    // A failing start must leave before m_Ops is touched. StartOp frees the reference on error,
    // and a stored entry would then be a dangling key that later changes post to.
    if (TakeFailure("browse", err))
        return err;
    SOp& op = m_Ops[ref];
    op.m_Kind = "browse";
    op.m_Flags = flags;
    op.m_IfIndex = ifIndex;
    op.m_A = type;
    op.m_B = domain;
    // Known services are reported under the same lock that stored the operation, so one announced
    // from another thread is neither missed nor reported twice.
    for (const auto& entry : m_Services) {
        const SService& s = entry.second;
        if (Trim(s.m_Type) == Trim(type) && OnInterface(ifIndex, s.m_IfIndex))
            PostBrowse(ref, kDNSServiceFlagsAdd, s.m_IfIndex, kDNSServiceErr_NoError, s.m_Name,
                       Trim(s.m_Type) + ".", s.m_Domain);
    }
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType CScriptedNetwork::StartResolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                                   const std::string& name, const std::string& type,
                                                   const std::string& domain)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Starts.push_back({"resolve", flags, ifIndex, name, 0});
    DNSServiceErrorType err;
    if (TakeFailure("resolve", err))
        return err;
    SOp& op = m_Ops[ref];
    op.m_Kind = "resolve";
    op.m_Flags = flags;
    op.m_IfIndex = ifIndex;
    op.m_A = name;
    op.m_B = type;
    op.m_C = domain;
    // If nothing matches yet, the start still succeeds and the reply comes later.
    ResolveLocked(ref, op);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType CScriptedNetwork::StartAddrInfo(DNSServiceRef ref, DNSServiceFlags flags,
                                                    uint32_t ifIndex, DNSServiceProtocol protocol,
                                                    const std::string& host)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    // The last field holds the protocol here, whereas for queries it holds the record type. The
    // protocol is only recorded and does not filter the answers.
    m_Starts.push_back({"addrinfo", flags, ifIndex, host, uint16_t(protocol)});
    DNSServiceErrorType err;
    if (TakeFailure("addrinfo", err))
        return err;
    SOp& op = m_Ops[ref];
    op.m_Kind = "addrinfo";
    op.m_Flags = flags;
    op.m_IfIndex = ifIndex;
    op.m_A = host;
    AnswerAddrLocked(ref, op);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType CScriptedNetwork::StartQuery(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifIndex,
                                                 const std::string& fullName, uint16_t rrtype,
                                                 uint16_t rrclass)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Starts.push_back({"query", flags, ifIndex, fullName, rrtype});
    DNSServiceErrorType err;
    if (TakeFailure("query", err))
        return err;
    SOp& op = m_Ops[ref];
    op.m_Kind = "query";
    op.m_Flags = flags;
    op.m_IfIndex = ifIndex;
    // Forces exactly one trailing dot, the form FullName produces, so that the plain comparisons
    // with the table keys work.
    op.m_A = Trim(fullName) + ".";
    op.m_RRType = rrtype;
    for (const auto& entry : m_Services)
        if (entry.first.first == op.m_A && OnInterface(ifIndex, entry.first.second))
            AnswerQueryLocked(ref, op, entry.second, true, true, true);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType CScriptedNetwork::StartRegister(DNSServiceRef ref, DNSServiceFlags flags,
                                                    uint32_t ifIndex, const std::string& name,
                                                    const std::string& type, const std::string& domain,
                                                    const std::string& host, uint16_t port,
                                                    const std::vector<uint8_t>& txt)
{
    // Declared outside the locked block because Announce needs it after the lock is released.
    SService s;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Starts.push_back({"register", flags, ifIndex, name, 0});
        DNSServiceErrorType err;
        if (TakeFailure("register", err))
            return err;
        s.m_Name = name.empty() ? "scripted" : name;
        s.m_Type = type;
        s.m_Domain = domain.empty() ? "local." : domain;
        // A registration for any interface is placed on interface 1, since table entries are keyed
        // by a concrete index.
        s.m_IfIndex = ifIndex ? ifIndex : 1;
        s.m_Host = host.empty() ? "scripted.local." : host;
        s.m_Port = port;
        s.m_Txt = Items(txt);
        const std::string full = FullName(s.m_Name, s.m_Type, s.m_Domain);
        // The conflict is detected before anything is stored for the reference, so the error
        // return leaves no trace of it besides the recorded start.
        if (m_Services.count({full, s.m_IfIndex}))
            return kDNSServiceErr_NameConflict;
        SOp& op = m_Ops[ref];
        op.m_Kind = "register";
        op.m_Flags = flags;
        op.m_IfIndex = s.m_IfIndex;
        // Links the reference to its service, so UpdateTxt and Stop can find the entry again.
        m_Registered[ref] = full;
        PostRegister(ref, kDNSServiceFlagsAdd, kDNSServiceErr_NoError, s.m_Name, Trim(s.m_Type) + ".",
                     s.m_Domain);
    }
    // Announce takes the same non-recursive mutex, so the call has to stay outside the block
    // above.
    Announce(s);
    return kDNSServiceErr_NoError;
}

// Translates the reference into a name and type, then leaves the work to the other overload, which
// also informs the queries.
DNSServiceErrorType CScriptedNetwork::UpdateTxt(DNSServiceRef ref, const std::vector<uint8_t>& txt)
{
    std::string name, type;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        auto reg = m_Registered.find(ref);
        if (reg == m_Registered.end())
            return kDNSServiceErr_BadReference;
        for (const auto& entry : m_Services)
            if (entry.first.first == reg->second) {
                // Copied out because the other overload locks the mutex itself and must be called
                // after this block ends.
                name = entry.second.m_Name;
                type = entry.second.m_Type;
            }
    }
    // The name stays empty when the registered service has been withdrawn in the meantime.
    if (name.empty())
        return kDNSServiceErr_BadReference;
    UpdateTxt(name, type, Items(txt));
    return kDNSServiceErr_NoError;
}

void CScriptedNetwork::Stop(DNSServiceRef ref)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    // Once the entry is gone, later changes no longer find the reference, so it can be freed after
    // this returns.
    m_Ops.erase(ref);
    auto reg = m_Registered.find(ref);
    if (reg == m_Registered.end())
        return;
    const std::string full = reg->second;
    m_Registered.erase(reg);
    // The indexes are collected first because WithdrawLocked erases from the table this loop
    // walks.
    std::vector<uint32_t> interfaces;
    for (const auto& entry : m_Services)
        if (entry.first.first == full)
            interfaces.push_back(entry.first.second);
    for (uint32_t i : interfaces)
        WithdrawLocked(full, i);
}

} // namespace dnssd
