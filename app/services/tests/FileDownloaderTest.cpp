/*
 * Drives the downloader against a scripted local HTTP server and compares the exact text and order
 * of the signals it emits. A test first queues the server's answers or installs a handler,
 * attaches a recorder to a downloader, then calls start() and runs the event loop until the
 * recorder holds the expected number of events. The recorder must be attached before start(),
 * because it hears only what is emitted afterwards. Time-outs, deadlines and size bounds are kept
 * small, so that failures come within a second or so.
 */
#include "services/QFileDownloader.h"

#include "CapturedLog.h"
#include "FakeHttpServer.h"
#include "QtPrinters.h"
#include "TestAuthority.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using pyxa_test::CFakeHttpServer;
using pyxa_test::SHttpAnswer;
using EBehaviour = pyxa_test::SHttpAnswer::EBehaviour;

// Upper limit for a wait, and also the time-out given to downloads that should not run into one.
// Waits end as soon as the event is there, so a passing test does not spend this time.
constexpr int c_waitMs = 10000;

// The network library's own text for a cancelled operation.
QString CancelledText()
{
    QNetworkAccessManager manager;
    // The reply is a child of the manager. Declared after it, the reply is deleted first and
    // removes itself, so the manager does not delete it again.
    std::unique_ptr<QNetworkReply> reply(
        manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:9/")))));
    // The abort comes before the event loop has run, so nothing needs to listen at the address.
    // Asking the library for its text keeps the expectations right whatever wording or language it
    // uses.
    reply->abort();
    return reply->errorString();
}

// One downloader with every signal it emits recorded as text, in order.
class CRecorder
{
public:
    // The lambdas keep a pointer to this recorder, so it must stay where it was built and cannot
    // be copied or moved in use. A prefix tells the signals apart: "error:" and "data:" carry a
    // payload, while "finished" stands alone.
    explicit CRecorder(QFileDownloader& downloader)
    {
        QObject::connect(&downloader, &QFileDownloader::error,
                         [this](const QString& msg) { events << QStringLiteral("error:") + msg; });
        // finished exists in two forms, and qOverload picks one. The form without an argument ends
        // a download to a file; the one with bytes ends a download held in memory.
        QObject::connect(&downloader, qOverload<>(&QFileDownloader::finished),
                         [this] { events << QStringLiteral("finished"); });
        QObject::connect(
            &downloader, qOverload<const QByteArray&>(&QFileDownloader::finished),
            [this](const QByteArray& data) { events << QStringLiteral("data:") + QString::fromUtf8(data); });
    }

    bool WaitFor(int count, int timeoutMs = c_waitMs)
    {
        // Runs the event loop in slices of 20 ms, which is what lets the downloader and the server
        // make progress. The count covers all events since the list was last cleared, and the wait
        // ends at the first slice that reaches it, so surplus signals need a further wait to show
        // up.
        for (int waited = 0; events.size() < count && waited < timeoutMs; waited += 20)
            QTest::qWait(20);
        return events.size() >= count;
    }

    QStringList events;
};

class FileDownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs without
        // its folder or server.
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_server.Listen());
    }

    QString Path(const QString& name) const { return m_dir.path() + QLatin1Char('/') + name; }

    static QByteArray Noise(int size)
    {
        // The bytes may start uninitialized because the loop below writes every one of them.
        QByteArray bytes(size, Qt::Uninitialized);
        quint32 seed = 7;
        for (char& b : bytes) {
            // A linear congruential generator that wraps at 32 bits and gives the same bytes in
            // every run. The top byte is used because the low bits of such a generator repeat
            // quickly. From seed 7 the first state is 1025555898, whose top byte is 61.
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<char>(seed >> 24);
        }
        return bytes;
    }

    QByteArray Read(const QString& path) const
    {
        QFile file(path);
        // The marker keeps a file that cannot be opened apart from one that is empty.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir m_dir;
    // Capture starts with the fixture, before a test creates a downloader, so the constructor's
    // lines are caught as well.
    pyxa_test::CCapturedLog m_log;
    CFakeHttpServer m_server;
};

