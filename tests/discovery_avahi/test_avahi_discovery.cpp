// The real DNS-SD backend against an avahi-daemon in a network namespace (run_in_netns.sh): the
// simulated camera program announces a camera of each family, and the application's family
// services see it added, updated on a TXT change and removed on withdrawal.

#include "discovery/WirelessService.h"

#include <dns_sd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

// Drives a camera program as a child process and checks what a browsing service in this process
// signals in return. Each test ties a set of counters to a service, starts the child and the
// service, then alternates commands to the child with waits until a counter or a record shows the
// effect. Waiting pumps the Qt event loop on the test's thread, which a plain sleep would not do.
// The tests share the daemon of their namespace, and the last one kills it and launches another.
constexpr int c_WaitMs = 20000;

// Checks the condition before the clock, so one that already holds returns true without handling
// any event. The limit is checked between passes, so a slow condition or handler can overrun it.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = c_WaitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // processEvents leaves deleteLater requests pending when no event loop is running, so they
        // are delivered by hand here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// The camera_sim program, driven through its standard input.
class SimProcess
{
public:
    // True means only that the process was launched. Tests wait for "announced" before they rely
    // on the camera.
    bool Start(const QString& family, const QString& name, int port)
    {
        // Errors go straight to the test's own error output; standard output stays readable for
        // WaitForLine.
        m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_Process.start(QString::fromUtf8(CAMERA_SIM_PATH),
                        {"--family", family, "--name", name, "--control-port", QString::number(port)});
        return m_Process.waitForStarted(5000);
    }
    // The write is buffered: the line goes out while a later wait handles the process's events.
    void Send(const QByteArray& line) { m_Process.write(line + "\n"); }
    // Searches all output since the start, as nothing is removed from m_Output. A prefix that has
    // matched once matches again at once, so this cannot wait for a second line with the same
    // beginning.
    bool WaitForLine(const QByteArray& prefix)
    {
        return WaitFor([&] {
            m_Output += m_Process.readAllStandardOutput();
            for (const QByteArray& l : m_Output.split('\n'))
                if (l.startsWith(prefix))
                    return true;
            return false;
        });
    }
    // True only if the program ends by itself within five seconds with exit code 0. One that hangs
    // is killed and gives false.
    bool Quit()
    {
        Send("quit");
        const bool ended = m_Process.waitForFinished(5000);
        if (!ended)
            m_Process.kill();
        m_Process.waitForFinished(1000);
        return ended && m_Process.exitCode() == 0;
    }
    // A failed ASSERT leaves the test before Quit, so a program still running is ended here.
    ~SimProcess()
    {
        if (m_Process.state() != QProcess::NotRunning) {
            m_Process.kill();
            m_Process.waitForFinished(1000);
        }
    }

private:
    QProcess m_Process;
    QByteArray m_Output;
};

// The record is the one from the latest add; families gathers the type from all three signals.
struct Seen
{
    int added = 0, updated = 0, removed = 0;
    bonjour_v2::SBaseServiceDataP record;
    QList<cameraman::EServiceType> families;
};

// The handlers hold a reference to seen, so it must outlive the signals. They pass over other
// names, so other cameras on the network do not disturb the counts.
void Watch(wireless::BaseService& service, const QString& name, Seen& seen)
{
    QObject::connect(&service, &wireless::BaseService::ServiceAdded,
                     [&seen, name](QString n, cameraman::EServiceType t, bonjour_v2::SBaseServiceDataP s) {
                         if (n != name)
                             return;
                         ++seen.added;
                         seen.record = s;
                         seen.families << t;
                     });
    QObject::connect(&service, &wireless::BaseService::ServiceUpdated,
                     [&seen, name](QString n, cameraman::EServiceType t, bonjour_v2::SBaseServiceDataP) {
                         if (n == name) {
                             ++seen.updated;
                             seen.families << t;
                         }
                     });
    QObject::connect(&service, &wireless::BaseService::ServiceRemoved,
                     [&seen, name](QString n, cameraman::EServiceType t) {
                         if (n == name) {
                             ++seen.removed;
                             seen.families << t;
                         }
                     });
}

