// The one thread that waits for the clock probe's sockets, drains their 24-byte answers and
// stamps each with the host time at which the wait ended.
#pragma once

#include "media/MachClock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

class CSyncPacket;

class IPollingManager
{
public:
    class IObserver
    {
    public:
        virtual void onClosed(uint16_t fd) = 0;
        virtual void onError(uint16_t fd, int err) = 0;
        // The observer may take the packet over by moving it out.
        virtual void onPacket(uint16_t fd, std::unique_ptr<CSyncPacket>& packet) = 0;
        virtual ~IObserver() = default;
    };

    explicit IPollingManager(IObserver* observer) : m_Observer(observer) {}
    virtual ~IPollingManager() = default;
    virtual bool AddEvent(uint16_t fd) = 0;
    virtual bool RemoveEvent(uint16_t fd) = 0;

protected:
    IObserver* m_Observer;
};

// A non-blocking pipe whose one byte ends the poller's wait.
class CPollBreaker
{
public:
    CPollBreaker(); // throws std::runtime_error
    virtual ~CPollBreaker();

    int GetReadFd() const { return m_ReadFd; }
    void Break();

private:
    int m_ReadFd = -1;
    int m_WriteFd = -1;
};

class CPollingManagerBase : public IPollingManager
{
public:
    explicit CPollingManagerBase(IObserver* observer) : IPollingManager(observer) {}

protected:
    // Drains one readable socket; poller thread only.
    virtual void OnReadable(uint16_t fd, const uint64_t& arrivalNs);

    // Receives only while the descriptor is registered, so that a descriptor removed (and perhaps
    // closed and reused) by another thread is never read. Returns -1 with errno ENOENT otherwise.
    long ReceiveIfWatched(int fd, void* buffer, size_t size);

    CPollBreaker m_Breaker;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;

    // Guards the registered set and the registration calls.
    std::mutex m_WatchMutex;
    std::set<int> m_Watched;
};

class CPollingKQueue : public CPollingManagerBase
{
public:
    explicit CPollingKQueue(IObserver* observer);
    ~CPollingKQueue() override;

    bool AddEvent(uint16_t fd) override;
    bool RemoveEvent(uint16_t fd) override;

    // Whether the thread runs (false when the kqueue could not be made).
    bool IsRunning() const { return m_Thread.joinable(); }

private:
    void ThreadEntryPoint();
    bool Change(uint16_t fd, bool add);

    int m_Kq = -1; // guarded by m_WatchMutex; -1 once the thread has closed it
    std::atomic<int32_t> m_Count{0};
};
