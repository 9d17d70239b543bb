/*
 * Publishes input devices as PulseAudio pipe sources and runs a device's IO while its source is
 * reported running. DevicesChanged stores the wanted list, and Reconcile compares it with
 * m_Sources and calls Load or Unload. Source events reach SetRunning through OnSourceInfo, and
 * SetRunning starts or stops a local IOEngine client that writes samples into the pipe. When the
 * connection fails, Drop clears the sources and sets a timer for the next attempt; once connected,
 * the wanted devices are loaded again. The main loop's lock guards this state, and PulseAudio
 * holds it while running callbacks on the loop's thread.
 */
#include "PulseBridge.h"

#include <pyxa_coreaudio/PulseSourceName.h>

#include <ipc/Connection.h>
#include <os/log.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace pyxa_audio_server {
namespace {

os_log_t Log()
{
    static os_log_t log = os_log_create("pyxa.audio-server", "pulse");
    return log;
}

constexpr int kRetrySeconds = 2;
// Writes of at most PIPE_BUF bytes are whole or nothing, so the pipe never holds half a frame.
constexpr size_t kPipeChunk = 4096;

} // namespace

// Makes a device name fit for the quoted module argument in Load: quotes, backslashes and control
// characters, which could end or break it, become spaces. The cut comes at the first character
// that starts at or after byte 128, so a three-byte character starting at byte 127 is kept and the
// result has 130 bytes.
std::string PulseBridge::Description(const std::string& deviceName)
{
    std::string out;
    for (char c : deviceName) {
        const auto u = static_cast<unsigned char>(c);
        // Cut between characters: a description must stay valid UTF-8.
        if (out.size() >= 128 && (u & 0xC0) != 0x80)
            break;
        if (c == '"' || c == '\'' || c == '\\' || u < 0x20 || u == 0x7F)
            out += ' ';
        else
            out += c;
    }
    return out;
}

PulseBridge::PulseBridge(IOEngine& io) : m_IO(io)
{
    std::string error;
    // The folder goes into the module arguments as it is, so a path with quotes, backslashes or
    // spaces is refused. m_Loop then stays null, and DevicesChanged and the destructor do nothing.
    if (!pyxa_ipc::RuntimeDirectory(m_Folder, &error) ||
        m_Folder.find_first_of("\"'\\ ") != std::string::npos) {
        os_log_error(Log(), "no PulseAudio bridge: %s",
                     error.empty() ? "runtime folder unusable" : error.c_str());
        return;
    }
    m_Loop = pa_threaded_mainloop_new();
    if (!m_Loop)
        return;
    pa_threaded_mainloop_set_name(m_Loop, "pyxa-pulse");
    pa_threaded_mainloop_lock(m_Loop);
    Connect();
    pa_threaded_mainloop_unlock(m_Loop);
    if (pa_threaded_mainloop_start(m_Loop) < 0) {
        pa_threaded_mainloop_free(m_Loop);
        m_Loop = nullptr;
    }
}

PulseBridge::~PulseBridge()
{
    if (!m_Loop)
        return;
    pa_threaded_mainloop_lock(m_Loop);
    m_Wanted.clear();
    if (m_Ready) {
        // Modules outlive the connection that loaded them: unload them and wait until they are.
        for (auto& [device, source] : m_Sources)
            Unload(source);
        m_Sources.clear();
    }
    if (m_Context) {
        // The callbacks are taken off before disconnecting, or the terminated state would reach
        // Drop, which releases the context itself and plans a retry.
        pa_context_set_state_callback(m_Context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_Context, nullptr, nullptr);
        pa_context_disconnect(m_Context);
        pa_context_unref(m_Context);
        m_Context = nullptr;
    }
    // Stopping joins the loop's thread, which needs this lock to finish, so it must be released
    // first.
    pa_threaded_mainloop_unlock(m_Loop);
    pa_threaded_mainloop_stop(m_Loop);
    pa_threaded_mainloop_free(m_Loop);
}

// Must be called from a thread other than the loop's, since it takes the loop's lock. Without a
// connection the list is just kept, and OnContextState reconciles when the server is reached.
void PulseBridge::DevicesChanged(const std::vector<DeviceInfo>& devices)
{
    if (!m_Loop)
        return;
    pa_threaded_mainloop_lock(m_Loop);
    m_Wanted.clear();
    for (const DeviceInfo& d : devices)
        if (d.input && !d.hidden)
            m_Wanted.push_back(d);
    if (m_Ready)
        Reconcile();
    pa_threaded_mainloop_unlock(m_Loop);
}

