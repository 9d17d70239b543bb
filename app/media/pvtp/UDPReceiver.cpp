/*
 * Runs one camera's stream on two threads, started by the constructor and joined by the
 * destructor. The receiver thread repeats a hello until a description is accepted, then loops:
 * read a burst of datagrams into the protocol core, send the feedback the core builds, hand
 * finished frames over. Core callbacks run on that thread and fill the ready lists without a lock;
 * HandOff moves those lists into the queues under m_Mutex, and the notifier thread empties the
 * queues into the observer. The observer is therefore called from both threads: connection and
 * errors from the receiver, frames and statistics from the notifier.
 */
#include "media/pvtp/UDPReceiver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "media/LogStream.h"
#include "media/ThreadName.h"

namespace {

std::mutex g_SessionNumberMutex;
uint32_t g_NextSessionNumber = 1;

// One counter serves all receivers of the process, hence the lock: two receivers starting together
// still greet with different numbers.
uint32_t NextClientSessionNumber()
{
    std::lock_guard<std::mutex> lock(g_SessionNumberMutex);
    return g_NextSessionNumber++;
}

// Errors after which the stream may come back: the camera restarting its sender shows as a
// refused connection, a signal as an interruption.
bool Transient(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNREFUSED ||
           error == ENOBUFS || error == EHOSTUNREACH || error == ENETUNREACH || error == ENOMEM;
}

} // namespace

void CUDPReceiver::InitConfigDefaults(Config& c)
{
    c.peerParam8 = 2;
    c.peerParam9 = 1;
    c.peerParam10 = 5000;
    c.peerParam11 = 250000;
    c.peerParam12 = 1000;
    c.peerParam13 = 1000000;
}

CUDPReceiver::Config CUDPReceiver::ConfigForLatency(double latencyMs)
{
    // A latency of 200 gives 133.27, cut to L = 133: frames wait 133 ms, key frames 266. A latency
    // of 50 gives -16.7 and is raised to 20. The clamp has to come before the cast, because
    // converting a negative double to an unsigned integer is undefined.
    double l = latencyMs - 66.73333333333333;
    l = std::max<double>(kMinFrameDelayMs, std::min<double>(kMaxFrameDelayMs, l));
    const uint32_t L = uint32_t(l);
    Config c;
    c.frameDelayMs = L;
    c.keyFrameDelayMs = 2 * L;
    c.peerParam2 = L / 2;
    c.peerParam3 = L / 2;
    c.confirmIntervalMs = 50;
    c.repeatIntervalMs = 50;
    c.peerParam6 = L / 3;
    c.statisticsIntervalMs = 250;
    InitConfigDefaults(c);
    return c;
}

