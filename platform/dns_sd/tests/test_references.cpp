/*
 * Runs browse operations against a scripted network and checks what the caller of a DNSServiceRef
 * sees. Each test announces services or injects a failure, polls the socket through Readable, then
 * calls DNSServiceProcessResult, which runs OnBrowse. The callback writes to a BrowseLog on the
 * test's stack, so the log has to outlive the operation.
 */
#include <dns_sd.h>
#include <dnssd/ScriptedNetwork.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <vector>

namespace {

// The zero timeout makes poll report the present state without waiting, so a false result means
// nothing is pending now. An error or hang-up on the socket also counts as ready.
bool Readable(DNSServiceRef ref)
{
    pollfd p{DNSServiceRefSockFD(ref), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// OnBrowse appends to both vectors on each call, so the same index in events and flags describes
// the same reply.
struct BrowseLog
{
    std::vector<std::string> events;
    std::vector<DNSServiceFlags> flags;
    bool releaseInCallback = false;
};

// Encodes a reply as text: an added "A" becomes "+A", a removed one "-A", and a non-zero error is
// appended after "!". Logging comes before the release because ref is invalid after it.
void OnBrowse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err, const char* name,
              const char*, const char*, void* ctx)
{
    auto* log = static_cast<BrowseLog*>(ctx);
    log->events.push_back(std::string(flags & kDNSServiceFlagsAdd ? "+" : "-") + name +
                          (err ? "!" + std::to_string(err) : ""));
    log->flags.push_back(flags);
    if (log->releaseInCallback)
        DNSServiceRefDeallocate(ref);
}

dnssd::CScriptedNetwork::SService Camera(const std::string& name, uint32_t ifIndex = 1)
{
    dnssd::CScriptedNetwork::SService s;
    s.m_Name = name;
    s.m_Type = "_zr-cameraman._tcp";
    s.m_IfIndex = ifIndex;
    s.m_Host = "cam.local.";
    s.m_Port = 4000;
    return s;
}

} // namespace

TEST(References, OneReplyPerProcessCallWithMoreComing)
{
    dnssd::CScriptedNetwork net;
    net.Announce(Camera("A"));
    net.Announce(Camera("B"));
    BrowseLog log;
    DNSServiceRef ref = nullptr;
    ASSERT_EQ(DNSServiceBrowse(&ref, 0, 0, "_zr-cameraman._tcp", nullptr, OnBrowse, &log),
              kDNSServiceErr_NoError);
    ASSERT_TRUE(Readable(ref));
    EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
    // The first call took only A, so the socket must stay readable for B; a caller that polls
    // again would otherwise miss it.
    EXPECT_TRUE(Readable(ref));
    EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
    EXPECT_FALSE(Readable(ref));
    EXPECT_EQ(log.events, (std::vector<std::string>{"+A", "+B"}));
    // B was still waiting when A was delivered, hence MoreComing on the first reply and not on the
    // last.
    EXPECT_EQ(log.flags[0], kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing);
    EXPECT_EQ(log.flags[1], kDNSServiceFlagsAdd);

    net.Withdraw("A", "_zr-cameraman._tcp");
    ASSERT_TRUE(Readable(ref));
    DNSServiceProcessResult(ref);
    EXPECT_EQ(log.events.back(), "-A");
    DNSServiceRefDeallocate(ref);
    EXPECT_EQ(net.Active("browse"), 0);
}

TEST(References, ReleaseInsideOwnCallbackEndsTheOperation)
{
    dnssd::CScriptedNetwork net;
    net.Announce(Camera("A"));
    net.Announce(Camera("B"));
    BrowseLog log;
    log.releaseInCallback = true;
    DNSServiceRef ref = nullptr;
    ASSERT_EQ(DNSServiceBrowse(&ref, 0, 0, "_zr-cameraman._tcp", nullptr, OnBrowse, &log),
              kDNSServiceErr_NoError);
    EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError); // frees ref afterwards (checked by ASan)
    // B was already pending, yet releasing the operation in A's callback must suppress it. The
    // test makes no second release, since ref is dangling by now.
    EXPECT_EQ(log.events.size(), 1u);
    EXPECT_EQ(net.Active("browse"), 0);
}

TEST(References, LostConnectionIsReportedOnceThenQuiet)
{
    dnssd::CScriptedNetwork net;
    BrowseLog log;
    DNSServiceRef ref = nullptr;
    ASSERT_EQ(DNSServiceBrowse(&ref, 0, 0, "_x._tcp", nullptr, OnBrowse, &log), kDNSServiceErr_NoError);
    net.FailAll(kDNSServiceErr_ServiceNotRunning);
    ASSERT_TRUE(Readable(ref));
    // The failure comes back as the return value, not through OnBrowse, which is why events stays
    // empty. The reference still has to be released by its owner.
    EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_ServiceNotRunning);
    EXPECT_FALSE(Readable(ref));
    EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
    EXPECT_TRUE(log.events.empty());
    DNSServiceRefDeallocate(ref);
}

TEST(References, StartFailuresAndBadArguments)
{
    dnssd::CScriptedNetwork net;
    BrowseLog log;
    // Starts non-null so that the later null check proves the failed browse cleared it.
    DNSServiceRef ref = reinterpret_cast<DNSServiceRef>(1);
    net.FailNextStart("browse", kDNSServiceErr_Unknown);
    EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, "_x._tcp", nullptr, OnBrowse, &log), kDNSServiceErr_Unknown);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, nullptr, nullptr, OnBrowse, &log), kDNSServiceErr_BadParam);
    EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, "_x._tcp", nullptr, nullptr, &log), kDNSServiceErr_BadParam);
    EXPECT_EQ(DNSServiceProcessResult(nullptr), kDNSServiceErr_BadReference);
    DNSServiceRefDeallocate(nullptr);
}
