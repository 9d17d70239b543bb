// Scripted network scenarios: what each family service reports, in order.

#include "DiscoveryFixture.h"

#include <dns_sd.h>

using namespace discovery_test;
using bonjour_v2::SBaseServiceDataP;

namespace {

// One camera family's script: the announcement, the changed TXT record and what the parsed record
// must hold after each.
struct FamilyCase
{
    const char* label;
    // Returns a new service that the caller owns; the test puts it in a unique_ptr.
    std::function<wireless::BaseService*()> make;
    std::string type;
    cameraman::EServiceType family;
    std::vector<std::string> txt;        // first announcement
    std::vector<std::string> changedTxt; // after the camera's TXT change
    std::function<void(const SBaseServiceDataP&)> checkFirst;
    std::function<void(const SBaseServiceDataP&)> checkChanged;
};

// The second announcement of each family leaves out keys of the first, which shows how the parsers
// differ: pyxa resets activity and capability, while tallyset and ostrek keep fields whose keys
// are absent.
std::vector<FamilyCase> Families()
{
    return {
        {"pyxa",
         [] { return new wireless::CWirelessPyxaService; },
         "_zr-cameraman._tcp",
         cameraman::ePyxa,
         {"camera_name=Desk cam", "serial_number=ZR002A77", "features=1024", "recording=true",
          "camera_charge=80", "power_status=6", "password_protected=true"},
         {"camera_name=Desk cam", "serial_number=ZR002A77", "camera_charge=79"},
         [](const SBaseServiceDataP& s) {
             EXPECT_EQ(s->m_CustomName, "Desk cam");
             // The model comes from the three characters after the first two of the serial number:
             // ZR002A77 holds 002, which is model 1.
             EXPECT_EQ(s->m_Model, 1);
             // features is a decimal bit mask, and 1024 is the bit 0x400 that sets the capability.
             EXPECT_EQ(s->GetCapabilityFlag(), 1);
             EXPECT_EQ(s->m_Activity, 0x01u);
             EXPECT_TRUE(s->IsBusy());
             EXPECT_EQ(s->m_Charge, 80);
             EXPECT_TRUE(s->m_ExternalPower);
             EXPECT_TRUE(s->m_PasswordProtected);
         },
         [](const SBaseServiceDataP& s) {
             // the parser clears activity and capability before reading
             EXPECT_EQ(s->m_Activity, 0u);
             EXPECT_EQ(s->GetCapabilityFlag(), 0);
             EXPECT_FALSE(s->IsBusy());
             EXPECT_EQ(s->m_Charge, 79);
             // password_protected is missing from the second announcement, and for this family
             // that means false.
             EXPECT_FALSE(s->m_PasswordProtected);
         }},
        {"tallyset",
         [] { return new wireless::CWirelessTallysetService; },
         "_pyxa-tallyset._tcp",
         cameraman::eTallyset,
         {"tallyset_name=Stage", "tallyset_id=T-9", "activity=2", "camera_charge=55", "enc_type=2"},
         {"tallyset_name=Stage left", "camera_charge=54"},
         [](const SBaseServiceDataP& s) {
             EXPECT_EQ(s->m_CustomName, "Stage");
             EXPECT_EQ(s->m_Id, "T-9");
             EXPECT_EQ(s->m_Model, 4);
             // This family sends the activity as a number, and it is stored as the flags
             // themselves.
             EXPECT_EQ(s->m_Activity, 0x02u);
             EXPECT_EQ(s->m_Charge, 55);
             EXPECT_EQ(s->GetCapabilityFlag(), 1);
         },
         [](const SBaseServiceDataP& s) {
             EXPECT_EQ(s->m_CustomName, "Stage left");
             EXPECT_EQ(s->m_Activity, 0x02u); // absent keys keep what the last announcement said
             EXPECT_EQ(s->GetCapabilityFlag(), 1);
             EXPECT_EQ(s->m_Charge, 54);
         }},
        {"ostrek",
         [] { return new wireless::CWirelessOstrekService; },
         "_vdra-cameraman._tcp",
         cameraman::eOstrek,
         {"broadcaster_name=Booth", "broadcaster_id=B1", "busy=TRUE", "battery_level=40", "power_status=7"},
         {"broadcaster_name=Booth", "busy=false"},
         [](const SBaseServiceDataP& s) {
             EXPECT_EQ(s->m_CustomName, "Booth");
             EXPECT_EQ(s->m_Id, "B1");
             EXPECT_EQ(s->m_Model, 5);
             // busy becomes the single flag 0x02. Upper-case TRUE is accepted here, unlike the
             // pyxa keys, where "True" does not count.
             EXPECT_EQ(s->m_Activity, 0x02u);
             EXPECT_EQ(s->m_Charge, 40);
             EXPECT_TRUE(s->m_ExternalPower);
         },
         [](const SBaseServiceDataP& s) {
             // busy=false is an announced value and clears the flag; the battery and power keys
             // are absent, so the two fields below keep their old values.
             EXPECT_EQ(s->m_Activity, 0u);
             EXPECT_EQ(s->m_Charge, 40);
             EXPECT_TRUE(s->m_ExternalPower);
         }},
    };
}

} // namespace

