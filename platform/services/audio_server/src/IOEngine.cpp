/*
 * Runs one thread per device while clients have IO on it and moves blocks of samples between the
 * device's driver and those clients. StartRemote (shared memory) and StartLocal (callback) build a
 * Session and hand it to Start, which registers it with the driver and launches Loop for a
 * device's first session. Loop publishes cycles to the sessions and, for output, mixes their
 * answers. Stop and KeepDevices take entries out of m_Devices under m_Mutex, then let Finish wait
 * for the thread. Loop locks cycleMutex before m_Mutex, so nothing may wait for a cycle while
 * holding m_Mutex.
 */
#include "IOEngine.h"

#include <pyxa_coreaudio/Protocol.h>
#include <pyxa_coreaudio/RealTime.h>

#include <mach/mach_time.h>
#include <os/log.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pyxa_audio_server {

using namespace pyxa_coreaudio::protocol;

namespace {

os_log_t Log()
{
    static os_log_t log = os_log_create("pyxa.audio-server", "io");
    return log;
}

// Tells an eventfd by the target of its /proc/self/fd link. readlink does not end the text with a
// zero, so the string is built from the returned length; a closed descriptor gives -1 and is
// refused.
bool IsEventFd(int fd)
{
    char target[64];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[eventfd]";
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void Signal(int fd)
{
    const uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    static_cast<void>(ignored);
}

// The host clock in nanoseconds, and host ticks to and from nanoseconds.
struct Clock
{
    mach_timebase_info_data_t timebase{1, 1};
    Clock() { mach_timebase_info(&timebase); }
    double TicksPerSecond() const { return 1e9 * timebase.denom / timebase.numer; }
    int64_t Ns(uint64_t ticks) const
    {
        // Multiplied in floating point, since ticks * numer as a 64-bit integer could wrap. With a
        // timebase of 125/3, 24 ticks become 1000 ns.
        return static_cast<int64_t>(static_cast<long double>(ticks) * timebase.numer / timebase.denom);
    }
    int64_t NowNs() const { return Ns(mach_absolute_time()); }
};

// A host time at or below zero becomes 0, because converting a negative double to an unsigned
// integer is undefined.
AudioTimeStamp Stamp(double sample, double host)
{
    AudioTimeStamp t{};
    t.mSampleTime = sample;
    t.mHostTime = host > 0 ? static_cast<UInt64>(host) : 0;
    t.mRateScalar = 1.0;
    t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
    return t;
}

// Sleeps until `deadlineNs` of the host clock or until one of `fds` is readable: the index of the
// first readable one, or -1 at the deadline. A deadline already passed still looks at them once, so
// that a loop running behind its clock still hears them.
int WaitUntil(const Clock& clock, int64_t deadlineNs, std::initializer_list<int> fds)
{
    pollfd p[2];
    const nfds_t count = std::min<size_t>(fds.size(), 2);
    std::transform(fds.begin(), fds.begin() + count, p, [](int fd) { return pollfd{fd, POLLIN, 0}; });
    for (;;) {
        const int64_t left = std::max<int64_t>(0, deadlineNs - clock.NowNs());
        const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        const int r = ppoll(p, count, &timeout, nullptr);
        if (r > 0) {
            for (nfds_t i = 0; i < count; ++i)
                if (p[i].revents)
                    return static_cast<int>(i);
        }
        // An interrupted wait goes round again with the time left recomputed, so signals do not
        // stretch the deadline. Other errors end the wait as the deadline does.
        if ((r < 0 && errno != EINTR) || left == 0)
            return -1;
    }
}

} // namespace

// One client's IO on one device. `shared` decides the kind: if set, cycles go through shared
// memory and the eventfds; if null, through onInput. The session owns its descriptors, its mapping
// and a reference to the bundle ID. Its last shared_ptr may go on the IO thread, since Loop keeps
// its copy of the list until the next cycle.
struct IOEngine::Session
{
    uint64_t clientKey = 0;
    AudioServerPlugInClientInfo client{};
    // A client process's.
    int memory = -1, go = -1, done = -1;
    IOShared* shared = nullptr;
    // The server's own.
    InputCallback onInput;
    // The cycle this session finished (remote sessions: as the client said).
    bool answered = false;

