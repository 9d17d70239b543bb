/*
 * Starts extension processes and keeps them running: each is forked with its socket at descriptor
 * 3, and the service's connection callbacks report back when it registers or goes away. A launch
 * number given to each process ties those callbacks and delayed restarts to one process, so news
 * of a replaced one changes nothing. The entries, their launch numbers and the stopped flag are
 * shared under m_Mutex, and m_Changed wakes callers waiting for a registration or an exit. A
 * process counts as ended when its connection closes; only then is it killed, reaped and perhaps
 * scheduled to run again.
 */
#include "ExtensionSupervisor.h"

#include <SystemExtensions/ExtensionStore.h>
#include <os/log.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pyxa_camera_service {
namespace {

os_log_t Log()
{
    static os_log_t log = os_log_create("pyxa.camera-service", "supervisor");
    return log;
}

// A process that ran this long before dying starts the back-off again.
constexpr auto kSteadyRun = std::chrono::seconds(30);
// The wait doubles with each quick death: 400 ms after the first, 800 ms after the second, up to
// the longest delay. A process that ran steadily before dying is run again after 200 ms.
constexpr auto kFirstDelay = std::chrono::milliseconds(200);
constexpr auto kLongestDelay = std::chrono::seconds(10);

std::vector<std::string> ChildEnvironment(const std::string& bundle)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        // Inherited values are dropped so that the child finds just one entry for each name. The
        // "=" is part of the prefix, so a variable whose name merely begins the same way is kept.
        if (entry.rfind(std::string(pyxa_cmio_wire::kServiceFdVariable) + "=", 0) == 0 ||
            entry.rfind("PYXA_MAIN_BUNDLE=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back(std::string(pyxa_cmio_wire::kServiceFdVariable) + "=3");
    env.push_back("PYXA_MAIN_BUNDLE=" + bundle);
    return env;
}

} // namespace

std::shared_ptr<ExtensionSupervisor> ExtensionSupervisor::Create(std::shared_ptr<CameraService> service,
                                                                 std::string storeFolder)
{
    return std::shared_ptr<ExtensionSupervisor>(
        new ExtensionSupervisor(std::move(service), std::move(storeFolder)));
}

ExtensionSupervisor::ExtensionSupervisor(std::shared_ptr<CameraService> service, std::string storeFolder)
    : m_Service(std::move(service)), m_StoreFolder(std::move(storeFolder)),
      m_Restarts(dispatch_queue_create("camera-service.restarts", DISPATCH_QUEUE_SERIAL))
{
}

ExtensionSupervisor::~ExtensionSupervisor()
{
    Stop();
    dispatch_release(m_Restarts);
}

// The caller holds m_Mutex. True means that the process was forked and its connection handed to
// the service, not that the program runs: a failed execve shows up later as a closed connection,
// in OnExited.
bool ExtensionSupervisor::LaunchLocked(Entry& entry)
{
    int sv[2];
    // Close-on-exec on both ends keeps them out of other extensions started later. A copy held
    // there would keep this socket open after its own process had died, and the service would not
    // see it close.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        os_log_error(Log(), "cannot make a socket pair: %{errno}d", errno);
        return false;
    }
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    const std::vector<std::string> env = ChildEnvironment(entry.bundle);
    // These pointers lead into the strings of env, which must stay unchanged until execve.
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(entry.executable.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        os_log_error(Log(), "cannot start %s: %{errno}d", entry.executable.c_str(), errno);
        return false;
    }
    if (pid == 0) {
        // The service takes its signals on one thread with the rest blocking them; the extension
        // starts with none blocked or ignored.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored signal stays ignored across execve, whereas a caught one is reset by it.
        signal(SIGPIPE, SIG_DFL);
        // dup2 clears close-on-exec on the copy, but does nothing when both numbers are equal;
        // then the flag must be cleared by hand or the socket would close at execve.
        if (sv[1] == 3)
            fcntl(3, F_SETFD, 0);
        else if (dup2(sv[1], 3) < 0)
            _exit(126);
        // No parent-death signal: it would follow the thread that forked, not the service. The
        // extension ends when its end of the socket pair closes, as it does when the service dies.
        execve(argv[0], argv, envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the service, which exit
        // would run and flush a second time.
        _exit(127);
    }
    // While the service held this end too, the death of the child would not close the connection.
    close(sv[1]);
    std::string error;
    std::shared_ptr<pyxa_ipc::Connection> connection =
        pyxa_ipc::Connection::Adopt(pyxa_ipc::Fd(sv[0]), &error);
    entry.launch = m_NextLaunch++;
    entry.pid = pid;
    entry.registered = false;
    entry.started = std::chrono::steady_clock::now();
    os_log(Log(), "extension %s started (pid %d)", entry.identifier.c_str(), pid);
    const std::string identifier = entry.identifier;
    const uint64_t launch = entry.launch;
    // Without a connection no close callback will ever come, so the child is killed and reaped
    // here.
    if (!connection) {
        os_log_error(Log(), "extension %s: %s", identifier.c_str(), error.c_str());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        entry.pid = 0;
        return false;
    }
    // The callbacks hold the supervisor weakly, so they don't keep it alive. They need m_Mutex,
    // which the caller of this method still holds, so they see the entry only once the launch is
    // complete.
    std::weak_ptr<ExtensionSupervisor> weak = weak_from_this();
    m_Service->AddExtension(
        connection, identifier,
        [weak, identifier, launch] {
            if (std::shared_ptr<ExtensionSupervisor> self = weak.lock())
                self->OnRegistered(identifier, launch);
        },
        [weak, identifier, launch, pid] {
            std::shared_ptr<ExtensionSupervisor> self = weak.lock();
            if (self)
                self->OnExited(identifier, launch, pid);
            else {
                // With the supervisor gone, the child must still be reaped or it would stay a
                // zombie.
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        });
    return true;
}

void ExtensionSupervisor::OnRegistered(const std::string& identifier, uint64_t launch)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Entries.find(identifier);
    if (it != m_Entries.end() && it->second.launch == launch) {
        it->second.registered = true;
        m_Changed.notify_all();
    }
}

// Kills and reaps before taking m_Mutex, so the wait does not hold up others, and before the
// launch check, because a replaced process has to be reaped as well.
void ExtensionSupervisor::OnExited(const std::string& identifier, uint64_t launch, pid_t pid)
{
    // Its connection is gone: whatever state the process is in, it is of no further use.
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Entries.find(identifier);
    if (it == m_Entries.end() || it->second.launch != launch)
        return; // replaced or forgotten
    Entry& entry = it->second;
    entry.pid = 0;
    entry.registered = false;
    m_Changed.notify_all();
    // An entry withdrawn by Reload or Stop is kept until its process is reaped, and goes here.
    if (!entry.wanted || m_Stopped) {
        m_Entries.erase(it);
        return;
    }
    const auto ran = std::chrono::steady_clock::now() - entry.started;
    entry.quickDeaths = ran >= kSteadyRun ? 0 : std::min(entry.quickDeaths + 1, 16);
    // The shift is held at 6, where 200 ms * 64 = 12.8 s already exceeds the 10 s limit; five
    // quick deaths in a row still give 6.4 s.
    const auto delay = std::min<std::chrono::milliseconds>(
        kFirstDelay * (1 << std::min(entry.quickDeaths, 6)), kLongestDelay);
    os_log_error(Log(), "extension %s (pid %d) ended (status %d); running it again in %lld ms",
                 identifier.c_str(), pid, status, static_cast<long long>(delay.count()));
    std::weak_ptr<ExtensionSupervisor> weak = weak_from_this();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, std::chrono::nanoseconds(delay).count()), m_Restarts,
                   [weak, identifier, launch] {
                       std::shared_ptr<ExtensionSupervisor> self = weak.lock();
                       if (!self)
                           return;
                       std::lock_guard<std::mutex> relock(self->m_Mutex);
                       auto e = self->m_Entries.find(identifier);
                       // Much may have changed during the delay: a Reload may have withdrawn the
                       // extension, or launched it already, which gives it another launch number.
                       if (!self->m_Stopped && e != self->m_Entries.end() && e->second.wanted &&
                           e->second.launch == launch && e->second.pid == 0)
                           self->LaunchLocked(e->second);
                   });
}

