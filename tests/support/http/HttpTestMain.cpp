// GoogleTest main for the tests of the service clients: a Qt application object for the event
// loop, and no proxy, so that loopback requests reach the fake servers whatever the environment.

#include <QApplication>
#include <QNetworkProxy>

#include <gmock/gmock.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    return RUN_ALL_TESTS();
}
