/*
 * Assembles a simulated camera from the parts its options ask for: clock responder, media sender,
 * control service, live source and DNS-SD announcement. Start brings up the serving parts first,
 * feeds the ports they got into the control service and the announcement, and announces last. With
 * media enabled, a follower thread polls the control service and the sender, and replaces or ends
 * the live source as client sessions come and go. The mutex guards the source pointer and the stop
 * flag; the other parts are set up before the thread starts and released after it has ended.
 */
#include "camera_sim/camera/SimCamera.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>

namespace camera_sim {

namespace {

constexpr uint16_t c_DefaultControlPort = 9000;
// How to go on when the camera cannot announce itself.
constexpr const char* c_AnnounceHint =
    "; start avahi-daemon, or run without the announcement (--no-announce)";

} // namespace

CSimCamera::CSimCamera(SSimCameraOptions options, EventSink events)
    : m_Options(std::move(options)), m_Events(std::move(events))
{
}

CSimCamera::~CSimCamera()
{
    {
        // Setting the flag under the mutex keeps it from slipping in between the follower's check
        // and its wait.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    // The follower uses the control service, sender and clock without a lock, so it must end
    // before any of them goes. The source is dropped before them too, as its callbacks hold plain
    // pointers or references to them.
    if (m_Follower.joinable())
        m_Follower.join();
    m_Media.reset();
    m_Announcer.reset();
    m_Control.reset();
    m_Pvtp.reset();
    m_Clock.reset();
}

// Called from the follower thread as well as from the thread that runs Start, so the sink must
// cope with both.
void CSimCamera::Say(const std::string& line)
{
    if (m_Events)
        m_Events(line);
}

std::shared_ptr<media::CLiveMediaSource> CSimCamera::Media() const
{
    // The caller gets its own share of the source, which stays valid when the follower replaces
    // m_Media.
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Media;
}

bool CSimCamera::Start(std::string& error)
{
    // The order matters: StartAreas stores the control port that StartAnnouncement then announces.
    // If it fails, nothing is announced.
    return StartAreas(error) && StartAnnouncement(error);
}

// Areas that serve something start before the announcement, and may set the port to announce.
bool CSimCamera::StartAreas(std::string& error)
{
    SSimCameraOptions& o = m_Options;
    // The follower learns about sessions from the control service, so media could never begin
    // without it.
    if (o.media && !o.control) {
        error = "--media needs --serve-control";
        return false;
    }
    // Media switches on the sender and the clock, which lets FollowSession use m_Pvtp without a
    // null test.
    o.pvtp = o.pvtp || o.media;
    o.clock = o.clock || o.media;
    // A constructor that throws ends the start with its message. Parts that were already created
    // stay in their members until the destructor.
    try {
        if (o.clock) {
            m_Clock = std::make_unique<CClockResponder>(o.clockOptions);
            Say("clock probe on port " + std::to_string(m_Clock->GetPort()));
        }
        if (o.pvtp) {
            // The session description has to name the codec that the live encoder will use, so
            // mediaCodec overrides whatever was set there.
            if (o.media)
                o.pvtpOptions.description.codec =
                    o.mediaCodec == media::EVideoCodec::H265 ? pvtp::kCodecH265 : pvtp::kCodecH264;
            m_Pvtp = std::make_unique<CPvtpSimArea>(o.pvtpOptions);
            Say("media on port " + std::to_string(m_Pvtp->Port()));
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (o.control) {
        // The order repeats the family numbers of CSimAnnouncer, so that the control service and
        // the announcement stand for the same kind of camera.
        static const ESimFamily families[] = {ESimFamily::Pyxa, ESimFamily::Tallyset, ESimFamily::Ostrek};
        m_Control =
            std::make_unique<CSimControlService>(families[o.family % 3], QString::fromStdString(o.name));
        // The start of a session names the ports this camera really serves.
        if (m_Clock)
            o.controlBehaviour.syncCameraPort = m_Clock->GetPort();
        if (m_Pvtp)
            o.controlBehaviour.pvtpPort = m_Pvtp->Port();
        // Set before the service starts, so that even the first client is told the right ports.
        m_Control->SetBehaviour(o.controlBehaviour);
        QString text;
        const QHostAddress address(QString::fromStdString(o.controlAddress));
        // QHostAddress only parses numeric addresses and does not look up host names; text it
        // cannot parse gives a null address.
        if (address.isNull()) {
            error = "control service: not an address: " + o.controlAddress;
            return false;
        }
        if (!m_Control->Start(text, o.controlPort, address)) {
            error = "control service: " + text.toStdString();
            return false;
        }
        // The service's own port replaces the requested one, so the announcement names the port
        // that is really in use.
        o.controlPort = m_Control->Port();
        Say("control service on port " + std::to_string(o.controlPort) + ", certificate pin " +
            m_Control->CertificatePin().toHex().toStdString());
    }
    // Started last, because the thread uses m_Control and m_Pvtp from its first pass on.
    if (o.media)
        m_Follower = std::thread(&CSimCamera::FollowSessions, this);
    return true;
}

bool CSimCamera::StartAnnouncement(std::string& error)
{
    if (!m_Options.announce)
        return true;
    // A controlPort of 7000 is announced as 7000; a port still at 0 here is announced as 9000.
    const uint16_t port = m_Options.controlPort ? m_Options.controlPort : c_DefaultControlPort;
    m_Announcer = std::make_unique<CSimAnnouncer>(m_Options.family, m_Options.name, port);
    // These values replace defaults with the same key or add new keys. They must be set before
    // Announce, which builds the record.
    for (const auto& kv : m_Options.txt)
        m_Announcer->SetTxt(kv.first, kv.second);
    // Both signals are connected before Announce so that no outcome is missed. Failed covers
    // refusals that arrive later, while an immediate one comes back through text below.
    QObject::connect(m_Announcer.get(), &CSimAnnouncer::Announced,
                     [this](QString name) { Say("announced " + name.toStdString()); });
    QObject::connect(m_Announcer.get(), &CSimAnnouncer::Failed, [this](int err) {
        Say("error: DNS-SD registration failed: " + CSimAnnouncer::ErrorText(err).toStdString() +
            c_AnnounceHint);
    });
    QString text;
    if (!m_Announcer->Announce(&text)) {
        error = text.toStdString() + c_AnnounceHint;
        return false;
    }
    return true;
}

void CSimCamera::FollowSessions()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // The wait returns false after 50 ms without a stop, which makes this a poll, and true as soon
    // as m_Stop is set, which ends the thread.
    while (!m_Wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_Stop; })) {
        // FollowSession takes the same mutex itself, and std::mutex must not be locked twice by
        // one thread.
        lock.unlock();
        FollowSession();
        lock.lock();
    }
}

// Live media follows the client's session: it begins once the client's receiver greeted the
// sender anew, and ends when the session stops or its connection closes.
void CSimCamera::FollowSession()
{
    CPvtpSender& sender = m_Pvtp->Sender();
    const QString startName = m_Control->Family() == ESimFamily::Ostrek
                                  ? QStringLiteral("start_composite_session")
                                  : QStringLiteral("start_web_session");
    // The number of start commands tells sessions apart. If a client stops and starts again
    // between two polls, IsStreaming is true both times, but the count has gone from 1 to 2, and
    // the old source is replaced.
    const int starts = m_Control->CommandCount(startName);
    const bool session = m_Control->IsStreaming();
    const bool newSession = session && starts != m_MediaStarts;
    if (Media() && (!session || newSession)) {
        std::shared_ptr<media::CLiveMediaSource> ended;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // The pointer is taken out under the lock, but Stop runs outside it, so callers of
            // Media are not held up meanwhile.
            ended.swap(m_Media);
        }
        ended->Stop();
        Say("media stopped");
    }
    const uint64_t hellos = sender.Counters().hellos;
    // A connection alone is not enough, as it may be left from the previous session; the greeting
    // count must have changed since media last began. Until then newSession stays true and later
    // polls try again. The zero timeout only asks and does not wait.
    if (!newSession || hellos == m_MediaHellos || !sender.WaitConnected(std::chrono::milliseconds(0)))
        return;
    // Noted before the source is built, so that an encoder that fails is not tried again every 50
    // ms but only with the next start command and greeting.
    m_MediaStarts = starts;
    m_MediaHellos = hellos;

