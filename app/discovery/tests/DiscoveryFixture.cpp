/*
 * Gives each test a scripted DNS-SD network and lets it turn the Qt event loop by hand. SetUp
 * builds the application, the network and a made-up interface table, Camera prepares announcements
 * that fit this table, Settle delivers the replies, and Recorder logs what the service signals.
 * TearDown drains the loop first, so queued replies and deletions still find the network alive.
 */
#include "DiscoveryFixture.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QNetworkAddressEntry>

namespace discovery_test {

// Built on the first call and left alive for the whole process. argc and argv are static because
// QCoreApplication keeps references to them.
QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "discovery_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* s_pApp = new QCoreApplication(argc, argv);
    return *s_pApp;
}

void Settle()
{
    App();
    QElapsedTimer timer;
    timer.start();
    int quiet = 0;
    // Replies arrive through sockets, deletions through posted events: stop once several
    // rounds in a row found nothing.
    while (quiet < 5 && timer.elapsed() < 3000) {
        // processEvents alone does not run deleteLater requests when no exec() loop is active, so
        // they are sent explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        quiet = QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents) ? 0 : quiet + 1;
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

Recorder::Recorder(wireless::BaseService& service)
{
    connect(&service, &wireless::BaseService::ServiceAdded, this,
            [this](QString name, cameraman::EServiceType type, bonjour_v2::SBaseServiceDataP s) {
                m_Events << "+" + name;
                m_Records[name] = s;
                m_Types << type;
            });
    connect(&service, &wireless::BaseService::ServiceUpdated, this,
            [this](QString name, cameraman::EServiceType type, bonjour_v2::SBaseServiceDataP s) {
                m_Events << "~" + name;
                m_Records[name] = s;
                m_Types << type;
            });
    connect(&service, &wireless::BaseService::ServiceRemoved, this,
            [this](QString name, cameraman::EServiceType type) {
                // The last record stays in m_Records after a removal, so a test can still look at
                // it.
                m_Events << "-" + name;
                m_Types << type;
            });
}

void ScriptedDiscovery::SetUp()
{
    App();
    m_Net = std::make_unique<dnssd::CScriptedNetwork>();
    bonjour_v2::CBonjourAddressNotifier::SetInterfaceEntries([](uint32_t index) {
        QList<QNetworkAddressEntry> entries;
        QNetworkAddressEntry v6;
        v6.setIp(QHostAddress("fe80::1"));
        v6.setPrefixLength(64);
        QNetworkAddressEntry v4;
        if (index == c_If1) {
            v4.setIp(QHostAddress("192.0.2.10"));
        } else if (index == c_If2) {
            v4.setIp(QHostAddress("198.51.100.10"));
        } else {
            // An interface outside the table has no addresses, so there is no subnet for a camera
            // to match.
            return entries;
        }
        v4.setPrefixLength(24);
        entries << v6 << v4;
        return entries;
    });
}

void ScriptedDiscovery::TearDown()
{
    Settle();
    bonjour_v2::CBonjourAddressNotifier::SetInterfaceEntries(nullptr);
    m_Net.reset();
}

dnssd::CScriptedNetwork::SService ScriptedDiscovery::Camera(const std::string& name, const std::string& type,
                                                            std::vector<std::string> txt, uint32_t ifIndex)
{
    dnssd::CScriptedNetwork::SService s;
    s.m_Name = name;
    s.m_Type = type;
    s.m_IfIndex = ifIndex;
    s.m_Host = name + ".local.";
    s.m_Port = 5000;
    s.m_Txt = std::move(txt);
    // The address goes into the network, not into the returned record, so a test can replace it
    // before announcing.
    m_Net->SetHostAddress(s.m_Host, ifIndex == c_If2 ? "198.51.100.50" : "192.0.2.50", ifIndex);
    return s;
}

} // namespace discovery_test
