// Short forms of the client calls for tests: typed reads and writes, lookups, and a listener
// that records what it hears.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cmio_test {

// Polls `pred` until it holds, at most `bound` (generous on a loaded machine).
template <class Pred> bool Eventually(Pred pred, std::chrono::seconds bound = std::chrono::seconds(60))
{
    // The steady clock keeps a change of the system's wall time from shortening or stretching the
    // wait.
    const auto end = std::chrono::steady_clock::now() + bound;
    // `pred` is tried before the clock is read, so a condition that already holds returns true
    // even with a bound of zero. It runs on the caller's thread with no lock held, so it must
    // itself lock whatever other threads write.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline CMIOObjectPropertyAddress Address(CMIOObjectPropertySelector s,
                                         CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal,
                                         CMIOObjectPropertyElement e = kCMIOObjectPropertyElementMain)
{
    return CMIOObjectPropertyAddress{s, scope, e};
}

constexpr CMIOObjectPropertySelector Code(const char (&c)[5])
{
    // The first character lands in the highest byte: Code("duid") is 0x64756964. The cast through
    // uint8_t keeps a character above 0x7F from being sign-extended over its neighbours. The array
    // type of five takes four characters and the terminator, so a literal of another length does
    // not compile.
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
           (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}

// The result is the call's status; look at it before trusting `out`, which is passed straight
// through as the buffer.
inline OSStatus GetU32(CMIOObjectID o, CMIOObjectPropertySelector s, UInt32& out,
                       CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal)
{
    const CMIOObjectPropertyAddress a = Address(s, scope);
    UInt32 used = 0;
    return CMIOObjectGetPropertyData(o, &a, 0, nullptr, sizeof out, &used, &out);
}

inline std::string GetString(CMIOObjectID o, CMIOObjectPropertySelector s)
{
    const CMIOObjectPropertyAddress a = Address(s);
    CFStringRef value = nullptr;
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(o, &a, 0, nullptr, sizeof value, &used, &value) != kCMIOHardwareNoError ||
        !value)
        return "<none>";
    // The text is copied before the release, which may free the string. The reference that the
    // read hands out is the caller's to release.
    std::string out = value->utf8();
    CFRelease(value);
    return out;
}

inline std::vector<CMIOObjectID> GetIds(CMIOObjectID o, CMIOObjectPropertySelector s,
                                        CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal)
{
    const CMIOObjectPropertyAddress a = Address(s, scope);
    UInt32 size = 0, used = 0;
    // Reads in two steps, size first and data second, since the length of the list is not known
    // beforehand. A failure of either step looks the same to the caller as an empty list.
    if (CMIOObjectGetPropertyDataSize(o, &a, 0, nullptr, &size) != kCMIOHardwareNoError)
        return {};
    std::vector<CMIOObjectID> ids(size / sizeof(CMIOObjectID));
    // With a size of 0 the second read is skipped; `used` is then still 0 and the result stays
    // empty.
    if (!ids.empty() &&
        CMIOObjectGetPropertyData(o, &a, 0, nullptr, size, &used, ids.data()) != kCMIOHardwareNoError)
        return {};
    // The list may have shrunk between the two calls. If 12 bytes were announced and 8 were
    // filled, the vector goes from three ids to two, with no zero id left at the end.
    ids.resize(used / sizeof(CMIOObjectID));
    return ids;
}

// 'pibi' or 'duid': the object for a bundle identifier or device UID, 0 when none.
inline CMIOObjectID Translate(CMIOObjectPropertySelector s, const std::string& input)
{
    CFStringRef in = CFStringCreateWithCString(nullptr, input.c_str(), kCFStringEncodingUTF8);
    CMIOObjectID out = 0;
    // The translation carries pointers to `in` and `out`, not their values, so both must live
    // until the call returns. The answer arrives in `out`, not in `t`.
    AudioValueTranslation t{&in, sizeof in, &out, sizeof out};
    const CMIOObjectPropertyAddress a = Address(s);
    UInt32 used = 0;
    // The status is not passed on: `out` starts at 0, and that is what the caller sees when the
    // call writes nothing.
    CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &a, 0, nullptr, sizeof t, &used, &t);
    CFRelease(in);
    return out;
}

