// The camera list's sessions over the real sessions manager, against the simulated camera in this
// process: what reaches the manager and its sessions, and what comes back as the interface's
// signals.

#include "shell/backends/StreamSessionsAdapter.h"

#include "FacadeFake.h"
#include "camera_sim/camera/SimCamera.h"
#include "support/widgets/WidgetTest.h"

#include <QSignalSpy>

using widgettest::WaitFor;

namespace {

// Each test gets its own camera and its own adapter. The sessions manager is real and only the
// virtual devices are faked; the record in `m_Calls` is shared with the fake, so it can still be
// read after the fake is gone.
class SessionsAdapter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        camera_sim::SSimCameraOptions options;
        options.family = 0;
        options.announce = false;
        options.control = true;
        // The same password `Add` hands over, so with the right pin the camera accepts it.
        options.controlBehaviour.password = QStringLiteral("sim-pass");
        m_Camera = std::make_unique<camera_sim::CSimCamera>(options, nullptr);
        std::string error;
        ASSERT_TRUE(m_Camera->Start(error)) << error;

        QStreamSessionsManager::SDependencies deps;
        // The lambda keeps its own reference to the record, which the fake needs up to its
        // destructor, where it adds "gone".
        deps.createFacade = [calls = m_Calls](IVirtualDeviceFacade::IObserver&) {
            return std::make_unique<shelltest::CFacadeFake>(calls);
        };
        deps.checkH265 = [] { return false; };
        m_Sessions = std::make_unique<QStreamSessionsAdapter>(std::move(deps));
    }
    void TearDown() override
    {
        // The sessions go first, while the camera they talk to still exists. A test may have reset
        // them already; a second reset does nothing.
        m_Sessions.reset();
        m_Camera.reset();
    }

    // Everything but the pin is fixed, so a different outcome between two calls comes from the
    // certificate check.
    void Add(const QByteArray& pin)
    {
        m_Sessions->AddDevice("cam", "Sim", QHostAddress(QHostAddress::LocalHost),
                              m_Camera->Control()->Port(), QHostAddress(QHostAddress::LocalHost), 0,
                              QString(), "sim-pass", pin, false, false, 0, cameraman::ePyxa);
    }
    std::shared_ptr<shelltest::CFacadeCalls> m_Calls = std::make_shared<shelltest::CFacadeCalls>();
    std::unique_ptr<camera_sim::CSimCamera> m_Camera;
    std::unique_ptr<QStreamSessionsAdapter> m_Sessions;
};

} // namespace

TEST_F(SessionsAdapter, PasswordGoesOnlyToThePinnedCamera)
{
    EXPECT_FALSE(m_Sessions->IsVirtualCameraAvailable());
    m_Sessions->InitVirtualCamera();
    ASSERT_TRUE(m_Sessions->IsVirtualCameraAvailable());
    const QByteArray pin = m_Camera->Control()->CertificatePin();
    QSignalSpy certificates(m_Sessions.get(), &ISourceSessions::sessionCertificate);
    QSignalSpy authorized(m_Sessions.get(), &ISourceSessions::sessionAuthorized);
    QSignalSpy connected(m_Sessions.get(), &ISourceSessions::sessionConnected);
    QSignalSpy disconnected(m_Sessions.get(), &ISourceSessions::sessionDisconnected);

    // Held to another certificate: the camera is told nothing of the password.
    Add(QByteArray(32, '\x5a'));
    // Waiting for the disconnect means the zero counts below are read after the session has ended,
    // not before it had a chance to send anything.
    ASSERT_TRUE(WaitFor([&] { return disconnected.count() > 0; }));
    ASSERT_EQ(certificates.count(), 1);
    EXPECT_EQ(certificates[0][0].toString(), "cam");
    // The refused certificate is still reported, with the camera's real pin.
    EXPECT_EQ(certificates[0][1].toByteArray(), pin);
    EXPECT_EQ(disconnected[0][1].toString(), "The camera's identity has changed");
    EXPECT_EQ(authorized.count(), 0);
    EXPECT_EQ(m_Camera->Control()->CommandCount("authorize"), 0);
    m_Sessions->RemoveDevice("cam");
    EXPECT_TRUE(m_Sessions->GetConnectedDeviceId().isEmpty());

    // Drops the first round's entry so that the count below is the second round's alone;
    // `authorized` was just seen empty and needs no clearing.
    certificates.clear();
    Add(pin);
    ASSERT_TRUE(WaitFor([&] { return connected.count() > 0; }));
    EXPECT_EQ(connected[0][0].toString(), "cam");
    ASSERT_EQ(authorized.count(), 1);
    EXPECT_EQ(authorized[0][1].toInt(), 0);
    EXPECT_EQ(certificates.count(), 1);
    EXPECT_EQ(m_Sessions->GetConnectedDeviceId(), "cam");
    EXPECT_FALSE(m_Sessions->HasStartedClients());

    m_Sessions->RemoveDevice("cam");
    EXPECT_TRUE(m_Sessions->GetConnectedDeviceId().isEmpty());
    // Destroyed here rather than in `TearDown`, so that the shutdown's own calls are in the record
    // too.
    m_Sessions.reset();
    // Both rounds leave one create and one destroy, the refused one included; the shutdown then
    // adds "destroy all" and "gone".
    EXPECT_EQ(m_Calls->Calls(),
              (std::vector<std::string>{"create cam Sim (Wireless)", "destroy cam",
                                        "create cam Sim (Wireless)", "destroy cam", "destroy all", "gone"}));
}
