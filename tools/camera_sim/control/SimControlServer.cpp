/*
 * Plays the camera's control service: JSON commands and replies in length-prefixed frames over
 * TLS. CSimListener accepts the connections, OnReadyRead cuts their bytes into frames,
 * HandleCommand records each command and gets its answer from an override or from Reply, and Write
 * sends it. The connections and sockets belong to the listener's thread, which other threads reach
 * through RunAndWait. What both sides share lives in CSimControlServer under its lock, and waiters
 * are told through changed. That lock is not recursive, so Write must be called without it.
 */
#include "SimControlServer.h"

#include "camera_sim/control/SimPyxaFamily.h"

#include <QSslConfiguration>
#include <QTimer>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace camera_sim {
namespace {

// A frame longer than this is a broken peer, not a command.
constexpr quint32 kMaxCommandLength = 1u << 20;

QByteArray Json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Every result: its name, the three status members, and what the command adds.
QByteArray Result(const QString& name, int errorCode, const QString& description, QJsonObject extra = {})
{
    // The status members are inserted last and so replace members of the same name in extra.
    extra.insert("command", name);
    extra.insert("result", errorCode == 0);
    extra.insert("error_code", errorCode);
    extra.insert("error_description", description);
    return Json(extra);
}

QString ResultName(const QString& command)
{
    // The camera answers "lens_params_lock" with an empty name.
    return command == QLatin1String("lens_params_lock") ? QString() : command + QStringLiteral("_result");
}

} // namespace

// The length is big-endian and leaves out the 8 header bytes: a payload of 300 bytes gets 00 00 01
// 2C.
QByteArray SimFrame(const QByteArray& payload)
{
    QByteArray frame("CMAN");
    const quint32 length = static_cast<quint32>(payload.size());
    frame.append(char(length >> 24))
        .append(char(length >> 16))
        .append(char(length >> 8))
        .append(char(length));
    return frame + payload;
}

CSimControlServer::CSimControlServer(ESimFamily family_, const QString& identity_)
    : family(family_), identity(identity_)
{
    thread.setObjectName(QStringLiteral("SimCamera control"));
}

CSimControlServer::~CSimControlServer() = default;

CSimListener::CSimListener(CSimControlServer& shared) : m_shared(shared) {}

CSimListener::~CSimListener()
{
    // CloseAll only queues the removal of each connection, and those queued calls die with this
    // object, so the map is cleared directly afterwards.
    CloseAll();
    m_connections.clear();
}

void CSimListener::incomingConnection(qintptr descriptor)
{
    auto connection = std::make_unique<SSimConnection>();
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // The pointer stays valid when the unique_ptr moves into the map. It serves as the map's key
    // and identifies the connection in the signal handlers.
    SSimConnection* raw = connection.get();
    {
        std::unique_lock<std::mutex> locker(m_shared.lock);
        raw->number = ++m_shared.connections;
        ++m_shared.openConnections;
        socket->setLocalCertificate(m_shared.certificate.certificate);
        socket->setPrivateKey(m_shared.certificate.privateKey);
        m_shared.changed.notify_all();
    }
    raw->socket = socket;
    socket->setProtocol(QSsl::TlsV1_2OrLater);
    // No certificate is asked of the client; it identifies itself with the authorize command.
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    connect(socket, &QSslSocket::readyRead, this, [this, raw] { OnReadyRead(raw); });
    connect(socket, &QSslSocket::disconnected, this, [this, raw] { OnClosed(raw); });
    // The handlers and the map entry are in place before the handshake starts, because OnClosed
    // ignores connections that the map does not know.
    m_connections[raw] = std::move(connection);
    socket->startServerEncryption();
}

