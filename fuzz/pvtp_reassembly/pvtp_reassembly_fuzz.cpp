// Reassembly fed with a stream of records built from the input: session starts, frame heads and
// fragments with small numbers so that they meet, time steps, output passes and housekeeping.
// Checks the bounds the receiver promises after every pass.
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
    void OnFrame(pvtp::EStream, uint32_t, const pvtp::FrameInfoPtr& frame) override
    {
        if (frame->filled != frame->data->size())
            std::abort(); // only complete frames are delivered
    }
};

// Reads past the end give zero, so an operation cut off by the end of the input is still
// completed, with zero fields.
struct CInput
{
    const uint8_t* p;
    size_t n;
    uint8_t Byte()
    {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    uint16_t Word() { return uint16_t(Byte() | (Byte() << 8)); }
};

// Appends v in little-endian order: 300 with width 2 becomes 2C 01. Width must not exceed the
// 8-byte buffer.
void Put(std::vector<uint8_t>& b, uint64_t v, unsigned width)
{
    uint8_t t[8];
    pvtp::WriteLE(t, v, width);
    b.insert(b.end(), t, t + width);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CInput in{data, size};
    pvtp::SConfig config;
    config.frameDelayMs = 133;
    config.keyFrameDelayMs = 266;
    CListener listener;
    pvtp::CReceiverCore core(config, "fuzz:UDPReceiver", &listener, &listener, 0);
    pvtp::SSessionDescription d;
    d.flags = 0x7FE;
    d.magic = pvtp::kMagicUDP1;
    d.variant = in.Byte() & 1;
    if (in.Byte() & 1)
        d.widths = pvtp::SWidths{2, 1, 1, 1};
    // Every later record uses the widths announced in the description; with others, the core would
    // split the fields in the wrong places.
    const pvtp::SWidths w = d.widths;
    std::vector<uint8_t> record;
    const auto payload = pvtp::BuildSessionDescriptionPayload(d);
    pvtp::AppendRecord(record, pvtp::kSessionDescription, 0, w, 0, payload.data(), payload.size());
    // The description goes in before the loop, so the records built below meet a core that has
    // already been told their layout.
    core.ParseDatagram(record.data(), record.size(), 0);

    int64_t now = 0;
    uint64_t packet = 1;
    // Each round consumes at least the operation byte, so the loop ends with the input.
    while (in.n) {
        const uint8_t op = in.Byte();
        std::vector<uint8_t> p, out;
        const bool audio = op & 0x80;
        // The low three bits pick the operation, with 6 and 7 both meaning a loop pass. Bit 7
        // picks audio for session starts, heads and fragments.
        switch (op & 7) {
        case 0: // session start
            Put(p, in.Byte(), w.packet);
            Put(p, in.Byte(), 4);
            Put(p, 0, 8);
            pvtp::AppendRecord(out, pvtp::kSessionStart, audio ? 1 : 0, w, 0, p.data(), p.size());
            break;
        case 1:
        case 2: { // frame head: number, timestamp, size, fragment, some bytes
            Put(p, in.Byte(), w.frame);
            Put(p, uint64_t(in.Word()) * 100, w.timestamp);
            // The declared size (0 to 2999) is independent of the bytes attached below (0 to
            // 1020), so a head may need further fragments or carry more than it declares.
            Put(p, in.Word() % 3000, 4);
            Put(p, in.Byte(), w.fragment);
            p.resize(p.size() + in.Byte() * 4, 0x5A);
            // Audio is tested first, so 0x82 gives an audio head although its low bits ask for a
            // key frame.
            const uint8_t type = audio           ? pvtp::kAudioHead
                                 : (op & 7) == 2 ? pvtp::kVideoKeyHead
                                                 : pvtp::kVideoHead;
            // The offset of 0 to 7 produces gaps, reordering and duplicates: packet 5 with offset
            // 3 and packet 6 with offset 2 both go out as 8.
            pvtp::AppendRecord(out, type, 3, w, packet + in.Byte() % 8, p.data(), p.size());
            break;
        }
        case 3: // fragment
            Put(p, in.Byte(), w.fragment);
            p.resize(p.size() + in.Byte() * 4, 0xA5);
            pvtp::AppendRecord(out, audio ? pvtp::kAudioFragment : pvtp::kVideoFragment, 0, w,
                               packet + in.Byte() % 8, p.data(), p.size());
            break;
        case 4: // frame-flags report or confirmation from the camera
            // This value and the number of pairs after it come from separate input bytes, so they
            // can disagree, such as 3 followed by a single pair.
            Put(p, in.Byte() % 4, 2);
            for (int i = in.Byte() % 4; i > 0; --i)
                Put(p, in.Byte(), w.frame), Put(p, in.Byte(), 2);
            pvtp::AppendRecord(out, (op & 8) ? pvtp::kConfirmation : pvtp::kFrameFlags, (op >> 4) & 3, w, 0,
                               p.data(), p.size());
            break;
        case 5: // time passes
            // Time moves only here and never backwards; one step adds between 0 and 510,000,000.
            now += int64_t(in.Byte()) * 2000000;
            break;
        // Passes happen only when the input asks, so many records can pile up before one. The
        // limits are therefore checked right after EndPass, not after each datagram.
        default: { // a loop pass
            uint8_t feedback[pvtp::kMaxFeedback];
            if (core.EndPass(feedback, now) > pvtp::kMaxFeedback)
                std::abort();
            using pvtp::CFrameAssembler;
            for (auto s : {pvtp::kVideo, pvtp::kAudio}) {
                const pvtp::SAssemblerLoad load = core.Assembler(s).Load();
                if (load.pendingFrames > CFrameAssembler::kKeptPendingFrames ||
                    load.waitingFragments > CFrameAssembler::kKeptFragmentNumbers ||
                    load.mediaSessions > CFrameAssembler::kMaxMediaSessions)
                    std::abort();
            }
            if (core.PendingBytes() > pvtp::CReceiverCore::kMaxPendingBytes)
                std::abort();
            break;
        }
        }
        // Time steps and passes leave out empty and use up no packet number. Session starts and
        // flag records are sent with number 0 but still advance the counter.
        if (!out.empty()) {
            core.ParseDatagram(out.data(), out.size(), now);
            ++packet;
        }
    }
    return 0;
}
