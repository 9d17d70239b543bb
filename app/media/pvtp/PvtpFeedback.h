// The feedback datagram a PVTP receiver sends back once per pass: echoes of session starts,
// resend requests, acknowledgements of the camera's reports, confirmations of received packets,
// repeats of unacknowledged records and the protocol statistics. No I/O; time is given by the
// caller (host-clock nanoseconds). One thread uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "media/pvtp/PvtpLossTracker.h"
#include "media/pvtp/PvtpWire.h"

namespace pvtp {

class CFeedbackBuilder
{
public:
    // Session starts waiting to be echoed, at most.
    static constexpr size_t kMaxEchoes = 512;

    // `config`, `widths` and `tracker` must outlive the builder.
    CFeedbackBuilder(const SConfig& config, const SWidths& widths, CLossTracker& tracker, int64_t nowNs);

    void NoteSessionStart(uint32_t sessionId, uint8_t selector) { m_Echoes.emplace(sessionId, selector); }
    // A report of the camera (frame flags, or what it resent) is acknowledged in the next
    // feedback each time it comes; true the first time its id comes (while it is remembered),
    // when its contents are to be used.
    bool NoteReport(uint16_t id, int64_t nowNs);

    // Builds the feedback of one pass into `buffer` (kMaxFeedback bytes); returns its size, 0
    // when there is nothing to send. Variant 0 sends echoes, requests and repeats; variant 1 adds
    // acknowledgements, confirmations and, when wanted, the statistics.
    size_t Build(uint8_t* buffer, uint32_t variant, bool statisticsWanted,
                 const SProtocolStatistics& statistics, int64_t nowNs);

    // Forgets report ids older than 4 x `maxAgeMs` and echoes beyond kMaxEchoes.
    void Age(int64_t nowNs, int64_t maxAgeMs);

private:
    void AddEchoes(uint8_t* buf, size_t& pos);
    void AddResendRequests(uint8_t* buf, size_t& pos, uint32_t variant, int64_t now);
    void AddAcknowledgements(uint8_t* buf, size_t& pos);
    void AddConfirmations(uint8_t* buf, size_t& pos, int64_t now);
    void AddStatistics(uint8_t* buf, size_t& pos, const SProtocolStatistics& statistics, int64_t now);

    const SConfig& m_Config;
    const SWidths& m_Widths;
    CLossTracker& m_Tracker;
    std::set<std::pair<uint32_t, uint8_t>> m_Echoes;
    std::set<uint16_t> m_Acknowledgements;
    std::map<uint16_t, int64_t> m_ReportTimes;
    int64_t m_LastConfirmation;
    int64_t m_LastStatistics;
};

} // namespace pvtp
