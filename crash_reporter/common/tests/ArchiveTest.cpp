// Archives are checked with independent readers: Python's zipfile and Info-ZIP's unzip.

#include "crash_reporter/common/QArchiveWorker.h"
#include "crash_reporter/common/ReportFiles.h"

#include "CapturedLog.h"
#include "QtPrinters.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every archive in these tests uses this password. The first test also searches the log for it, so
// it must be text that no log line would hold by chance.
const QString c_password = QStringLiteral("Tr4iN5pOtt3r");

// One archive entry as the Python reader reports it, with its data already decrypted and inflated.
struct SEntry
{
    QString name;
    // The general-purpose flag bits of the ZIP format. Bit 0 marks an encrypted entry.
    int flags = 0;
    // The ZIP compression method: 8 is deflate, 0 is stored.
    int method = 0;
    // Local time, because a ZIP entry's date carries no time zone.
    QDateTime date;
    QByteArray data;
};

// Tests take an empty `error` as success. The entries keep the order the script lists them in,
// which the tests compare by index.
struct SReading
{
    QString error;
    std::vector<SEntry> entries;
};

// Runs the check script as a separate process and turns the JSON on its standard output into an
// SReading.
SReading ReadWithPython(const QString& archive, const QString& password)
{
    QProcess python;
    python.start(QStringLiteral(PYXA_PYTHON3), {QStringLiteral(PYXA_ZIPCHECK), archive, password});
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, so they don't compile
    // in a function that returns one.
    EXPECT_TRUE(python.waitForFinished(60000));
    const QJsonObject result = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    SReading reading;
    reading.error = result.value(QStringLiteral("error")).toString();
    for (const QJsonValue& value : result.value(QStringLiteral("entries")).toArray()) {
        const QJsonObject entry = value.toObject();
        // Six numbers: year, month, day, hour, minute, second.
        const QJsonArray d = entry.value(QStringLiteral("date")).toArray();
        // The contents travel as Base64, since a JSON string can't hold arbitrary bytes. Decoding
        // restores them for a byte-by-byte comparison.
        reading.entries.push_back(
            {entry.value(QStringLiteral("name")).toString(), entry.value(QStringLiteral("flags")).toInt(),
             entry.value(QStringLiteral("method")).toInt(),
             QDateTime(QDate(d[0].toInt(), d[1].toInt(), d[2].toInt()),
                       QTime(d[3].toInt(), d[4].toInt(), d[5].toInt())),
             QByteArray::fromBase64(entry.value(QStringLiteral("data")).toString().toLatin1())});
    }
    return reading;
}

// unzip's exit code and what it printed of one entry.
std::pair<int, QByteArray> Unzip(const QString& archive, const QString& password, const QString& entry)
{
    QProcess unzip;
    // With -p unzip writes only the entry's contents to standard output, so the output can be
    // compared with the data as it is. With -P the password comes from the command line and unzip
    // doesn't stop to ask for it.
    unzip.start(QStringLiteral(PYXA_UNZIP),
                {QStringLiteral("-p"), QStringLiteral("-P"), password, archive, entry});
    EXPECT_TRUE(unzip.waitForFinished(60000));
    return {unzip.exitCode(), unzip.readAllStandardOutput()};
}

// Repeatable bytes that deflate can't shrink: the same size and seed give the same data in every
// run, so a failure can be reproduced.
QByteArray Noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps at 2^32, which is well defined. The top byte is used because
        // the low bits of such a generator repeat after short periods. With seed 7 the first step
        // gives 7 * 1664525 + 1013904223 = 1025555898, and its top byte is 61 (0x3D).
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// gtest builds a new fixture for each test, so each one starts with an empty folder and its own
// log capture.
class ArchiveTest : public ::testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body, so no test writes to a folder that
    // could not be made.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // Ends with a slash because file names are appended to it directly.
    QString Folder() const { return m_dir.path() + QLatin1Char('/'); }

    // Writes a file and dates it (an even second: ZIP dates have a 2-second step).
    void Put(const QString& name, const QByteArray& data, const QDateTime& modified = QDateTime())
    {
        // Creates the folders in front of the name, such as "dumps/" for "dumps/crash.dmp". When
        // the folder is already there this changes nothing.
        QDir(m_dir.path()).mkpath(QFileInfo(Folder() + name).path());
        QFile file(Folder() + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
        ASSERT_TRUE(file.flush()); // a later write would move the date
        // The default argument is an invalid QDateTime, which leaves the file with the time of
        // writing.
        if (modified.isValid()) {
            // Qt sets file times only on an open file, so this has to come before `file` goes out
            // of scope.
            ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
        }
    }

    // Removes the folder and its contents when the test ends.
    QTemporaryDir m_dir;
    pyxa_test::CCapturedLog m_log;
};

