/*
 * Turns payloads into length-prefixed frames and cuts a received byte stream back into payloads.
 * The splitter walks the buffer with one position that moves only past whole frames, so the caller
 * can append new bytes to what is left and call again. A bad header ends the walk, while a frame
 * that cannot be stored is logged and skipped.
 */
#include "control/Framing.h"

#include "control/ControlLog.h"

#include <cstring>
#include <exception>
#include <string>

namespace cameraman {

namespace {

std::uint32_t ReadBigEndian32(const char* p)
{
    // Plain char may be signed; without the unsigned view a byte such as 0x80 would sign-extend
    // and set the higher bits too.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
           std::uint32_t(u[3]);
}

std::uint32_t ReadLittleEndian32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[3]) << 24) | (std::uint32_t(u[2]) << 16) | (std::uint32_t(u[1]) << 8) |
           std::uint32_t(u[0]);
}

// Text of `data` up to its first zero byte.
std::string TextUpToZero(const char* data, std::size_t size)
{
    const void* zero = std::memchr(data, 0, size);
    return std::string(data, zero ? static_cast<const char*>(zero) - data : size);
}

// The frame could not be queued (out of memory): say so and go on with the next one.
void LogCopyFailure(const char* what, std::size_t pos, std::uint32_t length,
                    const QByteArray& buffer) noexcept
{
    // Building the text allocates and can throw again when memory is short; an exception leaving
    // this noexcept function would end the process, so the record is dropped instead.
    try {
        const char* data = buffer.constData();
        const std::size_t size = std::size_t(buffer.size());
        const std::string inData = TextUpToZero(data + c_frameHeaderSize, size - c_frameHeaderSize);
        const std::string outData = TextUpToZero(data + pos + c_frameHeaderSize, length);
        std::string text = "[ByteStreamSplitter]: Error: ";
        if (what)
            text += std::string(what) + "\n  pos=";
        else
            text += "pos=";
        text += std::to_string(pos) + ", content_len=" + std::to_string(length) + "\n  in_data=\"" + inData +
                "\"\nout_data=\"" + outData + "\"";
        LogInfo(text);
    } catch (...) {
    }
}

} // namespace

QByteArray BuildFrame(const QByteArray& payload)
{
    const auto length = static_cast<std::uint32_t>(payload.size());
    QByteArray frame;
    frame.reserve(int(c_frameHeaderSize) + payload.size());
    frame.append(c_frameMagic, sizeof c_frameMagic);
    // The shifts put the highest byte first on any host: a 300-byte payload gives 00 00 01 2C.
    const char lengthBytes[4] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    frame.append(lengthBytes, sizeof lengthBytes);
    frame.append(payload);
    return frame;
}

SSplitResult ByteStreamSplitter(const QByteArray& buffer, std::vector<QByteArray>& out)
{
    const char* data = buffer.constData();
    const std::size_t size = std::size_t(buffer.size());
    std::size_t pos = 0;
    // A header alone (an empty payload) waits for one more byte, as the camera never sends one.
    while (size - pos >= c_frameHeaderSize + 1) {
        if (std::memcmp(data + pos, c_frameMagic, sizeof c_frameMagic) != 0) {
            LogInfo("[ByteStreamSplitter]: Invalid packet magic '" +
                    std::to_string(ReadLittleEndian32(data + pos)) + "' !");
            return {pos, ESplitStatus::BadMagic};
        }
        const std::uint32_t length = ReadBigEndian32(data + pos + 4);
        // Checked before waiting for the payload, as a huge announced length would otherwise keep
        // the caller buffering. It also keeps the cast to int below in range.
        if (length > c_maxFramePayload) {
            LogInfo("[ByteStreamSplitter]: Frame length " + std::to_string(length) +
                    " exceeds the limit of " + std::to_string(c_maxFramePayload) + " bytes !");
            return {pos, ESplitStatus::Oversized};
        }
        // With 20 bytes left from pos and a length of 15, only 12 payload bytes are there, so the
        // frame stays in the buffer for a later call.
        if (size - pos - c_frameHeaderSize < length)
            break;
        const char* payload = data + pos + c_frameHeaderSize;
        try {
            out.emplace_back(payload, int(length));
        } catch (const std::exception& e) {
            LogCopyFailure(e.what(), pos, length, buffer);
        } catch (...) {
            LogCopyFailure(nullptr, pos, length, buffer);
        }
        // Moves on even when the copy failed: that frame is lost, but the next header is still
        // found.
        pos += c_frameHeaderSize + length;
    }
    return {pos, ESplitStatus::Ok};
}

} // namespace cameraman
