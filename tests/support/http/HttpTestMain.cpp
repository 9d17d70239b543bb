// GoogleTest main for the tests of the service clients: its own HOME and XDG folders, a Qt
// application object for the event loop, and no proxy, so that loopback requests reach the
// fake servers whatever the environment.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>

#include <gmock/gmock.h>

// Read by the leak checker of sanitizer builds: fontconfig keeps its caches until the process
// ends once a window has been shown.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {
int RunTests(int argc, char** argv)
{
    // Never destroyed: the offscreen platform leaves its screen behind when the application
    // object goes, which the leak checker would report.
    static int s_argc = argc;
    new QApplication(s_argc, argv);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    return RUN_ALL_TESTS();
}
} // namespace

int main(int argc, char** argv)
{
    // A death test's child is this program started again; it dies without cleaning up, so it
    // keeps the folders its parent made and passed on in the environment.
    const bool deathTestChild = std::any_of(argv, argv + argc, [](const char* arg) {
        return std::strncmp(arg, "--gtest_internal_run_death_test", 31) == 0;
    });
    ::testing::InitGoogleMock(&argc, argv);
    if (deathTestChild && !qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return RunTests(argc, argv);
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    const QByteArray root = QFile::encodeName(home.path());
    const QByteArray runtime = root + "/runtime";
    QDir().mkpath(QString::fromLocal8Bit(runtime));
    QFile::setPermissions(QString::fromLocal8Bit(runtime),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
    qputenv("XDG_RUNTIME_DIR", runtime);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return RunTests(argc, argv);
}
