// Every frame a Tallyset or Ostrek camera may send, through the reply worker: the status checks,
// the routing, the media-session results, the notifications and the family handlers.

#include "control/client/OstrekCameramanClient.h"
#include "control/client/TallysetCameramanClient.h"
#include "control/client/WorkThreadTask.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

namespace {

template <typename TFamily> class CFuzzClient : public TFamily
{
public:
    CFuzzClient() : TFamily(QHostAddress(QHostAddress::LocalHost), 1, "Camera", "fuzz", "fuzz", "1") {}
    // The first byte sets the flags the worker reads.
    void Handle(std::uint8_t selector, const QByteArray& payload)
    {
        this->m_disconnecting = (selector & 0x01) != 0;
        this->m_restartPending = (selector & 0x02) != 0;
        this->m_unlockState = (selector >> 2) & 0x03;
        cameraman::SCameraAnswer answer;
        answer.payload = payload;
        this->m_worker->HandleAnswer(answer);
    }
};

void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static int argc = 1;
    static char name[] = "control_replies_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        qInstallMessageHandler(Quiet);
        return new QCoreApplication(argc, argv);
    }();
    static auto* tallyset = new CFuzzClient<cameraman::CTallysetCameramanClient>;
    static auto* ostrek = new CFuzzClient<cameraman::COstrekCameramanClient>;
    (void)app;
    if (size < 1)
        return 0;
    // The worker's own thread idles meanwhile: nothing is queued for it.
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), int(size - 1));
    try {
        if (data[0] & 0x10)
            ostrek->Handle(data[0], payload);
        else
            tallyset->Handle(data[0], payload);
    } catch (const std::exception&) {
        // The worker's loop catches and logs these per frame.
    }
    // Queued continuations land here; running them keeps the event queue from growing.
    QCoreApplication::processEvents();
    return 0;
}
