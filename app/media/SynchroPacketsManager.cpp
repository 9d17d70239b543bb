/*
 * Sends clock probes to the registered inputs and pairs the answers with their requests by packet
 * identifier. The writer thread picks one input per pass and sends to it, the poller's callbacks
 * file answers with their input, and the reader thread matches them and tells the observer.
 * m_Mutex guards the input map and the stop flag. Both threads work on their own copy of the map,
 * renewed through a refresh flag, so sending and matching run without that lock. An input keeps
 * answers and requests under separate mutexes that are never held together.
 */
#include "media/SynchroPacketsManager.h"

#include "media/LogStream.h"
#include "media/ThreadName.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>

namespace {
// Shared by every manager of the process; starts at 1 and is incremented before each use.
std::atomic<uint64_t> g_PacketId{1};

constexpr auto kSendInterval = std::chrono::milliseconds(100);
// Compared with <=, so an input stays in the favoured group until its twentieth request has gone
// out.
constexpr uint32_t kFewRequests = 19;
constexpr int kNetServiceTypeVoice = 4;
} // namespace

// ---- CSyncInput ----

CSyncInput::CSyncInput(const std::string& localAddress, const std::string& remoteAddress, uint16_t localPort,
                       uint16_t remotePort, uint32_t syncSessionId, uint16_t inputId,
                       uint32_t roundTripLimitMs, const std::string& name)
    : ILogEntity(name, "CSyncInput"), m_RoundTripLimitMs(roundTripLimitMs), m_Socket(localAddress, localPort),
      m_LocalAddress(localAddress), m_RemoteAddress(remoteAddress), m_InputId(inputId),
      m_SyncSessionId(syncSessionId), m_LocalPort(localPort), m_RemotePort(remotePort)
{
    // Each step goes on after a failure; later sends then fail and are reported.
    if (!m_Socket.createDescriptor())
        CoreLogError("%s::Create Descriptor Socket fails ip:[%s] port:[%d]", GetPrefix(),
                     localAddress.c_str(), int(localPort));
    m_Socket.setNetServiceType(kNetServiceTypeVoice);
    if (!m_Socket.bind(localAddress, localPort))
        CoreLogError("%s::Bind Socket fails ip:[%s] port:[%d]", GetPrefix(), localAddress.c_str(),
                     int(localPort));
    if (!m_Socket.connect(remoteAddress, remotePort, ""))
        CoreLogError("%s::Connect Socket fails ip:[%s] port:[%d]", GetPrefix(), remoteAddress.c_str(),
                     int(remotePort));
    m_Socket.setNonBlockMode();
    m_Socket.setReuseAddress(1);
    m_LastSendTime = m_Clock.NowNs();
    m_RequestsSent = 0;
}

uint64_t CSyncInput::GetRequestsSent()
{
    // Locked because a caller that got the input from GetInput may read the count while the writer
    // thread is sending.
    std::lock_guard<std::mutex> lock(m_RequestsMutex);
    return m_RequestsSent;
}

uint64_t CSyncInput::GetLastSendTime()
{
    std::lock_guard<std::mutex> lock(m_RequestsMutex);
    return m_LastSendTime;
}

size_t CSyncInput::GetPendingRequests()
{
    std::lock_guard<std::mutex> lock(m_RequestsMutex);
    return m_Requests.size();
}

void CSyncInput::RecordRequest(const SSyncPacket& request)
{
    std::lock_guard<std::mutex> lock(m_RequestsMutex);
    // A camera that stops answering must not make the map grow: drop what is too old to be
    // useful and keep the newest requests only. Identifiers grow, so the first is the oldest.
    while (!m_Requests.empty()) {
        const SSyncPacket& oldest = m_Requests.begin()->second;
        // The first comparison keeps the unsigned subtraction from wrapping: a request stamped
        // earlier than the oldest one would otherwise look expired.
        const bool expired = request.sendTimeNs > oldest.sendTimeNs &&
                             request.sendTimeNs - oldest.sendTimeNs > kRequestExpiryNs;
        // With 64 fresh requests held, one pass erases the oldest, 63 remain, and the insert below
        // brings the map back to 64.
        if (!expired && m_Requests.size() < kMaxRequests)
            break;
        m_Requests.erase(m_Requests.begin());
    }
    m_Requests[request.packetId] = request;
}

