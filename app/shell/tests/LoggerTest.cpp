// The log file sink: line format, levels, rotation at start, the debug window and many threads.

#include "shell/webcam_log_CLogger.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Made at the first call and never deleted, so the tests share one application object. argc and
// argv are static because QCoreApplication keeps using them for its whole lifetime.
QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "shell_logger_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* s_App = new QCoreApplication(argc, argv);
    return *s_App;
}

// Stands in for the debug window: keeps the lines it is given, and the thread they came on.
class DebugWindow : public QObject
{
    Q_OBJECT
public:
    QStringList lines;
    std::vector<QThread*> threads;
public slots:
    // The sink calls this by name through the meta-object, so the name and the QString parameter
    // must stay as they are.
    void AddLogMessage(QString line)
    {
        lines << line;
        threads.push_back(QThread::currentThread());
    }
};

// Gives "<missing>" for a file that cannot be opened, so that a comparison with an empty string
// fails for an absent log and passes only for an empty one.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void Record(webcam_log::CLogger& logger, logrec level, const std::wstring& text)
{
    logger.MakeRecord(level, text.c_str(), static_cast<unsigned long>(text.size()));
}

// The same, with its standard output copy swallowed.
void RecordQuietly(webcam_log::CLogger& logger, logrec level, const std::wstring& text)
{
    ::testing::internal::CaptureStdout();
    // GoogleTest allows one capture of standard output at a time, so a test must not call this
    // between its own CaptureStdout and GetCapturedStdout.
    Record(logger, level, text);
    ::testing::internal::GetCapturedStdout();
}

const QRegularExpression
    c_Line(QStringLiteral(R"(^\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3} \(Thread ID=\d+\) )"
                          R"(\[(INFO|WARNING|ERROR|DEBUG)\] (.*)\r$)"));

struct Logger : ::testing::Test
{
    QTemporaryDir dir;
    // Built from dir, as the two paths below are built from folder, so the declaration order
    // matters. Neither data nor pyxa exists until a sink or MakeLog makes it.
    QString folder = dir.path() + QStringLiteral("/data/pyxa/");
    QString logPath = folder + QStringLiteral("webcam.log");
    QString oldPath = folder + QStringLiteral("webcam_old.log");

    void SetUp() override { App(); }
    void MakeLog(qint64 size, const QByteArray& head = "previous run\r\n")
    {
        QDir().mkpath(folder);
        QFile file(logPath);
        // Cuts an existing log to nothing in place instead of replacing the file, so a sink that
        // has it open goes on writing to the same one.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(head);
        ASSERT_TRUE(file.resize(size)); // sparse: cheap at any size
    }
};

TEST_F(Logger, WritesOneFlushedLinePerRecordToTheFileAndStandardOutput)
{
    DebugWindow window;
    webcam_log::CLogger logger(folder, &window); // the folder is made, with its parents
    ::testing::internal::CaptureStdout();
    Record(logger, logrec_info, L"information");
    Record(logger, logrec_warning, L"careful");
    Record(logger, logrec_error, L"broken: ü → カメラ");
    Record(logger, logrec_debug, L"detail");
    const std::string out = ::testing::internal::GetCapturedStdout();

    const QByteArray file = ReadAll(logPath); // flushed: readable while the sink is open
    const QStringList lines = QString::fromUtf8(file).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    const char* expected[][2] = {{"INFO", "information"},
                                 {"WARNING", "careful"},
                                 {"ERROR", "broken: ü → カメラ"},
                                 {"DEBUG", "detail"}};
    for (int i = 0; i < 4; ++i) {
        const QRegularExpressionMatch m = c_Line.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(m.captured(1), expected[i][0]);
        EXPECT_EQ(m.captured(2), QString::fromUtf8(expected[i][1]));
    }
    EXPECT_TRUE(file.endsWith("detail\r\n"));
    // Standard output has the same lines, each with one more line feed.
    EXPECT_EQ(QByteArray::fromStdString(out), QByteArray(file).replace("\r\n", "\r\n\n"));

    // Only the debug record reaches the debug window, at once on its own thread.
    ASSERT_EQ(window.lines.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] detail$)"))
                    .match(window.lines[0])
                    .hasMatch())
        << window.lines[0].toStdString();
}

