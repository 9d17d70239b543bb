// A plug-in for the bundle tests: one factory that makes an adder for the test type.
#include <CoreFoundation/CFPlugInCOM.h>

#include <atomic>
#include <cstring>

// C linkage keeps the names unmangled and default visibility keeps them exported, so they can be
// looked up by plain name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// 6F1D2E3A-0B4C-4D5E-8F60-718293A4B5C6 and 9A8B7C6D-5E4F-4031-9213-243546576879
const CFUUIDBytes kType = {0x6F, 0x1D, 0x2E, 0x3A, 0x0B, 0x4C, 0x4D, 0x5E,
                           0x8F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5, 0xC6};
const CFUUIDBytes kInterface = {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x40, 0x31,
                                0x92, 0x13, 0x24, 0x35, 0x46, 0x57, 0x68, 0x79};

bool Same(const CFUUIDBytes& a, const CFUUIDBytes& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The function table callers see: the IUnknown entries come first, then Add. kTable must follow
// the same order, its leading null filling the reserved slot.
struct AdderInterface
{
    IUNKNOWN_C_GUTS;
    int (*Add)(void* self, int a, int b);
};

std::atomic<int> g_Live{0};

// The table pointer must stay the first member, since callers treat the object's address as a
// pointer to a table pointer. The count starts at 1 for whoever called the factory.
struct Adder
{
    const AdderInterface* table;
    std::atomic<ULONG> refs{1};
};

HRESULT QueryInterface(void* self, REFIID iid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    const CFUUIDBytes unknown = CFUUIDGetUUIDBytes(IUnknownUUID);
    if (!Same(iid, unknown) && !Same(iid, kInterface)) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // A successful query gives the caller a reference of its own, to be ended with Release.
    ++static_cast<Adder*>(self)->refs;
    *ppv = self;
    return S_OK;
}

ULONG AddRef(void* self)
{
    return ++static_cast<Adder*>(self)->refs;
}

ULONG Release(void* self)
{
    auto* adder = static_cast<Adder*>(self);
    // The result is kept in a local because the object may be gone by the time it is returned.
    const ULONG left = --adder->refs;
    if (left == 0) {
        delete adder;
        --g_Live;
    }
    return left;
}

int Add(void*, int a, int b)
{
    return a + b;
}

const AdderInterface kTable = {nullptr, QueryInterface, AddRef, Release, Add};

} // namespace

EXPORT void* TestAdderFactory(CFAllocatorRef, CFUUIDRef requestedType)
{
    if (!requestedType || !Same(CFUUIDGetUUIDBytes(requestedType), kType))
        return nullptr;
    // Raised here and lowered when the last reference goes, so a balanced caller brings it back to
    // 0.
    ++g_Live;
    return new Adder{&kTable};
}

EXPORT int TestAdderLiveInstances()
{
    return g_Live.load();
}
