/*
 * Builds a loopback chain of simulator process, UDP relay and stream session, then lets a test
 * wait on what the session reported. Start has to succeed before anything else is used, since
 * relay and session are null until then. Control traffic goes straight to the simulator, while its
 * media port is replaced by the relay's. Signals collect in signalLog and pictures and sounds in
 * frames, and both waiting calls run the calling thread's events until those records suffice.
 */
#include "SessionRig.h"

#include <QHostAddress>

#include <algorithm>

namespace test_support {

CSessionRig::CSessionRig(QString simPath, const SSessionRigOptions& options)
    : sim(std::move(simPath)), m_Options(options)
{
}

CSessionRig::~CSessionRig()
{
    // The session goes first because it holds a pointer to frames and its media passes through the
    // relay; the simulator is told to quit once neither uses it.
    session.reset();
    relay.reset();
    sim.Quit();
}

bool CSessionRig::Start(std::string& error)
{
    QStringList args = {"--family", m_Options.family, "--no-announce",      "--serve-control",
                        "--media",  m_Options.codec,  "--media-camera-time"};
    if (m_Options.driftPpm != 0)
        args << "--clock-drift-ppm" << QString::number(m_Options.driftPpm);
    // Read just before the launch, as the origin that CaptureNs measures drift from.
    m_SimEpochNs = HostNowNs();
    if (!sim.Start(args)) {
        error = "camera_sim did not start";
        return false;
    }
    // WaitForLine throws away the lines it skips, so these two waits must keep the order in which
    // the program prints the lines.
    const QByteArray media = sim.WaitForLine("media on port ");
    const QByteArray control = sim.WaitForLine("control service on port ");
    if (media.isEmpty() || control.isEmpty()) {
        error = "camera_sim named no media or control port";
        return false;
    }
    // The offsets are the prefix lengths, 14 and 24 characters; for the control line, whatever
    // follows a comma after the number is cut off.
    const quint16 mediaPort = quint16(media.mid(14).trimmed().toUInt());
    const quint16 controlPort = quint16(control.mid(24).split(',').front().toUInt());

    relay::SConfig config;
    config.seed = 11;
    config.serverPort = mediaPort;
    config.toClient.lossRate = m_Options.lossRate;
    config.toClient.jitterMs = 2;
    config.toServer.lossRate = m_Options.lossRate / 2;
    relay = std::make_unique<relay::CUdpRelay>(config);
    // The relay needs the real media port before it has a port of its own to announce, and the
    // simulator must confirm the change before a session is made.
    sim.Command("media-port " + QByteArray::number(relay->Port()));
    if (sim.WaitForLine("media port").isEmpty()) {
        error = "camera_sim did not take the relay's port";
        return false;
    }

    const bool h265 = QByteArray(m_Options.codec) == "h265";
    QStreamSession::SConfig sessionConfig;
    sessionConfig.name = "Studio";
    sessionConfig.cameraAddress = QHostAddress(QHostAddress::LocalHost);
    sessionConfig.controlPort = controlPort;
    sessionConfig.localAddress = QHostAddress(QHostAddress::LocalHost);
    sessionConfig.format = m_Options.format;
    sessionConfig.frameObserver = &frames;
    sessionConfig.clockBase = HostNowNs();
    sessionConfig.family = m_Options.type;
    sessionConfig.cameraType = DeviceType(m_Options.model);
    sessionConfig.osText = "Debian 12";
    sessionConfig.latencyMs = m_Options.latencyMs;
    sessionConfig.cameraSupportsH265 = h265;
    sessionConfig.macDecodesH265 = true;
    session = std::make_unique<QStreamSession>(sessionConfig);
    AttachSession(*session, signalLog);
    frames.Attach(*session);
    return true;
}

bool CSessionRig::Seen(const QString& signal, int count, int timeoutMs)
{
    return ProcessEventsUntil([&] { return signalLog.Count(signal) >= count; }, timeoutMs);
}

bool CSessionRig::Receive(size_t pictures, size_t sounds, int width, int timeoutMs)
{
    return ProcessEventsUntil(
        [&] {
            // Held for one check only, so the observer can add frames between checks.
            std::lock_guard<std::mutex> lock(frames.m);
            const size_t matching = size_t(std::count_if(
                frames.pictures.begin(), frames.pictures.end(),
                [width](const CSessionRecorder::SPicture& p) { return width == 0 || p.width == width; }));
            return matching >= pictures && frames.sounds.size() >= sounds;
        },
        timeoutMs);
}

long double CSessionRig::CaptureNs(int64_t ticks) const
{
    // One tick is 1e9 / 960000 = 3125/3 ns. The camera's time since the start is divided by its
    // rate: at 100 ppm, 1,000,100,000 ns on its clock are 1,000,000,000 ns on the host's.
    return m_SimEpochNs + (ticks * 3125.0L / 3 - m_SimEpochNs) / (1 + m_Options.driftPpm * 1e-6L);
}

} // namespace test_support