// Packs five inputs that differ in kind and compares what both readers get back, entry by entry.
// Also checks that the data was compressed and encrypted, and that the password stayed out of the
// log.
TEST_F(ArchiveTest, EntriesOpenWithThePasswordInOrderWithNamesContentsAndDates)
{
    // The seconds, 8 here and 58 below, are even, so the ZIP date holds them without rounding and
    // the dates can be compared for equality.
    const QDateTime older(QDate(2021, 3, 4), QTime(5, 6, 8));
    const QDateTime newer(QDate(2024, 12, 31), QTime(23, 59, 58));
    // 16 bytes repeated 5000 times make 80,000. The file is packed twice, so storing it would take
    // 160,000 bytes, while the size check below allows 8,000 for both copies together.
    const QByteArray text = QByteArray("line of the log\n").repeated(5000);
    const QByteArray noise = Noise(70000, 7);
    Put(QStringLiteral("webcam.log"), text, older);
    Put(QStringLiteral("dumps/crash.dmp"), noise, newer);
    // An empty file must still become an entry, encrypted and marked as deflated like the others.
    Put(QStringLiteral("empty.txt"), QByteArray(), older);
    Put(QStringLiteral("größe.txt"), "umlaut", newer);

    // "webcam.log" is listed twice and must give two entries, as duplicates are not merged.
    // "dumps/crash.dmp" loses its folder and is expected as "crash.dmp".
    const QStringList files{QStringLiteral("webcam.log"), QStringLiteral("dumps/crash.dmp"),
                            QStringLiteral("empty.txt"), QStringLiteral("webcam.log"),
                            QStringLiteral("größe.txt")};
    const QString archive = Folder() + QStringLiteral("logs.zip");
    // CreateZipArchive returns an empty string on success and the error text otherwise, so
    // comparing with QString() also prints the reason of a failure.
    ASSERT_EQ(CreateZipArchive(archive, files, Folder(), c_password), QString());

    const SReading reading = ReadWithPython(archive, c_password);
    ASSERT_EQ(reading.error, QString());
    struct SExpected
    {
        QString name;
        QByteArray data;
        QDateTime date;
    };
    const std::vector<SExpected> expected{{QStringLiteral("webcam.log"), text, older},
                                          {QStringLiteral("crash.dmp"), noise, newer},
                                          {QStringLiteral("empty.txt"), QByteArray(), older},
                                          {QStringLiteral("webcam.log"), text, older},
                                          {QStringLiteral("größe.txt"), "umlaut", newer}};
    // Has to be an ASSERT: the loop below indexes `reading.entries` by the size of `expected` and
    // would run past its end if entries were missing.
    ASSERT_EQ(reading.entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name.toStdString());
        EXPECT_EQ(reading.entries[i].name, expected[i].name);
        EXPECT_EQ(reading.entries[i].data, expected[i].data);
        EXPECT_EQ(reading.entries[i].date, expected[i].date);
        EXPECT_EQ(reading.entries[i].method, 8);
        EXPECT_TRUE(reading.entries[i].flags & 0x1) << "encrypted";
    }
    // Compressed, not stored: the repeated text shrinks a lot.
    EXPECT_LT(QFileInfo(archive).size(), text.size() / 10 + noise.size() + 4096);

    // Asks the second reader for the incompressible entry, by the name it has inside the archive
    // and not by its path on disk.
    const auto [code, printed] = Unzip(archive, c_password, QStringLiteral("crash.dmp"));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(printed, noise);
    EXPECT_FALSE(m_log.Contains(c_password));
}

