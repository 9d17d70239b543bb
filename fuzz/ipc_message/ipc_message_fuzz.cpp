// A datagram as another process may send it, with the number of descriptors that came with it
// in the first byte: decoding either refuses it or gives a message that encodes back to the same
// message; naming a surface in it never maps memory that is not there. Nothing leaks.
#include <ipc/Message.h>
#include <ipc/Surfaces.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/eventfd.h>

using namespace pyxa_ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const CFIndex live = _CFRuntimeGetLiveObjectCount();
    {
        std::vector<Fd> fds;
        for (size_t i = 0; i < data[0] % (kMaxDescriptors + 2); ++i)
            fds.emplace_back(eventfd(0, EFD_CLOEXEC));
        Message m;
        if (Decode(data + 1, size - 1, std::move(fds), m, nullptr)) {
            std::vector<uint8_t> again;
            if (!Encode(m, m.fds.size(), again, nullptr))
                std::abort();
            Message back;
            std::vector<Fd> none(m.fds.size());
            for (auto& fd : none)
                fd = Fd(eventfd(0, EFD_CLOEXEC));
            if (!Decode(again.data(), again.size(), std::move(none), back, nullptr))
                std::abort();
            if (back.kind != m.kind || back.type != m.type || back.status != m.status || back.id != m.id ||
                (m.body ? !back.body || !CFEqual(m.body.get(), back.body.get())
                        : static_cast<bool>(back.body)))
                std::abort();
            SurfaceReceiver surfaces;
            if (surfaces.Take(m.Dictionary(), m.fds) != nullptr)
                std::abort(); // event descriptors hold no picture memory
        }
    }
    if (_CFRuntimeGetLiveObjectCount() != live)
        std::abort();
    return 0;
}