TEST_F(FileDownloaderTest, AnswersBecomeOneSignalEach)
{
    SHttpAnswer stall = SHttpAnswer::Behaviour(EBehaviour::StallAfterHeaders);
    stall.body = "0123456789";
    stall.stallBodyBytes = 3;
    SHttpAnswer trickle = SHttpAnswer::Behaviour(EBehaviour::Trickle);
    trickle.body = "twenty bytes, slowly";
    trickle.trickleIntervalMs = 100;
    SHttpAnswer redirect = SHttpAnswer::Status(302, "Found");
    redirect.headers.append(qMakePair(QByteArray("Location"), QByteArray("/elsewhere")));
    const QString cancelled = CancelledText();

    struct SCase
    {
        const char* what;
        SHttpAnswer answer;
        int timeoutMs;
        QString expected;
    };
    // The expected texts separate two kinds of failure. Without a usable answer, or with a status
    // other than 200, the error begins with "Invalid http response"; once good headers have
    // arrived, a stall reports the library's text alone.
    const std::vector<SCase> cases{
        {"body", SHttpAnswer::Ok("{\"v\":1}"), c_waitMs, "data:{\"v\":1}"},
        {"empty body", SHttpAnswer::Ok(""), c_waitMs, "data:"},
        {"not found", SHttpAnswer::Status(404, "Not Found"), c_waitMs,
         "error:Invalid http response (Not Found)"},
        {"moved", SHttpAnswer::Status(301, "Moved Permanently"), c_waitMs,
         "error:Invalid http response (Moved Permanently)"},
        {"redirect not followed", redirect, c_waitMs, "error:Invalid http response (Found)"},
        {"server error", SHttpAnswer::Status(503, "Service Unavailable"), c_waitMs,
         "error:Invalid http response (Service Unavailable)"},
        {"no answer", SHttpAnswer::Behaviour(EBehaviour::NoAnswer), 300,
         "error:Invalid http response: " + cancelled},
        {"stall after the headers", stall, 300, "error:" + cancelled},
        // Slower in all than the time-out, but never silent that long.
        {"trickle", trickle, 800, "data:twenty bytes, slowly"},
    };
    // One downloader serves all cases in turn, so each start also proves that the outcome before
    // it, error or success, left nothing behind.
    QFileDownloader downloader;
    CRecorder recorder(downloader);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.events.clear();
        const int requests = m_server.RequestCount();
        m_server.Enqueue(c.answer);
        downloader.start(m_server.Url(QStringLiteral("/webcam/webcam.json")), QString(), c.timeoutMs);
        ASSERT_TRUE(recorder.WaitFor(1));
        // WaitFor() returns at the first event; these 50 ms give a wrong second signal the time to
        // be recorded before the comparison.
        QTest::qWait(50);
        EXPECT_EQ(recorder.events, QStringList{c.expected});
        // This also proves that the redirect was not followed: fetching its Location would have
        // made a second request.
        EXPECT_EQ(m_server.RequestCount(), requests + 1);
    }
    const auto request = m_server.Requests().first();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/webcam/webcam.json");
}