// A reader that compares a single byte of the encryption header lets about one wrong password in
// 256 through. The wrongly decrypted data then fails to inflate or fails its CRC, so an error is
// expected either way.
TEST_F(ArchiveTest, WrongPasswordIsRefusedByBothReaders)
{
    Put(QStringLiteral("webcam.log"), "secret lines");
    const QString archive = Folder() + QStringLiteral("logs.zip");
    ASSERT_EQ(CreateZipArchive(archive, {QStringLiteral("webcam.log")}, Folder(), c_password), QString());

    EXPECT_NE(ReadWithPython(archive, QStringLiteral("wrong-passwd")).error, QString());
    EXPECT_NE(Unzip(archive, QStringLiteral("wrong-passwd"), QStringLiteral("webcam.log")).first, 0);
    const QByteArray raw = [&] {
        QFile file(archive);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    EXPECT_FALSE(raw.contains("secret lines"));
}

// An empty list is not an error: it gives a valid archive with no entries. A missing input is not
// an error either, so the second call still returns an empty string.
TEST_F(ArchiveTest, EmptyListMissingInputsAndReplacedArchives)
{
    const QString archive = Folder() + QStringLiteral("dumps.zip");
    ASSERT_EQ(CreateZipArchive(archive, {}, Folder(), c_password), QString());
    SReading reading = ReadWithPython(archive, c_password);
    EXPECT_EQ(reading.error, QString());
    EXPECT_TRUE(reading.entries.empty());

    // A second run replaces the archive; an input that is not there is left out and logged.
    Put(QStringLiteral("a.dmp"), "dump");
    ASSERT_EQ(CreateZipArchive(archive, {QStringLiteral("gone.dmp"), QStringLiteral("a.dmp")}, Folder(),
                               c_password),
              QString());
    reading = ReadWithPython(archive, c_password);
    // ASSERT, because the next line reads entry 0.
    ASSERT_EQ(reading.entries.size(), 1u);
    EXPECT_EQ(reading.entries[0].name, QStringLiteral("a.dmp"));
    EXPECT_TRUE(m_log.Contains(QStringLiteral("gone.dmp left out")));
}

// Only regular files are packed: a pipe is neither waited on nor read, a link (to a device or to a
// file) is not followed; each is named in the log. A name that is not UTF-8 is packed, under a
// readable name.
TEST_F(ArchiveTest, OnlyRegularFilesArePackedUnderReadableNames)
{
    Put(QStringLiteral("a.log"), "regular");
    // The POSIX calls below take bytes, so the folder's name is converted the way Qt encodes file
    // names.
    const std::string folder = QFile::encodeName(Folder()).toStdString();
    ASSERT_EQ(::mkfifo((folder + "pipe.log").c_str(), 0600), 0);
    // /dev/zero never reaches its end, so following this link would keep the packing reading for
    // ever.
    ASSERT_EQ(::symlink("/dev/zero", (folder + "zero.dmp").c_str()), 0);
    ASSERT_EQ(::symlink((folder + "a.log").c_str(), (folder + "link.log").c_str()), 0);
    // The temporary folder's own removal goes through decoded names and would leave this one.
    struct SUnlink
    {
        // Raw bytes and not a QString: 0xFF and 0xFE never occur in UTF-8, and the exact name is
        // needed to remove the file.
        std::string path;
        ~SUnlink() { ::unlink(path.c_str()); }
    } unlinkAtEnd{folder + "crash\xff\xfe.dmp"};
    {
        // Opened with the POSIX call so that the name reaches the file system byte for byte.
        // O_EXCL makes the call fail if the file already exists.
        const int fd = ::open(unlinkAtEnd.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "not utf-8", 9), 9);
        ::close(fd);
    }
    // The name as a QString that can be turned back into the original bytes. The folder listing
    // must produce this same form, or its result could not be passed on to the packing.
    const QString unreadable = FileNameFromBytes("crash\xff\xfe.dmp");
    EXPECT_EQ(FileNameBytes(unreadable), QByteArray("crash\xff\xfe.dmp"));
    EXPECT_EQ(ListReportFiles(Folder(), QStringLiteral(".dmp")).contains(unreadable), true);

    const QString archive = Folder() + QStringLiteral("dumps.zip");
    const QStringList files{QStringLiteral("a.log"), QStringLiteral("pipe.log"), QStringLiteral("zero.dmp"),
                            QStringLiteral("link.log"), unreadable};
    // Runs on a second thread so that the test can notice a hang: opening a pipe for reading
    // blocks until a writer appears. The future from std::async waits for its task when destroyed,
    // so the time-out branch must free the blocked reader before the test can return.
    auto packing = std::async(std::launch::async,
                              [&] { return CreateZipArchive(archive, files, Folder(), c_password); });
    if (packing.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Gives the blocked reader its writer, so that the test can end.
        ::close(::open((folder + "pipe.log").c_str(), O_WRONLY | O_NONBLOCK));
        FAIL() << "the archive waits on the pipe";
    }
    ASSERT_EQ(packing.get(), QString());

    const SReading reading = ReadWithPython(archive, c_password);
    ASSERT_EQ(reading.error, QString());
    // Five inputs, two entries: the pipe and both links are left out without failing the call.
    ASSERT_EQ(reading.entries.size(), 2u);
    EXPECT_EQ(reading.entries[0].name, QStringLiteral("a.log"));
    // Each byte that is not valid UTF-8 is written as a percent sign and two hex digits, so 0xFF
    // 0xFE becomes %FF%FE.
    EXPECT_EQ(reading.entries[1].name, QStringLiteral("crash%FF%FE.dmp"));
    EXPECT_EQ(reading.entries[1].data, QByteArray("not utf-8"));
    for (const char* name : {"pipe.log left out: a pipe", "zero.dmp left out: a symbolic link",
                             "link.log left out: a symbolic link"})
        EXPECT_TRUE(m_log.Contains(QString::fromLatin1(name))) << name;
}

