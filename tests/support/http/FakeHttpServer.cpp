/*
 * Accepts loopback connections, reads one request from each and plays a scripted answer. The
 * listener passes a raw descriptor to OnNewConnection, which wraps it in a socket and a
 * CConnection; that object parses the bytes as they arrive, appends the request to the server's
 * list, gets its answer from AnswerFor and sends it in Play. Everything is driven by events on one
 * thread, so the shared lists need no lock, but nothing moves unless that thread's event loop
 * runs.
 */
#include "FakeHttpServer.h"

#include "TestAuthority.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

namespace pyxa_test {
namespace {

// A request larger than this is a broken test; the connection is closed.
constexpr int c_maxRequestBytes = 64 * 1024 * 1024;

// Takes over incomingConnection so that QTcpServer does not create a plain QTcpSocket; the
// descriptor can then go to a QSslSocket, which serves both HTTP and TLS.
class CListener : public QTcpServer
{
public:
    explicit CListener(std::function<void(qintptr)> onConnection) : m_onConnection(std::move(onConnection)) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_onConnection(descriptor); }

private:
    std::function<void(qintptr)> m_onConnection;
};

} // namespace

QByteArray SHttpRequest::Header(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

QString SHttpRequest::Path() const
{
    // "/a?b=1" gives the path "/a" here and the query "b=1" in Query(); percent escapes in the
    // path are left as sent.
    const int query = target.indexOf('?');
    return QString::fromUtf8(query < 0 ? target : target.left(query));
}

QUrlQuery SHttpRequest::Query() const
{
    const int query = target.indexOf('?');
    return query < 0 ? QUrlQuery() : QUrlQuery(QString::fromUtf8(target.mid(query + 1)));
}

SHttpAnswer SHttpAnswer::Ok(const QByteArray& body, const QByteArray& contentType)
{
    SHttpAnswer answer;
    answer.body = body;
    answer.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
    return answer;
}

SHttpAnswer SHttpAnswer::Status(int status, const QByteArray& reason, const QByteArray& body)
{
    SHttpAnswer answer;
    answer.status = status;
    answer.reason = reason;
    answer.body = body;
    if (!body.isEmpty())
        answer.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return answer;
}

SHttpAnswer SHttpAnswer::Behaviour(EBehaviour behaviour)
{
    SHttpAnswer answer;
    answer.behaviour = behaviour;
    return answer;
}

// One accepted connection: reads one request, records it and plays its answer.
class CFakeHttpServer::CConnection : public QObject
{
public:
    CConnection(CFakeHttpServer* server, QSslSocket* socket)
        : QObject(server), m_server(server), m_socket(socket)
    {
        // The connection owns its socket and is itself a child of the server, so the deleteLater
        // on disconnect frees both, along with any answer timer still running.
        socket->setParent(this);
        connect(socket, &QSslSocket::readyRead, this, [this] { OnReadyRead(); });
        connect(socket, &QSslSocket::disconnected, this, [this] { deleteLater(); });
    }

private:
    void OnReadyRead()
    {
        // Still drained once the request is complete, but no longer parsed: a connection serves a
        // single request.
        m_buffer += m_socket->readAll();
        if (m_done)
            return;
        if (m_buffer.size() > c_maxRequestBytes) {
            m_socket->abort();
            return;
        }
        // Each arrival of data resumes where the last one stopped: once the headers are in, later
        // calls go straight to the body.
        if (!m_haveHeaders && !ParseHeaders())
            return;
        if (!m_haveHeaders || !ParseBody())
            return;
        m_done = true;
        // Recorded before the answer is chosen, so a handler already finds this request in
        // Requests(). The answer is fixed before the signal, so an answer enqueued by a slot
        // serves a later request.
        m_server->m_requests.append(m_request);
        const int index = m_server->m_requests.size() - 1;
        m_answer = m_server->AnswerFor(m_request);
        emit m_server->requestReceived(index);
        // The timer is bound to this object, so a client that leaves during the delay cancels the
        // answer.
        if (m_answer.delayMs > 0)
            QTimer::singleShot(m_answer.delayMs, this, [this] { Play(); });
        else
            Play();
    }

    // False while the header block is incomplete.
    bool ParseHeaders()
    {
        const int end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes. value() yields an empty array for a missing part, so a short request line is
        // recorded with empty fields.
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        m_buffer.remove(0, end + 4);
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        m_request.method = requestLine.value(0);
        m_request.target = requestLine.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                m_request.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        m_haveHeaders = true;
        return true;
    }

    // False while the body is incomplete.
    bool ParseBody()
    {
        if (m_request.Header("Transfer-Encoding").toLower() == "chunked")
            return ParseChunks();
        // A missing header converts to 0, which completes the request at once with an empty body.
        const int length = m_request.Header("Content-Length").toInt();
        if (m_buffer.size() < length)
            return false;
        m_request.body = m_buffer.left(length);
        m_buffer.remove(0, length);
        return true;
    }

    // Moves complete chunks from the buffer to the body and leaves a partial one for the next
    // call. For "5\r\nhello\r\n" the line end is at 1, so 1 + 2 + 5 + 2 = 10 bytes must be present
    // before anything is taken. The zero-sized chunk ends the body.
    bool ParseChunks()
    {
        for (;;) {
            const int lineEnd = m_buffer.indexOf("\r\n");
            if (lineEnd < 0)
                return false;
            bool ok = false;
            // The size is hexadecimal, and an extension after a semicolon is ignored.
            const int size = m_buffer.left(lineEnd).split(';').value(0).trimmed().toInt(&ok, 16);
            if (!ok || size < 0) {
                m_socket->abort();
                return false;
            }
            if (m_buffer.size() < lineEnd + 2 + size + 2)
                return false;
            m_request.body += m_buffer.mid(lineEnd + 2, size);
            m_buffer.remove(0, lineEnd + 2 + size + 2);
            if (size == 0)
                return true;
        }
    }

    QByteArray Head() const
    {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_answer.status) + ' ' + m_answer.reason + "\r\n";
        for (const auto& header : m_answer.headers)
            head += header.first + ": " + header.second + "\r\n";
        // Chunked framing replaces the length because an endless body has none. Otherwise
        // declaredLength may differ from the real size: 100 declared over a 10-byte body looks to
        // the client like a transfer cut short.
        if (m_answer.behaviour == SHttpAnswer::EBehaviour::Endless)
            head += "Transfer-Encoding: chunked\r\n";
        else
            head += "Content-Length: " +
                    QByteArray::number(m_answer.declaredLength >= 0 ? m_answer.declaredLength
                                                                    : qint64(m_answer.body.size())) +
                    "\r\n";
        head += "Connection: close\r\n\r\n";
        return head;
    }

    void Play()
    {
        using EBehaviour = SHttpAnswer::EBehaviour;
        switch (m_answer.behaviour) {
        case EBehaviour::Answer:
            m_socket->write(Head() + m_answer.body);
            // Closes only after the pending bytes are written, so the answer is not cut off.
            m_socket->disconnectFromHost();
            break;
        case EBehaviour::NoAnswer:
            break;
        case EBehaviour::Close:
            m_socket->disconnectFromHost();
            break;
        case EBehaviour::StallAfterHeaders:
            // The head still declares the full length, so the client goes on waiting for the rest.
            m_socket->write(Head() + m_answer.body.left(m_answer.stallBodyBytes));
            break;
        case EBehaviour::Trickle: {
            m_socket->write(Head());
            auto* timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this, timer] {
                // A 5-byte body with trickleBytes 2 leaves as 2, 2 and 1 bytes, the first after
                // one interval, and the connection closes with the last. An empty body closes on
                // the first tick.
                const QByteArray piece = m_answer.body.mid(m_sent, m_answer.trickleBytes);
                m_sent += piece.size();
                m_socket->write(piece);
                if (m_sent >= m_answer.body.size()) {
                    timer->stop();
                    m_socket->disconnectFromHost();
                }
            });
            timer->start(m_answer.trickleIntervalMs);
            break;
        }
        case EBehaviour::Endless: {
            m_socket->write(Head());
            const QByteArray piece(m_answer.trickleBytes, 'e');
            // The size line is hexadecimal: a 16-byte piece is announced as "10".
            const QByteArray chunk = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
            auto* timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this, chunk] {
                // Only as fast as the client reads: the server's own memory stays small.
                if (m_socket->bytesToWrite() < 4 * chunk.size())
                    m_socket->write(chunk);
            });
            timer->start(m_answer.trickleIntervalMs);
            break;
        }
        }
    }

    CFakeHttpServer* m_server;
    QSslSocket* m_socket;
    // Bytes received but not yet consumed by the parsers.
    QByteArray m_buffer;
    SHttpRequest m_request;
    SHttpAnswer m_answer;
    bool m_haveHeaders = false;
    bool m_done = false;
    // Body bytes already handed to the socket by Trickle.
    int m_sent = 0;
};

