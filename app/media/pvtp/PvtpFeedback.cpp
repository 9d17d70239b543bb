/*
 * Packs one feedback datagram by appending records to a single buffer, with `pos` passed through
 * the Add methods as the shared write position. NoteSessionStart and NoteReport queue what the
 * next Build writes out, while missing and received packet numbers come from the loss tracker.
 * Resend requests and confirmations carry a record id and are stored with the tracker, which can
 * repeat them in later passes; echoes and acknowledgements leave their queues once written.
 */
#include "media/pvtp/PvtpFeedback.h"

#include <cstring>

namespace pvtp {

CFeedbackBuilder::CFeedbackBuilder(const SConfig& config, const SWidths& widths, CLossTracker& tracker,
                                   int64_t nowNs)
    : m_Config(config), m_Widths(widths), m_Tracker(tracker), m_LastConfirmation(nowNs),
      m_LastStatistics(nowNs)
{
}

bool CFeedbackBuilder::NoteReport(uint16_t id, int64_t now)
{
    // A repeated report is queued for acknowledgement again, but emplace keeps its first time, so
    // repeats do not prolong how long the id is remembered.
    m_Acknowledgements.insert(id);
    return m_ReportTimes.emplace(id, now).second;
}

size_t CFeedbackBuilder::Build(uint8_t* buf, uint32_t variant, bool statisticsWanted,
                               const SProtocolStatistics& statistics, int64_t now)
{
    std::memset(buf, 0, kMaxFeedback);
    size_t pos = 0;
    AddEchoes(buf, pos);
    if (variant == 0) {
        AddResendRequests(buf, pos, variant, now);
        m_Tracker.RepeatRecords(buf, pos, kMaxFeedback, now, m_Config.repeatIntervalMs);
    } else if (variant == 1) {
        AddResendRequests(buf, pos, variant, now);
        AddAcknowledgements(buf, pos);
        // Must come after the other records: AddConfirmations skips its interval when `pos` shows
        // that a datagram is going out anyway.
        AddConfirmations(buf, pos, now);
        m_Tracker.RepeatRecords(buf, pos, kMaxFeedback, now, m_Config.repeatIntervalMs);
        if (statisticsWanted)
            AddStatistics(buf, pos, statistics, now);
    }
    return pos;
}

void CFeedbackBuilder::AddEchoes(uint8_t* buf, size_t& pos)
{
    while (!m_Echoes.empty()) {
        const size_t at = pos;
        const auto echo = BuildSessionStartEcho(m_Echoes.begin()->first, m_Echoes.begin()->second);
        std::memcpy(buf + pos, echo.data(), echo.size());
        pos += echo.size();
        m_Echoes.erase(m_Echoes.begin());
        if (at >= 1440)
            break;
    }
}

void CFeedbackBuilder::AddResendRequests(uint8_t* buf, size_t& pos, uint32_t variant, int64_t now)
{
    const size_t w2 = m_Widths.packet;
    while (pos <= 1441 && m_Tracker.CanRequest()) {
        const std::vector<uint64_t> missing = m_Tracker.MissingPackets();
        if (missing.empty())
            return;
        if (kMaxFeedback - pos < w2 + (variant == 0 ? 6 : 5))
            return;
        const size_t start = pos;
        buf[pos] = kResendRequest;
        // The byte at pos + 1 is left for the record length, which is known only once the numbers
        // are written.
        WriteLE(buf + pos + 2, m_Tracker.NextRecordId(), 2);
        pos += 4;
        std::vector<uint64_t> written;
        if (variant == 0) {
            // The first number, then one byte per further number: its distance from the first.
            const uint64_t first = missing[0];
            WriteLE(buf + pos, first, unsigned(w2));
            pos += w2;
            written.push_back(first);
            for (size_t i = 1; i < missing.size(); ++i) {
                const uint64_t d = missing[i] - first;
                // The length byte counts everything after the first two bytes, including the
                // record id, so the byte about to be added must keep it within 255. Missing 1000,
                // 1001 and 1005 become 1000, 1, 5.
                if (d > 255 || pos - start - 2 + 1 > 255 || pos >= kMaxFeedback)
                    break;
                buf[pos++] = uint8_t(d);
                written.push_back(missing[i]);
            }
        } else {
            // Runs of consecutive numbers: the first, then the count minus one.
            size_t i = 0;
            while (i < missing.size()) {
                if (pos - start - 2 + w2 + 1 > 255 || pos + w2 + 1 > kMaxFeedback)
                    break;
                size_t run = 1;
                // A run is capped at 256 because its count minus one must fit in a byte. Missing
                // 1000, 1001 and 1005 become the pairs (1000, 1) and (1005, 0).
                while (i + run < missing.size() && run < 256 && missing[i + run] == missing[i] + run)
                    ++run;
                WriteLE(buf + pos, missing[i], unsigned(w2));
                buf[pos + w2] = uint8_t(run - 1);
                pos += w2 + 1;
                written.insert(written.end(), missing.begin() + long(i), missing.begin() + long(i + run));
                i += run;
            }
        }
        // Only numbers that fitted into the record are noted as requested; those cut off by the
        // limits above are not.
        for (uint64_t n : written)
            m_Tracker.NoteRequested(n, now, variant == 1);
        buf[start + 1] = uint8_t(pos - start - 2);
        // Stored after the length byte is filled in, so that the tracker is given the finished
        // record.
        m_Tracker.StoreRecord(buf + start, pos - start, now);
    }
}

void CFeedbackBuilder::AddAcknowledgements(uint8_t* buf, size_t& pos)
{
    if (m_Acknowledgements.empty() || pos >= 1449)
        return;
    const size_t start = pos;
    buf[pos] = 0x28; // a confirmation record with selector 1: report ids
    pos += 2;
    // Ids take two bytes each, so a record holds at most 127 of them, 254 bytes. The outer test
    // can end it sooner.
    while (!m_Acknowledgements.empty() && pos <= 1450 && pos - start - 2 + 2 <= 255) {
        WriteLE(buf + pos, *m_Acknowledgements.begin(), 2);
        pos += 2;
        m_Acknowledgements.erase(m_Acknowledgements.begin());
    }
    buf[start + 1] = uint8_t(pos - start - 2);
}

void CFeedbackBuilder::AddConfirmations(uint8_t* buf, size_t& pos, int64_t now)
{
    if (pos == 0 && ElapsedMs(now, m_LastConfirmation) < int64_t(m_Config.confirmIntervalMs))
        return;
    const size_t w2 = m_Widths.packet;
    // The smallest record is type, length, two id bytes, one packet number and a run byte: w2 + 5.
    // With that much room the inner loop can write at least one run.
    while (pos <= 1443 && m_Tracker.HasUnconfirmed() && kMaxFeedback - pos >= w2 + 5) {
        const size_t start = pos;
        buf[pos] = kConfirmation;
        WriteLE(buf + pos + 2, m_Tracker.NextRecordId(), 2);
        pos += 4;
        uint64_t first = 0;
        while (pos - start - 2 + w2 + 1 <= 255 && pos + w2 + 1 <= kMaxFeedback) {
            const size_t run = m_Tracker.TakeConfirmationRun(first, 256);
            if (run == 0)
                break;
            WriteLE(buf + pos, first, unsigned(w2));
            buf[pos + w2] = uint8_t(run - 1);
            pos += w2 + 1;
        }
        buf[start + 1] = uint8_t(pos - start - 2);
        m_Tracker.StoreRecord(buf + start, pos - start, now);
        if (pos >= 1444)
            break;
    }
    // The interval restarts only when nothing is left to confirm, so a backlog that did not fit
    // does not postpone itself.
    if (!m_Tracker.HasUnconfirmed())
        m_LastConfirmation = now;
}

void CFeedbackBuilder::AddStatistics(uint8_t* buf, size_t& pos, const SProtocolStatistics& statistics,
                                     int64_t now)
{
    // m_LastStatistics starts at the construction time, so the first statistics wait a full
    // interval.
    if (pos > 1394 || ElapsedMs(now, m_LastStatistics) < int64_t(m_Config.statisticsIntervalMs))
        return;
    const auto rec = BuildStatistics(statistics);
    std::memcpy(buf + pos, rec.data(), rec.size());
    pos += rec.size();
    m_LastStatistics = now;
}

void CFeedbackBuilder::Age(int64_t now, int64_t maxAge)
{
    while (!m_ReportTimes.empty() && ElapsedMs(now, m_ReportTimes.begin()->second) > 4 * maxAge)
        m_ReportTimes.erase(m_ReportTimes.begin());
    while (m_Echoes.size() > kMaxEchoes)
        m_Echoes.erase(m_Echoes.begin());
}

} // namespace pvtp
