// The playout position of one PVTP stream: the number of the next frame to deliver, and the
// frame numbers behind it that were delivered or given up as lost. The position normally only
// moves ahead; a frame from outside the stream's line (forged, or stray) can move it too far,
// and the stream then moves it back. Remembering what was given up makes the lost count hold
// only the frames really missed: moving back takes back what was given up from there on, and a
// number passed twice counts once. No I/O; one thread uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

namespace pvtp {

class CFramePosition
{
public:
    // What is remembered behind the position: delivered numbers, and runs of given-up numbers.
    static constexpr size_t kKeptDelivered = 1024;
    static constexpr size_t kKeptGivenUp = 256;

    // The first frame of the stream sets the position; no frame before it counts as lost.
    bool Started() const { return m_Started; }
    void Start(uint64_t number);
    uint64_t Next() const { return m_Next; }

    // Moves ahead to `number`, giving up every number passed that was neither delivered nor
    // given up before.
    void PassTo(uint64_t number);
    // Moves back to `number`. When that number had been given up, everything given up from it
    // on is taken back: it counts again only if it is given up again.
    void MoveBackTo(uint64_t number);
    // The frame at the position was delivered: the position moves behind it.
    void Deliver(uint64_t number);

    // Whether the position passed `number` and gave it up.
    bool GaveUp(uint64_t number) const;
    uint64_t Lost() const { return m_Lost; }

private:
    // Length of [from, to) that is delivered or given up already.
    uint64_t Known(uint64_t from, uint64_t to) const;
    void GiveUp(uint64_t from, uint64_t to);
    void Trim();

    bool m_Started = false;
    uint64_t m_Next = 0;
    uint64_t m_Lost = 0;
    std::set<uint64_t> m_Delivered;
    std::map<uint64_t, uint64_t> m_GivenUp; // first number of a run: its end (excluded)
};

} // namespace pvtp