void CSyncInput::ForgetRequest(uint64_t packetId)
{
    std::lock_guard<std::mutex> lock(m_RequestsMutex);
    m_Requests.erase(packetId);
}

int CSyncInput::Send(const SSyncPacket& request)
{
    // Recorded first: on loopback the answer can be back before send() returns.
    RecordRequest(request);
    uint8_t bytes[SSyncPacket::kSize];
    request.Serialize(bytes);
    if (send(m_Socket.getDescriptor(), bytes, SSyncPacket::kRequestSize, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(SSyncPacket::kRequestSize)) {
        // EIO covers a failure that left errno at 0, since 0 would read as success. The value is
        // saved before ForgetRequest, whose calls could change errno.
        const int err = errno ? errno : EIO;
        ForgetRequest(request.packetId);
        return err;
    }
    // Only a completed send moves the time and the count, the two figures ChooseInput works from.
    std::lock_guard<std::mutex> lock(m_RequestsMutex);
    m_LastSendTime = m_Clock.NowNs();
    ++m_RequestsSent;
    return 0;
}

// onPacket calls this with m_Mutex held, so the lock order is m_Mutex, then m_AnswersMutex. Taking
// m_Mutex while holding m_AnswersMutex could deadlock.
bool CSyncInput::StoreAnswer(std::unique_ptr<CSyncPacket>& answer)
{
    std::lock_guard<std::mutex> lock(m_AnswersMutex);
    if (m_Answers.size() >= kMaxAnswers)
        return false;
    // The key goes in with an empty value first, so that a duplicate is noticed before the answer
    // is moved and the caller still owns it on false.
    auto inserted = m_Answers.emplace(answer->GetPacketId(), nullptr);
    if (!inserted.second)
        return false;
    inserted.first->second = std::move(answer);
    return true;
}

void CSyncInput::MatchAnswers(SynchroPacketsManagerObserver* observer)
{
    std::map<uint64_t, std::unique_ptr<CSyncPacket>> answers;
    {
        // Swapping the whole map out keeps the lock short, and new answers can be stored while
        // this batch is matched.
        std::lock_guard<std::mutex> lock(m_AnswersMutex);
        answers.swap(m_Answers);
    }
    for (auto& [packetId, answer] : answers) {
        SSyncPacket request;
        {
            std::lock_guard<std::mutex> lock(m_RequestsMutex);
            auto found = m_Requests.find(packetId);
            // No request under this identifier means that it expired, was pushed out by newer ones
            // or has been answered already; the answer is then dropped silently.
            if (found == m_Requests.end())
                continue;
            request = found->second;
            // Erasing on the first match makes a repeated answer find nothing, so one request
            // gives at most one report.
            m_Requests.erase(found);
        }
        const uint64_t& sendNs = request.sendTimeNs;
        const uint64_t& arrivalNs = answer->GetArrivalTime();
        // Two's-complement difference: defined for any pair of stamps.
        const int64_t roundTripNs = static_cast<int64_t>(arrivalNs - sendNs);
        // Division truncates toward zero. 50,999,999 ns becomes 50 ms and still meets a limit of
        // 50; -999,999 ns becomes 0 and passes as well. From -1,000,000 ns down the pair is logged
        // and not reported, which also keeps a negative value out of the unsigned cast below.
        const int64_t roundTripMs = roundTripNs / 1000000;
        if (roundTripNs > -1000000) {
            // No lock is held here, so the observer may call back into the manager. It runs on the
            // reader thread, and a slow one delays the matching for all inputs.
            if (static_cast<uint64_t>(roundTripMs) <= m_RoundTripLimitMs && observer)
                observer->onSynchroPacketReady(m_InputId, answer->GetTimestamp(), sendNs, arrivalNs);
        } else {
            CoreLogError("CSynchroPacketsManager::onClientDataReceive(): packet_id:[%llu] - diff:[%lld]ms "
                         "request_time():[%llu] receive_time():[%llu] ",
                         static_cast<unsigned long long>(packetId), static_cast<long long>(roundTripMs),
                         static_cast<unsigned long long>(sendNs / 1000000),
                         static_cast<unsigned long long>(arrivalNs / 1000000));
        }
    }
}

// ---- CSynchroPacketsManager ----

uint64_t CSynchroPacketsManager::NextPacketId()
{
    // fetch_add returns the old value, so adding 1 gives the caller the value just stored: 1
    // becomes 2 and 2 is returned. The atomic step keeps identifiers distinct across managers and
    // threads.
    return g_PacketId.fetch_add(1) + 1;
}

// The observer is kept as a plain pointer and is called from the writer thread, the reader thread
// and the poller's callbacks, so it must outlive the manager.
CSynchroPacketsManager::CSynchroPacketsManager(SynchroPacketsManagerObserver* observer) : m_Observer(observer)
{
    m_Poller = std::make_unique<CPollingKQueue>(this);
    m_WriterThread = std::thread(&CSynchroPacketsManager::WriteThreadEntryPoint, this);
    m_ReaderThread = std::thread(&CSynchroPacketsManager::ReadThreadEntryPoint, this);
}

CSynchroPacketsManager::~CSynchroPacketsManager()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& [id, input] : m_Inputs)
            m_Poller->RemoveEvent(static_cast<uint16_t>(input->GetDescriptor()));
        m_Inputs.clear();
        // Set under the mutex so that neither thread can test the flag, miss the change and then
        // sleep through the notification.
        m_Stop = true;
    }
    m_Condition.notify_all();
    m_WriterThread.join();
    m_ReaderThread.join();
    // The poller goes last, while the mutex and the map its callbacks use still exist. A late
    // callback finds the map empty or sees m_Stop.
    m_Poller.reset();
}

