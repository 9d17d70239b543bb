#pragma once

// The IO of one started device in a client process: the shared memory and the two eventfds
// of the protocol (pyxa_coreaudio/Protocol.h), and the thread that runs the process's IOProcs
// for the device each cycle.

#include <CoreAudio/AudioHardware.h>
#include <pyxa_coreaudio/Protocol.h>
#include <pyxa_coreaudio/RealTime.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pyxa_coreaudio {

struct IOProcEntry
{
    AudioDeviceIOProc proc;
    void* clientData;
};

class IOSession : public std::enable_shared_from_this<IOSession>
{
public:
    // Null, with a reason, when the memory or the eventfds cannot be made.
    static std::shared_ptr<IOSession> Create(AudioObjectID device, std::string* error);
    ~IOSession();
    IOSession(const IOSession&) = delete;
    IOSession& operator=(const IOSession&) = delete;

    // The descriptors the server gets: memory, go, done.
    std::vector<int> Descriptors() const { return {m_Memory, m_Go, m_Done}; }
    // Starts the thread; `hasInput` and `hasOutput` say which buffers the device uses.
    void Run(bool hasInput, bool hasOutput);
    // The IOProcs called from the next cycle on, unless a list of a later version was set
    // already. Once it returns, a proc left out is not called again, unless the change is made
    // from inside a proc on the IO thread.
    void SetProcs(std::vector<IOProcEntry> procs, uint64_t version);
    // Ends the thread (without waiting when called on it).
    void Stop();

private:
    IOSession(AudioObjectID device) : m_Device(device) {}
    void Loop(bool hasInput, bool hasOutput);
    // Calls the IOProcs for one cycle; `output` gets their mix.
    void RunProcs(std::vector<IOProcEntry>& procs, uint32_t frames, const AudioTimeStamp& now,
                  const AudioTimeStamp& inputTime, const AudioTimeStamp& outputTime, bool hasInput,
                  bool hasOutput, std::vector<float>& input, std::vector<float>& output,
                  std::vector<float>& scratch);

    const AudioObjectID m_Device;
    int m_Memory = -1, m_Go = -1, m_Done = -1, m_Stop = -1;
    protocol::IOShared* m_Shared = nullptr;
    std::thread m_Thread;
    std::mutex m_Mutex;
    std::condition_variable m_Idle;
    std::vector<IOProcEntry> m_Procs;
    uint64_t m_ProcsVersion = 0;
    bool m_InCycle = false;
};

} // namespace pyxa_coreaudio