// Follows one camera through its whole life for each family. The families share the name cam1 and
// the same network, so each round ends with the camera withdrawn and the service stopped before
// the next begins.
TEST_F(ScriptedDiscovery, EachFamilyAddsUpdatesAndRemoves)
{
    for (const FamilyCase& fc : Families()) {
        SCOPED_TRACE(fc.label);
        std::unique_ptr<wireless::BaseService> service(fc.make());
        EXPECT_EQ(service->ServiceType(), QString::fromStdString(fc.type));
        Recorder rec(*service);
        m_Net->Announce(Camera("cam1", fc.type, fc.txt));
        service->Start();
        Settle();
        // added, then the record query's first answers (TXT and SRV)
        ASSERT_EQ(rec.m_Events, (QStringList{"+cam1", "~cam1", "~cam1"}));
        ASSERT_TRUE(rec.m_Records["cam1"]);
        // The service goes on updating this same record object, so the checks after each change
        // read the new values through s without fetching it again.
        SBaseServiceDataP s = rec.m_Records["cam1"];
        EXPECT_EQ(s->m_Name, "cam1");
        EXPECT_EQ(s->m_Port, 5000);
        EXPECT_EQ(s->m_HostName, "cam1.local.");
        EXPECT_EQ(s->m_CameraAddress, QHostAddress("192.0.2.50"));
        EXPECT_EQ(s->m_LocalAddress, QHostAddress("192.0.2.10"));
        EXPECT_EQ(s->m_InterfaceIndex, c_If1);
        EXPECT_EQ(s->m_AnnouncementCount, 1);
        // The full name joins instance, type and domain, for example
        // cam1._zr-cameraman._tcp.local. with the final dot.
        EXPECT_EQ(s->m_FullName, QString::fromStdString("cam1." + fc.type + ".local."));
        fc.checkFirst(s);
        for (auto t : rec.m_Types)
            EXPECT_EQ(t, fc.family);

        rec.m_Events.clear();
        m_Net->UpdateTxt("cam1", fc.type, fc.changedTxt);
        Settle();
        EXPECT_EQ(rec.m_Events, QStringList{"~cam1"});
        // The TXT map is replaced, not merged: pyxa goes from seven keys to three. Fields that
        // outlive their key do so because the parser leaves them alone.
        EXPECT_EQ(s->m_Txt.size(), int(fc.changedTxt.size()));
        fc.checkChanged(s);

        rec.m_Events.clear();
        m_Net->UpdatePort("cam1", fc.type, 5001);
        Settle();
        EXPECT_EQ(rec.m_Events, QStringList{"~cam1"});
        // The resolve ended when the camera was added, so a new port has to arrive through the
        // running record query.
        EXPECT_EQ(s->m_Port, 5001);

        rec.m_Events.clear();
        m_Net->Withdraw("cam1", fc.type);
        Settle();
        EXPECT_EQ(rec.m_Events, QStringList{"-cam1"});
        // The browser has dropped the name, although s still keeps the record itself alive.
        EXPECT_FALSE(service->Browser().GetService("cam1"));
        EXPECT_EQ(m_Net->Active("query"), 0);
        EXPECT_EQ(m_Net->Active("resolve"), 0);
        EXPECT_EQ(m_Net->Active("addrinfo"), 0);
        service->Stop();
        Settle();
    }
}