void CSynchroPacketsManager::AddInput(const std::string& localAddress, const std::string& remoteAddress,
                                      uint16_t localPort, uint16_t remotePort, uint32_t syncSessionId,
                                      uint16_t inputId, uint32_t roundTripLimitMs, const std::string& name)
{
    // Built before the lock is taken, so opening the socket does not hold up the other threads. If
    // the identifier is taken, this new input is discarded on return; call RemoveInput first to
    // replace one.
    auto input = std::make_shared<CSyncInput>(localAddress, remoteAddress, localPort, remotePort,
                                              syncSessionId, inputId, roundTripLimitMs, name);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto stored = m_Inputs.emplace(inputId, input).first; // a taken identifier keeps its input
        m_Poller->AddEvent(static_cast<uint16_t>(stored->second->GetDescriptor()));
        // There is one flag per thread because each clears its own on reading; with a shared flag,
        // the first to look would leave the other with an old copy.
        m_WriterRefresh.store(true);
        m_ReaderRefresh.store(true);
    }
    m_Condition.notify_all();
}

void CSynchroPacketsManager::RemoveInput(uint16_t inputId)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto found = m_Inputs.find(inputId);
        if (found == m_Inputs.end())
            return;
        // Has to come before the erase, as the descriptor is read from the input.
        m_Poller->RemoveEvent(static_cast<uint16_t>(found->second->GetDescriptor()));
        m_Inputs.erase(found);
        m_WriterRefresh.store(true);
        m_ReaderRefresh.store(true);
    }
    m_Condition.notify_all();
}

std::shared_ptr<CSyncInput> CSynchroPacketsManager::GetInput(uint16_t inputId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_Inputs.find(inputId);
    return found == m_Inputs.end() ? nullptr : found->second;
}

// The caller must hold m_Mutex, and the iterator is valid only while it does. Descriptors are
// compared as 16-bit values, the form in which the poller reports them.
CSynchroPacketsManager::Inputs::iterator CSynchroPacketsManager::FindByDescriptor(uint16_t fd)
{
    for (auto it = m_Inputs.begin(); it != m_Inputs.end(); ++it) {
        if (static_cast<uint16_t>(it->second->GetDescriptor()) == fd)
            return it;
    }
    return m_Inputs.end();
}

void CSynchroPacketsManager::SendRequest(CSyncInput& input)
{
    SSyncPacket request;
    request.magic = SSyncPacket::kMagicValue;
    request.sessionId = input.GetSyncSessionId();
    request.packetId = NextPacketId();
    // Stamped as late as possible, so that little besides the send itself is counted in the round
    // trip.
    request.sendTimeNs = m_Clock.NowNs();
    const int err = input.Send(request);
    if (err == 0)
        return;
    CoreLogError(
        "CSynchroPacketsManager::WriteThreadEntryPoint() send to input:[%s] - fd:[%d] failed: [%d] - [%s]",
        input.GetPrefix(), input.GetDescriptor(), err, strerror(err));
    if (m_Observer)
        m_Observer->onSynchroInputError(input.GetId(), err);
}

