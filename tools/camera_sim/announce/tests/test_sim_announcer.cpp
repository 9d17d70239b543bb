// The simulated camera's announcement as the application's discovery sees it, on the scripted
// network.

#include "camera_sim/announce/SimAnnouncer.h"

#include "discovery/WirelessService.h"

#include <dnssd/ScriptedNetwork.h>

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <memory>

namespace {

// Runs the event loop until five passes in a row find nothing to do, or until three seconds are
// over, so that a steady stream of events cannot hang a test.
void Settle()
{
    QElapsedTimer timer;
    timer.start();
    int quiet = 0;
    while (quiet < 5 && timer.elapsed() < 3000) {
        // processEvents alone does not deliver deferred deletes that were posted outside a running
        // loop, such as that of the notifier dropped by Withdraw.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Any handled event sets the count back to 0, because it may have caused further ones.
        quiet = QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents) ? 0 : quiet + 1;
    }
}

class SimAnnouncer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv for its whole life, so they are
        // static like the application itself.
        static int argc = 1;
        static char name[] = "camera_sim_announce_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }

    void SetUp() override
    {
        m_Net = std::make_unique<dnssd::CScriptedNetwork>();
        m_Net->SetHostAddress("scripted.local.", "192.0.2.50", 1);
        bonjour_v2::CBonjourAddressNotifier::SetInterfaceEntries([](uint32_t) {
            QNetworkAddressEntry e;
            e.setIp(QHostAddress("192.0.2.1"));
            e.setPrefixLength(24);
            return QList<QNetworkAddressEntry>{e};
        });
    }

    void TearDown() override
    {
        // Pending events run while the scripted network and the interface entries are still in
        // place; only then is the hook cleared.
        Settle();
        bonjour_v2::CBonjourAddressNotifier::SetInterfaceEntries(nullptr);
    }

    std::unique_ptr<dnssd::CScriptedNetwork> m_Net;
};

} // namespace

TEST_F(SimAnnouncer, FamilyNames)
{
    int family = -1;
    EXPECT_TRUE(camera_sim::CSimAnnouncer::ParseFamily("ostrek", family));
    EXPECT_EQ(family, 2);
    // The capital letter makes this an unknown family.
    EXPECT_FALSE(camera_sim::CSimAnnouncer::ParseFamily("Pyxa", family));
    EXPECT_EQ(camera_sim::CSimAnnouncer::ServiceType(1), "_pyxa-tallyset._tcp");
}

TEST_F(SimAnnouncer, EachFamilyIsSeenAddedUpdatedAndRemoved)
{
    // Each case pairs a family number with the discovery class that should find it and with a TXT
    // value that should make its record busy.
    struct Case
    {
        int family;
        std::function<wireless::BaseService*()> make;
        const char* busyKey;
        const char* busyValue;
    } cases[] = {
        {0, [] { return new wireless::CWirelessPyxaService; }, "streaming", "true"},
        {1, [] { return new wireless::CWirelessTallysetService; }, "activity", "2"},
        {2, [] { return new wireless::CWirelessOstrekService; }, "busy", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        std::unique_ptr<wireless::BaseService> service(c.make());
        QStringList events;
        bonjour_v2::SBaseServiceDataP record;
        QObject::connect(service.get(), &wireless::BaseService::ServiceAdded,
                         [&](QString n, cameraman::EServiceType, bonjour_v2::SBaseServiceDataP s) {
                             // The signs +, ~ and - mark added, updated and removed, so one list
                             // shows both the kind and the order of events.
                             events << "+" + n;
                             record = s;
                         });
        QObject::connect(
            service.get(), &wireless::BaseService::ServiceUpdated,
            [&](QString n, cameraman::EServiceType, bonjour_v2::SBaseServiceDataP) { events << "~" + n; });
        QObject::connect(service.get(), &wireless::BaseService::ServiceRemoved,
                         [&](QString n, cameraman::EServiceType) { events << "-" + n; });
        // Discovery is already running when the camera appears, so the test sees it arrive.
        service->Start();

        camera_sim::CSimAnnouncer sim(c.family, "Sim Cam", 7000);
        QString announcedAs;
        QObject::connect(&sim, &camera_sim::CSimAnnouncer::Announced, [&](QString n) { announcedAs = n; });
        ASSERT_TRUE(sim.Announce());
        Settle();
        EXPECT_EQ(announcedAs, "Sim Cam");
        // value(0) yields an empty string when no event came, so the check fails cleanly instead
        // of reading past the list.
        ASSERT_EQ(events.value(0), "+Sim Cam");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->m_CustomName, "Sim Cam");
        EXPECT_EQ(record->m_Port, 7000);
        EXPECT_FALSE(record->IsBusy());

        // Clearing before each step lets the comparison below demand exactly one event, with no
        // extra ones.
        events.clear();
        sim.SetTxt(c.busyKey, c.busyValue);
        ASSERT_TRUE(sim.UpdateTxt());
        Settle();
        EXPECT_EQ(events, QStringList{"~Sim Cam"});
        // The record is the one handed over when the service was added, since the update handler
        // does not store its own; the update must therefore reach that same object.
        EXPECT_TRUE(record->IsBusy());

        events.clear();
        sim.Withdraw();
        Settle();
        EXPECT_EQ(events, QStringList{"-Sim Cam"});
    }
}