// Covers a path that can't be opened, a device that refuses the data and an empty password. Each
// must come back as an error text.
TEST_F(ArchiveTest, ArchivesThatCannotBeWrittenAreErrors)
{
    Put(QStringLiteral("a.dmp"), "dump");
    Put(QStringLiteral("plain-file"), "x");
    // A parent that is a regular file stops root too.
    const QString unreachable = Folder() + QStringLiteral("plain-file/dumps.zip");
    EXPECT_EQ(CreateZipArchive(unreachable, {QStringLiteral("a.dmp")}, Folder(), c_password),
              QStringLiteral("Couldn't open %1").arg(unreachable));

    // Writes to /dev/full fail as on a full disk. Not every system has it, and a regular file of
    // that name would simply accept the data, so the check runs only for the real device.
    if (QFileInfo::exists(QStringLiteral("/dev/full")) && !QFileInfo(QStringLiteral("/dev/full")).isFile()) {
        // 1 << 20 is 1,048,576 bytes. Noise doesn't compress, so about a megabyte really goes to
        // the device.
        Put(QStringLiteral("big.dmp"), Noise(1 << 20, 3));
        const QString full = QStringLiteral("/dev/full");
        EXPECT_EQ(CreateZipArchive(full, {QStringLiteral("big.dmp")}, Folder(), c_password),
                  QStringLiteral("Couldn't write %1").arg(full));
        EXPECT_TRUE(QFileInfo::exists(full) && !QFileInfo(full).isFile()) << "the device is not removed";
    }

    const QString archive = Folder() + QStringLiteral("dumps.zip");
    // An empty password is refused, and the next check shows that no archive is left behind.
    EXPECT_NE(CreateZipArchive(archive, {QStringLiteral("a.dmp")}, Folder(), QString()), QString());
    EXPECT_FALSE(QFile::exists(archive));
}