void PulseBridge::Connect()
{
    m_Context = pa_context_new(pa_threaded_mainloop_get_api(m_Loop), "pyxa-audio-server");
    if (!m_Context)
        return;
    pa_context* context = m_Context;
    pa_context_set_state_callback(context, OnContextState, this);
    // A refused connection may already have been reported to the state callback, which then let
    // the context go; otherwise it is dropped here.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && m_Context == context)
        Drop(context);
}

void PulseBridge::OnContextState(pa_context* context, void* userdata)
{
    auto* self = static_cast<PulseBridge*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        os_log(Log(), "PulseAudio server reached");
        self->m_Ready = true;
        // Set before subscribing, so that no event arrives without a handler. An event carries
        // just an index, so the source's state is asked for separately; a removed source has none
        // left to ask for.
        pa_context_set_subscribe_callback(
            context,
            [](pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* data) {
                if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE ||
                    (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE)
                    return;
                pa_operation* o = pa_context_get_source_info_by_index(
                    c, index,
                    [](pa_context*, const pa_source_info* info, int eol, void* d) {
                        if (eol == 0 && info)
                            static_cast<PulseBridge*>(d)->OnSourceInfo(info);
                    },
                    data);
                if (o)
                    pa_operation_unref(o);
            },
            self);
        if (pa_operation* o = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
            pa_operation_unref(o);
        self->Reconcile();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        self->Drop(context);
        break;
    default:
        break;
    }
}

void PulseBridge::Drop(pa_context* context)
{
    if (m_Ready)
        os_log_error(Log(), "PulseAudio server lost");
    m_Ready = false;
    // The sources went with the server (or with the connection): end their IO.
    for (auto& [device, source] : m_Sources)
        SetRunning(source, false);
    for (auto& [device, source] : m_Sources)
        if (source.fd >= 0)
            close(source.fd);
    m_Sources.clear();
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_unref(context);
    if (m_Context == context)
        m_Context = nullptr;
    timeval when;
    gettimeofday(&when, nullptr);
    when.tv_sec += kRetrySeconds;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_Loop);
    api->time_new(api, &when, OnRetry, this);
}

void PulseBridge::OnRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata)
{
    api->time_free(event);
    auto* self = static_cast<PulseBridge*>(userdata);
    if (!self->m_Context)
        self->Connect();
}

void PulseBridge::Reconcile()
{
    for (auto it = m_Sources.begin(); it != m_Sources.end();) {
        const bool wanted = std::any_of(m_Wanted.begin(), m_Wanted.end(),
                                        [&](const DeviceInfo& d) { return d.id == it->first; });
        if (wanted) {
            ++it;
        } else {
            Unload(it->second);
            it = m_Sources.erase(it);
        }
    }
    for (const DeviceInfo& d : m_Wanted) {
        if (m_Sources.count(d.id))
            continue;
        Source& s = m_Sources[d.id];
        s.device = d.id;
        s.name = pyxa_coreaudio::PulseSourceNameForDevice(d.uid);
        s.description = Description(d.name);
        char fifo[64];
        // The id is written as eight hex digits: device 26 gets /audio-pipe-0000001a.
        std::snprintf(fifo, sizeof fifo, "/audio-pipe-%08x", d.id);
        s.fifo = m_Folder + fifo;
        Load(s);
    }
}

void PulseBridge::Load(Source& source)
{
    unlink(source.fifo.c_str()); // a pipe left by a server that ended abruptly
    // The format must agree with what SetRunning's callback writes, two interleaved 32-bit floats
    // per frame, and with the 48 kHz of the engine's cycles.
    const std::string arguments = "source_name=" + source.name + " file=\"" + source.fifo +
                                  "\" format=float32le rate=48000 channels=2 "
                                  "source_properties='device.description=\"" +
                                  source.description + "\"'";
    source.loading = true;
    // Carries the device id and not a pointer to the Source, because the entry may be erased
    // before the server replies. The reply's callback looks it up again and frees this.
    struct Pending
    {
        PulseBridge* self;
        AudioObjectID device;
    };
    pa_operation* o = pa_context_load_module(
        m_Context, "module-pipe-source", arguments.c_str(),
        [](pa_context* c, uint32_t index, void* data) {
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            auto it = p->self->m_Sources.find(p->device);
            if (it == p->self->m_Sources.end()) {
                // Removed while it loaded.
                if (index != PA_INVALID_INDEX)
                    if (pa_operation* u = pa_context_unload_module(c, index, nullptr, nullptr))
                        pa_operation_unref(u);
                return;
            }
            Source& s = it->second;
            s.loading = false;
            if (index == PA_INVALID_INDEX) {
                os_log_error(Log(), "source %s not loaded: %s", s.name.c_str(),
                             pa_strerror(pa_context_errno(c)));
                return;
            }
            s.module = index;
            // Opening a FIFO for writing without blocking fails while nobody reads it, so this has
            // to wait until the module is loaded and has its end open.
            s.fd = open(s.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (s.fd < 0)
                os_log_error(Log(), "source %s: pipe not opened: %{errno}d", s.name.c_str(), errno);
            os_log(Log(), "device %u published as PulseAudio source %s", s.device, s.name.c_str());
            // SetRunning ignores a running source that has no pipe yet, so a state reported before
            // the pipe was opened has to be asked for again.
            pa_operation* q = pa_context_get_source_info_by_name(
                c, s.name.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* d) {
                    if (eol == 0 && info)
                        static_cast<PulseBridge*>(d)->OnSourceInfo(info);
                },
                p->self);
            if (q)
                pa_operation_unref(q);
        },
        new Pending{this, source.device});
    if (o)
        pa_operation_unref(o);
}