// Pins the arguments passed to the DNS-SD calls, which decide how long each operation lives and
// which interface it uses.
TEST_F(ScriptedDiscovery, OperationsAreStartedWithTheirFlags)
{
    wireless::CWirelessPyxaService service;
    Recorder rec(service);
    m_Net->Announce(Camera("cam1", "_zr-cameraman._tcp", {}));
    service.Start();
    Settle();
    ASSERT_EQ(rec.m_Events.value(0), "+cam1");
    std::map<std::string, dnssd::CScriptedNetwork::SStart> starts;
    // Keeps the last start of each kind; with one camera on the network that is enough.
    for (const auto& s : m_Net->Starts())
        starts[s.m_Kind] = s;
    EXPECT_EQ(starts["browse"].m_Flags, 0u);
    // Interface 0 means any interface, so the browse covers them all, while the resolve stays on
    // the interface that announced the camera.
    EXPECT_EQ(starts["browse"].m_IfIndex, 0u);
    EXPECT_EQ(starts["browse"].m_Subject, "_zr-cameraman._tcp");
    // With this flag the daemon ends an unanswered resolve with a timeout error; without it the
    // resolve would stay open.
    EXPECT_EQ(starts["resolve"].m_Flags, uint32_t(kDNSServiceFlagsTimeout));
    EXPECT_EQ(starts["resolve"].m_IfIndex, c_If1);
    EXPECT_EQ(starts["addrinfo"].m_Flags, uint32_t(kDNSServiceFlagsForceMulticast));
    EXPECT_EQ(starts["addrinfo"].m_RRType, kDNSServiceProtocol_IPv4);
    EXPECT_EQ(starts["addrinfo"].m_Subject, "cam1.local.");
    // The record query has no timeout because it must keep reporting changes for as long as the
    // camera is there. Type ANY lets this one query deliver both TXT and SRV.
    EXPECT_EQ(starts["query"].m_Flags, 0u);
    EXPECT_EQ(starts["query"].m_RRType, kDNSServiceType_ANY);
    EXPECT_EQ(starts["query"].m_Subject, "cam1._zr-cameraman._tcp.local.");
    // the resolve and the address lookup end once the camera is added
    EXPECT_EQ(m_Net->Active("resolve"), 0);
    EXPECT_EQ(m_Net->Active("addrinfo"), 0);
    EXPECT_EQ(m_Net->Active("query"), 1);
}

// The resolve is held so that the withdrawal overtakes it. The withdrawal has to end the resolve,
// or the reply released afterwards would add a camera that is already gone.
TEST_F(ScriptedDiscovery, WithdrawDuringResolveDoesNotBringTheCameraBack)
{
    wireless::CWirelessPyxaService service;
    Recorder rec(service);
    service.Start();
    m_Net->HoldResolves(true);
    m_Net->Announce(Camera("cam1", "_zr-cameraman._tcp", {"camera_name=A"}));
    Settle();
    EXPECT_EQ(m_Net->Active("resolve"), 1);
    m_Net->Withdraw("cam1", "_zr-cameraman._tcp");
    Settle();
    EXPECT_EQ(m_Net->Active("resolve"), 0);
    m_Net->ReleaseResolves();
    Settle();
    EXPECT_EQ(rec.m_Events, QStringList{"-cam1"}); // a remove of a name never added still reports
}

// The cameras are announced as c, a, b, so the order of the removals must come from the service's
// own sorting and not from the order of arrival.
TEST_F(ScriptedDiscovery, StopRemovesEveryCameraInNameOrderAndEndsAllLookups)
{
    wireless::CWirelessTallysetService service;
    Recorder rec(service);
    const std::string type = "_pyxa-tallyset._tcp";
    for (const char* name : {"c", "a", "b"})
        m_Net->Announce(Camera(name, type, {}));
    service.Start();
    Settle();
    ASSERT_EQ(service.Browser().GetService("a").isNull(), false);
    // one more camera still resolving when the service stops
    m_Net->HoldResolves(true);
    m_Net->Announce(Camera("d", type, {}));
    Settle();
    rec.m_Events.clear();
    service.Stop();
    Settle();
    // Camera d was still resolving and had never been reported as added, so stopping gives no
    // "-d". A withdrawal from the network differs: it is reported even for a name never added.
    EXPECT_EQ(rec.m_Events, (QStringList{"-a", "-b", "-c"}));
    for (const char* kind : {"browse", "resolve", "addrinfo", "query"})
        EXPECT_EQ(m_Net->Active(kind), 0) << kind;
    // Letting the held reply go after the stop must change nothing, so the count of events stays
    // at three.
    m_Net->ReleaseResolves();
    Settle();
    EXPECT_EQ(rec.m_Events.size(), 3);

    // started again, every camera is announced again as added
    rec.m_Events.clear();
    service.Start();
    Settle();
    // The restart also records updates, so the additions are picked out first. They are sorted
    // because the order of their arrival is not part of the check. Camera d now appears too, since
    // its resolve is no longer held.
    QStringList added = rec.m_Events.filter("+");
    added.sort();
    EXPECT_EQ(added, (QStringList{"+a", "+b", "+c", "+d"}));
}

