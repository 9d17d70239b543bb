/*
 * Lets a test run and question a simulated camera whose network work happens on a thread of its
 * own. Start makes a certificate, starts that thread and moves a listener onto it. After that,
 * work on sockets is handed to the listener with RunAndWait, while settings and records are read
 * and written directly in the shared state under its one lock. The waiting calls sleep on that
 * state's condition variable until the record or a connection count fits.
 */
#include "camera_sim/control/SimControlService.h"

#include "SimControlServer.h"

#include <QCoreApplication>
#include <QHostAddress>

#include <openssl/crypto.h>

namespace camera_sim {
namespace {

// Runs fn on the camera's thread and waits for it.
template <typename Fn> void RunOnCamera(CSimControlServer& server, Fn fn)
{
    // Before Start there is no listener, so the work is dropped and the caller returns at once.
    if (server.listener)
        server.listener->RunAndWait(fn);
}

} // namespace

CSimControlService::CSimControlService(ESimFamily family, const QString& identity)
    : m_server(std::make_unique<CSimControlServer>(family, identity))
{
}

// Tears down in a fixed order: the listening socket closes before CloseAll, so no connection can
// arrive behind it; then the thread ends; then the listener is deleted.
CSimControlService::~CSimControlService()
{
    if (m_server->listener) {
        CSimListener* listener = m_server->listener;
        listener->RunAndWait([listener] {
            listener->close();
            listener->CloseAll();
            // The connections go now, on their thread, not on events the thread may outlive.
            QCoreApplication::sendPostedEvents(listener, QEvent::MetaCall);
        });
        // No event of the camera's thread refers to it once that thread has ended.
        m_server->thread.quit();
        m_server->thread.wait();
        // Deleting from this thread is allowed only because the listener's own thread has ended; a
        // QObject must not be destroyed while its thread may still deliver events to it.
        delete listener;
        m_server->listener = nullptr;
    }
    // Without a Start, or after the branch above, the thread is not running and both calls return
    // at once.
    m_server->thread.quit();
    m_server->thread.wait();
}

bool CSimControlService::Start(QString& error, quint16 port, const QHostAddress& address)
{
    if (m_server->listener) {
        error = QStringLiteral("already started");
        return false;
    }
    SSimCertificate certificate;
    if (!MakeSelfSignedCertificate(m_server->identity, certificate, error))
        return false;
    {
        std::unique_lock<std::mutex> locker(m_server->lock);
        m_server->certificate = certificate;
    }
    // The TLS library's per-thread state goes with the thread, before the program may end.
    QObject::connect(&m_server->thread, &QThread::finished, [] { OPENSSL_thread_stop(); });
    m_server->thread.start();
    auto* listener = new CSimListener(*m_server);
    listener->moveToThread(&m_server->thread);
    // Set before RunOnCamera, which does nothing while this pointer is null.
    m_server->listener = listener;
    bool listening = false;
    // listen() runs on the listener's thread because its socket notifier belongs there. The lambda
    // may refer to locals because the call waits for it to finish.
    RunOnCamera(*m_server, [&] {
        listening = listener->listen(address, port);
        if (!listening)
            error = listener->errorString();
        m_server->port = listener->serverPort();
    });
    return listening;
}

// Stays 0 until Start succeeds; when Start was given port 0, this is the port the system picked.
quint16 CSimControlService::Port() const
{
    return m_server->port;
}

ESimFamily CSimControlService::Family() const
{
    return m_server->family;
}

QByteArray CSimControlService::CertificatePin() const
{
    std::unique_lock<std::mutex> locker(m_server->lock);
    return PublicKeyPin(m_server->certificate.certificate);
}

bool CSimControlService::PresentNewCertificate(QString& error)
{
    SSimCertificate certificate;
    // Built into a local first, so a failure leaves the current certificate in place.
    if (!MakeSelfSignedCertificate(m_server->identity, certificate, error))
        return false;
    std::unique_lock<std::mutex> locker(m_server->lock);
    m_server->certificate = certificate;
    return true;
}

SSimBehaviour CSimControlService::Behaviour() const
{
    std::unique_lock<std::mutex> locker(m_server->lock);
    return m_server->behaviour;
}

// Replaces the whole struct; to change one field, start from the copy that Behaviour() gives.
void CSimControlService::SetBehaviour(const SSimBehaviour& behaviour)
{
    std::unique_lock<std::mutex> locker(m_server->lock);
    m_server->behaviour = behaviour;
}

void CSimControlService::OverrideNextReply(const QString& command, const QByteArray& payload)
{
    std::unique_lock<std::mutex> locker(m_server->lock);
    m_server->overrides[command] = payload.isNull() ? QByteArray("") : payload;
}

void CSimControlService::CloseConnections()
{
    CSimListener* listener = m_server->listener;
    RunOnCamera(*m_server, [listener] { listener->CloseAll(); });
}

void CSimControlService::SendNotification(const QByteArray& json)
{
    CSimListener* listener = m_server->listener;
    RunOnCamera(*m_server, [listener, json] { listener->SendToAll(json, true); });
}

void CSimControlService::SendRaw(const QByteArray& bytes)
{
    CSimListener* listener = m_server->listener;
    RunOnCamera(*m_server, [listener, bytes] { listener->SendToAll(bytes, false); });
}

std::vector<SSimCommand> CSimControlService::Commands() const
{
    std::unique_lock<std::mutex> locker(m_server->lock);
    return m_server->commands;
}

std::vector<SSimCommand> CSimControlService::Commands(const QString& name) const
{
    std::unique_lock<std::mutex> locker(m_server->lock);
    std::vector<SSimCommand> found;
    for (const SSimCommand& command : m_server->commands)
        if (command.name == name)
            found.push_back(command);
    return found;
}

int CSimControlService::CommandCount(const QString& name) const
{
    return static_cast<int>(Commands(name).size());
}

// Counts what is already in the record too, so a command that came before the call satisfies it;
// ClearRecord starts the count again from 0.
bool CSimControlService::WaitForCommand(const QString& name, int count, int timeoutMs) const
{
    // One fixed deadline, so wake-ups for other changes don't lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> locker(m_server->lock);
    for (;;) {
        int seen = 0;
        for (const SSimCommand& command : m_server->commands)
            seen += command.name == name ? 1 : 0;
        if (seen >= count)
            return true;
        if (m_server->changed.wait_until(locker, deadline) == std::cv_status::timeout)
            return false;
    }
}

int CSimControlService::ConnectionCount() const
{
    std::unique_lock<std::mutex> locker(m_server->lock);
    return m_server->connections;
}

int CSimControlService::OpenConnectionCount() const
{
    std::unique_lock<std::mutex> locker(m_server->lock);
    return m_server->openConnections;
}

bool CSimControlService::WaitForConnections(int count, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> locker(m_server->lock);
    while (m_server->connections < count)
        if (m_server->changed.wait_until(locker, deadline) == std::cv_status::timeout)
            return false;
    return true;
}

// Waits for the exact number, unlike WaitForConnections, so a count of 0 waits until all have
// closed.
bool CSimControlService::WaitForOpenConnections(int count, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> locker(m_server->lock);
    while (m_server->openConnections != count)
        if (m_server->changed.wait_until(locker, deadline) == std::cv_status::timeout)
            return false;
    return true;
}

bool CSimControlService::IsStreaming() const
{
    std::unique_lock<std::mutex> locker(m_server->lock);
    return m_server->streaming;
}

SSimPyxaOptics CSimControlService::Optics() const
{
    std::unique_lock<std::mutex> locker(m_server->lock);
    return m_server->optics;
}

void CSimControlService::ClearRecord()
{
    // Connection counts, overrides and the streaming flag are kept.
    std::unique_lock<std::mutex> locker(m_server->lock);
    m_server->commands.clear();
}

} // namespace camera_sim
