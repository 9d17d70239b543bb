/*
 * Follows logind's PrepareForSleep signal and holds a delay inhibitor while awake, which gives the
 * callback time to run before the system suspends. The constructor subscribes, then TakeInhibitor
 * requests the lock asynchronously. PrepareForSleep passes each change to the callback, then drops
 * the lock for sleep or requests it again after wake.
 */
#include "LogindSleepMonitor.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QtDebug>

#include <atomic>

namespace appkit {
namespace {

const char c_Service[] = "org.freedesktop.login1";
const char c_Path[] = "/org/freedesktop/login1";
const char c_Interface[] = "org.freedesktop.login1.Manager";

// For the system bus connectionName stays untouched, and the destructor takes an empty name to
// mean there is nothing to disconnect. Other connections get a unique name from the counter, since
// Qt identifies them by name.
QDBusConnection Connect(const QString& address, QString& connectionName)
{
    if (address.isEmpty())
        return QDBusConnection::systemBus();
    static std::atomic<int> s_Count{0};
    connectionName = QStringLiteral("pyxa-logind-%1").arg(++s_Count);
    return QDBusConnection::connectToBus(address, connectionName);
}

} // namespace

// Connect writes m_ConnectionName while m_Bus is initialised, so that member must be declared
// before m_Bus.
CLogindSleepMonitor::CLogindSleepMonitor(const QString& busAddress, std::function<void(bool)> onPrepare,
                                         QObject* parent)
    : QObject(parent), m_Bus(Connect(busAddress, m_ConnectionName)), m_OnPrepare(std::move(onPrepare))
{
    // The match names logind's bus name, so only its owner's signal gets through.
    if (!m_Bus.isConnected() ||
        !m_Bus.connect(c_Service, c_Path, c_Interface, QStringLiteral("PrepareForSleep"), this,
                       SLOT(PrepareForSleep(bool)))) {
        qWarning("No system bus: sleep and wake will not be noticed (%s)",
                 qPrintable(m_Bus.lastError().message()));
        return;
    }
    TakeInhibitor();
}

CLogindSleepMonitor::~CLogindSleepMonitor()
{
    // Goes first, so that no late reply reaches the handler during teardown.
    delete m_Pending;
    if (m_Bus.isConnected())
        m_Bus.disconnect(c_Service, c_Path, c_Interface, QStringLiteral("PrepareForSleep"), this,
                         SLOT(PrepareForSleep(bool)));
    m_Inhibitor = QDBusUnixFileDescriptor();
    if (!m_ConnectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_ConnectionName);
}

void CLogindSleepMonitor::TakeInhibitor()
{
    // A request still under way at wake suffices: its reply finds m_Sleeping false and is kept.
    if (m_Pending || m_Inhibitor.isValid())
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(c_Service, c_Path, c_Interface, QStringLiteral("Inhibit"));
    const QString who = QCoreApplication::applicationName();
    call << QStringLiteral("sleep") << (who.isEmpty() ? QStringLiteral("pyxa") : who)
         << QStringLiteral("Closing camera connections before sleep") << QStringLiteral("delay");
    // Asynchronous: the application's thread never waits for logind.
    m_Pending = new QDBusPendingCallWatcher(m_Bus.asyncCall(call), this);
    connect(m_Pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* watcher) {
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        // The watcher is still emitting its signal here, so it cannot be deleted directly.
        watcher->deleteLater();
        m_Pending = nullptr;
        if (reply.isError()) {
            qWarning("logind refused a sleep delay: %s", qPrintable(reply.error().message()));
            return;
        }
        // A lock granted after sleep began would only hold the system up.
        if (!m_Sleeping)
            m_Inhibitor = reply.value();
    });
}

void CLogindSleepMonitor::PrepareForSleep(bool start)
{
    if (start == m_Sleeping)
        return;
    // Set before the callback, so anything handled meanwhile sees the new state.
    m_Sleeping = start;
    // The lock is held only until this returns; work the callback defers is not covered.
    if (m_OnPrepare)
        m_OnPrepare(start);
    if (start)
        m_Inhibitor = QDBusUnixFileDescriptor(); // the observers are done: let the system sleep
    else
        TakeInhibitor();
}

} // namespace appkit
