// The control frame splitter over arbitrary bytes, whole and cut at every offset the first byte
// chooses, as a reader that keeps the unconsumed tail would feed it.
#include "control/Framing.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunk = std::size_t(data[0]) + 1;
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), int(size - 1));

    std::vector<QByteArray> whole;
    const cameraman::SSplitResult all = cameraman::ByteStreamSplitter(stream, whole);
    if (all.consumed > std::size_t(stream.size()))
        std::abort();

    // Fed in pieces, the same payloads come out while the stream stays in step.
    QByteArray pending;
    std::vector<QByteArray> pieces;
    for (int pos = 0; pos < stream.size(); pos += int(chunk)) {
        pending += stream.mid(pos, int(chunk));
        const cameraman::SSplitResult r = cameraman::ByteStreamSplitter(pending, pieces);
        if (r.consumed > std::size_t(pending.size()))
            std::abort();
        if (r.status != cameraman::ESplitStatus::Ok)
            break;
        pending.remove(0, int(r.consumed));
    }
    if (pieces.size() > whole.size())
        std::abort();
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i] != whole[i])
            std::abort();
    return 0;
}