// The same name on a second interface belongs to the known camera: the count goes to 2, but there
// is no second "+cam1". The count does not keep the camera alive, so one withdrawal removes it
// even though the other interface never withdrew.
TEST_F(ScriptedDiscovery, SecondInterfaceRaisesTheCountAndOneRemoveEndsIt)
{
    wireless::CWirelessPyxaService service;
    Recorder rec(service);
    service.Start();
    m_Net->Announce(Camera("cam1", "_zr-cameraman._tcp", {}, c_If1));
    Settle();
    m_Net->Announce(Camera("cam1", "_zr-cameraman._tcp", {}, c_If2));
    Settle();
    EXPECT_EQ(rec.m_Events.filter("+"), QStringList{"+cam1"});
    EXPECT_EQ(service.Browser().GetService("cam1")->m_AnnouncementCount, 2);
    EXPECT_EQ(m_Net->Active("resolve"), 0);
    rec.m_Events.clear();
    m_Net->Withdraw("cam1", "_zr-cameraman._tcp", c_If2);
    Settle();
    EXPECT_EQ(rec.m_Events, QStringList{"-cam1"});
    EXPECT_FALSE(service.Browser().GetService("cam1"));
}

TEST_F(ScriptedDiscovery, AnAddDuringResolveStartsAFreshResolve)
{
    wireless::CWirelessPyxaService service;
    Recorder rec(service);
    service.Start();
    m_Net->HoldResolves(true);
    m_Net->Announce(Camera("cam1", "_zr-cameraman._tcp", {}, c_If1));
    Settle();
    m_Net->Announce(Camera("cam1", "_zr-cameraman._tcp", {}, c_If2));
    Settle();
    // Two resolves were started and one is active, so the second announcement replaced the first
    // resolve instead of running beside it.
    EXPECT_EQ(m_Net->Active("resolve"), 1);
    int resolves = 0;
    for (const auto& s : m_Net->Starts())
        resolves += s.m_Kind == "resolve";
    EXPECT_EQ(resolves, 2);
    m_Net->ReleaseResolves();
    Settle();
    EXPECT_EQ(rec.m_Events.filter("+"), QStringList{"+cam1"});
    // The later announcement wins: the record carries interface 2, where the second resolve ran.
    EXPECT_EQ(service.Browser().GetService("cam1")->m_InterfaceIndex, c_If2);
}

TEST_F(ScriptedDiscovery, HostOnAnotherSubnetIsNotAddedUntilAnAddressMatches)
{
    wireless::CWirelessPyxaService service;
    Recorder rec(service);
    auto cam = Camera("cam1", "_zr-cameraman._tcp", {});
    m_Net->SetHostAddress(cam.m_Host, "203.0.113.7", c_If1);
    m_Net->Announce(cam);
    service.Start();
    Settle();
    EXPECT_TRUE(rec.m_Events.isEmpty());
    EXPECT_EQ(m_Net->Active("addrinfo"), 1);
    m_Net->SetHostAddress(cam.m_Host, "192.0.2.77", c_If1);
    Settle();
    EXPECT_EQ(rec.m_Events.value(0), "+cam1");
    EXPECT_EQ(service.Browser().GetService("cam1")->m_CameraAddress, QHostAddress("192.0.2.77"));
}

// A resolve that times out is silent: the camera is neither added nor reported as removed, and the
// browser keeps no record of it.
TEST_F(ScriptedDiscovery, ResolveTimeOutLeavesTheCameraUnannounced)
{
    wireless::CWirelessPyxaService service;
    Recorder rec(service);
    service.Start();
    m_Net->HoldResolves(true);
    m_Net->Announce(Camera("cam1", "_zr-cameraman._tcp", {}));
    Settle();
    m_Net->TimeOutResolves();
    Settle();
    EXPECT_TRUE(rec.m_Events.isEmpty());
    EXPECT_FALSE(service.Browser().GetService("cam1"));
}

