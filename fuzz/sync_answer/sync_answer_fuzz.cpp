// Clock-probe answers as the camera may send them: any number of datagrams of any length, read
// the way the poller reads them, then paired with recorded requests. Input: 8 bytes of request
// send time, then datagrams as one length byte (taken modulo 40) followed by that many bytes.
#include "media/PollingManager.h"
#include "media/SyncPacket.h"
#include "media/SynchroPacketsManager.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t kLimitMs = 12;

// The poller's read handling without its thread.
class Reader : public CPollingManagerBase
{
public:
    explicit Reader(IObserver* observer) : CPollingManagerBase(observer) {}
    bool AddEvent(uint16_t fd) override { return m_Watched.insert(fd).second; }
    bool RemoveEvent(uint16_t fd) override { return m_Watched.erase(fd) > 0; }
    void Read(uint16_t fd, uint64_t arrival) { OnReadable(fd, arrival); }
};

struct Checker : SynchroPacketsManagerObserver
{
    void onSynchroInputError(uint16_t, int) override {}
    void onSynchroInputDisconnected(uint16_t) override {}
    void onSynchroPacketReady(uint16_t, uint64_t, const uint64_t& request, const uint64_t& arrival) override
    {
        const int64_t roundTrip = int64_t(arrival - request);
        if (roundTrip <= -1000000 || uint64_t(roundTrip / 1000000) > kLimitMs)
            std::abort();
    }
};

struct Sink : IPollingManager::IObserver
{
    CSyncInput* input = nullptr;
    void onClosed(uint16_t) override {}
    void onError(uint16_t, int) override {}
    void onPacket(uint16_t, std::unique_ptr<CSyncPacket>& packet) override
    {
        if (packet->GetTimestamp() == CSyncPacket::kNoTimestamp)
            std::abort(); // the poller keeps these back
        input->StoreAnswer(packet);
    }
};

uint64_t Le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int pair[2] = {-1, -1};
    static CSyncInput* input = nullptr;
    static Sink sink;
    static Reader* reader = nullptr;
    if (!reader) {
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair) != 0)
            return 0;
        // Connected to the discard port on loopback; nothing is ever sent.
        input = new CSyncInput("127.0.0.1", "127.0.0.1", 0, 9, 1, 0, kLimitMs, "fuzz");
        sink.input = input;
        reader = new Reader(&sink);
    }
    if (size < 8)
        return 0;
    const uint64_t sendNs = Le64(data);
    for (uint64_t id = 1; id <= 8; ++id) {
        SSyncPacket request;
        request.magic = SSyncPacket::kMagicValue;
        request.packetId = id;
        request.sendTimeNs = sendNs + id * 1000000;
        input->RecordRequest(request);
    }

    size_t pos = 8, sent = 0;
    while (pos < size && sent < 64) {
        const size_t length = std::min<size_t>(data[pos] % 40, size - pos - 1);
        if (send(pair[1], data + pos + 1, length, 0) < 0)
            break;
        pos += 1 + length;
        ++sent;
    }
    reader->AddEvent(uint16_t(pair[0]));
    for (size_t i = 0; i <= sent; ++i)
        reader->Read(uint16_t(pair[0]), sendNs + 5000000);
    uint8_t drain[64];
    while (recv(pair[0], drain, sizeof(drain), 0) >= 0) {
    }
    Checker checker;
    input->MatchAnswers(&checker);
    return 0;
}
