// The media sender as the camera_sim program runs it: a profile given on the command line, a
// synthetic stream on request, and hostile datagrams for manual trials.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "camera_sim/pvtp/PvtpSender.h"

namespace camera_sim {

// "variant=1,widths=2.1.1.1,stats,codec=H265,bad-magic,zero-rates,reports,payload=1200"
bool ParsePvtpProfile(const std::string& spec, SPvtpSenderOptions& options);

class CPvtpSimArea
{
public:
    explicit CPvtpSimArea(const SPvtpSenderOptions& options);
    ~CPvtpSimArea();

    uint16_t Port() const { return m_Sender.Port(); }
    // Sends synthetic video (and audio beside it) at 30 frames per second for `seconds`, in the
    // background; false when no receiver greeted yet or a stream is running.
    bool Stream(double seconds);
    // "oversize", "flood", "long-record", "second-port", "empty"; false for an unknown kind.
    bool Hostile(const std::string& kind);
    std::string Status() const;
    // The sender itself, for live media that the program feeds in.
    CPvtpSender& Sender() { return m_Sender; }

private:
    CPvtpSender m_Sender;
    std::thread m_Stream;
    std::atomic<bool> m_Streaming{false};
    std::atomic<bool> m_Stop{false};
    uint32_t m_Session = 0;
    uint64_t m_Frames = 0;
};

} // namespace camera_sim
