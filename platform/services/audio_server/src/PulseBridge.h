#pragma once

// Each virtual microphone as a PulseAudio source, for every program of the desktop (PipeWire's
// pulse server serves the same calls). While a pulse server is reachable, the bridge loads one
// module-pipe-source per visible input device, named by PulseSourceNameForDevice with the device
// name as its description, and while a program records from that source it reads the microphone
// as a client of the server and writes what it reads into the source's pipe. It tries again
// every two seconds while no pulse server answers.

#include "DriverHost.h"
#include "IOEngine.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pa_context;
struct pa_threaded_mainloop;
struct pa_source_info;
struct pa_time_event;
struct pa_mainloop_api;

namespace pyxa_audio_server {

class PulseBridge
{
public:
    explicit PulseBridge(IOEngine& io);
    ~PulseBridge();
    PulseBridge(const PulseBridge&) = delete;
    PulseBridge& operator=(const PulseBridge&) = delete;

    void DevicesChanged(const std::vector<DeviceInfo>& devices);

    // The description a source gets for a device name: no quotes, backslashes or control
    // characters (module arguments are parsed by the pulse server), cut after 128 bytes at the
    // end of a character.
    static std::string Description(const std::string& deviceName);

private:
    struct Source
    {
        AudioObjectID device = 0;
        std::string name;
        std::string description;
        std::string fifo;
        uint32_t module = 0xFFFFFFFF;
        bool loading = false;
        int fd = -1;
        bool running = false;
        std::shared_ptr<int> writer; // the pipe's descriptor as the IO thread sees it
    };

    // With the main loop's lock held:
    void Connect();
    void Reconcile();
    void Load(Source& source);
    void Unload(Source& source);
    void SetRunning(Source& source, bool running);
    void OnSourceInfo(const pa_source_info* info);

    static void OnContextState(pa_context* context, void* userdata);
    // The connection failed or ended: close the sources and try again later.
    void Drop(pa_context* context);
    static void OnRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* userdata);

    IOEngine& m_IO;
    std::string m_Folder; // where the pipes are made
    pa_threaded_mainloop* m_Loop = nullptr;
    pa_context* m_Context = nullptr;
    bool m_Ready = false;
    std::vector<DeviceInfo> m_Wanted;
    std::map<AudioObjectID, Source> m_Sources;
    uint64_t m_NextClient = 0x100000000ull; // IO client keys of the bridge, apart from connections'
    std::map<AudioObjectID, uint64_t> m_ClientKeys;
};

} // namespace pyxa_audio_server