TEST_F(FileDownloaderTest, FilesAreWrittenWholeOrReported)
{
    // 14 bytes repeated 3000 times make 42000, fewer than the 100000 already in the file. If the
    // old file were not truncated, 58000 of its bytes would remain at the end and the last check
    // would fail.
    const QByteArray package = QByteArray("package bytes ").repeated(3000);
    m_server.SetHandler(
        [&](const pyxa_test::SHttpRequest&) { return SHttpAnswer::Ok(package, "application/zip"); });
    QFile existing(Path("update.pkg"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write(QByteArray(100000, 'x'));
    existing.close();

    struct SCase
    {
        QString path;
        QString expected;
    };
    // The second path lies in a folder that does not exist. The downloader is expected to report
    // that, not to create the folder.
    const std::vector<SCase> cases{
        {Path("update.pkg"), "finished"},
        {Path("no-such-folder/update.pkg"), QStringLiteral("error:Failed to open file \"%1\" for writing")
                                                .arg(Path("no-such-folder/update.pkg"))},
    };
    std::vector<SCase> all = cases;
    // A device that refuses every write (only where it is one: never create it as a file).
    if (QFileInfo::exists(QStringLiteral("/dev/full")) && !QFileInfo(QStringLiteral("/dev/full")).isFile())
        all.push_back({"/dev/full", "error:Failed to write file \"/dev/full\" to disk"});
    QFileDownloader downloader;
    CRecorder recorder(downloader);
    for (const SCase& c : all) {
        recorder.events.clear();
        downloader.start(m_server.Url(QStringLiteral("/update.pkg")), c.path, c_waitMs);
        ASSERT_TRUE(recorder.WaitFor(1));
        EXPECT_EQ(recorder.events, QStringList{c.expected});
    }
    EXPECT_EQ(Read(Path("update.pkg")), package) << "the older, longer file is replaced";
}

TEST_F(FileDownloaderTest, AbortAndRestartEndTheRunningRequestFirst)
{
    // The answers are handed out in the order of the requests: /a and /b are left hanging and /c
    // gets its body.
    m_server.Enqueue(SHttpAnswer::Behaviour(EBehaviour::NoAnswer));
    m_server.Enqueue(SHttpAnswer::Behaviour(EBehaviour::NoAnswer));
    m_server.Enqueue(SHttpAnswer::Ok("second"));
    const QString cancelled = QStringLiteral("error:Invalid http response: ") + CancelledText();

    QFileDownloader downloader;
    CRecorder recorder(downloader);
    downloader.abort(); // idle: nothing happens
    downloader.start(m_server.Url(QStringLiteral("/a")), QString(), c_waitMs);
    // Waiting until the server has the request makes abort() hit one that is really running. It
    // also uses up the first queued answer; otherwise the later requests would get the wrong ones.
    ASSERT_TRUE(m_server.WaitForRequests(1));
    downloader.abort();
    EXPECT_EQ(recorder.events, QStringList{cancelled}) << "the error arrives before abort returns";

    downloader.start(m_server.Url(QStringLiteral("/b")), QString(), c_waitMs);
    ASSERT_TRUE(m_server.WaitForRequests(2));
    downloader.start(m_server.Url(QStringLiteral("/c")), QString(), c_waitMs);
    EXPECT_EQ(recorder.events, QStringList({cancelled, cancelled})) << "the earlier request ends first";
    ASSERT_TRUE(recorder.WaitFor(3));
    // Time for a late signal from the replaced request to arrive, if there were one.
    QTest::qWait(100);
    EXPECT_EQ(recorder.events, QStringList({cancelled, cancelled, "data:second"}));
}

// However long or fast a server sends, a body held in memory or written to a file stays within
// its bound: announced larger, or grown past it, the request fails, and the file holds no more.
TEST_F(FileDownloaderTest, BodiesAreBounded)
{
    SHttpAnswer endless = SHttpAnswer::Behaviour(EBehaviour::Endless);
    // 32 KiB each millisecond reaches the 1 MiB bound of the second case after 32 pieces, so the
    // next piece is the one that breaks it.
    endless.trickleBytes = 32 * 1024;
    endless.trickleIntervalMs = 1;
    SHttpAnswer announced = SHttpAnswer::Behaviour(EBehaviour::StallAfterHeaders);
    // The shift needs 64 bits: the result, 10737418240, does not fit into an int.
    announced.declaredLength = qint64(10) << 30;
    const QString tooLarge = QStringLiteral("error:The answer is larger than the %1 bytes allowed");

    struct SCase
    {
        const char* what;
        SHttpAnswer answer;
        QString path;
        // 0 sets no bound of the test's own; the first case shows that c_maxBytesInMemory then
        // applies to a body held in memory.
        qint64 maxBytes;
        QString expected;
    };
    // There are two ways to fail. A length announced above the bound is refused by its number,
    // while a body without such a number is counted as it comes in. The bound itself is allowed:
    // 1000 of 1000 bytes pass and 1001 do not.
    const std::vector<SCase> cases{
        {"endless description", endless, QString(), 0, tooLarge.arg(QFileDownloader::c_maxBytesInMemory)},
        {"endless package", endless, Path("endless.pkg"), 1 << 20, tooLarge.arg(1 << 20)},
        {"ten gigabytes announced", announced, Path("announced.pkg"), 1 << 20,
         QStringLiteral("error:The answer announces %1 bytes, more than the %2 allowed")
             .arg(qint64(10) << 30)
             .arg(1 << 20)},
        {"the bound itself", SHttpAnswer::Ok(QByteArray(1000, 'b')), QString(), 1000,
         "data:" + QString(1000, QLatin1Char('b'))},
        {"a byte more", SHttpAnswer::Ok(QByteArray(1001, 'b')), Path("over.pkg"), 1000,
         QStringLiteral("error:The answer announces 1001 bytes, more than the 1000 allowed")},
    };
    QFileDownloader downloader;
    CRecorder recorder(downloader);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.events.clear();
        m_server.Enqueue(c.answer);
        SDownloadLimits limits;
        limits.maxBytes = c.maxBytes;
        downloader.start(m_server.Url(QStringLiteral("/x")), c.path, c_waitMs, limits);
        ASSERT_TRUE(recorder.WaitFor(1));
        EXPECT_EQ(recorder.events, QStringList{c.expected});
        if (!c.path.isEmpty()) {
            // QFileInfo gives a size of 0 for a missing file, so this holds whether the partial
            // file is kept or removed.
            EXPECT_LE(QFileInfo(c.path).size(), c.maxBytes);
        }
    }
}

TEST_F(FileDownloaderTest, AFileIsWrittenAsItArrives)
{
    SHttpAnswer trickle = SHttpAnswer::Behaviour(EBehaviour::Trickle);
    // 400 KiB in pieces of 40 KiB takes ten steps of 50 ms, long enough to look at the file
    // midway. With noise as the content, a lost, repeated or misplaced piece shows in the final
    // comparison.
    trickle.body = Noise(400 * 1024);
    trickle.trickleBytes = 40 * 1024;
    trickle.trickleIntervalMs = 50;
    m_server.Enqueue(trickle);
    QFileDownloader downloader;
    CRecorder recorder(downloader);
    // -1 means not measured yet. If no progress report ever reached 200 KiB it would stay -1 and
    // the check at the end would fail.
    qint64 onDiskMidway = -1;
    // Measures once, at the first report of 200 KiB or more. The check asks for just over 100 KiB
    // on disk, which leaves room for bytes received but still buffered.
    QObject::connect(&downloader, &QFileDownloader::downloadProgress, [&](qint64 current, qint64) {
        if (onDiskMidway < 0 && current >= 200 * 1024)
            onDiskMidway = QFileInfo(Path("package.pkg")).size();
    });
    downloader.start(m_server.Url(QStringLiteral("/package.pkg")), Path("package.pkg"), c_waitMs);
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.events, QStringList{"finished"});
    EXPECT_GT(onDiskMidway, 100 * 1024) << "the bytes go to the file, not to memory first";
    EXPECT_EQ(Read(Path("package.pkg")), trickle.body);
}

