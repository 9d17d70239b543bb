// Receiver, relay and simulated sender wired together on loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "camera_sim/pvtp/PvtpSender.h"
#include "media/pvtp/UDPReceiver.h"
#include "relay/UdpRelay.h"

namespace pvtpe2e {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Records what the receiver reports so a test can check it later. The callbacks and the test share
// the fields under `m`, so hold `m` to read them directly. Only Add signals `cv`, which makes
// WaitFor suited to conditions on `video` and `audio`.
class CCollector : public IMediaReceiverObserver
{
public:
    struct Frame
    {
        Bytes data;
        bool key;
        uint64_t timestamp;
    };
    void mediaReceiverOnConnect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t) override
    {
        std::lock_guard<std::mutex> l(m);
        ++connects;
    }
    void mediaReceiverOnVideoPacket(CEncodedFrame& f, uint32_t) override { Add(video, f); }
    void mediaReceiverOnAudioPacket(CEncodedFrame& f, uint32_t) override { Add(audio, f); }
    void mediaReceiverOnDidFailWithError(const std::string&, int32_t code) override
    {
        std::lock_guard<std::mutex> l(m);
        errors.push_back(code);
    }
    void mediaReceiverOnStatistics(const MediaReceiverStatistics* s) override
    {
        std::lock_guard<std::mutex> l(m);
        statistics = *s;
    }
    // `done` runs with `m` already held, so it must read the fields without locking again. The
    // result is what `done` says at the end, even after a timeout.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, timeout, done);
    }

    std::mutex m;
    std::condition_variable cv;
    int connects = 0;
    std::vector<Frame> video, audio;
    std::vector<int32_t> errors;
    MediaReceiverStatistics statistics;

private:
    void Add(std::vector<Frame>& to, CEncodedFrame& f)
    {
        std::lock_guard<std::mutex> l(m);
        // The bytes are copied out, so a stored Frame stays usable after the callback returns.
        to.push_back({Bytes(f.GetData(), f.GetData() + f.GetSize()), f.IsKeyFrame(), f.GetTimestamp()});
        cv.notify_all();
    }
};

// Polls `done` until it holds or `timeout` passed; for state that no one signals.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // `done` is tested before the clock, so it runs at least once even with a zero timeout, and
    // once more after the last sleep. No lock is held for it.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Seeded frames of realistic shape: a key frame every 30, larger than the others.
inline std::vector<Bytes> MakeClip(size_t frames, uint32_t seed, size_t keySize = 30000,
                                   size_t frameSize = 4000)
{
    // One generator feeds both sizes and bytes, so the same arguments give the same clip, and a
    // test can rebuild what it sent.
    std::mt19937 rng(seed);
    std::vector<Bytes> clip;
    for (size_t i = 0; i < frames; ++i) {
        const size_t base = i % 30 == 0 ? keySize : frameSize;
        // Sizes run from half of `base` to just under one and a half times it: 15000 to 44999
        // bytes for a default key frame, 2000 to 5999 for the others. `base` must not be zero.
        Bytes b(base / 2 + rng() % base);
        for (auto& x : b)
            x = uint8_t(rng());
        clip.push_back(std::move(b));
    }
    return clip;
}

struct SLink
{
    std::unique_ptr<camera_sim::CPvtpSender> sender;
    std::unique_ptr<relay::CUdpRelay> relay;
    std::unique_ptr<CUDPReceiver> receiver;

    // Sender, relay in front of it, and a receiver that talks to the relay.
    SLink(CCollector& observer, const camera_sim::SPvtpSenderOptions& options,
          const relay::SImpairment& toReceiver, const relay::SImpairment& toSender, uint64_t seed,
          double latencyMs = 200)
    {
        // Each step needs the port of the one before: the relay forwards to the sender's, the
        // receiver connects to the relay's. `observer` is handed over by address and must outlive
        // the link.
        sender = std::make_unique<camera_sim::CPvtpSender>(options);
        relay::SConfig rc;
        rc.seed = seed;
        rc.serverPort = sender->Port();
        rc.toServer = toSender;
        rc.toClient = toReceiver;
        relay = std::make_unique<relay::CUdpRelay>(rc);
        receiver = std::make_unique<CUDPReceiver>(&observer, "127.0.0.1", "127.0.0.1", relay->Port(), "sim",
                                                  CUDPReceiver::ConfigForLatency(latencyMs));
    }
    ~SLink()
    {
        // Taken down in the reverse order of construction, so the receiver goes while the relay
        // and sender still exist.
        receiver.reset();
        relay.reset();
        sender.reset();
    }
};

} // namespace pvtpe2e
