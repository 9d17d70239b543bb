#pragma once

// Frames of the camera control protocol: "CMAN", a 32-bit big-endian payload length, then the
// payload (one UTF-8 JSON object).

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cameraman {

constexpr char c_frameMagic[4] = {'C', 'M', 'A', 'N'};
constexpr std::size_t c_frameHeaderSize = 8;
// Largest payload accepted from a camera. Real replies are a few kilobytes; a bigger length is
// taken as a broken or hostile peer rather than a reason to buffer.
constexpr std::uint32_t c_maxFramePayload = 1024 * 1024;

// "CMAN" + big-endian length + payload, ready for one socket write.
QByteArray BuildFrame(const QByteArray& payload);

enum class ESplitStatus
{
    Ok,        // every complete frame was taken; the rest (if any) is an incomplete frame
    BadMagic,  // the bytes at `consumed` are not a frame header: the stream is out of step
    Oversized, // the frame at `consumed` announces more than c_maxFramePayload bytes
};

struct SSplitResult
{
    // Bytes taken from the front of the buffer. The caller keeps buffer[consumed..] for the next
    // read when the status is Ok; otherwise the connection cannot recover its framing.
    std::size_t consumed = 0;
    ESplitStatus status = ESplitStatus::Ok;
};

// Appends the payload of each complete frame in `buffer` to `out`, in order. Keeps no state
// between calls. Splitting stops at the first incomplete frame, bad magic or oversized length.
SSplitResult ByteStreamSplitter(const QByteArray& buffer, std::vector<QByteArray>& out);

} // namespace cameraman