CUDPReceiver::CUDPReceiver(IMediaReceiverObserver* observer, const std::string& localAddress,
                           const std::string& remoteAddress, uint16_t remotePort, const std::string& logName,
                           const Config& config)
    : IMediaReceiver(logName, "UDPReceiver"), m_Observer(observer), m_Socket(localAddress, 0),
      m_LastReportNs(m_Clock.NowNs()), m_Config(config)
{
    // A delay that wrapped around from a negative value would keep every structure forever.
    if (m_Config.frameDelayMs > 0x7FFFFFFF)
        m_Config.frameDelayMs = kMinFrameDelayMs;
    // Checked after the frame delay, so that the doubling starts from a repaired value: if both
    // wrapped, the result is 20 and 40.
    if (m_Config.keyFrameDelayMs > 0x7FFFFFFF)
        m_Config.keyFrameDelayMs = 2 * m_Config.frameDelayMs;
    m_BitRate.Pause();
    if (!m_Socket.createDescriptor())
        throw std::runtime_error(std::string("CUDPReceiver::createDescriptor failed ") +
                                 std::strerror(errno));
    // Connecting the UDP socket lets send() and recv() work without an address and makes the
    // system report an unreachable port as ECONNREFUSED, which the receive loop relies on.
    if (!m_Socket.connect(remoteAddress, remotePort, ""))
        throw std::runtime_error(std::string("CUDPReceiver::connect socket failed ") + std::strerror(errno));
    // The receive loop reads until recv() has nothing left; on a blocking socket that last call
    // would hang and m_Stop would go unnoticed.
    if (!m_Socket.setNonBlockMode())
        throw std::runtime_error(std::string("CUDPReceiver::setNonBlockMode failed ") + std::strerror(errno));
    // The system's default receive buffer holds fewer datagrams than one key frame sends at once;
    // without room for the burst every key frame would lose packets and wait for resends.
    const int receiveBuffer = 4 << 20;
    (void)setsockopt(m_Socket.getDescriptor(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    if (!m_Socket.setSendLowWatermark(1))
        CoreLogError("%s::setSendLowWatermark failed: %s", GetPrefix(), std::strerror(errno));
    if (!m_Socket.setReceiveLowWatermark(1))
        CoreLogError("%s::setReceiveLowWatermark failed: %s", GetPrefix(), std::strerror(errno));
    // Started last, when every member the threads use is set up and nothing above can throw any
    // more. The observer may be called before the constructor returns.
    m_ReceiverThread = std::thread(&CUDPReceiver::ReceiverThread, this);
    m_NotifierThread = std::thread(&CUDPReceiver::NotifierThread, this);
}

CUDPReceiver::~CUDPReceiver()
{
    // The receiver notices this after its current poll, up to 500 ms while not connected. Never
    // destroy the object from an observer callback: a thread cannot join itself.
    m_Stop = true;
    if (m_ReceiverThread.joinable())
        m_ReceiverThread.join();
    {
        // m_Stop was set without the mutex, so the notifier may have just tested it and be about
        // to sleep. Taking the lock here makes sure that it is already waiting, or will test
        // again, when the signal comes.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_WakeUp.notify_all();
    }
    if (m_NotifierThread.joinable())
        m_NotifierThread.join();
}

uint16_t CUDPReceiver::GetLocalPort() const
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(m_Socket.getDescriptor(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void CUDPReceiver::OnSessionDescription(uint32_t codec, uint32_t vNum, uint32_t vDen, uint32_t aNum,
                                        uint32_t aDen, uint8_t channels)
{
    if (aDen == 0)
        return;
    m_Codec = codec;
    m_VideoRateNumerator = vNum;
    m_VideoRateDenominator = vDen;
    m_AudioRateNumerator = aNum;
    m_AudioRateDenominator = aDen;
    m_Channels = channels;
    m_Observer->mediaReceiverOnConnect(codec, vNum, vDen, aNum, aDen, channels);
}

void CUDPReceiver::OnDescriptionAccepted(const pvtp::SSessionDescription& d)
{
    uint32_t codec = d.codec;
    // An unknown codec is reported but does not end the stream: the connection goes on with the
    // fixed code below in place of the announced one.
    if (codec != pvtp::kCodecH264 && codec != pvtp::kCodecH265) {
        m_Observer->mediaReceiverOnDidFailWithError("Wrong video format received from source", -100);
        codec = 0x35363249;
    }
    OnSessionDescription(codec, d.videoRateNumerator, d.videoRateDenominator, d.audioRateNumerator,
                         d.audioRateDenominator, d.channels);
    m_Connected = true;
    m_BitRate.Resume();
    const uint8_t answer[2] = {0x01, 0x00};
    if (::send(m_Socket.getDescriptor(), answer, 2, 0) < 0) {
        const int err = errno;
        CoreLogError("%s:: fd: %d Connected send() error: %d - %s", GetPrefix(), m_Socket.getDescriptor(),
                     err, std::strerror(err));
    }
}

// Makes up for a lost first answer: the same two bytes go out again, but the observer is not told
// of a second connection.
void CUDPReceiver::OnDescriptionRepeated()
{
    const uint8_t answer[2] = {0x01, 0x00};
    (void)::send(m_Socket.getDescriptor(), answer, 2, 0);
}

// Only reports; the caller has to leave its loop. The observer gets the negated errno, so EBADF
// (9) arrives as -9.
void CUDPReceiver::Fail(const char* what, int error)
{
    CoreLogError("%s:: fd: %d %s error: %s", GetPrefix(), m_Socket.getDescriptor(), what,
                 std::strerror(error));
    m_Observer->mediaReceiverOnDidFailWithError(std::string(what) + " error: " + std::strerror(error),
                                                -error);
}

bool CUDPReceiver::WaitReadable(int timeoutMs, const char* what, bool& readable)
{
    pollfd p{m_Socket.getDescriptor(), POLLIN, 0};
    readable = false;
    const int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0) {
        if (Transient(errno))
            return true;
        Fail(what, errno);
        return false;
    }
    // A timeout and a transient error look the same to the caller: true, with nothing readable. A
    // pending socket error also counts as readable, and recv() then fetches it.
    readable = rc > 0;
    return true;
}

void CUDPReceiver::ReceiverThread()
{
    SetCurrentThreadName("UDPReceiverThread");
    m_Connected = false;
    std::vector<uint8_t> buffer(pvtp::kMaxDatagram);
    const auto now = [this] { return int64_t(m_Clock.NowNs()); };
    m_Core = std::make_unique<pvtp::CReceiverCore>(m_Config, GetPrefix(), static_cast<IListener*>(this),
                                                   static_cast<pvtp::IFrameListener*>(this), now());
    // Built once, so every repeated hello carries the same session number.
    const auto hello = pvtp::BuildHello(NextClientSessionNumber(), m_Config);
    std::vector<uint8_t> feedback(pvtp::kMaxFeedback);
    const int fd = m_Socket.getDescriptor();

    while (!m_Stop) {
        bool readable = false;
        if (!m_Connected) {
            if (::send(fd, hello.data(), hello.size(), 0) < 0 && !Transient(errno)) {
                Fail("Non Connected send()", errno);
                break;
            }
            if (!WaitReadable(500, "Non Connected select()", readable))
                break;
            if (!readable)
                continue;
        }
        // Right after a first reply this returns at once, since the datagram is still unread.
        // Later the 25 ms limit keeps EndPass and its feedback running while the camera is silent.
        if (!WaitReadable(25, "recv select()", readable))
            break;
        bool refused = false;
        // At most 50 datagrams a pass, so that a steady flow cannot hold up feedback, frames or
        // the stop check.
        for (int i = 0; i < 50 && readable; ++i) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            // Ends the burst on a drained socket, an error, or a datagram of one byte or less;
            // anything behind it waits for the next pass. errno is looked at only when n is
            // negative, as otherwise it is stale.
            if (n <= 1) {
                refused = n < 0 && errno == ECONNREFUSED;
                break;
            }
            m_Core->ParseDatagram(buffer.data(), size_t(n), now());
        }
        // Nobody listens at the camera's port (it restarts its sender): pace the loop instead of
        // spinning on the refusals.
        if (refused)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const size_t size = m_Core->EndPass(feedback.data(), now());
        // A failed send is only logged, because the core repeats requests that stay
        // unacknowledged.
        if (size && ::send(fd, feedback.data(), size, 0) < 0) {
            const int err = errno;
            CoreLogError("%s:: fd: %d Ping send() error: %s", GetPrefix(), fd, std::strerror(err));
        }
        HandOff();
    }
    // Reached on stop or after a fatal error. Nothing restarts this thread, so streaming again
    // takes a new receiver.
    m_Connected = false;
    m_Socket.close();
    m_BitRate.Pause();
}

void CUDPReceiver::OnFrame(pvtp::EStream stream, uint32_t sessionId, const pvtp::FrameInfoPtr& frame)
{
    (stream == pvtp::kAudio ? m_AudioReady : m_VideoReady).emplace_back(sessionId, frame);
}

void CUDPReceiver::HandOff()
{
    if (m_AudioReady.empty() && m_VideoReady.empty())
        return;
    // Splicing relinks list nodes without copying frames, so the lock is held briefly and the
    // ready lists are left empty for the next pass. The counters are copied here too, which keeps
    // the notifier away from m_Core.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_AudioQueue.splice(m_AudioQueue.end(), m_AudioReady);
    m_VideoQueue.splice(m_VideoQueue.end(), m_VideoReady);
    const pvtp::SFrameCounters audio = m_Core->FrameCounters(pvtp::kAudio);
    const pvtp::SFrameCounters video = m_Core->FrameCounters(pvtp::kVideo);
    m_Statistics.audioFramesLost = audio.lost;
    m_Statistics.videoFramesLost = video.lost;
    m_Statistics.audioFramesRecovered = audio.recovered;
    m_Statistics.videoFramesRecovered = video.recovered;
    m_WakeUp.notify_one();
}

void CUDPReceiver::NotifierThread()
{
    SetCurrentThreadName("UDPRecieverObserverNotifierThread");
    for (;;) {
        Queue audio, video;
        MediaReceiverStatistics statistics;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_WakeUp.wait(lock, [this] { return m_Stop || !m_AudioQueue.empty() || !m_VideoQueue.empty(); });
            // Stopping wins over queued frames: what is still in the queues is not delivered.
            if (m_Stop)
                return;
            // Swapping into local lists lets the observer run without the lock. While it is busy
            // the receiver keeps queueing, and those frames form the next batch.
            audio.swap(m_AudioQueue);
            video.swap(m_VideoQueue);
            statistics = m_Statistics;
        }
        for (auto& e : audio) {
            CEncodedFrame frame(e.second->timestamp, e.second->data, true);
            m_Observer->mediaReceiverOnAudioPacket(frame, e.first);
            m_BitRate.AddBytes(frame.GetSize());
        }
        for (auto& e : video) {
            CEncodedFrame frame(e.second->timestamp, e.second->data, e.second->keyFrame);
            m_Observer->mediaReceiverOnVideoPacket(frame, e.first);
            m_BitRate.AddBytes(frame.GetSize());
        }
        const uint64_t now = m_Clock.NowNs();
        // Tested only after a batch, so an idle stream reports nothing. With batches at 2.9 s and
        // 3.1 s the report goes out at 3.1 s, and the next is due from 6.1 s. The observer gets a
        // pointer to a local, valid only during the call.
        if (now - m_LastReportNs >= 3000000000ull) {
            m_LastReportNs = now;
            statistics.receivedKbitsPerSecond = m_BitRate.GetKbitsPerSecond();
            m_Observer->mediaReceiverOnStatistics(&statistics);
        }
    }
}
