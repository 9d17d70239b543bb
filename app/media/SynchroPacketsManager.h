// The clock probe: ten requests a second to each camera's clock-probe responder, each answer
// paired with the host times of its request and its arrival, and reported when its round trip
// is within the input's limit.
#pragma once

#include "media/LogEntity.h"
#include "media/MachClock.h"
#include "media/PollingManager.h"
#include "media/Socket.h"
#include "media/SyncPacket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SynchroPacketsManagerObserver
{
public:
    // A send or a receive of the input failed.
    virtual void onSynchroInputError(uint16_t inputId, int err) = 0;
    // The input's socket read empty and the input was dropped.
    virtual void onSynchroInputDisconnected(uint16_t inputId) = 0;
    // Both times in host nanoseconds; the camera's time stamp as it came.
    virtual void onSynchroPacketReady(uint16_t inputId, uint64_t cameraTimestamp, const uint64_t& requestNs,
                                      const uint64_t& arrivalNs) = 0;

protected:
    ~SynchroPacketsManagerObserver() = default;
};

// One probed camera: its connected socket, the requests in flight and the answers not yet matched.
class CSyncInput : public ILogEntity
{
public:
    // Requests older than this can no longer be matched usefully and are dropped.
    static constexpr uint64_t kRequestExpiryNs = 2000000000ull;
    // At most this many requests and this many answers are held.
    static constexpr size_t kMaxRequests = 64;
    static constexpr size_t kMaxAnswers = 64;

    CSyncInput(const std::string& localAddress, const std::string& remoteAddress, uint16_t localPort,
               uint16_t remotePort, uint32_t syncSessionId, uint16_t inputId, uint32_t roundTripLimitMs,
               const std::string& name);
    ~CSyncInput() override = default;

    uint16_t GetId() const { return m_InputId; }
    uint32_t GetSyncSessionId() const { return m_SyncSessionId; }
    int GetDescriptor() const { return m_Socket.getDescriptor(); }
    uint16_t GetLocalPort() const { return m_LocalPort; }
    uint16_t GetRemotePort() const { return m_RemotePort; }
    const std::string& GetRemoteAddress() const { return m_RemoteAddress; }
    uint64_t GetRequestsSent();
    uint64_t GetLastSendTime();
    size_t GetPendingRequests();

    // Records the request, then sends its first 16 bytes. Returns 0 or the errno of the send;
    // a request that could not be sent is forgotten.
    int Send(const SSyncPacket& request);

    // Takes the answer over unless one for the same request is waiting already (or too many are).
    bool StoreAnswer(std::unique_ptr<CSyncPacket>& answer);

    // Pairs the waiting answers with their requests and reports those within the limit.
    void MatchAnswers(SynchroPacketsManagerObserver* observer);

    // Keeps a request as if it had been sent (the send bookkeeping without the socket).
    void RecordRequest(const SSyncPacket& request);

private:
    void ForgetRequest(uint64_t packetId);

    const uint32_t m_RoundTripLimitMs;
    UDPSocket m_Socket;
    CMachClock m_Clock;

    std::mutex m_AnswersMutex;
    std::map<uint64_t, std::unique_ptr<CSyncPacket>> m_Answers;
    std::mutex m_RequestsMutex;
    std::map<uint64_t, SSyncPacket> m_Requests;

    const std::string m_LocalAddress;
    const std::string m_RemoteAddress;
    const uint16_t m_InputId;
    const uint32_t m_SyncSessionId;
    const uint16_t m_LocalPort;
    const uint16_t m_RemotePort;
    uint64_t m_LastSendTime = 0;
    uint64_t m_RequestsSent = 0;
};

class CSynchroPacketsManager : public IPollingManager::IObserver
{
public:
    explicit CSynchroPacketsManager(SynchroPacketsManagerObserver* observer);
    ~CSynchroPacketsManager() override;

    void AddInput(const std::string& localAddress, const std::string& remoteAddress, uint16_t localPort,
                  uint16_t remotePort, uint32_t syncSessionId, uint16_t inputId, uint32_t roundTripLimitMs,
                  const std::string& name);
    void RemoveInput(uint16_t inputId);

    // The input stored under the identifier, if any.
    std::shared_ptr<CSyncInput> GetInput(uint16_t inputId);

    // The next packet identifier of the process (the first is 2).
    static uint64_t NextPacketId();

    struct SInputLoad
    {
        uint16_t id;
        uint64_t requestsSent;
        uint64_t lastSendNs;
    };
    // The input the writer serves next, by identifier order: among those that sent 19 requests or
    // fewer the one with the fewest, otherwise the one that sent longest ago; ties to the lowest
    // identifier. -1 without inputs.
    static int ChooseInput(const std::vector<SInputLoad>& inputs);

    void onClosed(uint16_t fd) override;
    void onError(uint16_t fd, int err) override;
    void onPacket(uint16_t fd, std::unique_ptr<CSyncPacket>& packet) override;

private:
    using Inputs = std::map<uint16_t, std::shared_ptr<CSyncInput>>;

    void WriteThreadEntryPoint();
    void ReadThreadEntryPoint();
    void SendRequest(CSyncInput& input);
    Inputs::iterator FindByDescriptor(uint16_t fd);

    SynchroPacketsManagerObserver* m_Observer;
    bool m_Stop = false;
    CMachClock m_Clock;
    std::atomic<bool> m_WriterRefresh{false};
    std::atomic<bool> m_ReaderRefresh{false};
    bool m_AnswersPending = false;
    std::mutex m_Mutex;
    Inputs m_Inputs;
    std::condition_variable m_Condition;
    std::thread m_WriterThread;
    std::thread m_ReaderThread;
    std::unique_ptr<CPollingKQueue> m_Poller;
};