    ~Session()
    {
        if (shared)
            munmap(shared, kIOSharedBytes);
        CloseFd(memory);
        CloseFd(go);
        CloseFd(done);
        if (client.mBundleID)
            CFRelease(client.mBundleID);
    }

    // Offers one cycle to the client; `input` is null for an output device. A session without
    // shared memory is served at once and counts as answered. For a remote one this returns
    // without waiting, and Wait collects the answer.
    void Publish(uint64_t cycle, UInt32 frames, const AudioServerPlugInIOCycleInfo& info, const float* input)
    {
        answered = false;
        if (!shared) {
            if (onInput && input)
                onInput(input, frames, info.mInputTime);
            answered = true;
            return;
        }
        // Drops a late answer to an earlier cycle.
        uint64_t stale;
        // `done` is nonblocking, so with no signal pending this returns at once. An old signal
        // left in would wake Wait for nothing.
        ssize_t ignored = read(done, &stale, sizeof stale);
        static_cast<void>(ignored);
        IOSlot& slot = shared->slot[cycle % kIOSlots];
        const uint64_t sequence = slot.sequence.load(std::memory_order_relaxed);
        // The sequence is odd while the slot is being filled and even once it is whole: from 6 it
        // goes to 7, then to 8 below. A reader that sees an odd number, or two different numbers
        // around its copy, has a torn slot. The fence keeps the field writes from showing before
        // the odd number.
        slot.sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slot.cycle = cycle;
        slot.frames = frames;
        slot.now = info.mCurrentTime;
        slot.inputTime = info.mInputTime;
        slot.outputTime = info.mOutputTime;
        if (input)
            std::memcpy(slot.input, input, size_t{frames} * kIOChannels * sizeof(float));
        slot.sequence.store(sequence + 2, std::memory_order_release);
        // Stored after the slot is whole and before the wake-up, so a client woken by `go` that
        // loads this with acquire finds the complete slot.
        shared->published.store(cycle, std::memory_order_release);
        Signal(go);
    }

    // Waits for the client's answer to `cycle` until `deadlineNs`, or until `stop` is readable.
    void Wait(const Clock& clock, uint64_t cycle, int64_t deadlineNs, int stop)
    {
        while (!answered && shared) {
            // Checked before waiting, so an answer already in counts even when an earlier session
            // used up the common deadline. Paired with a release store by the client, the acquire
            // makes output written before it visible here.
            if (shared->done.load(std::memory_order_acquire) == cycle) {
                answered = true;
                break;
            }
            if (WaitUntil(clock, deadlineNs, {done, stop}) != 0)
                break;
            uint64_t signals;
            ssize_t ignored = read(done, &signals, sizeof signals);
            static_cast<void>(ignored);
            // Past the deadline a client signalling on and on keeps the cycle no longer.
            if (clock.NowNs() >= deadlineNs) {
                answered = shared->done.load(std::memory_order_acquire) == cycle;
                break;
            }
        }
    }
};

// What one running device needs. The thread holds a reference of its own and must be joined before
// the last reference goes, because destroying a joinable std::thread ends the process.
struct IOEngine::DeviceIO
{
    DeviceInfo info;
    DriverHost::IO io;
    bool willRead = false, willWrite = false;
    std::vector<std::shared_ptr<Session>> sessions; // under the engine's mutex
    std::mutex cycleMutex;                          // held for each cycle
    std::thread thread;
    int stop = -1;