// Runs a worker the way its callers do: moved to a thread of its own, deleted after one run.
// Returns the worker's signals in the order they came.
template <class TWorker> QStringList RunOnThread(TWorker* worker)
{
    QStringList order;
    QObject receiver; // on the test's thread, so the signals arrive there, queued and in order
    // The thread object belongs to the test's thread and is deleted there by the event loop, so
    // this pointer turns null on the thread that reads it. That is why it can be polled below,
    // unlike a pointer to the worker.
    QPointer<QThread> thread = new QThread;
    // The worker is deleted on its own thread: learn of it by a queued signal, never by reading a
    // pointer that the other thread clears while the object is half destroyed.
    bool workerGone = false;
    QObject::connect(worker, &QObject::destroyed, &receiver, [&workerGone] { workerGone = true; });
    // Slots of the worker now run on the new thread. Connections made before the move follow it
    // too, because Qt picks direct or queued delivery when a signal is emitted.
    worker->moveToThread(thread);
    QObject::connect(worker, &QArchiveWorker::ZipCreated, &receiver, [&order] { order << "ZipCreated"; });
    QObject::connect(worker, &QArchiveWorker::ZipError, &receiver, [&order] { order << "ZipError"; });
    QObject::connect(worker, &QArchiveWorker::finished, &receiver, [&order] { order << "finished"; });
    QObject::connect(thread, &QThread::started, worker, &TWorker::process);
    QObject::connect(worker, &QArchiveWorker::finished, thread, &QThread::quit);
    // The worker lives on the new thread, so its deletion is carried out there. QThread still
    // handles pending deletions while it finishes, so quitting at the same time doesn't lose this
    // one.
    QObject::connect(worker, &QArchiveWorker::finished, worker, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    // At most 600 * 50 ms = 30 seconds. qWait runs the event loop, without which the queued
    // signals and the thread's deletion would never be handled here.
    for (int i = 0; i < 600 && (!workerGone || thread); ++i)
        QTest::qWait(50);
    EXPECT_TRUE(workerGone && !thread) << "worker and thread are deleted after one run";
    return order;
}

// "finished" must follow an error as well as a success, since thread and worker are released only
// by that signal.
TEST_F(ArchiveTest, WorkerReportsOnItsThreadAndGoesAway)
{
    Put(QStringLiteral("a.dmp"), "dump");
    struct SCase
    {
        QString folder;
        QStringList order;
    };
    const std::vector<SCase> cases{{Folder(), {"ZipCreated", "finished"}},
                                   {Folder() + QStringLiteral("missing/"), {"ZipError", "finished"}}};
    for (const SCase& c : cases) {
        // Not deleted here: RunOnThread connects the worker's `finished` to its own deletion. It
        // has no parent, as Qt refuses to move an object with a parent to another thread.
        auto* worker =
            new QArchiveWorker(c.folder, {QStringLiteral("a.dmp")}, QStringLiteral("dumps.zip"), c_password);
        EXPECT_EQ(RunOnThread(worker), c.order);
    }
}

// Adds a fake log query, so that the worker which also packs a log extract can be tested without
// the system's log.
class LogsArchiveTest : public ArchiveTest
{
protected:
    // A stand-in for the system's query tool: records its arguments, prints two lines, then
    // sleeps and exits as told.
    SLogQuery FakeQuery(int exitCode, int sleepSeconds, int waitMs)
    {
        const QString script = Folder() + QStringLiteral("fake-log");
        QFile file(script);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // %1 is the folder, %2 the seconds to sleep and %3 the exit code; printf's %s is no marker
        // for arg(). Each argument goes on a line of its own, so one that contains spaces can
        // still be told apart.
        file.write(QStringLiteral("#!/bin/sh\n"
                                  "printf '%s\\n' \"$@\" > '%1args'\n"
                                  "echo '[Pyxa][PyxaAudio] line one'\n"
                                  "echo '[Pyxa][undef] line two'\n"
                                  "sleep %2\n"
                                  "exit %3\n")
                       .arg(Folder())
                       .arg(sleepSeconds)
                       .arg(exitCode)
                       .toUtf8());
        // Without the execute bit the script could not be started. `file` closes when the function
        // returns, before a worker runs the script; Linux refuses to execute a file that is still
        // open for writing.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Only the program and the wait are replaced. The arguments stay those of the system
        // query, which is what lets the test check them.
        SLogQuery query = SLogQuery::System();
        query.program = script;
        query.waitMs = waitMs;
        return query;
    }
};

// The worker is given only "a.dmp" and adds "webcam.log" and the extract itself, in that order.
TEST_F(LogsArchiveTest, ExtractFollowsTheLogWhenTheQueryDidNotFail)
{
    const QByteArray extract = "[Pyxa][PyxaAudio] line one\n[Pyxa][undef] line two\n";
    struct SCase
    {
        const char* what;
        int exitCode;
        int sleepSeconds;
        int waitMs;
        QStringList names;
    };
    // Exit code 1 drops the extract but not the archive. In the last case the script sleeps 30
    // seconds against a wait of 500 ms, and the two lines it has already printed are still packed.
    const std::vector<SCase> cases{
        {"query succeeds", 0, 0, 30000, {"a.dmp", "webcam.log", "webcam_driver.log"}},
        {"query fails", 1, 0, 30000, {"a.dmp", "webcam.log"}},
        {"query outlasts the wait", 0, 30, 500, {"a.dmp", "webcam.log", "webcam_driver.log"}},
    };
    Put(QStringLiteral("a.dmp"), "dump");
    Put(QStringLiteral("webcam.log"), "app log");
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Otherwise the extract left by the previous case could be packed and hide a failure in
        // this one.
        QFile::remove(Folder() + QStringLiteral("webcam_driver.log"));
        auto* worker = new QLogsArchiveWorker(Folder(), {QStringLiteral("a.dmp")}, QStringLiteral("logs.zip"),
                                              c_password, FakeQuery(c.exitCode, c.sleepSeconds, c.waitMs));
        ASSERT_EQ(RunOnThread(worker), QStringList({"ZipCreated", "finished"}));

        const SReading reading = ReadWithPython(Folder() + QStringLiteral("logs.zip"), c_password);
        QStringList names;
        for (const SEntry& entry : reading.entries)
            names << entry.name;
        EXPECT_EQ(names, c.names);
        // The extract is the third entry when present. The query that fails gives only two names,
        // so index 2 must not be read then.
        if (names.size() == 3) {
            EXPECT_EQ(reading.entries[2].data, extract);
        }
    }
    // The script overwrites this file on each run, so it holds the arguments of the last case.
    QFile args(Folder() + QStringLiteral("args"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              QStringList({"show", "--style", "compact", "--last", "1h", "--info", "--no-debug", "-predicate",
                           "eventMessage contains \"[Pyxa]\"", "--debug"}));
}

} // namespace