void PulseBridge::Unload(Source& source)
{
    SetRunning(source, false);
    if (source.fd >= 0)
        close(source.fd);
    source.fd = -1;
    // With no module index there is nothing to unload here; if the module is still loading, Load's
    // callback unloads it when it finds the entry gone.
    if (source.module == PA_INVALID_INDEX || !m_Context)
        return;
    bool done = false;
    struct Wait
    {
        pa_threaded_mainloop* loop;
        bool* done;
    } wait{m_Loop, &done};
    pa_operation* o = pa_context_unload_module(
        m_Context, source.module,
        [](pa_context*, int, void* data) {
            auto* w = static_cast<Wait*>(data);
            *w->done = true;
            pa_threaded_mainloop_signal(w->loop, 0);
        },
        &wait);
    // Waits on the main loop's thread would never end; there the unload is left to run alone.
    if (o && !pa_threaded_mainloop_in_thread(m_Loop)) {
        // The wait releases the loop's lock while it sleeps, which lets the callback run. It can
        // also end for another signal, so the conditions are checked again.
        while (!done && pa_operation_get_state(o) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(m_Loop);
    }
    if (o) {
        // The callback points at `done` and `wait` on this stack, so it must not run after the
        // return. Cancelling drops the callback but does not take back the request already sent to
        // the server.
        if (!done)
            pa_operation_cancel(o);
        pa_operation_unref(o);
    }
    source.module = PA_INVALID_INDEX;
    unlink(source.fifo.c_str());
}

void PulseBridge::OnSourceInfo(const pa_source_info* info)
{
    // Idle and suspended sources count as not running, so the microphone is read just while
    // someone records from the source.
    for (auto& [device, source] : m_Sources)
        if (info->name && source.name == info->name)
            SetRunning(source, info->state == PA_SOURCE_RUNNING);
}

void PulseBridge::SetRunning(Source& source, bool running)
{
    // Repeated reports of the same state change nothing. A start that fails below leaves `running`
    // false, so the next report of a running source tries again.
    if (source.running == running || (running && source.fd < 0))
        return;
    if (running) {
        uint64_t& key = m_ClientKeys[source.device];
        key = m_NextClient++;
        // Holds the descriptor's number without owning it; Unload and Drop close it. The callback
        // runs on the IO thread without the loop's lock, so it uses this copy and not the Source.
        auto writer = std::make_shared<int>(source.fd);
        const AudioServerPlugInClientInfo client{static_cast<UInt32>(key), getpid(), true,
                                                 CFSTR("pyxa.pulse-bridge")};
        const OSStatus status = m_IO.StartLocal(
            key, client, source.device, [writer](const float* samples, UInt32 frames, const AudioTimeStamp&) {
                const auto* bytes = reinterpret_cast<const char*>(samples);
                size_t left = size_t{frames} * 2 * sizeof(float);
                // A full pipe (nobody reads) drops the rest of the block.
                while (left > 0) {
                    // A cycle of 512 frames is 512 * 2 * 4 = 4096 bytes, one chunk; 768 frames
                    // would go out as 4096 and 2048 bytes.
                    const size_t n = std::min(left, kPipeChunk);
                    if (write(*writer, bytes, n) != static_cast<ssize_t>(n))
                        break;
                    bytes += n;
                    left -= n;
                }
            });
        if (status != kAudioHardwareNoError) {
            os_log_error(Log(), "source %s: microphone not started: %d", source.name.c_str(), status);
            return;
        }
        source.writer = writer;
    } else {
        // Returns when no cycle is using the callback any more, after which the caller may close
        // the pipe. This waits with the loop's lock held, so the callback must not take that lock,
        // or the two threads would block each other.
        m_IO.Stop(m_ClientKeys[source.device], source.device);
        m_ClientKeys.erase(source.device);
        source.writer.reset();
    }
    source.running = running;
}

} // namespace pyxa_audio_server