    // The picture size the client asked for, when it is one the encoder takes.
    media::SVideoEncoderConfig video;
    video.codec = m_Options.mediaCodec;
    const auto commands = m_Control->Commands(startName);
    const QJsonObject start =
        commands.empty() ? QJsonObject() : QJsonDocument::fromJson(commands.back().json).object();
    // A missing or non-numeric field reads as 0 and fails the range test, which keeps the
    // encoder's default size. An odd size such as 1280x721 is refused as well.
    const int width = start.value("video_width").toInt(), height = start.value("video_height").toInt();
    if (width >= 16 && width <= 3840 && height >= 16 && height <= 2160 && width % 2 == 0 && height % 2 == 0) {
        video.width = width;
        video.height = height;
    }
    // A live camera sends every picture. From full HD on, one encoder thread here falls short of
    // 29.97 pictures a second, and the camera would skip pictures before the network.
    if (video.width * video.height >= 1920 * 1080)
        video.threads = 2;
    const pvtp::SSessionDescription& d = m_Options.pvtpOptions.description;
    media::SMediaClock clock;
    if (m_Options.mediaOnCameraClock && m_Clock) {
        // The rate follows the drift as it is at this moment: 50 ppm gives 1.00005.
        CCameraClock* cameraClock = &m_Clock->Clock();
        clock.cameraNs = [cameraClock](uint64_t hostNs) { return cameraClock->CameraNs(hostNs); };
        clock.rate = 1.0 + cameraClock->DriftPpm() * 1e-6;
    }
    std::shared_ptr<media::CLiveMediaSource> source;
    try {
        source = std::make_shared<media::CLiveMediaSource>(
            video, int(d.audioRateNumerator), int(d.channels),
            [&sender, this, rate = video.rateNumerator,
             cameraClock = m_Options.mediaOnCameraClock && m_Clock ? &m_Clock->Clock() : nullptr,
             tellFirst = m_Options.syncMarks.everyPictures != 0](const media::SAccessUnit& au) mutable {
                // With sync marks a client learns when the pictures were taken, on the camera clock
                // and on the host's.
                if (tellFirst) {
                    tellFirst = false;
                    // Timestamps count in steps of 1 / rate seconds: 1001 at a rate of 30000 gives
                    // 33366666 ns. The product is formed in 128 bits, because 64 bits would
                    // overflow from about 18.4 billion steps on.
                    const uint64_t takenNs = uint64_t((unsigned __int128)au.timestamp * 1000000000u / rate);
                    Say("first picture " + std::to_string(au.frameCounter) + " taken at " +
                        std::to_string(takenNs) + " ns camera time" +
                        (cameraClock
                             ? ", " + std::to_string(cameraClock->HostNs(int64_t(takenNs))) + " ns host time"
                             : std::string()));
                }
                sender.SendFrame(CPvtpSender::kVideo, au.keyFrame, au.timestamp, au.data);
            },
            [&sender](const media::SAudioPacket& p) {
                sender.SendFrame(CPvtpSender::kAudio, true, p.timestamp, p.data);
            },
            std::move(clock), m_Options.syncMarks);
    } catch (const std::exception& e) {
        // m_Media stays empty after a failure, and the rest of the camera goes on serving.
        return Say(std::string("error: media: ") + e.what());
    }
    // Each picture carries the crop the camera holds and, on a Pyxa Max, the state of its lens.
    if (m_Control->Family() == ESimFamily::Pyxa) {
        const bool max = SimPyxaIsMax(m_Control->Behaviour().serialNumber);
        CSimControlService* control = m_Control.get();
        // The callback reads the optics anew each time it runs, so changes during a session show
        // up in the pictures. For other Pyxa models it fills in the crop and leaves the lens
        // record as it came.
        source->SetMetadata([control, max](media::SLensRecord& lens, media::SCropRecord& crop) {
            const SSimPyxaOptics optics = control->Optics();
            crop = {optics.cropX, optics.cropY, optics.cropWidth, optics.cropHeight};
            if (!max)
                return;
            for (int i = 0; i < 3; ++i) {
                lens.focus[i] = optics.focus[i];
                lens.aperture[i] = optics.aperture[i];
                lens.zoom[i] = optics.zoom[i];
            }
            lens.flags = uint8_t(optics.flags & 0x7F);
        });
    }
    // Each start gets its own pair of numbers, even for video and odd for audio: start 1 uses 2
    // and 3, start 2 uses 4 and 5. Both sessions open before the source starts to deliver frames.
    sender.StartSession(CPvtpSender::kVideo, uint32_t(starts) * 2);
    sender.StartSession(CPvtpSender::kAudio, uint32_t(starts) * 2 + 1);
    source->Start();
    {
        // Published only once it runs, so Media does not hand out a source that has yet to be
        // started.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Media = source;
    }
    Say("media started, " + std::string(video.codec == media::EVideoCodec::H265 ? "h265 " : "h264 ") +
        std::to_string(video.width) + "x" + std::to_string(video.height));
}

} // namespace camera_sim
