// One camera datagram into a receiver core, before or after a session description, followed by
// a full loop pass (output, feedback, housekeeping).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/pvtp/PvtpReceiverCore.h"

namespace {

class CListener : public pvtp::CReceiverCore::IListener, public pvtp::IFrameListener
{
    void OnDescriptionAccepted(const pvtp::SSessionDescription&) override {}
    void OnDescriptionRepeated() override {}
    void OnFrame(pvtp::EStream, uint32_t, const pvtp::FrameInfoPtr&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: described or not, variant, and narrow or default counter widths.
    const uint8_t mode = data[0];
    pvtp::SConfig config;
    config.frameDelayMs = 133;
    config.keyFrameDelayMs = 266;
    CListener listener;
    pvtp::CReceiverCore core(config, "fuzz:UDPReceiver", &listener, &listener, 0);
    if (mode & 1) {
        pvtp::SSessionDescription d;
        d.flags = 0x7FE;
        d.magic = pvtp::kMagicUDP1;
        d.variant = (mode >> 1) & 1;
        d.statisticsWanted = true;
        if (mode & 4)
            d.widths = pvtp::SWidths{2, 1, 1, 1};
        const auto payload = pvtp::BuildSessionDescriptionPayload(d);
        std::vector<uint8_t> record;
        pvtp::AppendRecord(record, pvtp::kSessionDescription, 0, d.widths, 0, payload.data(), payload.size());
        core.ParseDatagram(record.data(), record.size(), 0);
    }
    // Exact-size copy so that a read past the end is caught.
    std::vector<uint8_t> datagram(data + 1, data + size);
    datagram.shrink_to_fit();
    for (int64_t now : {int64_t(1000000), int64_t(400000000)}) {
        core.ParseDatagram(datagram.data(), datagram.size(), now);
        uint8_t feedback[pvtp::kMaxFeedback];
        if (core.EndPass(feedback, now) > pvtp::kMaxFeedback)
            std::abort();
    }
    return 0;
}
