#pragma once

// The IO of the server's devices: one thread per running device, on the 48 kHz time line the
// driver's zero time stamps give. Each cycle the thread asks the driver for the microphone's
// input of every client, or mixes the clients' output and hands it to the driver. A client's
// IOProcs run in the client's process (shared memory and an eventfd pair, see
// pyxa_coreaudio/Protocol.h) or, for the server's own clients, as a callback on the IO thread.
// Output buffers are silence before each cycle, and a client that misses its cycle's deadline
// contributes silence.

#include "DriverHost.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pyxa_audio_server {

class IOEngine
{
public:
    struct Config
    {
        UInt32 frames = 512; // frames per cycle
        // How far behind the current sample time an input device's cycle reads: output written
        // by the output device of the same clock must be there, also when its thread ran late.
        UInt32 inputOffsetFrames = 2048;
        // How long after its start an output cycle waits for late clients, in cycles.
        double clientDeadlineCycles = 4.0;
    };

    // Called by the IO thread of an input device with each cycle's input.
    using InputCallback =
        std::function<void(const float* samples, UInt32 frames, const AudioTimeStamp& inputTime)>;

    // `runningChanged` is told when a device starts or stops running for any client (outside the
    // engine's locks).
    IOEngine(DriverHost& host, Config config, std::function<void(AudioObjectID, bool)> runningChanged);
    ~IOEngine();
    IOEngine(const IOEngine&) = delete;
    IOEngine& operator=(const IOEngine&) = delete;

    // A client process's IO on a device with its shared memory and eventfds (which the engine
    // takes over, also on failure). `hasInput` and `hasOutput` tell which buffers the device uses.
    OSStatus StartRemote(uint64_t clientKey, const AudioServerPlugInClientInfo& client, AudioObjectID device,
                         int memory, int go, int done, bool& hasInput, bool& hasOutput);
    // The server's own client of an input device.
    OSStatus StartLocal(uint64_t clientKey, const AudioServerPlugInClientInfo& client, AudioObjectID device,
                        InputCallback onInput);
    OSStatus Stop(uint64_t clientKey, AudioObjectID device);
    // Every IO of a client (its connection ended).
    void StopClient(uint64_t clientKey);
    // Ends the IO of devices that are no longer listed; the clients whose IO ended.
    std::vector<std::pair<uint64_t, AudioObjectID>> KeepDevices(const std::vector<DeviceInfo>& devices);
    bool IsRunningSomewhere(AudioObjectID device);

private:
    struct Session;
    struct DeviceIO;

    OSStatus Start(std::shared_ptr<Session> session, AudioObjectID device);
    void Loop(std::shared_ptr<DeviceIO> io);
    // Takes the session out; ends the device's thread with its last one. Outside the lock.
    void Finish(std::shared_ptr<DeviceIO> io, std::shared_ptr<Session> session, bool last, bool driverGone);

    DriverHost& m_Host;
    const Config m_Config;
    std::function<void(AudioObjectID, bool)> m_RunningChanged;
    std::mutex m_Mutex;
    std::map<AudioObjectID, std::shared_ptr<DeviceIO>> m_Devices;
};

} // namespace pyxa_audio_server