TEST_F(ScriptedDiscovery, BrowseFailuresAreSignalledAndHandledLikeRemoves)
{
    wireless::CWirelessPyxaService service;
    Recorder rec(service);
    QList<int> errors;
    // The error signal belongs to the browser and the service does not repeat it, so the test
    // connects to the browser directly.
    QObject::connect(&service.Browser(), &bonjour_v2::CBonjourBrowser::error, [&](int e) { errors << e; });

    m_Net->FailNextStart("browse", kDNSServiceErr_ServiceNotRunning);
    service.Start();
    // Checked without Settle, because a failed start is signalled from inside Start itself.
    EXPECT_EQ(errors, QList<int>{kDNSServiceErr_ServiceNotRunning});
    EXPECT_FALSE(service.Browser().IsBrowsing());

    service.Start();
    m_Net->BrowseError("_zr-cameraman._tcp", kDNSServiceErr_Unknown);
    Settle();
    EXPECT_EQ(errors.size(), 2);
    // A browse error carries no camera name, yet it takes the path of a removal, so a receiver
    // must cope with an empty name.
    EXPECT_EQ(rec.m_Events, QStringList{"-"});

    // the daemon goes away: reported once through the socket, then quiet
    m_Net->FailAll(kDNSServiceErr_ServiceNotRunning);
    Settle();
    EXPECT_EQ(errors.size(), 3);
}

TEST_F(ScriptedDiscovery, ReceiversMayStopAndRestartFromInsideTheSignals)
{
    // The camera list may stop the service while it is reporting (a setting switched off), and
    // start it again; objects dropped inside their own callbacks must survive that (ASan).
    wireless::CWirelessOstrekService service;
    int added = 0, removed = 0;
    QObject::connect(&service, &wireless::BaseService::ServiceAdded,
                     [&](QString, cameraman::EServiceType, SBaseServiceDataP) {
                         // The counters stop the two handlers from calling each other forever. The
                         // first addition stops the service, which reports removal 1; that
                         // restarts it, and the second addition is left alone. Hence added is 2
                         // and removed is 1 before the withdrawal.
                         if (++added == 1)
                             service.Stop();
                     });
    QObject::connect(&service, &wireless::BaseService::ServiceRemoved, [&](QString, cameraman::EServiceType) {
        if (++removed == 1)
            service.Start();
    });
    m_Net->Announce(Camera("cam1", "_vdra-cameraman._tcp", {"busy=false"}));
    service.Start();
    Settle();
    EXPECT_EQ(added, 2);
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(service.Browser().GetService("cam1"));
    m_Net->Withdraw("cam1", "_vdra-cameraman._tcp");
    Settle();
    EXPECT_EQ(removed, 2);
}

// The inner scope destroys the service without a Stop while resolves are held. The Settle after it
// runs deferred deletions before the operations are counted.
TEST_F(ScriptedDiscovery, DestroyingARunningServiceEndsItsOperations)
{
    {
        wireless::CWirelessPyxaService service;
        m_Net->Announce(Camera("cam1", "_zr-cameraman._tcp", {}));
        m_Net->HoldResolves(true);
        m_Net->Announce(Camera("cam2", "_zr-cameraman._tcp", {}));
        service.Start();
        Settle();
    }
    Settle();
    for (const char* kind : {"browse", "resolve", "addrinfo", "query"})
        EXPECT_EQ(m_Net->Active(kind), 0) << kind;
}

TEST_F(ScriptedDiscovery, StopFromInsideAnUpdateEndsTheMonitorInItsOwnCallback)
{
    wireless::CWirelessPyxaService service;
    Recorder rec(service);
    // Connected after the recorder on purpose: Qt calls receivers in the order they were
    // connected, so "~cam1" is logged before Stop causes "-cam1". The other way round the two
    // would swap.
    QObject::connect(&service, &wireless::BaseService::ServiceUpdated,
                     [&](QString, cameraman::EServiceType, SBaseServiceDataP) { service.Stop(); });
    m_Net->Announce(Camera("cam1", "_zr-cameraman._tcp", {"camera_name=A"}));
    service.Start();
    Settle();
    // added, the record query's first TXT answer, then the stop; the queued SRV answer is dropped
    EXPECT_EQ(rec.m_Events, (QStringList{"+cam1", "~cam1", "-cam1"}));
    for (const char* kind : {"browse", "resolve", "addrinfo", "query"})
        EXPECT_EQ(m_Net->Active(kind), 0) << kind;
}
