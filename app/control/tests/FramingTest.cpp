/*
 * Checks the framing of the control stream: four magic bytes, a four-byte big-endian length, then
 * the payload. The splitter appends every complete payload to the caller's list and reports how
 * many bytes those frames took, leaving the caller to drop them and keep the rest. Incomplete data
 * is not an error, whereas a bad magic or an excessive length stops the splitting with its own
 * status. The last test runs that loop with the stream cut at many sizes.
 */
#include "control/Framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace cameraman;

namespace {

QByteArray Frame(const std::string& payload)
{
    return BuildFrame(QByteArray::fromStdString(payload));
}

// Builds a header alone, so a test can announce a length that does not match the bytes that
// follow. Each cast to char keeps just the low byte of the shifted value.
QByteArray Header(std::uint32_t length, const char* magic = "CMAN")
{
    QByteArray h(magic, 4);
    h.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
    return h;
}

std::vector<std::string> Strings(const std::vector<QByteArray>& payloads)
{
    std::vector<std::string> out;
    for (const auto& p : payloads)
        out.push_back(p.toStdString());
    return out;
}

} // namespace

TEST(Framing, BuildFrameWritesMagicBigEndianLengthAndPayload)
{
    EXPECT_EQ(Frame("{}"), QByteArray::fromHex("434D414E000000027B7D"));
    // The length bytes 00, 01, 02 and 03 all differ, so writing them in the wrong order would be
    // noticed.
    const QByteArray big = BuildFrame(QByteArray(0x010203, 'x'));
    EXPECT_EQ(big.left(8), QByteArray::fromHex("434D414E00010203"));
    EXPECT_EQ(big.size(), 8 + 0x010203);
}

struct SplitCase
{
    const char* name;
    QByteArray buffer;
    std::vector<std::string> payloads;
    // Counts whole frames only, headers included; a partial frame at the end is left out.
    std::size_t consumed;
    ESplitStatus status;
};

TEST(Framing, SplitterReportsPayloadsConsumedBytesAndStatus)
{
    const QByteArray a = Frame(R"({"a":1})");
    const QByteArray b = Frame(R"({"b":2})");
    const QByteArray c = Frame(R"({"c":3})");
    const std::size_t ab = std::size_t(a.size() + b.size());
    // A header with length zero waits while it is the last thing in the buffer, and yields its
    // empty payload once more bytes follow. Frames ahead of a bad header are still delivered, and
    // consumed stops where that header begins. Length 0xFFFFFFF8 plus the 8 header bytes wraps to
    // 0 in 32 bits, so the limit has to be tested before the sum is used.
    const SplitCase cases[] = {
        {"empty", QByteArray(), {}, 0, ESplitStatus::Ok},
        {"one frame", a, {R"({"a":1})"}, std::size_t(a.size()), ESplitStatus::Ok},
        {"coalesced with a partial third",
         a + b + c.left(5),
         {R"({"a":1})", R"({"b":2})"},
         ab,
         ESplitStatus::Ok},
        {"header cut", a.left(7), {}, 0, ESplitStatus::Ok},
        {"payload cut", a.left(a.size() - 1), {}, 0, ESplitStatus::Ok},
        {"empty payload alone waits", Header(0), {}, 0, ESplitStatus::Ok},
        {"empty payload then a frame",
         Header(0) + a,
         {"", R"({"a":1})"},
         std::size_t(8 + a.size()),
         ESplitStatus::Ok},
        {"garbage first", "GARBAGE!!" + a, {}, 0, ESplitStatus::BadMagic},
        {"garbage after a frame",
         a + "xMAN0000{}" + b,
         {R"({"a":1})"},
         std::size_t(a.size()),
         ESplitStatus::BadMagic},
        {"length above the limit",
         a + Header(c_maxFramePayload + 1) + "x",
         {R"({"a":1})"},
         std::size_t(a.size()),
         ESplitStatus::Oversized},
        {"length near 2^32", Header(0xFFFFFFF8u) + "xxxx", {}, 0, ESplitStatus::Oversized},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<QByteArray> out;
        const SSplitResult r = ByteStreamSplitter(tc.buffer, out);
        EXPECT_EQ(Strings(out), tc.payloads);
        EXPECT_EQ(r.consumed, tc.consumed);
        EXPECT_EQ(r.status, tc.status);
    }
}

// The limit is inclusive: a length exactly equal to it counts as a frame still arriving, and one
// more byte is refused.
TEST(Framing, LengthAtTheLimitIsBufferedNotRefused)
{
    std::vector<QByteArray> out;
    const SSplitResult r = ByteStreamSplitter(Header(c_maxFramePayload) + "x", out);
    EXPECT_EQ(r.status, ESplitStatus::Ok);
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_TRUE(out.empty());
}

// A reader that keeps the unconsumed tail must rebuild every frame, however the stream is cut.
TEST(Framing, FragmentedStreamLosesNothingWhenTheTailIsKept)
{
    QByteArray stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back(R"({"command":"ping_result","n":)" + std::to_string(i) + "}");
        stream += Frame(expected.back());
    }
    // The sizes below 8 cut inside the header, and 1000 exceeds the 790 bytes of the stream, so
    // that pass delivers all twenty frames in one call.
    for (int chunk : {1, 2, 3, 7, 9, 13, 64, 1000}) {
        SCOPED_TRACE(chunk);
        QByteArray pending;
        std::vector<QByteArray> out;
        for (int pos = 0; pos < stream.size(); pos += chunk) {
            pending += stream.mid(pos, chunk);
            const SSplitResult r = ByteStreamSplitter(pending, out);
            ASSERT_EQ(r.status, ESplitStatus::Ok);
            // Without this removal the same frames would be delivered again on the next pass,
            // because out keeps growing across calls.
            pending.remove(0, int(r.consumed));
        }
        EXPECT_EQ(Strings(out), expected);
        EXPECT_TRUE(pending.isEmpty());
    }
}