int CSynchroPacketsManager::ChooseInput(const std::vector<SInputLoad>& inputs)
{
    const SInputLoad* chosen = nullptr;
    for (const SInputLoad& in : inputs) {
        // With 20, 5 and 19 requests sent, the input with 5 is chosen. The strict comparison keeps
        // the earlier entry on a tie.
        if (in.requestsSent <= kFewRequests && (!chosen || in.requestsSent < chosen->requestsSent))
            chosen = &in;
    }
    if (!chosen) {
        // Reached when all inputs have sent at least 20. With last sends at 900 and 400, the one
        // at 400 is chosen, which makes the inputs take turns.
        for (const SInputLoad& in : inputs) {
            if (!chosen || in.lastSendNs < chosen->lastSendNs)
                chosen = &in;
        }
    }
    return chosen ? chosen->id : -1;
}

void CSynchroPacketsManager::WriteThreadEntryPoint()
{
    SetCurrentThreadName("WriteSynchroPacketsManagerThread");
    Inputs inputs;
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + kSendInterval;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            // The predicate looks at m_Stop alone, so notifications meant for the reader do not
            // shorten the interval. One request leaves per pass, and the inputs share these slots.
            m_Condition.wait_until(lock, deadline, [this] { return m_Stop; });
            if (m_Stop)
                return;
            if (m_WriterRefresh.exchange(false))
                inputs = m_Inputs;
        }

        std::vector<SInputLoad> loads;
        loads.reserve(inputs.size());
        for (auto& [id, input] : inputs)
            loads.push_back({id, input->GetRequestsSent(), input->GetLastSendTime()});
        const int chosenId = ChooseInput(loads);
        // at() cannot throw, because the identifier comes from this same copy. The copy also keeps
        // a removed input alive until the next refresh.
        CSyncInput* chosen = chosenId < 0 ? nullptr : inputs.at(uint16_t(chosenId)).get();
        if (chosen)
            SendRequest(*chosen);
    }
}

void CSynchroPacketsManager::ReadThreadEntryPoint()
{
    SetCurrentThreadName("ReadSynchroPacketsManagerThread");
    Inputs inputs;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            // A predicate, so that a stop or an answer that came while matching is not missed.
            m_Condition.wait(lock, [this] { return m_Stop || m_ReaderRefresh.load() || m_AnswersPending; });
            if (m_Stop)
                return;
            // Refreshed also when the last input went, so that it is released at once.
            if (m_ReaderRefresh.exchange(false))
                inputs = m_Inputs;
            // Cleared under the lock before matching, so an answer stored during the matching sets
            // it again and causes another pass.
            m_AnswersPending = false;
        }
        for (auto& [id, input] : inputs)
            input->MatchAnswers(m_Observer);
    }
}

void CSynchroPacketsManager::onPacket(uint16_t fd, std::unique_ptr<CSyncPacket>& packet)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto found = FindByDescriptor(fd);
        // A refused answer, being a duplicate or one too many, stays with the caller and does not
        // start a matching pass.
        if (found != m_Inputs.end() && found->second->StoreAnswer(packet))
            m_AnswersPending = true;
    }
    m_Condition.notify_all();
}

void CSynchroPacketsManager::onClosed(uint16_t fd)
{
    uint16_t inputId = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto found = FindByDescriptor(fd);
        if (found == m_Inputs.end() || m_Stop)
            return;
        // Copied out before the erase, because the observer is told only after the lock is
        // released.
        inputId = found->first;
        m_Inputs.erase(found);
        m_WriterRefresh.store(true);
        m_ReaderRefresh.store(true);
    }
    m_Condition.notify_all();
    if (inputId != 65535 && m_Observer)
        m_Observer->onSynchroInputDisconnected(inputId);
}

void CSynchroPacketsManager::onError(uint16_t fd, int err)
{
    uint16_t inputId = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Stop)
            return;
        auto found = FindByDescriptor(fd);
        if (found != m_Inputs.end())
            inputId = found->first;
    }
    // The manager keeps the input after an error, unlike after onClosed, so the probing goes on.
    if (m_Observer)
        m_Observer->onSynchroInputError(inputId, err);
}