    ~DeviceIO() { CloseFd(stop); }
};

IOEngine::IOEngine(DriverHost& host, Config config, std::function<void(AudioObjectID, bool)> runningChanged)
    : m_Host(host), m_Config(config), m_RunningChanged(std::move(runningChanged))
{
}

IOEngine::~IOEngine()
{
    std::map<AudioObjectID, std::shared_ptr<DeviceIO>> devices;
    {
        // The threads are joined after this lock is released: Loop takes m_Mutex in its cycles, so
        // joining while holding it could wait for ever.
        std::lock_guard<std::mutex> lock(m_Mutex);
        devices.swap(m_Devices);
    }
    for (auto& [id, io] : devices) {
        Signal(io->stop);
        if (io->thread.joinable())
            io->thread.join();
    }
}

OSStatus IOEngine::StartRemote(uint64_t clientKey, const AudioServerPlugInClientInfo& client,
                               AudioObjectID device, int memory, int go, int done, bool& hasInput,
                               bool& hasOutput)
{
    // The session takes the descriptors before the first check, so each failing return below
    // closes them through its destructor.
    auto session = std::make_shared<Session>();
    session->memory = memory;
    session->go = go;
    session->done = done;
    // Nothing is mapped before the client may run this device's IO.
    DeviceInfo known;
    if (!m_Host.FindDevice(device, known))
        return kAudioHardwareBadDeviceError;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Devices.find(device);
        if (it != m_Devices.end())
            for (const auto& s : it->second->sessions)
                if (s->clientKey == clientKey)
                    return kAudioHardwareIllegalOperationError; // started already
    }
    // The memory must stay the size it has, or a client could make the IO thread fault: only a
    // memfd sealed against shrinking and growing. F_GET_SEALS answers -1 for anything else.
    constexpr int kSized = F_SEAL_SHRINK | F_SEAL_GROW;
    const int seals = fcntl(memory, F_GET_SEALS);
    struct stat st;
    // The seals are read before the size: once they are set the size can no longer change, while a
    // size read first could be out of date. A larger memory is accepted, a smaller one is not,
    // because touching a mapped page past the end of the file raises SIGBUS.
    if (seals < 0 || (seals & kSized) != kSized || fstat(memory, &st) != 0 ||
        st.st_size < static_cast<off_t>(kIOSharedBytes) || !IsEventFd(go) || !IsEventFd(done)) {
        os_log_error(Log(), "client %u: IO descriptors refused", client.mClientID);
        return kAudioHardwareIllegalOperationError;
    }
    void* mapped = mmap(nullptr, kIOSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (mapped == MAP_FAILED)
        return kAudioHardwareUnspecifiedError;
    // Set before the layout check, so that a refusal unmaps through the destructor. The check also
    // holds the engine's block size to kIOMaxFrames, since Publish copies that many frames into a
    // slot.
    session->shared = static_cast<IOShared*>(mapped);
    if (session->shared->magic != kIOMagic || session->shared->version != kIOVersion ||
        session->shared->maxFrames != kIOMaxFrames || session->shared->channels != kIOChannels ||
        session->shared->slots != kIOSlots || m_Config.frames > kIOMaxFrames) {
        os_log_error(Log(), "client %u: IO memory of another layout", client.mClientID);
        return kAudioHardwareIllegalOperationError;
    }
    // Publish clears old signals by reading `done`; on a blocking descriptor that read would hang
    // the IO thread when there are none.
    fcntl(done, F_SETFL, fcntl(done, F_GETFL) | O_NONBLOCK);
    session->clientKey = clientKey;
    session->client = client;
    if (client.mBundleID)
        CFRetain(client.mBundleID);
    const OSStatus status = Start(session, device);
    if (status == kAudioHardwareNoError) {
        DeviceInfo info;
        m_Host.FindDevice(device, info);
        hasInput = info.input;
        hasOutput = info.output;
    }
    return status;
}

// Leaves `shared` null, which makes Publish call onInput. The callback runs with the cycle's mutex
// held, so it must not call Stop for its own device: that would wait for the cycle it is part of.
OSStatus IOEngine::StartLocal(uint64_t clientKey, const AudioServerPlugInClientInfo& client,
                              AudioObjectID device, InputCallback onInput)
{
    auto session = std::make_shared<Session>();
    session->clientKey = clientKey;
    session->client = client;
    if (client.mBundleID)
        CFRetain(client.mBundleID);
    session->onInput = std::move(onInput);
    return Start(session, device);
}

// Adds a session to a device, with a new thread if it is the first. The driver is asked to start
// without m_Mutex held, so a slow StartIO does not hold up the cycles of running devices.
OSStatus IOEngine::Start(std::shared_ptr<Session> session, AudioObjectID device)
{
    DeviceInfo info;
    DriverHost::IO io;
    if (!m_Host.FindDevice(device, info) || !m_Host.IOFor(device, io))
        return kAudioHardwareBadDeviceError;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Devices.find(device);
        if (it != m_Devices.end())
            for (const auto& s : it->second->sessions)
                if (s->clientKey == session->clientKey)
                    return kAudioHardwareIllegalOperationError; // started already
    }
    (*io.driver)->AddDeviceClient(io.driver, io.device, &session->client);
    const OSStatus status = (*io.driver)->StartIO(io.driver, io.device, session->client.mClientID);
    if (status != kAudioHardwareNoError) {
        (*io.driver)->RemoveDeviceClient(io.driver, io.device, &session->client);
        return status;
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::shared_ptr<DeviceIO>& entry = m_Devices[device];
        if (!entry) {
            entry = std::make_shared<DeviceIO>();
            entry->info = info;
            entry->io = io;
            entry->stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            Boolean willDo = false, inPlace = false;
            (*io.driver)
                ->WillDoIOOperation(io.driver, io.device, session->client.mClientID,
                                    kAudioServerPlugInIOOperationReadInput, &willDo, &inPlace);
            entry->willRead = willDo;
            willDo = false;
            (*io.driver)
                ->WillDoIOOperation(io.driver, io.device, session->client.mClientID,
                                    kAudioServerPlugInIOOperationWriteMix, &willDo, &inPlace);
            entry->willWrite = willDo;
            std::shared_ptr<DeviceIO> running = entry;
            // The thread's first cycle needs m_Mutex, which is held here until the session is in
            // the list, so it cannot see the list without it. The captured shared_ptr keeps the
            // DeviceIO alive after its map entry is erased.
            entry->thread = std::thread([this, running] { Loop(running); });
            first = true;
        }
        entry->sessions.push_back(std::move(session));
    }
    // Called with the lock released, so the callback may use the engine, for example
    // IsRunningSomewhere; m_Mutex is not recursive.
    if (first && m_RunningChanged)
        m_RunningChanged(device, true);
    return kAudioHardwareNoError;
}

