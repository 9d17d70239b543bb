/*
 * Turns a profile string into sender options and drives one sender with them, either with a
 * synthetic stream or with single malformed datagrams. Stream needs a connected receiver and hands
 * the timed sending to a background thread, with m_Streaming keeping it to one stream at a time.
 * Frame and session numbers carry on from one stream to the next. Everything goes out through
 * m_Sender, whose own lock lets the other calls run beside the stream.
 */
#include "camera_sim/pvtp/PvtpSimArea.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

namespace camera_sim {

using Bytes = std::vector<uint8_t>;

// Items are applied as they are read, so after a false return the options may already be partly
// changed. An empty string is valid and changes nothing.
bool ParsePvtpProfile(const std::string& spec, SPvtpSenderOptions& o)
{
    std::stringstream ss(spec);
    std::string item;
    while (std::getline(ss, item, ',')) {
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq),
                          value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "variant" && (value == "0" || value == "1")) {
            o.description.variant = uint32_t(value[0] - '0');
        } else if (key == "widths") {
            unsigned w[4];
            if (std::sscanf(value.c_str(), "%u.%u.%u.%u", &w[0], &w[1], &w[2], &w[3]) != 4)
                return false;
            // Checked before the narrowing to uint8_t, which would turn 257 into 1.
            for (unsigned x : w)
                if (x < 1 || x > 8)
                    return false;
            o.description.widths = pvtp::SWidths{uint8_t(w[0]), uint8_t(w[1]), uint8_t(w[2]), uint8_t(w[3])};
        } else if (key == "stats") {
            o.description.statisticsWanted = true;
        } else if (key == "codec" && (value == "H264" || value == "H265" || value.size() == 4)) {
            // The first character goes into the lowest byte, so "H265" becomes 0x35363248. The
            // condition above ensures that there are four characters to read.
            o.description.codec = uint32_t(value[0]) | uint32_t(value[1]) << 8 | uint32_t(value[2]) << 16 |
                                  uint32_t(value[3]) << 24;
        } else if (key == "bad-magic") {
            o.description.magic = 0x32504455;
        } else if (key == "zero-rates") {
            o.description.videoRateNumerator = 0;
            o.description.audioRateNumerator = 0;
        } else if (key == "reports") {
            // The sender acts on both options only in variant 1.
            o.frameFlagReports = true;
            o.resentReports = true;
        } else if (key == "payload") {
            // Text that is not a number gives 0 here and so fails the lower limit.
            const long n = std::atol(value.c_str());
            if (n < 16 || n > 1900)
                return false;
            o.datagramPayload = size_t(n);
        } else {
            return false;
        }
    }
    return true;
}

CPvtpSimArea::CPvtpSimArea(const SPvtpSenderOptions& options) : m_Sender(options) {}

CPvtpSimArea::~CPvtpSimArea()
{
    // The thread uses m_Sender, and destroying a std::thread that is still joinable ends the
    // program, so it is stopped and joined first.
    m_Stop = true;
    if (m_Stream.joinable())
        m_Stream.join();
}