CFakeHttpServer::CFakeHttpServer(const CTestAuthority* authority, QObject* parent)
    : QObject(parent), m_authority(authority),
      m_listener(std::make_unique<CListener>([this](qintptr descriptor) { OnNewConnection(descriptor); }))
{
}

CFakeHttpServer::~CFakeHttpServer()
{
    m_listener->close();
    // The connections are children; their sockets close with them.
}

bool CFakeHttpServer::Listen()
{
    // Port 0 lets the system choose, so Port() and Url() are meaningful only after this succeeds.
    return m_listener->listen(QHostAddress::LocalHost, 0);
}

quint16 CFakeHttpServer::Port() const
{
    return m_listener->serverPort();
}

QUrl CFakeHttpServer::Url(const QString& pathAndQuery) const
{
    const QString scheme = m_authority ? QStringLiteral("https") : QStringLiteral("http");
    // The path is substituted last, because an escape such as "%20" in it would look like a place
    // marker to a later arg().
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(Port()).arg(pathAndQuery));
}

void CFakeHttpServer::SetHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void CFakeHttpServer::Enqueue(const SHttpAnswer& answer)
{
    m_queue.append(answer);
}

bool CFakeHttpServer::WaitForRequests(int count, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // The 20 ms timer makes sure the time limit is checked again even when no request comes; a
    // request ends the inner loop early. The count covers all requests since the server was made,
    // not just new ones.
    while (m_requests.size() < count && elapsed.elapsed() < timeoutMs) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        connect(this, &CFakeHttpServer::requestReceived, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return m_requests.size() >= count;
}

int CFakeHttpServer::OpenConnections() const
{
    int open = 0;
    // Entries stay in the list, but their QPointer turns null when the connection is deleted. That
    // happens through deleteLater, so a closed connection is counted until the event loop has run.
    for (const auto& connection : m_connections)
        open += connection ? 1 : 0;
    return open;
}

void CFakeHttpServer::OnNewConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        // No connection object owns the socket yet, so it is deleted by hand.
        delete socket;
        return;
    }
    auto* connection = new CConnection(this, socket);
    m_connections.append(connection);
    // The socket decrypts by itself, so CConnection reads and writes plain HTTP in either mode.
    // The client is not asked for a certificate.
    if (m_authority) {
        socket->setLocalCertificate(m_authority->ServerCertificate());
        socket->setPrivateKey(m_authority->ServerKey());
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->startServerEncryption();
    }
}

SHttpAnswer CFakeHttpServer::AnswerFor(const SHttpRequest& request)
{
    // While a handler is set, queued answers stay untouched; without one, each queued answer is
    // used up by one request.
    if (m_handler)
        return m_handler(request);
    if (!m_queue.isEmpty())
        return m_queue.takeFirst();
    return SHttpAnswer::Status(404, "Not Found");
}

} // namespace pyxa_test
