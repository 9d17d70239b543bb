// A receiver core in simulated time, with a camera that writes records for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "PvtpTestRecords.h"

namespace pvtptest {

class CRecordingListener : public pvtp::CReceiverCore::IListener
{
public:
    void OnDescriptionAccepted(const pvtp::SSessionDescription& d) override
    {
        ++accepted;
        last = d;
    }
    void OnDescriptionRepeated() override { ++repeated; }

    int accepted = 0;
    int repeated = 0;
    pvtp::SSessionDescription last;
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
        listener = CRecordingListener{};
        core = std::make_unique<Core>(config, "cam:UDPReceiver", &listener, now);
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
    // Output pass, then takes the ready list of the stream.
    std::vector<Core::FrameInfoPtr> Output(Core::EStream s = Core::kVideo)
    {
        core->OutputFrames(s, now);
        auto& ready = core->Stream(s).ready;
        std::vector<Core::FrameInfoPtr> out(ready.begin(), ready.end());
        ready.clear();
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