OSStatus IOEngine::Stop(uint64_t clientKey, AudioObjectID device)
{
    std::shared_ptr<DeviceIO> io;
    std::shared_ptr<Session> session;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Devices.find(device);
        if (it == m_Devices.end())
            return kAudioHardwareNoError;
        io = it->second;
        auto& sessions = io->sessions;
        auto found = std::find_if(sessions.begin(), sessions.end(),
                                  [&](auto& s) { return s->clientKey == clientKey; });
        if (found == sessions.end())
            return kAudioHardwareNoError;
        session = *found;
        // Later cycles no longer see the session, but one under way works on its own copy of the
        // list, which is why Finish has to wait. Once the map entry is gone too, a new Start
        // creates a fresh DeviceIO.
        sessions.erase(found);
        last = sessions.empty();
        if (last)
            m_Devices.erase(it);
    }
    Finish(io, session, last, false);
    return kAudioHardwareNoError;
}

// Must be called without m_Mutex: Loop holds cycleMutex while it asks for m_Mutex, so a caller
// holding m_Mutex could deadlock here. StopIO comes after the wait, so that no cycle is still
// using the client when the driver is told to forget it.
void IOEngine::Finish(std::shared_ptr<DeviceIO> io, std::shared_ptr<Session> session, bool last,
                      bool driverGone)
{
    if (last) {
        Signal(io->stop);
        if (io->thread.joinable())
            io->thread.join();
    } else {
        // The cycle under way may still use the session: let it end.
        std::lock_guard<std::mutex> cycle(io->cycleMutex);
    }
    if (!driverGone && session) {
        (*io->io.driver)->StopIO(io->io.driver, io->io.device, session->client.mClientID);
        (*io->io.driver)->RemoveDeviceClient(io->io.driver, io->io.device, &session->client);
    }
    if (last && m_RunningChanged)
        m_RunningChanged(io->info.id, false);
}