bool CPvtpSimArea::Stream(double seconds)
{
    if (m_Streaming || !m_Sender.WaitConnected(std::chrono::milliseconds(0)))
        return false;
    // A finished thread stays joinable until joined, and assigning over it would end the program.
    if (m_Stream.joinable())
        m_Stream.join();
    m_Streaming = true;
    // Each stream takes two fresh ids: the first uses 2 and 3, the second 4 and 5.
    const uint32_t session = ++m_Session;
    m_Sender.StartSession(CPvtpSender::kVideo, session * 2);
    m_Sender.StartSession(CPvtpSender::kAudio, session * 2 + 1);
    // Limits the time to between 0 and 3600 seconds; 2.5 seconds gives 75 frames.
    const uint64_t frames = uint64_t(std::max(0.0, std::min(seconds, 3600.0)) * 30);
    const uint64_t first = m_Frames;
    m_Frames += frames;
    m_Stream = std::thread([this, frames, first] {
        // Seeded with the first frame number, so a stream starting at the same frame has the same
        // content.
        std::mt19937 rng{uint32_t(first)};
        auto next = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < frames && !m_Stop; ++i) {
            const uint64_t n = first + i;
            // Every 30th frame is a key frame of 60000 bytes; the others have 8000 to 15999. Audio
            // has 300 to 399 bytes, left at zero.
            Bytes video(n % 30 == 0 ? 60000 : 8000 + rng() % 8000), audio(300 + rng() % 100);
            for (auto& b : video)
                b = uint8_t(rng());
            m_Sender.SendFrame(CPvtpSender::kVideo, n % 30 == 0, n * 1001, video);
            m_Sender.SendFrame(CPvtpSender::kAudio, true, n * 1600, audio);
            // Steps from the planned time, not the current one, so delays do not add up and a late
            // thread catches up.
            next += std::chrono::microseconds(33367);
            std::this_thread::sleep_until(next);
        }
        m_Streaming = false;
    });
    return true;
}

bool CPvtpSimArea::Hostile(const std::string& kind)
{
    const pvtp::SWidths w;
    // Builds a video head laid out as in SendFrame: frame, timestamp, size, fragment, then 16
    // bytes of data. Selector 3 stands for a four-byte size, which lets `size` claim anything up
    // to 0xFFFFFFFF.
    auto head = [&](uint64_t packet, uint64_t size) {
        Bytes p(4 + 8 + 4 + 4 + 16, 0xAB);
        pvtp::WriteLE(p.data(), 0, 4);
        pvtp::WriteLE(p.data() + 4, 0, 8);
        pvtp::WriteLE(p.data() + 12, size, 4);
        pvtp::WriteLE(p.data() + 16, 0, 4);
        Bytes r;
        pvtp::AppendRecord(r, pvtp::kVideoHead, 3, w, packet, p.data(), p.size());
        return r;
    };
    if (kind == "oversize") {
        m_Sender.SendRaw(head(m_Sender.NextPacketNumber(), 0xFFFFFFFF));
    } else if (kind == "flood") {
        Bytes d;
        // Packs 100 session starts with ids 0 to 99 into one datagram. They bypass StartSession,
        // so they are not repeated.
        for (uint32_t i = 0; i < 100; ++i) {
            Bytes p(16, 0);
            pvtp::WriteLE(p.data(), 1000000 + i, 4);
            pvtp::WriteLE(p.data() + 4, i, 4);
            pvtp::AppendRecord(d, pvtp::kSessionStart, 0, w, 0, p.data(), p.size());
        }
        m_Sender.SendRaw(d);
    } else if (kind == "long-record") {
        Bytes r = head(m_Sender.NextPacketNumber(), 16);
        r[5] = 0xFF; // length beyond the datagram
        m_Sender.SendRaw(r);
    } else if (kind == "second-port") {
        m_Sender.SendRawFromSecondPort(head(m_Sender.NextPacketNumber(), 16));
    } else if (kind == "empty") {
        m_Sender.SendRaw(Bytes{});
        m_Sender.SendRaw(Bytes{0x09});
    } else {
        return false;
    }
    return true;
}

std::string CPvtpSimArea::Status() const
{
    // The two calls lock separately, so counters and statistics may be from slightly different
    // moments.
    const SSenderCounters c = m_Sender.Counters();
    const auto s = m_Sender.LastStatistics();
    std::ostringstream out;
    out << "pvtp: hellos " << c.hellos << ", datagrams " << c.datagramsSent << ", resend requests "
        << c.resendRequests << ", packets resent " << c.packetsResent << ", feedback datagrams "
        << c.feedbackDatagrams << "; receiver statistics: received " << s.packetsReceived << ", lost "
        << s.packetsLost << ", recovered " << s.packetsRecovered << ", requested " << s.packetsRequested;
    return out.str();
}

} // namespace camera_sim