// A server that sends a byte now and then keeps the inactivity time-out from striking; the
// request's deadline ends it all the same.
TEST_F(FileDownloaderTest, ATrickleEndsAtTheDeadline)
{
    SHttpAnswer trickle = SHttpAnswer::Behaviour(EBehaviour::Trickle);
    trickle.body = QByteArray(1000, 't');
    trickle.trickleBytes = 1;
    // At one byte every 50 ms the 1000 bytes would need 50 seconds. The gaps stay far below the
    // 2000 ms time-out, so the 600 ms deadline is what ends the download, after about a dozen
    // bytes.
    trickle.trickleIntervalMs = 50;
    // The empty path keeps the body in memory and the other writes a file; the deadline must end
    // both with the same message.
    for (const QString& path : {QString(), Path("slow.pkg")}) {
        SCOPED_TRACE(path.toStdString());
        m_server.Enqueue(trickle);
        QFileDownloader downloader;
        CRecorder recorder(downloader);
        SDownloadLimits limits;
        limits.deadlineMs = 600;
        downloader.start(m_server.Url(QStringLiteral("/slow")), path, 2000, limits);
        ASSERT_TRUE(recorder.WaitFor(1));
        EXPECT_EQ(recorder.events, QStringList{"error:The download did not end within 600 ms"});
    }
}

