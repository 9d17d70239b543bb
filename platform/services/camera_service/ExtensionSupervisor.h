// Runs the camera extensions that the system-extension store holds as enabled (and bundles named
// on the command line), each with one end of a socket pair to the service, and runs one again
// when it dies, waiting longer after each quick death.
#pragma once

#include "CameraService.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace pyxa_camera_service {

class ExtensionSupervisor : public std::enable_shared_from_this<ExtensionSupervisor>
{
public:
    // `storeFolder` empty: no store, only bundles added by hand.
    static std::shared_ptr<ExtensionSupervisor> Create(std::shared_ptr<CameraService> service,
                                                       std::string storeFolder);
    ~ExtensionSupervisor();

    // Runs the extension bundle at `path` (until Stop), besides the store's.
    bool AddBundle(const std::string& path, std::string* error);
    // As after a reboot: forgets extensions the store marks as being uninstalled, then Reload.
    int32_t Boot(std::chrono::milliseconds wait);
    // Runs what the store holds, ends what it no longer holds, and waits, at most `wait`, until
    // the extensions it launched have registered.
    int32_t Reload(std::chrono::milliseconds wait);
    // Ends every extension; none is run again.
    void Stop();

    // The running process of an extension, 0 when none.
    pid_t PidOf(const std::string& identifier);

private:
    struct Entry
    {
        std::string identifier, bundle, executable;
        bool fromStore = false;
        bool wanted = true;
        uint64_t launch = 0; // of the current process
        pid_t pid = 0;
        bool registered = false;
        int quickDeaths = 0;
        std::chrono::steady_clock::time_point started;
    };

    ExtensionSupervisor(std::shared_ptr<CameraService> service, std::string storeFolder);
    bool LaunchLocked(Entry& entry);
    void OnRegistered(const std::string& identifier, uint64_t launch);
    void OnExited(const std::string& identifier, uint64_t launch, pid_t pid);
    bool WaitRegistered(std::unique_lock<std::mutex>& lock, const std::vector<std::string>& identifiers,
                        std::chrono::milliseconds wait);

    std::shared_ptr<CameraService> m_Service;
    const std::string m_StoreFolder;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::map<std::string, Entry> m_Entries;
    uint64_t m_NextLaunch = 1;
    bool m_Stopped = false;
    dispatch_queue_t m_Restarts;
};

} // namespace pyxa_camera_service