TEST_F(Logger, LevelsOutsideTheFourLeaveNoTrace)
{
    DebugWindow window;
    webcam_log::CLogger logger(folder, &window);
    ::testing::internal::CaptureStdout();
    // The valid levels are 0 to 3, so 4 is the first one out. As uint32_t, -1 becomes 4294967295
    // and 0x80000000 becomes 2147483648, so the sink's one comparison with 4 drops negative values
    // too.
    for (int level : {4, 5, 1000, -1, static_cast<int>(0x80000000)})
        Record(logger, static_cast<logrec>(level), L"dropped");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The constructor has already made the file, so it is empty here, not "<missing>".
    EXPECT_EQ(ReadAll(logPath), "");
    EXPECT_TRUE(window.lines.isEmpty());
}

TEST_F(Logger, DebugRecordsOfOtherThreadsReachTheWindowOnItsThread)
{
    DebugWindow window;
    webcam_log::CLogger logger(folder, &window);
    std::thread worker([&] { RecordQuietly(logger, logrec_debug, L"from a worker"); });
    worker.join();
    EXPECT_TRUE(window.lines.isEmpty()); // queued until the main thread runs its events
    QElapsedTimer timer;
    timer.start();
    // Ends at the first line delivered; the limit of 20 seconds turns a lost event into a failed
    // assertion instead of an endless wait.
    while (window.lines.isEmpty() && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(window.lines.size(), 1);
    EXPECT_TRUE(window.lines[0].endsWith(QStringLiteral("] from a worker")));
    EXPECT_EQ(window.threads[0], QThread::currentThread());
}

TEST_F(Logger, TheVariantWithoutAFileWritesStandardOutputOnly)
{
    webcam_log::CLogger logger;
    ::testing::internal::CaptureStdout();
    Record(logger, logrec_debug, L"debug without a window");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The output ends in "\r\n\n"; dropping the last two characters leaves the "\r" that c_Line
    // needs at the end.
    EXPECT_TRUE(c_Line.match(QString::fromStdString(out).chopped(2)).hasMatch()) << out;
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(Logger, AFileAtTheLimitIsMovedAsideAndOneByteLessIsAppendedTo)
{
    struct Case
    {
        qint64 size;
        bool rotated;
    };
    for (const Case c : {Case{webcam_log::CLogger::c_RotateSize, true},
                         Case{webcam_log::CLogger::c_RotateSize - 1, false}}) {
        SCOPED_TRACE(c.size);
        // The first case leaves an old file behind, which would fail the second case's check that
        // none exists.
        QFile::remove(oldPath);
        MakeLog(c.size);
        {
            webcam_log::CLogger logger(folder, nullptr);
            RecordQuietly(logger, logrec_info, L"new run");
        }
        const QByteArray log = ReadAll(logPath);
        EXPECT_TRUE(log.endsWith("new run\r\n"));
        if (c.rotated) {
            EXPECT_EQ(QFileInfo(oldPath).size(), c.size);
            EXPECT_TRUE(ReadAll(oldPath).startsWith("previous run"));
            EXPECT_FALSE(log.startsWith("previous run"));
        } else {
            EXPECT_FALSE(QFile::exists(oldPath));
            EXPECT_TRUE(log.startsWith("previous run"));
            EXPECT_GT(log.size(), c.size);
        }
    }
}

TEST_F(Logger, RotationReplacesAnEarlierOldFile)
{
    // Comes first because it makes the folder in which the old file is then opened.
    MakeLog(webcam_log::CLogger::c_RotateSize);
    QFile old(oldPath);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("the run before");
    old.close();
    webcam_log::CLogger logger(folder, nullptr);
    EXPECT_TRUE(ReadAll(oldPath).startsWith("previous run"));
    EXPECT_EQ(QFileInfo(logPath).size(), 0);
}

TEST_F(Logger, TwoSinksOnOneFileKeepEachOthersLines)
{
    // A new file, and a second program's sink that appends to it meanwhile.
    webcam_log::CLogger first(folder, nullptr);
    RecordQuietly(first, logrec_info, L"first starts");
    {
        webcam_log::CLogger second(folder, nullptr);
        RecordQuietly(second, logrec_error, L"second refused");
    }
    // The first sink last wrote before the second one's line was there. Append mode puts this
    // record after that line; a plain write would continue at the first sink's own position and
    // overwrite it.
    RecordQuietly(first, logrec_info, L"first ends");
    const QList<QByteArray> lines = ReadAll(logPath).split('\n');
    // Three lines and the empty part after the last line feed, which this split keeps.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith("first starts\r"));
    EXPECT_TRUE(lines[1].endsWith("second refused\r"));
    EXPECT_TRUE(lines[2].endsWith("first ends\r"));
}

TEST_F(Logger, AFileThatARunningCopyWritesIsNotMovedAsideUnderIt)
{
    webcam_log::CLogger running(folder, nullptr);
    RecordQuietly(running, logrec_info, L"running");
    // The lock of the running sink is advisory, so the file can still be rewritten here. The
    // second sink then finds the size at the limit, but its try for an exclusive lock fails
    // against the shared one, and it skips the rename.
    MakeLog(webcam_log::CLogger::c_RotateSize); // grown past the limit meanwhile
    {
        // A second launch starts, and ends again.
        webcam_log::CLogger second(folder, nullptr);
        RecordQuietly(second, logrec_info, L"launched again");
    }
    EXPECT_FALSE(QFile::exists(oldPath));
    RecordQuietly(running, logrec_info, L"still running");
    const QByteArray log = ReadAll(logPath);
    EXPECT_TRUE(log.startsWith("previous run"));
    EXPECT_TRUE(log.contains("launched again\r\n"));
    EXPECT_TRUE(log.endsWith("still running\r\n"));
}

TEST_F(Logger, AFailedRotationKeepsTheLog)
{
    MakeLog(webcam_log::CLogger::c_RotateSize);
    // An old "file" that cannot be replaced.
    ASSERT_TRUE(QDir().mkpath(oldPath + QStringLiteral("/busy")));
    {
        // rename(2) cannot put a file in place of a folder. The constructor ignores the failure
        // and opens webcam.log where it was, for appending.
        webcam_log::CLogger logger(folder, nullptr);
        RecordQuietly(logger, logrec_info, L"still here");
    }
    const QByteArray log = ReadAll(logPath);
    EXPECT_TRUE(log.startsWith("previous run"));
    EXPECT_TRUE(log.endsWith("still here\r\n"));
}

TEST_F(Logger, AFolderThatCannotBeMadeLeavesStandardOutput)
{
    // A plain file where the folder data should be makes mkpath fail, and then opening the log
    // fails too. MakeRecord skips a file that is not open and still prints the record.
    QFile blocker(dir.path() + QStringLiteral("/data"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    webcam_log::CLogger logger(folder, nullptr);
    ::testing::internal::CaptureStdout();
    Record(logger, logrec_error, L"nowhere to write");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("nowhere to write"), std::string::npos);
}

TEST_F(Logger, RecordsFromManyThreadsNeverInterleave)
{
    webcam_log::CLogger logger(folder, nullptr);
    // Sends the global log calls to the sink. Declared after the logger, so it is destroyed first
    // and never points to a dead sink.
    utils::CWLogManager manager(&logger);
    constexpr int c_Threads = 8, c_Records = 200;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < c_Threads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < c_Records; ++i) {
                // The tail of x grows from 0 to 49 and starts again: record 49 ends in 49 of them,
                // record 50 in none, so neighbouring lines differ in length.
                const std::string text = "thread " + std::to_string(t) + " record " + std::to_string(i) +
                                         " " + std::string(static_cast<size_t>(i % 50), 'x');
                strnlog(logrec_info, text.data(), static_cast<unsigned long>(text.size()));
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    ::testing::internal::GetCapturedStdout();
    const QStringList lines = QString::fromUtf8(ReadAll(logPath)).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), c_Threads * c_Records);
    // next[t] is the record number expected next from thread t. Lines of different threads may
    // alternate freely, but a lost, repeated or reordered record of one thread breaks its count.
    std::vector<int> next(c_Threads, 0);
    const QRegularExpression text(QStringLiteral(R"(^thread (\d+) record (\d+) x*$)"));
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = c_Line.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        const QRegularExpressionMatch t = text.match(m.captured(2));
        ASSERT_TRUE(t.hasMatch()) << line.toStdString();
        // Each thread's records in its own order.
        EXPECT_EQ(t.captured(2).toInt(), next[static_cast<size_t>(t.captured(1).toInt())]++);
    }
}

} // namespace

#include "LoggerTest.moc"