void IOEngine::StopClient(uint64_t clientKey)
{
    // Collected first, because Stop locks m_Mutex itself and may erase from the map walked here.
    std::vector<AudioObjectID> devices;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& [id, io] : m_Devices)
            for (const auto& s : io->sessions)
                if (s->clientKey == clientKey)
                    devices.push_back(id);
    }
    for (AudioObjectID device : devices)
        Stop(clientKey, device);
}

std::vector<std::pair<uint64_t, AudioObjectID>> IOEngine::KeepDevices(const std::vector<DeviceInfo>& devices)
{
    // Entries taken out of the map can no longer be found by Start or Stop, so their session lists
    // are read below without the lock. Finish gets no session and makes no StopIO call, as the
    // device is gone, but still reports that it stopped running.
    std::vector<std::shared_ptr<DeviceIO>> gone;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto it = m_Devices.begin(); it != m_Devices.end();) {
            const bool listed = std::any_of(devices.begin(), devices.end(),
                                            [&](const DeviceInfo& d) { return d.id == it->first; });
            if (listed) {
                ++it;
            } else {
                gone.push_back(it->second);
                it = m_Devices.erase(it);
            }
        }
    }
    std::vector<std::pair<uint64_t, AudioObjectID>> ended;
    for (auto& io : gone) {
        for (const auto& s : io->sessions)
            ended.emplace_back(s->clientKey, io->info.id);
        Finish(io, nullptr, true, true);
    }
    return ended;
}

bool IOEngine::IsRunningSomewhere(AudioObjectID device)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // An entry is made together with its first session and erased with its last, each under
    // m_Mutex, so being in the map means running.
    return m_Devices.count(device) != 0;
}

