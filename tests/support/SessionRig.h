#pragma once

// A stream session against the camera_sim program, with the camera's media behind a seeded lossy
// relay: the program serves the control protocol and the clock probe, and streams a live picture
// and tone stamped on its own (possibly drifting) clock. What the end-to-end tests and the session
// benchmark drive.

#include "support/SessionRecorder.h"
#include "support/SimProgram.h"

#include "relay/UdpRelay.h"
#include "streaming/QStreamSession.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>

namespace test_support {

struct SSessionRigOptions
{
    const char* family = "tallyset"; // camera_sim's name of it
    cameraman::EServiceType type = cameraman::eTallyset;
    const char* codec = "h264";
    double driftPpm = 0;
    double lossRate = 0; // towards the application; half of it towards the camera
    int latencyMs = 200;
    uint32_t format = 1;
    int model = 0; // the camera model the session is made for (DeviceType)
};

class CSessionRig
{
public:
    CSessionRig(QString simPath, const SSessionRigOptions& options);
    ~CSessionRig();
    CSessionRig(const CSessionRig&) = delete;
    CSessionRig& operator=(const CSessionRig&) = delete;

    // Starts the program, the relay in front of its media and a session of the family; false with
    // the reason when one of them could not start.
    bool Start(std::string& error);

    // Runs events until the signal was recorded this often, or the time is up. The times are
    // generous: on a loaded machine the camera's encoder may deliver only a few pictures a second.
    bool Seen(const QString& signal, int count = 1, int timeoutMs = 60000);
    // Runs events until the recorder holds this many pictures (of this width, 0: any) and sound
    // blocks, or the time is up.
    bool Receive(size_t pictures, size_t sounds, int width = 0, int timeoutMs = 60000);

    // Host time of the camera's capture instant of a picture or sound stamped `ticks` (960 kHz):
    // the camera clock reads the host's at the program's start and runs (1 + drift) times as fast
    // from then on. The start is known to a fraction of a second, which the drift turns into
    // microseconds.
    long double CaptureNs(int64_t ticks) const;

    const SSessionRigOptions& Options() const { return m_Options; }

    CSimProgram sim;
    std::unique_ptr<relay::CUdpRelay> relay;
    CSignalRecorder signalLog;
    CSessionRecorder frames;
    std::unique_ptr<QStreamSession> session;

private:
    SSessionRigOptions m_Options;
    int64_t m_SimEpochNs = 0;
};

} // namespace test_support
