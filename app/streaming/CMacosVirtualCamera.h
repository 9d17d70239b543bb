// The application's single point of contact with the plug-in deliverables: it finds the camera
// endpoint and the audio driver, keeps one record per camera's virtual camera and microphone,
// connects each record to the devices they publish, tells its observer when a client application
// starts or stops reading them, and carries pictures and sound into them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/MachClock.h"
#include "streaming/CMIOHelper.h"
#include "streaming/CoreAudioHelper.h"
#include "streaming/IVirtualDeviceFacade.h"
#include "streaming/SPlayoutRing.h"

// One camera's virtual devices: all 0 and nothing running at creation.
struct SVirtualDevice
{
    explicit SVirtualDevice(int64_t anchorNs, const CMachClock& clock)
        : ring(anchorNs, clock.GetNumerator(), clock.GetDenominator())
    {
    }

    bool IsCameraConnected() const { return sinkQueue != nullptr; }
    bool IsAudioConnected() const { return playoutCallback != nullptr; }

    CMSimpleQueueRef sinkQueue = nullptr;
    CMTime nextTime = kCMTimeInvalid;
    uint64_t sequence = 0;
    uint32_t activeFormat = 7; // nobody reads the virtual camera
    CMIODeviceID cameraDevice = 0;
    CMIOStreamID sinkStream = 0;
    CMIOStreamID sourceStream = 0;
    bool formatListener = false; // on cameraDevice
    AudioObjectID microphoneDevice = 0;
    AudioObjectID playoutDevice = 0;
    AudioDeviceIOProcID playoutCallback = nullptr;
    bool runningListener = false; // on microphoneDevice
    SPlayoutRing ring;
};

class CMacosVirtualCamera final : public IVirtualDeviceFacade,
                                  private CoreAudioHelper::IDevicesObserver,
                                  private CMIOHelper::IDevicesObserver,
                                  private CoreAudioHelper::IPropertyObserver,
                                  private CMIOHelper::IPropertyObserver
{
public:
    using IObserver = IVirtualDeviceFacade::IObserver;

    struct SOptions
    {
        // The camera endpoint's bundle: the camera extension's by default.
        std::string cameraBundleID;
        std::string audioBundleID;
        // The endpoint is a camera plug-in's object rather than an extension's provider.
        bool cameraPlugIn = false;
    };
    static SOptions DefaultOptions();

    // Runs Init; the object exists whether or not it found the deliverables.
    CMacosVirtualCamera(const std::string& name, IObserver& observer, SOptions options = DefaultOptions());
    ~CMacosVirtualCamera() override;
    CMacosVirtualCamera(const CMacosVirtualCamera&) = delete;
    CMacosVirtualCamera& operator=(const CMacosVirtualCamera&) = delete;

    // A facade for the sessions manager, or null when the camera endpoint is missing, so that the
    // manager tries again (after the extension was installed) rather than driving nothing.
    static std::unique_ptr<IVirtualDeviceFacade> Create(IObserver& observer,
                                                        SOptions options = DefaultOptions());

    // True when the camera endpoint was found.
    bool Init();
    bool HasCameraEndpoint() const { return m_CameraEndpoint != 0; }

    void CreateCamera(const std::string& displayName, const std::string& identifier,
                      const std::vector<uint32_t>& resolutions, int64_t anchorNs) override;
    void DestroyCamera(const std::string& identifier) override;
    void DestroyAllCameras() override;
    void PushVideoFrame(const std::string& identifier, CVPixelBufferRef picture, int64_t timestamp,
                        int64_t presentationNs, uint32_t& dropCount, bool firstPicture) override;
    void PushAudio(const std::string& identifier, int64_t sampleTime, uint64_t hostTime, uint64_t frameCount,
                   const float* samples, uint64_t byteCount) override;
    void ResetDrops() override;

private:
    using Record = std::unique_ptr<SVirtualDevice>;
    // An observer call collected under the lock and made after it.
    struct SCall
    {
        bool start;
        std::string identifier;
        int format;
        int64_t clientKind;
    };

    void OnAudioDevicesChanged() override;
    void OnCameraDevicesChanged() override;
    void OnActiveFormatChanged(CMIODeviceID device, uint32_t value) override;
    void OnDeviceRunningChanged(AudioObjectID device, bool running) override;

    // Both read the client state the device already has and add the observer call it needs to
    // `calls`, so that a client that started before the binding is reported as if heard.
    void ConnectCamera_locked(const std::string& identifier, SVirtualDevice& record,
                              std::vector<SCall>& calls);
    void ConnectAudio_locked(const std::string& identifier, SVirtualDevice& record,
                             std::vector<SCall>& calls);
    // Stops what a record runs and removes its listeners; called without the lock, after the
    // record left the map, so that a listener waiting for the lock can finish.
    void Teardown(SVirtualDevice& record);
    void Report(const std::vector<SCall>& calls);

    IObserver& m_Observer;
    const SOptions m_Options;
    CMachClock m_Clock;
    CMIOObjectID m_CameraEndpoint = 0;
    AudioObjectID m_AudioPlugIn = 0;
    bool m_AudioListener = false, m_CameraListener = false;
    std::mutex m_Mutex; // taken after the sessions manager's, never before
    std::map<std::string, Record> m_Devices;
};
