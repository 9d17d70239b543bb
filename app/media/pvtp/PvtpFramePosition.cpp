/*
 * Keeps the lost count in step with two records: delivered numbers and disjoint runs of given-up
 * ones. PassTo adds runs and raises the count; MoveBackTo and Deliver cut runs and lower it by
 * what they cut. Delivered numbers stay recorded when the position moves back, so passing them
 * again adds no loss.
 */
#include "media/pvtp/PvtpFramePosition.h"

#include <algorithm>
#include <iterator>

namespace pvtp {

void CFramePosition::Start(uint64_t number)
{
    m_Started = true;
    m_Next = number;
}

uint64_t CFramePosition::Known(uint64_t from, uint64_t to) const
{
    uint64_t n = 0;
    for (auto it = m_Delivered.lower_bound(from); it != m_Delivered.end() && *it < to; ++it)
        ++n;
    // The run before this one may start at or below `from` and still reach into the range; the
    // clipping below discards it if it ends earlier.
    auto run = m_GivenUp.upper_bound(from);
    if (run != m_GivenUp.begin())
        --run;
    for (; run != m_GivenUp.end() && run->first < to; ++run) {
        const uint64_t a = std::max(run->first, from), b = std::min(run->second, to);
        if (a < b)
            n += b - a;
    }
    return n;
}

// Joins the runs it touches: with [5, 8) and [10, 12) stored, giving up [8, 10) leaves [5, 12).
// The stretch must overlap no stored run.
void CFramePosition::GiveUp(uint64_t from, uint64_t to)
{
    auto next = m_GivenUp.lower_bound(from);
    if (next != m_GivenUp.end() && next->first == to) {
        to = next->second;
        next = m_GivenUp.erase(next);
    }
    if (next != m_GivenUp.begin() && std::prev(next)->second == from) {
        std::prev(next)->second = to;
        return;
    }
    m_GivenUp.emplace(from, to);
}

void CFramePosition::PassTo(uint64_t number)
{
    if (number <= m_Next)
        return;
    // Counted before the loop, whose new runs Known would include. From 10 to 15 with 12
    // delivered, this adds 4 and the loop stores [10, 12) and [13, 15).
    m_Lost += (number - m_Next) - Known(m_Next, number);
    // Only the stretches between what is known already become runs: no number is counted twice.
    uint64_t at = m_Next;
    while (at < number) {
        if (m_Delivered.count(at)) {
            ++at;
            continue;
        }
        auto run = m_GivenUp.upper_bound(at);
        if (run != m_GivenUp.begin() && std::prev(run)->second > at) {
            at = std::prev(run)->second;
            continue;
        }
        uint64_t end = number;
        auto delivered = m_Delivered.upper_bound(at);
        if (delivered != m_Delivered.end())
            end = std::min(end, *delivered);
        if (run != m_GivenUp.end())
            end = std::min(end, run->first);
        GiveUp(at, end);
        at = end;
    }
    m_Next = number;
    Trim();
}

bool CFramePosition::GaveUp(uint64_t number) const
{
    auto run = m_GivenUp.upper_bound(number);
    return run != m_GivenUp.begin() && std::prev(run)->second > number;
}

void CFramePosition::MoveBackTo(uint64_t number)
{
    auto run = m_GivenUp.upper_bound(number);
    if (run != m_GivenUp.begin() && std::prev(run)->second > number) {
        auto cut = std::prev(run);
        // For run [10, 20) and number 14, six come off and [10, 14) stays.
        m_Lost -= cut->second - number;
        if (cut->first == number)
            m_GivenUp.erase(cut);
        else
            cut->second = number;
        while (run != m_GivenUp.end()) {
            m_Lost -= run->second - run->first;
            run = m_GivenUp.erase(run);
        }
    }
    m_Next = number;
}

void CFramePosition::Deliver(uint64_t number)
{
    // Given up once and delivered after all: not lost.
    auto run = m_GivenUp.upper_bound(number);
    if (run != m_GivenUp.begin() && std::prev(run)->second > number) {
        auto cut = std::prev(run);
        const uint64_t end = cut->second;
        if (cut->first == number)
            m_GivenUp.erase(cut);
        else
            cut->second = number;
        // Delivering 12 out of [10, 15) leaves [10, 12) and [13, 15).
        if (number + 1 < end)
            m_GivenUp.emplace(number + 1, end);
        --m_Lost;
    }
    m_Delivered.insert(number);
    m_Next = number + 1;
    Trim();
}

// The lost count keeps what a dropped run added, but it can no longer be taken back.
void CFramePosition::Trim()
{
    while (m_Delivered.size() > kKeptDelivered)
        m_Delivered.erase(m_Delivered.begin());
    while (m_GivenUp.size() > kKeptGivenUp)
        m_GivenUp.erase(m_GivenUp.begin());
}

} // namespace pvtp