// May be reached twice for one connection, through the disconnected signal and through a direct
// call after abort. The closed flag lets the first call through, so openConnections drops once.
void CSimListener::OnClosed(SSimConnection* connection)
{
    auto it = m_connections.find(connection);
    if (it == m_connections.end() || connection->closed)
        return;
    connection->closed = true;
    if (connection->socket) {
        // Detached first, so the socket sends no more signals here. It is deleted later because
        // this may be running inside one of its own signals.
        connection->socket->disconnect(this);
        connection->socket->deleteLater();
    }
    // Callers up the stack may still hold the connection: let it go once they returned.
    QMetaObject::invokeMethod(
        this, [this, connection] { m_connections.erase(connection); }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> locker(m_shared.lock);
    --m_shared.openConnections;
    m_shared.streaming = false;
    m_shared.changed.notify_all();
}

void CSimListener::CloseAll()
{
    // The keys are copied so that the loop does not depend on the map while aborting sockets call
    // back into this object.
    std::vector<SSimConnection*> open;
    for (auto& entry : m_connections)
        open.push_back(entry.first);
    for (SSimConnection* connection : open) {
        if (connection->socket)
            connection->socket->abort();
        // If abort already led to OnClosed through the signal, this call returns at once.
        OnClosed(connection);
    }
}

void CSimListener::RunAndWait(const std::function<void()>& fn)
{
    // On the listener's own thread, waiting for a queued call would block forever, so the function
    // runs directly.
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    std::unique_lock<std::mutex> locker(m_pendingLock);
    m_pending.push_back(fn);
    // Functions run in the order they were queued, so a ticket is done once m_finished reaches it:
    // with tickets 1 and 2 handed out, the second caller waits until two have finished. Because
    // the caller blocks until then, fn may refer to its local variables. The listener's thread
    // must be running its event loop, or the wait does not end.
    const quint64 ticket = ++m_queued;
    locker.unlock();
    // The slot is looked up by this text at run time, so renaming RunPending means changing it
    // here too.
    QMetaObject::invokeMethod(this, "RunPending", Qt::QueuedConnection);
    locker.lock();
    m_pendingDone.wait(locker, [&] { return m_finished >= ticket; });
}

void CSimListener::RunPending()
{
    // One call may drain what several callers queued; the calls posted for the others then find
    // the queue empty and return.
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> locker(m_pendingLock);
            if (m_pending.empty())
                return;
            fn = std::move(m_pending.front());
            m_pending.pop_front();
        }
        // Runs without m_pendingLock, so other threads can queue more meanwhile. It is counted as
        // finished only after it returns.
        fn();
        std::lock_guard<std::mutex> locker(m_pendingLock);
        ++m_finished;
        m_pendingDone.notify_all();
    }
}

// With frame set the bytes become a payload and follow the write mode; otherwise they go out
// untouched, which allows broken frames. It walks the connections, so it belongs on the listener's
// thread.
void CSimListener::SendToAll(const QByteArray& bytes, bool frame)
{
    for (auto& entry : m_connections) {
        if (entry.second->closed)
            continue;
        if (frame)
            Write(*entry.second, {bytes});
        else
            WriteBytes(*entry.second, bytes);
    }
}

void CSimListener::OnReadyRead(SSimConnection* connection)
{
    if (connection->closed || !connection->socket)
        return;
    // TLS reads do not respect frame limits: one read may end inside a frame or bring several, so
    // the bytes gather in pending until a frame is whole.
    connection->pending += connection->socket->readAll();
    while (connection->pending.size() >= 8) {
        const auto* bytes = reinterpret_cast<const uchar*>(connection->pending.constData());
        const quint32 length = (quint32(bytes[4]) << 24) | (quint32(bytes[5]) << 16) |
                               (quint32(bytes[6]) << 8) | quint32(bytes[7]);
        if (!connection->pending.startsWith("CMAN") || length > kMaxCommandLength) {
            // A camera cannot resynchronise a broken stream either: it drops the client.
            connection->socket->abort();
            OnClosed(connection);
            return;
        }
        // A length of 20 needs 28 bytes in pending; until then the rest is left for the next
        // readyRead.
        if (quint64(connection->pending.size()) < 8 + quint64(length))
            return;
        const QByteArray json = connection->pending.mid(8, int(length));
        // The frame is taken out before it is handled, so pending already starts at the next one.
        connection->pending.remove(0, int(8 + length));
        HandleCommand(*connection, json);
        // Handling a command may have closed the connection. The object can still be read here,
        // since OnClosed only queues its removal.
        if (connection->closed)
            return;
    }
}

void CSimListener::HandleCommand(SSimConnection& connection, const QByteArray& json)
{
    // Text that is not a JSON object yields an empty object and thus an empty name, which Reply
    // answers with code 31 even before authorization.
    const QJsonObject command = QJsonDocument::fromJson(json).object();
    const QString name = command.value("command").toString();

    int delayMs = 0;
    QByteArray reply;
    QByteArray after;
    {
        std::unique_lock<std::mutex> locker(m_shared.lock);
        // Recorded before any reply is made, so a command that gets no answer still shows up.
        m_shared.commands.push_back({name, json, connection.number});
        m_shared.changed.notify_all();
        delayMs = m_shared.behaviour.replyDelayMs;
        // An override serves one command and is then gone. It replaces Reply entirely, so the
        // command changes no state: an overridden authorize does not authorize the connection.
        auto over = m_shared.overrides.find(name);
        if (over != m_shared.overrides.end()) {
            reply = over->second;
            m_shared.overrides.erase(over);
        }
    }
    // Null and empty differ here: a null reply means no answer, while an empty override that is
    // not null goes out as a frame without payload.
    if (reply.isNull())
        reply = Reply(connection, name, command, after);
    if (reply.isNull())
        return;
    QList<QByteArray> frames{reply};
    if (!after.isEmpty())
        frames << after;
    if (delayMs <= 0) {
        Write(connection, frames);
        return;
    }
    SSimConnection* raw = &connection;
    QTimer::singleShot(delayMs, this, [this, raw, frames] {
        // The connection may be gone when the timer fires, so the map is asked before the pointer
        // is followed.
        if (m_connections.count(raw) && !raw->closed)
            Write(*raw, frames);
    });
}