void IOEngine::Loop(std::shared_ptr<DeviceIO> device)
{
    pthread_setname_np(pthread_self(), "pyxa-audio-io");
    pyxa_coreaudio::TryRealTimePriority();
    const Clock clock;
    const DriverHost::IO& io = device->io;
    const UInt32 n = m_Config.frames;
    const double rate = 48000.0;
    const double ticksPerFrame = clock.TicksPerSecond() / rate;
    const int64_t periodNs = static_cast<int64_t>(1e9 * n / rate);
    // With 512 frames and an offset of 2048 a period is 10,666,666 ns and the allowed lag is 16384
    // - 2048 - 1024 = 13312 frames, about 277 ms. For large offsets the minimum of four blocks,
    // here 2048 frames, takes over.
    const double maxLag = std::max(4.0 * n, 16384.0 - m_Config.inputOffsetFrames - 2.0 * n);
    std::vector<float> buffer(size_t{n} * kIOChannels), mix(size_t{n} * kIOChannels);
    std::vector<std::shared_ptr<Session>> sessions;

    Float64 zeroSample = 0;
    UInt64 zeroHost = 0, seed = 0;
    auto refreshZero = [&](UInt32 clientID) {
        (*io.driver)->GetZeroTimeStamp(io.driver, io.device, clientID, &zeroSample, &zeroHost, &seed);
    };
    // The subtraction is done in doubles, so a host time before the zero stamp gives an earlier
    // sample instead of wrapping. At 500 ticks per frame, 5000 ticks after a zero stamp at sample
    // 48000 is sample 48010.
    auto sampleAt = [&](UInt64 host) {
        return zeroSample + (static_cast<double>(host) - static_cast<double>(zeroHost)) / ticksPerFrame;
    };
    auto hostAt = [&](double sample) {
        return static_cast<double>(zeroHost) + (sample - zeroSample) * ticksPerFrame;
    };

    refreshZero(0);
    double next = std::floor(sampleAt(mach_absolute_time()));
    UInt64 counter = 0;
    for (;;) {
        if (WaitUntil(clock, clock.Ns(static_cast<UInt64>(std::max(0.0, hostAt(next)))), {device->stop}) == 0)
            break;
        std::lock_guard<std::mutex> cycleLock(device->cycleMutex);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // A copy, so that m_Mutex is free while this cycle waits for the driver and the
            // clients.
            sessions = device->sessions;
        }
        // The list can be empty between Stop taking out the last session and Finish signalling
        // `stop`.
        const UInt32 clientID = sessions.empty() ? 0 : sessions.front()->client.mClientID;
        refreshZero(clientID);
        const UInt64 now = mach_absolute_time();
        const double current = sampleAt(now);
        // After a stall the missed cycles run back to back, as long as what they read and write is
        // still in the driver's ring; further behind, or ahead of the clock, the time line starts
        // again here.
        if (current - next > maxLag || next - current > 2.0 * n) {
            os_log_error(Log(), "device %u: IO resynchronised (%.0f frames off)", device->info.id,
                         current - next);
            next = std::floor(current);
        }
        ++counter;
        AudioServerPlugInIOCycleInfo info{};
        info.mIOCycleCounter = counter;
        info.mNominalIOBufferFrameSize = n;
        info.mCurrentTime = Stamp(next, hostAt(next));
        // With 512 frames and next = 10000, output is meant for sample 10512 and input comes from
        // 9488. An input device with an offset of 2048 reads from 7952.
        if (device->info.output) {
            info.mOutputTime = Stamp(next + n, hostAt(next + n));
            info.mInputTime = Stamp(next - n, hostAt(next - n));
        } else {
            // An input device delivers what was captured a safety offset ago; it has no output of
            // its own, so its output time is that time too.
            const double captured = next - m_Config.inputOffsetFrames;
            info.mInputTime = Stamp(captured, hostAt(captured));
            info.mOutputTime = info.mInputTime;
        }
        info.mMainHostTicksPerFrame = ticksPerFrame;
        info.mDeviceHostTicksPerFrame = ticksPerFrame;
        const UInt32 operation = device->info.output ? kAudioServerPlugInIOOperationWriteMix
                                                     : kAudioServerPlugInIOOperationReadInput;
        const bool willDo = device->info.output ? device->willWrite : device->willRead;
        if (willDo)
            (*io.driver)->BeginIOOperation(io.driver, io.device, clientID, operation, n, &info);

        // Counted from the later of the real and the planned start, so cycles that catch up still
        // give clients the full time, by default 4 * 10,666,666 ns or about 42.7 ms. The sessions
        // share this deadline, so the delays of several late clients do not add up.
        const int64_t deadline =
            std::max(clock.Ns(now), clock.Ns(static_cast<UInt64>(std::max(0.0, hostAt(next))))) +
            static_cast<int64_t>(m_Config.clientDeadlineCycles * static_cast<double>(periodNs));
        if (device->info.output) {
            for (auto& s : sessions)
                s->Publish(counter, n, info, nullptr);
            std::fill(mix.begin(), mix.end(), 0.0f);
            for (auto& s : sessions) {
                s->Wait(clock, counter, deadline, device->stop);
                if (!s->answered || !s->shared)
                    continue; // silence for a client that missed its cycle
                const float* out = s->shared->output;
                for (size_t i = 0; i < mix.size(); ++i)
                    mix[i] += out[i];
            }
            if (willDo)
                (*io.driver)
                    ->DoIOOperation(io.driver, io.device, io.stream, clientID, operation, n, &info,
                                    mix.data(), nullptr);
        } else {
            for (auto& s : sessions) {
                // Cleared for each session, so that nothing read for one client reaches another
                // and a device that does not read delivers silence.
                std::fill(buffer.begin(), buffer.end(), 0.0f);
                if (willDo &&
                    (*io.driver)
                            ->DoIOOperation(io.driver, io.device, io.stream, s->client.mClientID, operation,
                                            n, &info, buffer.data(), nullptr) != kAudioHardwareNoError)
                    std::fill(buffer.begin(), buffer.end(), 0.0f);
                s->Publish(counter, n, info, buffer.data());
            }
            // Recording clients are not waited for: the slots keep what a late one has missed.
        }
        if (willDo)
            (*io.driver)->EndIOOperation(io.driver, io.device, clientID, operation, n, &info);
        // Advances by exactly one block however long the cycle took, so small delays do not add up
        // to drift.
        next += n;
    }
}

} // namespace pyxa_audio_server
