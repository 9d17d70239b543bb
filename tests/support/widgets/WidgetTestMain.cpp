// GoogleTest main for window and widget tests: a QApplication on the offscreen platform (unless
// QT_QPA_PLATFORM names another) and temporary HOME, XDG and runtime folders, removed at exit.

#include "support/widgets/WidgetTest.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // Declared before the application object, so the folder is removed only after that object is
    // destroyed.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/pyxa-widget-test-XXXXXX"));
    if (!home.isValid()) {
        std::fprintf(stderr, "cannot make a temporary home folder\n");
        return 1;
    }
    const QByteArray root = home.path().toLocal8Bit();
    // The empty folder makes HOME the temporary folder itself, with the others below it: for
    // /tmp/x, XDG_DATA_HOME is /tmp/x/data.
    const struct
    {
        const char* variable;
        const char* folder;
    } folders[] = {{"HOME", ""},
                   {"XDG_CONFIG_HOME", "/config"},
                   {"XDG_DATA_HOME", "/data"},
                   {"XDG_CACHE_HOME", "/cache"},
                   {"XDG_RUNTIME_DIR", "/runtime"}};
    for (const auto& f : folders) {
        const QByteArray path = root + f.folder;
        QDir().mkpath(QString::fromLocal8Bit(path));
        // Set before QApplication exists, so that it starts with these folders; the 1 replaces
        // values inherited from the user's session.
        setenv(f.variable, path.constData(), 1);
    }
    // The XDG rules ask for a runtime folder that only its owner can access, and Qt checks its
    // permissions.
    QFile::setPermissions(QString::fromLocal8Bit(root + "/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The 0 keeps a platform already chosen in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    ::testing::InitGoogleMock(&argc, argv);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    widgettest::KeepScreensReachable();
    return RUN_ALL_TESTS();
}