class AvahiDiscovery : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv, so they are static like the
        // application itself.
        static int argc = 1;
        static char name[] = "discovery_avahi_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running.
        if (!std::getenv("PYXA_AVAHI_NETNS"))
            GTEST_SKIP() << "needs the namespace made by run_in_netns.sh";
    }
};

} // namespace

TEST_F(AvahiDiscovery, EachFamilyIsAddedUpdatedAndRemoved)
{
    struct Case
    {
        QString family;
        cameraman::EServiceType type;
        std::function<wireless::BaseService*()> make;
        QByteArray change; // a TXT change and what it must do to the record
        std::function<bool(const bonjour_v2::SBaseServiceDataP&)> changed;
    } cases[] = {
        {"pyxa", cameraman::ePyxa, [] { return new wireless::CWirelessPyxaService; }, "txt recording=true",
         [](const bonjour_v2::SBaseServiceDataP& s) { return s->IsBusy(); }},
        {"tallyset", cameraman::eTallyset, [] { return new wireless::CWirelessTallysetService; },
         "txt camera_charge=42", [](const bonjour_v2::SBaseServiceDataP& s) { return s->m_Charge == 42; }},
        {"ostrek", cameraman::eOstrek, [] { return new wireless::CWirelessOstrekService; },
         "txt broadcaster_name=Renamed",
         [](const bonjour_v2::SBaseServiceDataP& s) { return s->m_CustomName == "Renamed"; }},
    };
    int port = 7400;
    // The port is raised before use, so the cameras get 7401, 7402 and 7403, and a record with
    // another camera's port fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family.toStdString());
        const QString name = "Sim " + c.family;
        std::unique_ptr<wireless::BaseService> service(c.make());
        Seen seen;
        Watch(*service, name, seen);
        // Browsing starts before the camera exists, so the add must come from a live announcement.
        service->Start();

        SimProcess sim;
        ASSERT_TRUE(sim.Start(c.family, name, ++port));
        ASSERT_TRUE(sim.WaitForLine("announced"));
        ASSERT_TRUE(WaitFor([&] { return seen.added > 0; })) << "not added";
        // The later TXT check looks through this same pointer, so it passes only if the update
        // changes the record in place.
        const bonjour_v2::SBaseServiceDataP s = seen.record;
        EXPECT_EQ(s->m_CustomName, name);
        EXPECT_EQ(s->m_Port, port);
        EXPECT_FALSE(s->IsBusy());
        EXPECT_NE(s->m_InterfaceIndex, 0u);
        // the camera and this host are on the same test subnet
        const quint32 camera = s->m_CameraAddress.toIPv4Address();
        const quint32 local = s->m_LocalAddress.toIPv4Address();
        // toIPv4Address gives 0 for an address that is not IPv4, so an unset camera address fails
        // here.
        EXPECT_EQ(camera & 0xFFFFFF00u, 0xC0000200u) << s->m_CameraAddress.toString().toStdString();
        // The mask keeps 25 bits, so both must lie in the same half of the last byte: 10 and 100
        // match, 10 and 130 do not.
        EXPECT_EQ(camera & 0xFFFFFF80u, local & 0xFFFFFF80u);
        EXPECT_FALSE(s->m_Txt.isEmpty());

        sim.Send(c.change);
        ASSERT_TRUE(sim.WaitForLine("updated"));
        EXPECT_TRUE(WaitFor([&] { return c.changed(s); })) << "TXT change not seen";
        // There is no wait here: the signal must have come by the time the changed record is seen.
        EXPECT_GT(seen.updated, 0);

        sim.Send("withdraw");
        EXPECT_TRUE(WaitFor([&] { return seen.removed > 0; })) << "not removed";
        EXPECT_FALSE(service->Browser().GetService(name));
        EXPECT_TRUE(sim.Quit());
        for (auto t : seen.families)
            EXPECT_EQ(t, c.type);
        service->Stop();
    }
}