bool ExtensionSupervisor::AddBundle(const std::string& path, std::string* error)
{
    pyxa_sysext::BundleManifest manifest;
    if (!pyxa_sysext::ReadManifest(path, manifest, error))
        return false;
    const std::string program = pyxa_sysext::ExecutableOf(path, manifest);
    if (manifest.identifier.empty() || program.empty() || access(program.c_str(), X_OK) != 0) {
        if (error)
            *error = path + " is no complete extension bundle";
        return false;
    }
    std::unique_lock<std::mutex> lock(m_Mutex);
    Entry& entry = m_Entries[manifest.identifier];
    entry.identifier = manifest.identifier;
    entry.bundle = path;
    entry.executable = program;
    // Reload ends only entries marked as coming from the store, so this one outlives it.
    entry.fromStore = false;
    entry.wanted = true;
    if (entry.pid == 0 && !LaunchLocked(entry))
        return false;
    // The result is not used: a bundle that is slow to register still counts as added.
    WaitRegistered(lock, {manifest.identifier}, std::chrono::seconds(10));
    return true;
}

// The wait releases m_Mutex, which lets OnRegistered and OnExited in. An identifier that is no
// longer wanted or has no entry counts as done, and an empty list succeeds at once.
bool ExtensionSupervisor::WaitRegistered(std::unique_lock<std::mutex>& lock,
                                         const std::vector<std::string>& identifiers,
                                         std::chrono::milliseconds wait)
{
    return m_Changed.wait_for(lock, wait, [&] {
        for (const std::string& id : identifiers) {
            auto it = m_Entries.find(id);
            if (it != m_Entries.end() && it->second.wanted && !it->second.registered)
                return false;
        }
        return true;
    });
}

