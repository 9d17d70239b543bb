// The simulated camera as one object: the areas its options ask for (clock-probe responder,
// media sender, control service, DNS-SD announcement), started together, and its live media,
// which follows the client's media session. The camera_sim program adds its command line to it;
// tests drive it in process.
#pragma once

#include "camera_sim/announce/SimAnnouncer.h"
#include "camera_sim/clock/ClockResponder.h"
#include "camera_sim/control/SimControlService.h"
#include "camera_sim/media/LiveMediaSource.h"
#include "camera_sim/pvtp/PvtpSimArea.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace camera_sim {

struct SSimCameraOptions
{
    int family = 0; // 0 Pyxa, 1 Tallyset, 2 Ostrek
    std::string name = "Pyxa Sim";
    bool announce = true;
    uint16_t controlPort = 0;                 // 0: the default when only announced, any free one when served
    std::string controlAddress = "127.0.0.1"; // where the control service listens
    std::vector<std::pair<std::string, std::string>> txt;
    bool clock = false; // answer the clock probe
    ClockResponderOptions clockOptions;
    bool pvtp = false; // send media
    SPvtpSenderOptions pvtpOptions;
    bool control = false; // serve the control protocol over TLS
    SSimBehaviour controlBehaviour;
    bool media = false; // stream live media while a client's session runs (needs control)
    media::EVideoCodec mediaCodec = media::EVideoCodec::H264;
    // The media's time stamps count on the camera clock that the clock probe reads (and follow
    // its drift), instead of from 0 at the nominal rates.
    bool mediaOnCameraClock = false;
    media::SSyncMarks syncMarks; // none by default: a steady tone
};

class CSimCamera
{
public:
    // One line of what the camera does ("media started, h264 320x180", "announced NAME" ...),
    // on the thread that did it.
    using EventSink = std::function<void(const std::string& line)>;

    CSimCamera(SSimCameraOptions options, EventSink events);
    // Ends the media and the areas; call it while the application object still exists.
    ~CSimCamera();
    CSimCamera(const CSimCamera&) = delete;
    CSimCamera& operator=(const CSimCamera&) = delete;

    // Starts the areas that serve something, then the announcement (which needs the calling
    // thread's event loop). False with the reason when one could not start.
    bool Start(std::string& error);

    const SSimCameraOptions& Options() const { return m_Options; }
    // The areas the options asked for; null for the others.
    CSimAnnouncer* Announcer() { return m_Announcer.get(); }
    CClockResponder* Clock() { return m_Clock.get(); }
    CPvtpSimArea* Pvtp() { return m_Pvtp.get(); }
    CSimControlService* Control() { return m_Control.get(); }
    // The live media of the session that runs, or null; it stays usable after the session ends
    // for as long as it is held, but not past the camera.
    std::shared_ptr<media::CLiveMediaSource> Media() const;

private:
    void Say(const std::string& line);
    bool StartAreas(std::string& error);
    bool StartAnnouncement(std::string& error);
    void FollowSessions();
    void FollowSession();

    SSimCameraOptions m_Options;
    EventSink m_Events;
    std::unique_ptr<CSimAnnouncer> m_Announcer;
    std::unique_ptr<CClockResponder> m_Clock;
    std::unique_ptr<CPvtpSimArea> m_Pvtp;
    std::unique_ptr<CSimControlService> m_Control;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Stop = false;
    std::shared_ptr<media::CLiveMediaSource> m_Media; // under m_Mutex
    int m_MediaStarts = 0;                            // follower thread only
    uint64_t m_MediaHellos = 0;                       // follower thread only
    std::thread m_Follower;
};

} // namespace camera_sim
