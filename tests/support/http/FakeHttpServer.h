#pragma once

// An HTTP/1.1 server on 127.0.0.1 for the tests of the service clients. It records every request
// and answers from a script: a status with its reason phrase, headers and a body, or on purpose
// no answer, a close, a stall after the headers, or a body that trickles in. Given a test
// authority it speaks TLS with the authority's server certificate.
//
// It runs on the thread that creates it, inside that thread's event loop: tests wait with
// WaitForRequests or QSignalSpy::wait, which run the loop.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>

class QTcpServer;

namespace pyxa_test {

class CTestAuthority;

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct SHttpRequest
{
    QByteArray method;
    QByteArray target; // path and query as sent
    HttpHeaders headers;
    QByteArray body;

    // The value of the first header of that name (any case); empty when absent.
    QByteArray Header(const QByteArray& name) const;
    QString Path() const;
    QUrlQuery Query() const;
};

struct SHttpAnswer
{
    enum class EBehaviour
    {
        Answer,            // status line, headers and the whole body, then close
        NoAnswer,          // keep the connection open and send nothing
        Close,             // close the connection without a byte
        StallAfterHeaders, // status line, headers and `stallBodyBytes` of the body, then nothing
        Trickle,           // status line and headers, then `trickleBytes` every `trickleIntervalMs`
        Endless,           // status line and headers of a chunked body, then chunks of `trickleBytes`
                           // every `trickleIntervalMs`, for as long as the client reads them
    };

    EBehaviour behaviour = EBehaviour::Answer;
    int status = 200;
    QByteArray reason = "OK";
    HttpHeaders headers; // Content-Length (or Transfer-Encoding) and Connection are added
    QByteArray body;
    qint64 declaredLength = -1; // the Content-Length sent; -1: the body's
    int delayMs = 0;            // before anything is sent
    int stallBodyBytes = 0;
    int trickleBytes = 1;
    int trickleIntervalMs = 100;

    static SHttpAnswer Ok(const QByteArray& body, const QByteArray& contentType = "application/json");
    static SHttpAnswer Status(int status, const QByteArray& reason, const QByteArray& body = {});
    static SHttpAnswer Behaviour(EBehaviour behaviour);
};

class CFakeHttpServer : public QObject
{
    Q_OBJECT

public:
    // Plain HTTP without an authority; TLS with its server certificate otherwise (kept, not owned).
    explicit CFakeHttpServer(const CTestAuthority* authority = nullptr, QObject* parent = nullptr);
    ~CFakeHttpServer() override;

    // Listens on a free port of 127.0.0.1.
    bool Listen();
    quint16 Port() const;
    // "http(s)://127.0.0.1:<port>" followed by `pathAndQuery`.
    QUrl Url(const QString& pathAndQuery = {}) const;

    using Handler = std::function<SHttpAnswer(const SHttpRequest&)>;
    // Answers every request; takes the place of the queue.
    void SetHandler(Handler handler);
    // Answers requests in order of arrival; with the queue empty the answer is 404 Not Found.
    void Enqueue(const SHttpAnswer& answer);

    QList<SHttpRequest> Requests() const { return m_requests; }
    int RequestCount() const { return m_requests.size(); }
    // Runs the event loop until `count` requests in all have arrived or the time is up.
    bool WaitForRequests(int count, int timeoutMs = 10000);
    // Connections that are open now.
    int OpenConnections() const;

signals:
    void requestReceived(int index);

private:
    class CConnection;
    friend class CConnection;

    void OnNewConnection(qintptr descriptor);
    SHttpAnswer AnswerFor(const SHttpRequest& request);

    const CTestAuthority* m_authority;
    std::unique_ptr<QTcpServer> m_listener;
    Handler m_handler;
    QList<SHttpAnswer> m_queue;
    QList<SHttpRequest> m_requests;
    QList<QPointer<QObject>> m_connections;
};

} // namespace pyxa_test
