#pragma once

// The whole system on this machine, for the end-to-end test and the benchmark: the camera service
// with the installed camera extension (or the camera plug-in's assistant, the plug-in being loaded
// by the application and by each client), the audio server with the driver, the simulated camera
// behind a seeded relay, and the application's side, all in a private runtime folder. Clients
// (the capture client, the recorder) are started by the caller with Run().

#include "relay/UdpRelay.h"
#include "support/Process.h"
#include "support/TempFolder.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace system_test {

struct SSystemRigOptions
{
    double lossRate = 0; // towards the application; half of it towards the camera
    int latencyMs = 200;
    const char* codec = "h264";
    // The virtual camera through the camera plug-in rather than the camera extension.
    bool cameraPlugIn = false;
    std::vector<std::string> simArguments; // more options for the simulated camera
    // A second camera (kSecondId), streaming straight to the application without the relay.
    bool secondCamera = false;
};

class CSystemRig
{
public:
    static constexpr const char* kId = "e2e-studio";
    static constexpr const char* kSecondId = "e2e-studio-2";

    explicit CSystemRig(const SSystemRigOptions& options = SSystemRigOptions());
    ~CSystemRig();
    CSystemRig(const CSystemRig&) = delete;
    CSystemRig& operator=(const CSystemRig&) = delete;

    // Everything up to the application with its camera connected; false with the reason.
    bool Start(std::string& error);

    // A client program in the system's environment.
    std::unique_ptr<test_support::Process> Run(std::vector<std::string> arguments, bool withErrors = false,
                                               std::vector<std::string> environment = {}) const;

    const std::string& Root() const { return m_Root; }
    test_support::Process& App() { return *m_App; }
    // What the services and the camera said so far (their output is read all along, so that
    // none of them ever waits on a full pipe).
    std::string ServiceOutput();
    // With sync marks (simArguments "--media-sync-marks N") the camera says when it took the first
    // picture of its latest media session (a format change starts another): its counter and host
    // time. False when it did not say.
    bool FirstPicture(int64_t& counter, int64_t& takenNs);
    relay::CUdpRelay& Relay() { return *m_Relay; }
    // Holds the camera's media back (every datagram towards the application lost), or lets it
    // through again with the rig's own impairment.
    void HoldCameraMedia(bool held);

private:
    SSystemRigOptions m_Options;
    std::unique_ptr<test_support::TempFolder> m_Folder;
    std::string m_Root;
    std::vector<std::string> m_Environment;
    // The camera service, or the plug-in's assistant.
    std::unique_ptr<test_support::Process> m_Service, m_Audio, m_Sim, m_SecondSim, m_App;
    std::unique_ptr<relay::CUdpRelay> m_Relay;
    relay::SImpairment m_ToApplication; // the rig's impairment towards the application
    std::atomic<bool> m_Stop{false};
    std::mutex m_Mutex;
    std::string m_Output;
    std::vector<std::thread> m_Drains;
};

} // namespace system_test
