// The application's side of the system end to end, without its windows: it activates the camera
// extension as the installer does (or, with --camera-plugin, drives the camera plug-in its host
// loads instead), creates the virtual-device facade under the real sessions manager, and connects
// one camera, whose stream the manager starts when a client application opens its virtual camera
// or microphone.
//
//   system_e2e_app --id ID --name NAME --control-port PORT [--latency MS]
//                  [--second-id ID --second-control-port PORT]
//                  [--activate BUNDLE_ID | --camera-plugin] [--log]
//
// It tells what happens on its standard output, one event per line ("activated completed",
// "facade", "connected", ...; with --log the application's log lines too), and runs until its
// standard input closes or it is ended.
#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include <PyxaVirtualCamBundle.h>
#include <support/ExtensionActivation.h>
#include <support/Say.h>

#include "base/utils_CWLogManager.h"
#include "streaming/CMacosVirtualCamera.h"
#include "streaming/QStreamSessionsManager.h"

namespace {

using test_support::Say;

class StandardOutputLog : public utils::CWLogManager::IObserver
{
public:
    void MakeRecord(logrec, const wchar_t* text, unsigned long length) override
    {
        std::lock_guard<std::mutex> lock(test_support::OutputMutex());
        std::printf("log %ls\n", std::wstring(text, length).c_str());
        std::fflush(stdout);
    }
    void Flush() override {}
};

} // namespace

int main(int argc, char** argv)
{
    // SIGTERM ends the event loop, so that the devices are destroyed on the way out. Blocked
    // before any thread starts, so that every thread leaves it to the signalfd.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int terminationFd = signalfd(-1, &mask, SFD_CLOEXEC);
    QCoreApplication app(argc, argv);
    std::string id, name, activate, secondId;
    quint16 controlPort = 0, secondControlPort = 0;
    int latency = 200;
    bool log = false, cameraPlugIn = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--id")
            id = value();
        else if (a == "--name")
            name = value();
        else if (a == "--control-port")
            controlPort = quint16(std::stoi(value()));
        else if (a == "--second-id")
            secondId = value();
        else if (a == "--second-control-port")
            secondControlPort = quint16(std::stoi(value()));
        else if (a == "--latency")
            latency = std::stoi(value());
        else if (a == "--activate")
            activate = value();
        else if (a == "--camera-plugin")
            cameraPlugIn = true;
        else if (a == "--log")
            log = true;
    }
    if (id.empty() || name.empty() || controlPort == 0) {
        std::fprintf(stderr, "usage: system_e2e_app --id ID --name NAME --control-port PORT [--latency MS] "
                             "[--activate BUNDLE_ID | --camera-plugin] [--log]\n");
        return 2;
    }
    StandardOutputLog sink;
    std::unique_ptr<utils::CWLogManager> logManager;
    if (log)
        logManager = std::make_unique<utils::CWLogManager>(&sink);
    if (!activate.empty())
        Say("activated " + test_support::ActivateExtension(activate));

    QStreamSessionsManager::SDependencies dependencies;
    CMacosVirtualCamera::SOptions options = CMacosVirtualCamera::DefaultOptions();
    if (cameraPlugIn) {
        options.cameraBundleID = PYXA_VCAM_BUNDLE_ID;
        options.cameraPlugIn = true;
    }
    dependencies.createFacade = [options](IVirtualDeviceFacade::IObserver& observer) {
        return CMacosVirtualCamera::Create(observer, options);
    };
    auto manager = std::make_unique<QStreamSessionsManager>(dependencies);
    manager->SetLatency(latency);
    // The camera service launches the extension a moment after its activation; the plug-in's host
    // loads it at the first call.
    for (int i = 0; i < 600 && !manager->IsVirtualCameraAvailable(); ++i) {
        manager->InitVirtualCamera();
        if (!manager->IsVirtualCameraAvailable())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!manager->IsVirtualCameraAvailable()) {
        Say("no-facade");
        return 1;
    }
    Say("facade");
    QObject::connect(manager.get(), &QStreamSessionsManager::sessionConnected,
                     [](QString session, std::shared_ptr<wireless::Device>) {
                         Say("connected " + session.toStdString());
                     });
    QObject::connect(manager.get(), &QStreamSessionsManager::sessionDisconnected,
                     [](QString session, QString error) {
                         Say("disconnected " + session.toStdString() + " " + error.toStdString());
                     });
    QObject::connect(manager.get(), &QStreamSessionsManager::sessionError,
                     [](QString session, QString error) {
                         Say("error " + session.toStdString() + " " + error.toStdString());
                     });
    manager->AddDevice(QString::fromStdString(id), QString::fromStdString(name),
                       QHostAddress(QHostAddress::LocalHost), controlPort,
                       QHostAddress(QHostAddress::LocalHost), DeviceType(0), "Debian 12", QString(),
                       QByteArray(), false, false, false, cameraman::eTallyset);
    if (!secondId.empty() && secondControlPort)
        manager->AddDevice(QString::fromStdString(secondId), QString::fromStdString(name + " 2"),
                           QHostAddress(QHostAddress::LocalHost), secondControlPort,
                           QHostAddress(QHostAddress::LocalHost), DeviceType(0), "Debian 12", QString(),
                           QByteArray(), false, false, false, cameraman::eTallyset);
    Say("ready");

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char c;
        if (read(0, &c, 1) <= 0)
            app.quit();
    });
    QSocketNotifier terminate(terminationFd, QSocketNotifier::Read);
    QObject::connect(&terminate, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    app.exec();
    manager.reset();
    Say("ended");
    return 0;
}