TEST_F(FileDownloaderTest, ProgressIsRelayed)
{
    SHttpAnswer trickle = SHttpAnswer::Behaviour(EBehaviour::Trickle);
    trickle.body = QByteArray(4000, 'p');
    trickle.trickleBytes = 1000;
    trickle.trickleIntervalMs = 20;
    m_server.Enqueue(trickle);
    QFileDownloader downloader;
    QSignalSpy progress(&downloader, &QFileDownloader::downloadProgress);
    CRecorder recorder(downloader);
    downloader.start(m_server.Url(), QString(), c_waitMs);
    ASSERT_TRUE(recorder.WaitFor(1));
    ASSERT_FALSE(progress.isEmpty());
    // Only the last report is compared, since the ones before it depend on how the network groups
    // the four pieces. At the end both the received count and the total must be 4000.
    EXPECT_EQ(progress.last().at(0).toLongLong(), 4000);
    EXPECT_EQ(progress.last().at(1).toLongLong(), 4000);
}

TEST_F(FileDownloaderTest, OnlySecureAddressesAreFetched)
{
    pyxa_test::CTestAuthority authority;
    ASSERT_TRUE(authority.IsValid()) << authority.Error().toStdString();
    CFakeHttpServer secure(&authority);
    ASSERT_TRUE(secure.Listen());
    secure.SetHandler([](const pyxa_test::SHttpRequest&) { return SHttpAnswer::Ok("over tls"); });

    QFileDownloader downloader;
    CRecorder recorder(downloader);
    {
        // Trust in the test's authority lasts for this block only, so the same server is accepted
        // here and refused afterwards.
        pyxa_test::CScopedTrust trust(authority);
        downloader.start(secure.Url(QStringLiteral("/webcam/webcam.json")), QString(), c_waitMs);
        ASSERT_TRUE(recorder.WaitFor(1));
        EXPECT_EQ(recorder.events, QStringList{"data:over tls"});
    }
    // A new downloader: one that has spoken with the server may resume its TLS session.
    QFileDownloader untrusting;
    CRecorder refused(untrusting);
    untrusting.start(secure.Url(QStringLiteral("/webcam/webcam.json")), QString(), c_waitMs);
    ASSERT_TRUE(refused.WaitFor(1));
    // Only the prefix is compared; the rest is the TLS library's own description of the failure.
    EXPECT_TRUE(refused.events.at(0).startsWith(QStringLiteral("error:Invalid http response: ")))
        << refused.events.at(0).toStdString();
    EXPECT_EQ(secure.RequestCount(), 1) << "an untrusted server receives no request";

    // Names under .invalid are reserved and never resolve, so no outside host can be reached. The
    // events are not cleared, so the count goes from 1 to 2.
    untrusting.start(QUrl(QStringLiteral("http://updates.example.invalid/webcam/webcam.json")), QString(),
                     c_waitMs);
    EXPECT_EQ(refused.events.size(), 1) << "the refusal comes after start returns";
    ASSERT_TRUE(refused.WaitFor(2));
    EXPECT_TRUE(refused.events.at(1).startsWith(QStringLiteral("error:")));
}

TEST_F(FileDownloaderTest, LogsItsSteps)
{
    {
        // The inner block destroys the downloader before the log is read, so that the destructor's
        // line can be the last one.
        m_server.Enqueue(SHttpAnswer::Status(404, "Not Found"));
        QFileDownloader downloader;
        CRecorder recorder(downloader);
        downloader.start(m_server.Url(), QString(), c_waitMs);
        ASSERT_TRUE(recorder.WaitFor(1));
    }
    const QStringList lines = m_log.Lines();
    // Guards the fixed indexes below, so a short log fails the test instead of reading past the
    // end of the list.
    ASSERT_GE(lines.size(), 8);
    EXPECT_EQ(lines.at(0), QStringLiteral("[QFileDownloader::QFileDownloader]: +"));
    EXPECT_TRUE(lines.at(2).startsWith(QStringLiteral("[QFileDownloader::start]: +, thr=")));
    EXPECT_TRUE(
        lines.contains(QStringLiteral("[QFileDownloader::replyFinished]: -  status code isn't equal 200")));
    EXPECT_EQ(lines.last(), QStringLiteral("[QFileDownloader::~QFileDownloader]: -"));
}

} // namespace