TEST_F(AvahiDiscovery, StopEndsEverythingAndStartFindsTheCameraAgain)
{
    wireless::CWirelessPyxaService service;
    Seen seen;
    Watch(service, "Sim restart", seen);
    SimProcess sim;
    ASSERT_TRUE(sim.Start("pyxa", "Sim restart", 7500));
    ASSERT_TRUE(sim.WaitForLine("announced"));
    // Here the camera is announced first, so the service must find one that already exists.
    service.Start();
    ASSERT_TRUE(WaitFor([&] { return seen.added > 0; }));
    service.Stop();
    // Checked without pumping events, so Stop itself must signal the removal before it returns.
    EXPECT_EQ(seen.removed, 1);
    EXPECT_FALSE(service.Browser().GetService("Sim restart"));
    // nothing more arrives after the stop
    const int added = seen.added;
    // A condition that is never true makes this a one-second pause that still delivers events.
    WaitFor([] { return false; }, 1000);
    EXPECT_EQ(seen.added, added);

    service.Start();
    EXPECT_TRUE(WaitFor([&] { return seen.added > added; }));
    EXPECT_TRUE(sim.Quit());
    // Stop accounted for the first removal; the second comes from the camera's program ending.
    EXPECT_TRUE(WaitFor([&] { return seen.removed > 1; }));
}

TEST_F(AvahiDiscovery, LostDaemonIsReportedOnceAndANewOneIsUsedAfterARestart)
{
    const char* conf = std::getenv("PYXA_AVAHI_CONF");
    ASSERT_TRUE(conf);
    wireless::CWirelessPyxaService service;
    Seen seen;
    Watch(service, "Sim lost", seen);
    QList<int> errors;
    QObject::connect(&service.Browser(), &bonjour_v2::CBonjourBrowser::error, [&](int e) { errors << e; });
    SimProcess sim;
    ASSERT_TRUE(sim.Start("pyxa", "Sim lost", 7600));
    ASSERT_TRUE(sim.WaitForLine("announced"));
    service.Start();
    ASSERT_TRUE(WaitFor([&] { return seen.added > 0; }));

    ASSERT_EQ(QProcess::execute("avahi-daemon", {"-k"}), 0);
    ASSERT_TRUE(WaitFor([&] { return !errors.isEmpty(); })) << "lost daemon not reported";
    EXPECT_EQ(errors.value(0), int(kDNSServiceErr_ServiceNotRunning));
    // The camera program must notice the loss too, through its own connection to the daemon.
    ASSERT_TRUE(sim.WaitForLine("error: DNS-SD"));
    // Leaves time for a repeated error to show before the count is checked.
    WaitFor([] { return false; }, 500);
    EXPECT_EQ(errors.size(), 1);

    // This process does not stay attached to the daemon's outcome; the namespace ends it.
    ASSERT_TRUE(
        QProcess::startDetached("avahi-daemon", {"-D", "-f", QString::fromLocal8Bit(conf), "--no-drop-root",
                                                 "--no-chroot", "--no-rlimits", "--no-proc-title"}));
    // A detached start tells only that the daemon was launched, so its state is asked over D-Bus
    // until the reply is 2, Avahi's running state.
    ASSERT_TRUE(WaitFor([] {
        QProcess state;
        state.start("dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                                  "org.freedesktop.Avahi.Server.GetState"});
        state.waitForFinished(2000);
        return state.readAllStandardOutput().contains("int32 2");
    }));
    service.Stop();
    // Counted after the stop, so only an add through the new daemon satisfies the wait below.
    const int added = seen.added;
    service.Start();
    EXPECT_TRUE(service.Browser().IsBrowsing());
    // The earlier announcement was lost with the old daemon, so the camera has to be announced
    // anew.
    sim.Send("withdraw");
    sim.Send("announce");
    EXPECT_TRUE(WaitFor([&] { return seen.added > added; })) << "not found through the new daemon";
    EXPECT_TRUE(sim.Quit());
}