inline OSStatus SetBytes(CMIOObjectID o, CMIOObjectPropertySelector s, const void* bytes, UInt32 size)
{
    const CMIOObjectPropertyAddress a = Address(s);
    return CMIOObjectSetPropertyData(o, &a, 0, nullptr, size, bytes);
}

// Selects the stream's format of that size.
inline OSStatus SetFormat(CMIOStreamID stream, int32_t width, int32_t height, uint32_t codec = 0x34323066)
{
    CMVideoFormatDescriptionRef d = nullptr;
    CMVideoFormatDescriptionCreate(nullptr, codec, width, height, nullptr, &d);
    const CMIOObjectPropertyAddress a = Address(kCMIOStreamPropertyFormatDescription);
    // The property's data is the reference itself, so the size is that of a pointer, not that of
    // the description it points to. The default codec is the number Code("420f") gives, the same
    // one ScriptedProvider's formats have.
    const OSStatus status = CMIOObjectSetPropertyData(stream, &a, 0, nullptr, sizeof d, &d);
    CFRelease(d);
    return status;
}

// Records the changes it hears and lets a test wait for them.
class Recorder
{
public:
    // Static because the listener is a plain function pointer; the recorder travels as `data`. A
    // Recorder must therefore outlive its registrations, which end here through Unlisten and not
    // through a destructor.
    static OSStatus Proc(CMIOObjectID object, UInt32 n, const CMIOObjectPropertyAddress addresses[],
                         void* data)
    {
        auto* self = static_cast<Recorder*>(data);
        std::lock_guard<std::mutex> lock(self->m_Mutex);
        // One call may bring several addresses. Each becomes an entry of its own and repeats are
        // kept, so Count tells how often a change was heard, not just whether.
        for (UInt32 i = 0; i < n; ++i)
            self->m_Heard.emplace_back(object, addresses[i].mSelector);
        self->m_Changed.notify_all();
        return kCMIOHardwareNoError;
    }
    OSStatus Listen(CMIOObjectID o, CMIOObjectPropertySelector s)
    {
        // The wildcards let a change be heard in whatever scope or element it is reported; Proc
        // then keeps just the selector.
        const CMIOObjectPropertyAddress a =
            Address(s, kCMIOObjectPropertyScopeWildcard, kCMIOObjectPropertyElementWildcard);
        return CMIOObjectAddPropertyListener(o, &a, &Proc, this);
    }
    OSStatus Unlisten(CMIOObjectID o, CMIOObjectPropertySelector s)
    {
        // Removal has to name the same address, function and data pointer as Listen did, or it
        // does not match that registration.
        const CMIOObjectPropertyAddress a =
            Address(s, kCMIOObjectPropertyScopeWildcard, kCMIOObjectPropertyElementWildcard);
        return CMIOObjectRemovePropertyListener(o, &a, &Proc, this);
    }
    // Waits until `pred` holds for the changes heard so far (generous bound).
    template <class Pred> bool WaitFor(Pred pred, std::chrono::seconds bound = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // `pred` runs with m_Mutex held. It may call Count but not CountLocked, which would lock
        // the same non-recursive mutex a second time on this thread.
        return m_Changed.wait_for(lock, bound, [&] { return pred(); });
    }
    // Takes no lock: it is meant for the predicate of WaitFor, where the mutex is already held.
    size_t Count(CMIOObjectID o, CMIOObjectPropertySelector s)
    {
        size_t n = 0;
        for (const auto& [object, selector] : m_Heard)
            n += object == o && selector == s;
        return n;
    }
    // The form for use outside WaitFor, while Proc may be adding entries on another thread.
    size_t CountLocked(CMIOObjectID o, CMIOObjectPropertySelector s)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return Count(o, s);
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    // Entries stay in order of arrival and are not cleared, so counts grow over the recorder's
    // whole life.
    std::vector<std::pair<CMIOObjectID, CMIOObjectPropertySelector>> m_Heard;
};

} // namespace cmio_test