QByteArray CSimListener::Reply(SSimConnection& connection, const QString& name, const QJsonObject& command,
                               QByteArray& after)
{
    // Held for the whole decision, so nothing called from here may lock it again. This is why a
    // notification is handed back in after, for HandleCommand to send behind the reply once the
    // lock is free.
    std::unique_lock<std::mutex> locker(m_shared.lock);
    SSimBehaviour& b = m_shared.behaviour;
    const ESimFamily family = m_shared.family;
    const QString result = ResultName(name);

    if (name == QLatin1String("authorize")) {
        // With authorizeWaits at 2, the first two attempts get code 101 and the third is judged by
        // the checks below.
        if (b.authorizeWaits > 0) {
            --b.authorizeWaits;
            return Result(result, 101, QStringLiteral("CameraError_UserWaitDelay"));
        }
        if (b.authorizeError != 0)
            return Result(result, b.authorizeError, QStringLiteral("Refused by the camera"));
        // An empty configured password accepts whatever the client sends.
        if (!b.password.isEmpty() && command.value("password").toString() != b.password)
            return Result(result, 2, QStringLiteral("Unauthorized"));
        connection.authorized = true;
        if (family == ESimFamily::Pyxa)
            return Result(result, 0, QString(), {{"protocol_version", 3}});
        return Result(result, 0, QString());
    }
    if (name.isEmpty())
        return Result(QString(), 31, QStringLiteral("Invalid command syntax."));
    if (!connection.authorized)
        return Result(result, 2, QStringLiteral("Unauthorized"));

    const bool ostrek = family == ESimFamily::Ostrek;
    // Only the family's own pair of names is known; start_web_session sent to an Ostrek camera
    // runs through to code 31 at the end.
    const QLatin1String startName(ostrek ? "start_composite_session" : "start_web_session");
    const QLatin1String stopName(ostrek ? "stop_composite_session" : "stop_web_session");

    // The null array suppresses the answer, which lets a client meet a camera that has fallen
    // silent.
    if (name == QLatin1String("ping"))
        return b.answerPings ? Result(result, 0, QString()) : QByteArray();
    if (name == QLatin1String("get_settings")) {
        const QString id = m_shared.identity;
        switch (family) {
        case ESimFamily::Tallyset:
            return Result(result, 0, QString(),
                          {{"tallyset_id", id},
                           {"tallyset_name", id + QStringLiteral(" camera")},
                           {"tallyset_version", b.firmwareVersion}});
        case ESimFamily::Ostrek:
            return Result(result, 0, QString(),
                          {{"broadcaster_id", id},
                           {"broadcaster_name", id + QStringLiteral(" camera")},
                           {"broadcaster_version", b.firmwareVersion}});
        case ESimFamily::Pyxa:
            break;
        }
        // Built anew for each request, so a mode or lens value changed since shows in the next
        // reply.
        SSimPyxaState pyxa;
        pyxa.serialNumber = b.serialNumber;
        pyxa.firmwareVersion = b.firmwareVersion;
        pyxa.uvcMode = b.uvcMode;
        pyxa.ndiMode = b.ndiMode;
        pyxa.srtMode = b.srtMode;
        pyxa.optics = m_shared.optics;
        return SimPyxaGetSettingsReply(command.value("settings").toVariant().toStringList(), pyxa);
    }
    if (name == QLatin1String("set_time"))
        return Result(result, 0, QString());
    if (name == startName) {
        // With encoderMismatches at 1, the first start fails with code 89 and the next one
        // succeeds. A failed start leaves streaming as it was.
        if (b.encoderMismatches > 0) {
            --b.encoderMismatches;
            QJsonObject extra;
            if (b.actualEncoder >= 0)
                extra.insert("actual_enc_type", b.actualEncoder);
            return Result(result, 89, b.mismatchDescription, extra);
        }
        m_shared.streaming = true;
        m_shared.changed.notify_all();
        QJsonObject extra{{"sync_timescale", 90000}};
        // A negative port leaves its member out of the reply altogether, which differs from
        // reporting port 0.
        if (b.syncCameraPort >= 0)
            extra.insert("sync_camera_port", double(b.syncCameraPort));
        if (b.pvtpPort >= 0)
            extra.insert("pvtp_pgm_port", double(b.pvtpPort));
        return Result(result, 0, QString(), extra);
    }
    if (name == stopName) {
        m_shared.streaming = false;
        m_shared.changed.notify_all();
        return Result(result, 0, QString());
    }
    if (name == QLatin1String("disconnect_other_clients")) {
        after = Json({{"command", "other_clients_disconnected_notification"}});
        return Result(result, 0, QString());
    }
    if (name == QLatin1String("set_settings")) {
        bool modeChanged = false;
        for (auto [key, mode] : {std::pair<const char*, bool*>{"uvc_mode", &b.uvcMode},
                                 std::pair<const char*, bool*>{"ndi_mode", &b.ndiMode},
                                 std::pair<const char*, bool*>{"srt_mode", &b.srtMode}}) {
            // Only JSON booleans count; a number or a string leaves the mode alone. Sending the
            // value a mode already has still causes the notification, which carries all three
            // modes.
            if (command.value(key).isBool()) {
                *mode = command.value(key).toBool();
                modeChanged = true;
            }
        }
        if (modeChanged)
            after = Json({{"command", "settings_updated_notification"},
                          {"uvc_mode", b.uvcMode},
                          {"ndi_mode", b.ndiMode},
                          {"srt_mode", b.srtMode}});
        else if (family == ESimFamily::Pyxa)
            after = SimPyxaSetSettingsEcho(command);
        return Result(result, 0, QString());
    }
    // The camera takes the crop and lens values asked for, and its pictures' records show them.
    if (family == ESimFamily::Pyxa && name == QLatin1String("set_crop"))
        SimPyxaApplyCrop(command, b.serialNumber, m_shared.optics);
    if (family == ESimFamily::Pyxa && name == QLatin1String("set_mft_lens_control"))
        SimPyxaApplyLens(command, m_shared.optics);
    // The two branches above fall through to this shared acknowledgement. Other families also get
    // success for crop and lens commands, without any change to the optics.
    if (name == QLatin1String("set_crop") || name == QLatin1String("set_mft_lens_control") ||
        name == QLatin1String("lens_params_lock") || name == QLatin1String("start_pvtp_session") ||
        name == QLatin1String("stop_pvtp_session"))
        return Result(result, 0, QString());
    return Result(result, 31, QStringLiteral("Invalid command syntax."));
}