// Only here are the copies of uninstalled extensions deleted; Reload merely passes over their
// records. The store's lock ends with the block, before Reload takes its own.
int32_t ExtensionSupervisor::Boot(std::chrono::milliseconds wait)
{
    if (!m_StoreFolder.empty()) {
        pyxa_sysext::ExtensionStore store(m_StoreFolder);
        pyxa_sysext::ExtensionStore::Lock lock(store);
        std::vector<pyxa_sysext::ExtensionRecord> records;
        if (store.Load(records, nullptr)) {
            const size_t before = records.size();
            for (auto it = records.begin(); it != records.end();) {
                if (it->uninstalling) {
                    store.RemoveCopy(it->bundlePath);
                    it = records.erase(it);
                } else {
                    ++it;
                }
            }
            if (records.size() != before)
                store.Save(records, nullptr);
        }
    }
    return Reload(wait);
}

int32_t ExtensionSupervisor::Reload(std::chrono::milliseconds wait)
{
    std::vector<pyxa_sysext::ExtensionRecord> records;
    if (!m_StoreFolder.empty()) {
        pyxa_sysext::ExtensionStore store(m_StoreFolder);
        pyxa_sysext::ExtensionStore::Lock lock(store);
        std::string error;
        // A store that cannot be read leaves the running extensions as they are.
        if (!store.Load(records, &error)) {
            os_log_error(Log(), "extension store: %s", error.c_str());
            return kCMIOHardwareUnspecifiedError;
        }
    }
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (m_Stopped)
        return kCMIOHardwareNotRunningError;
    std::vector<std::string> launched;
    std::set<std::string> wanted;
    for (const pyxa_sysext::ExtensionRecord& r : records) {
        // A record skipped here or below stays out of `wanted`, so a process still running for it
        // is ended by the last loop.
        if (!r.enabled || r.awaitingApproval || r.uninstalling)
            continue;
        pyxa_sysext::BundleManifest manifest;
        if (!pyxa_sysext::ReadManifest(r.bundlePath, manifest, nullptr) ||
            manifest.identifier != r.identifier) {
            os_log_error(Log(), "extension %s: its installed bundle is unusable", r.identifier.c_str());
            continue;
        }
        wanted.insert(r.identifier);
        Entry& entry = m_Entries[r.identifier];
        const bool replaced = entry.pid != 0 && entry.bundle != r.bundlePath;
        entry.identifier = r.identifier;
        entry.bundle = r.bundlePath;
        entry.executable = pyxa_sysext::ExecutableOf(r.bundlePath, manifest);
        entry.fromStore = true;
        entry.wanted = true;
        if (replaced) {
            // The new process takes over the provider; the old one's exit is then ignored.
            kill(entry.pid, SIGTERM);
            entry.pid = 0;
        }
        // This also launches an extension waiting out its restart delay; the pending restart then
        // finds a new launch number and does nothing.
        if (entry.pid == 0 && LaunchLocked(entry))
            launched.push_back(r.identifier);
    }
    for (auto& [id, entry] : m_Entries)
        if (entry.fromStore && !wanted.count(id) && entry.wanted) {
            entry.wanted = false;
            if (entry.pid)
                kill(entry.pid, SIGTERM);
        }
    // Only processes launched by this call are waited for. Running out of time gives an error but
    // leaves them running.
    return WaitRegistered(lock, launched, wait) ? kCMIOHardwareNoError : kCMIOHardwareNotRunningError;
}

// Clearing `wanted` and setting m_Stopped first makes OnExited drop the entries instead of
// scheduling restarts.
void ExtensionSupervisor::Stop()
{
    std::vector<pid_t> running;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopped = true;
        for (auto& [id, entry] : m_Entries) {
            entry.wanted = false;
            if (entry.pid)
                running.push_back(entry.pid);
        }
    }
    for (pid_t pid : running)
        kill(pid, SIGTERM);
    // Their connections close and OnExited reaps them; wait a little for that.
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Changed.wait_for(lock, std::chrono::seconds(5), [&] {
        return std::none_of(m_Entries.begin(), m_Entries.end(),
                            [](const auto& e) { return e.second.pid != 0; });
    });
}

// Also 0 while the extension waits to be run again.
pid_t ExtensionSupervisor::PidOf(const std::string& identifier)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Entries.find(identifier);
    return it == m_Entries.end() ? 0 : it->second.pid;
}

} // namespace pyxa_camera_service
