// A receiver core in simulated time, with a camera that writes records for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "PvtpTestRecords.h"

namespace pvtptest {

// Everything that leaves the core: the descriptions it accepted or saw repeated, and the frames
// it finished, with their session ids.
class CRecordingListener : public pvtp::CReceiverCore::IListener, public pvtp::IFrameListener
{
public:
    void OnDescriptionAccepted(const pvtp::SSessionDescription& d) override
    {
        ++accepted;
        last = d;
    }
    void OnDescriptionRepeated() override { ++repeated; }
    void OnFrame(pvtp::EStream stream, uint32_t sessionId, const pvtp::FrameInfoPtr& frame) override
    {
        frames[stream].push_back(frame);
        sessions[stream].push_back(sessionId);
    }

    int accepted = 0;
    int repeated = 0;
    pvtp::SSessionDescription last;
    std::vector<pvtp::FrameInfoPtr> frames[2];
    std::vector<uint32_t> sessions[2];
};

class CoreFixture : public ::testing::Test
{
protected:
    using Core = pvtp::CReceiverCore;

    static constexpr int64_t kMs = 1000000;

    void Make(pvtp::SWidths widths = {}, uint32_t variant = 0, bool statistics = false, bool describe = true)
    {
        config.frameDelayMs = 133;
        config.keyFrameDelayMs = 266;
        w = widths;
        core.reset();
        listener = CRecordingListener{};
        core = std::make_unique<Core>(config, "cam:UDPReceiver", &listener, &listener, now);
        if (describe)
            Feed(DescriptionRecord(FullDescription(widths, variant, statistics)));
    }
    void Feed(const Bytes& datagram) { core->ParseDatagram(datagram.data(), datagram.size(), now); }
    void At(int64_t ms) { now = ms * kMs; }

    void Start(uint8_t selector, uint64_t startPacket, uint32_t id)
    {
        Feed(Record(pvtp::kSessionStart, selector, w, 0, StartPayload(w, startPacket, id)));
    }
    // A head record (type 9, 11 or 13) carrying `bytes` of a frame of `size` bytes.
    Bytes Head(uint8_t type, uint64_t packet, uint64_t frame, uint64_t ts, uint64_t size, uint64_t fragment,
               const Bytes& bytes)
    {
        return Record(type, 3, w, packet, HeadPayload(w, frame, ts, size, fragment, bytes));
    }
    Bytes Fragment(uint8_t type, uint64_t packet, uint64_t fragment, const Bytes& bytes)
    {
        return Record(type, 0, w, packet, FragmentPayload(w, fragment, bytes));
    }
    // Output pass, then takes every frame of the stream finished since the last call.
    std::vector<pvtp::FrameInfoPtr> Output(pvtp::EStream s = pvtp::kVideo)
    {
        core->OutputFrames(s, now);
        return Delivered(s);
    }
    // Takes the frames of the stream finished so far, without an output pass.
    std::vector<pvtp::FrameInfoPtr> Delivered(pvtp::EStream s = pvtp::kVideo)
    {
        std::vector<pvtp::FrameInfoPtr> out;
        out.swap(listener.frames[s]);
        listener.sessions[s].clear();
        return out;
    }
    Bytes Feedback()
    {
        Bytes buf(pvtp::kMaxFeedback + 16, 0xEE);
        const size_t n = core->BuildFeedback(buf.data(), now);
        EXPECT_LE(n, pvtp::kMaxFeedback);
        buf.resize(n);
        return buf;
    }

    pvtp::SConfig config;
    pvtp::SWidths w;
    CRecordingListener listener;
    std::unique_ptr<Core> core;
    int64_t now = 0;
};

} // namespace pvtptest
