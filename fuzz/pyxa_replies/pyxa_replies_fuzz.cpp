// A Pyxa camera's "get_settings" replies and settings notifications through the family handlers.

#include "control/client/PyxaCameramanClient.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class CFuzzClient : public cameraman::CPyxaCameramanClient
{
public:
    CFuzzClient()
        : CPyxaCameramanClient(QHostAddress(QHostAddress::LocalHost), 1, "Camera", "fuzz", "fuzz", "1",
                               cameraman::c_deviceTypePyxaMax, true)
    {
    }
    // The first byte picks the unlock state and the disconnect-all choice.
    void Prepare(std::uint8_t selector)
    {
        QMutexLocker locker(&m_settingsLock);
        if (selector & 0x80)
            m_session.settings.clear();
        m_session.force = (selector & 0x04) != 0;
        m_unlockState = selector & 0x03;
    }
};

void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static int argc = 1;
    static char name[] = "pyxa_replies_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        qInstallMessageHandler(Quiet);
        return new QCoreApplication(argc, argv);
    }();
    static CFuzzClient* client = new CFuzzClient;
    (void)app;
    if (size < 1)
        return 0;
    client->Prepare(data[0]);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    rapidjson::Document reply;
    reply.Parse(text.c_str());
    if (reply.HasParseError() || !reply.IsObject())
        return 0;
    // A reply the handlers cannot use ends in a failed answer or a caught error, as in the worker.
    for (auto handler : {&CFuzzClient::GetSettingsResult, &CFuzzClient::SettingsUpdatedNotification}) {
        cameraman::SCameraAnswer answer;
        try {
            (client->*handler)(answer, reply);
        } catch (const std::exception&) {
        }
    }
    // Queued continuations land here; running them keeps the event queue from growing.
    QCoreApplication::processEvents();
    return 0;
}