void CSimListener::Write(SSimConnection& connection, const QList<QByteArray>& payloads)
{
    unsigned mode = 0;
    {
        std::unique_lock<std::mutex> locker(m_shared.lock);
        mode = m_shared.behaviour.writeMode;
    }
    QByteArray bytes;
    // The extra notification goes in front of the reply in the same block, so a client must find
    // its answer behind another frame in one read.
    if (mode & kWriteCoalesced)
        bytes += SimFrame(Json({{"command", "camera_general_notification"}}));
    for (const QByteArray& payload : payloads)
        bytes += SimFrame(payload);
    if (!(mode & kWriteFragmented)) {
        WriteBytes(connection, bytes);
        return;
    }
    // Cut inside the magic, inside the length and in the middle, so that no read ends on a frame's end.
    const int cuts[] = {2, 6, bytes.size() / 2 + 1};
    int from = 0;
    // A block of 100 bytes is cut at 2, 6 and 51 into pieces of 2, 4, 45 and 49 bytes. In a very
    // short block the middle cut can fall at or before 6 and is skipped.
    for (int cut : cuts) {
        if (cut <= from || cut >= bytes.size())
            continue;
        WriteBytes(connection, bytes.mid(from, cut - from));
        if (connection.socket)
            connection.socket->flush();
        // Flush and pause make it likely that each piece arrives as a read of its own. The pause
        // blocks the listener's thread, at most 45 ms per block, and other clients wait meanwhile.
        QThread::msleep(15);
        from = cut;
    }
    WriteBytes(connection, bytes.mid(from));
}

void CSimListener::WriteBytes(SSimConnection& connection, const QByteArray& bytes)
{
    // Bytes for a connection that is closed or still in its handshake are dropped without an
    // error.
    if (!connection.closed && connection.socket && connection.socket->isEncrypted())
        connection.socket->write(bytes);
}

} // namespace camera_sim
