#include <ipc/Surfaces.h>

#include <os/log.h>

#include <algorithm>

namespace pyxa_ipc {
namespace {

const CFStringRef kId = CFSTR("pyxa.surface");
const CFStringRef kFd = CFSTR("pyxa.surface.fd");
const CFStringRef kWidth = CFSTR("pyxa.surface.width");
const CFStringRef kHeight = CFSTR("pyxa.surface.height");
const CFStringRef kFormat = CFSTR("pyxa.surface.format");
const CFStringRef kForget = CFSTR("pyxa.surface.forget");

void SetNumber(CFMutableDictionaryRef d, CFStringRef key, long long value)
{
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberLongLongType, &value);
    CFDictionarySetValue(d, key, n);
    CFRelease(n);
}

bool GetNumber(CFTypeRef value, long long& out)
{
    return value && CFGetTypeID(value) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberLongLongType, &out);
}

} // namespace

SurfaceSender::~SurfaceSender()
{
    Reset();
}

bool SurfaceSender::Attach(IOSurfaceRef surface, CFMutableDictionaryRef body, std::vector<int>& fds)
{
    if (!surface || !body || IOSurfaceGetFileDescriptor(surface) < 0)
        return false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Surfaces that no one but this sender holds any more (their owner let them go) are of no
    // further use: the receiver is told to forget them, so their memory goes.
    for (auto old = m_Recent.begin(); old != m_Recent.end();) {
        if (old->surface != surface && CFGetRetainCount(old->surface) == 1 &&
            IOSurfaceGetUseCount(old->surface) == 0) {
            m_Forget.push_back(old->id);
            m_BySurface.erase(old->surface);
            CFRelease(old->surface);
            old = m_Recent.erase(old);
        } else {
            ++old;
        }
    }
    auto it = m_BySurface.find(surface);
    if (it != m_BySurface.end()) {
        m_Recent.splice(m_Recent.begin(), m_Recent, it->second);
        SetNumber(body, kId, static_cast<long long>(it->second->id));
    } else {
        if (fds.size() >= kMaxDescriptors)
            return false;
        while (m_Recent.size() >= m_Capacity) {
            const Entry& old = m_Recent.back();
            m_Forget.push_back(old.id);
            m_BySurface.erase(old.surface);
            CFRelease(old.surface);
            m_Recent.pop_back();
        }
        CFRetain(surface);
        m_Recent.push_front(Entry{surface, m_NextId++});
        m_BySurface[surface] = m_Recent.begin();
        SetNumber(body, kId, static_cast<long long>(m_Recent.front().id));
        SetNumber(body, kFd, static_cast<long long>(fds.size()));
        SetNumber(body, kWidth, static_cast<long long>(IOSurfaceGetWidth(surface)));
        SetNumber(body, kHeight, static_cast<long long>(IOSurfaceGetHeight(surface)));
        SetNumber(body, kFormat, static_cast<long long>(IOSurfaceGetPixelFormat(surface)));
        fds.push_back(IOSurfaceGetFileDescriptor(surface));
    }
    // The message holds a use of the surface until its receiver holds the picture its own way, so
    // that the surface's owner does not reuse it while it travels.
    IOSurfaceIncrementUseCount(surface);
    if (!m_Forget.empty()) {
        CFMutableArrayRef forget = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (uint64_t id : m_Forget) {
            long long v = static_cast<long long>(id);
            CFNumberRef n = CFNumberCreate(nullptr, kCFNumberLongLongType, &v);
            CFArrayAppendValue(forget, n);
            CFRelease(n);
        }
        CFDictionarySetValue(body, kForget, forget);
        CFRelease(forget);
        m_Forget.clear();
    }
    return true;
}

void SurfaceSender::Reset()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (Entry& e : m_Recent)
        CFRelease(e.surface);
    m_Recent.clear();
    m_BySurface.clear();
    m_Forget.clear();
}

SurfaceReceiver::~SurfaceReceiver()
{
    for (auto& [id, surface] : m_ById)
        CFRelease(surface);
}

IOSurfaceRef SurfaceReceiver::Take(CFDictionaryRef body, const std::vector<Fd>& fds)
{
    if (!body)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_Mutex);
    CFTypeRef forget = CFDictionaryGetValue(body, kForget);
    if (forget && CFGetTypeID(forget) == CFArrayGetTypeID()) {
        auto list = static_cast<CFArrayRef>(forget);
        for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
            long long id = 0;
            if (!GetNumber(CFArrayGetValueAtIndex(list, i), id))
                continue;
            auto it = m_ById.find(static_cast<uint64_t>(id));
            if (it != m_ById.end()) {
                CFRelease(it->second);
                m_ById.erase(it);
                m_Order.remove(static_cast<uint64_t>(id));
            }
        }
    }
    long long id = 0;
    if (!GetNumber(CFDictionaryGetValue(body, kId), id))
        return nullptr;
    long long index = 0;
    if (GetNumber(CFDictionaryGetValue(body, kFd), index)) {
        long long width = 0, height = 0, format = 0;
        if (index < 0 || static_cast<size_t>(index) >= fds.size() || !fds[static_cast<size_t>(index)] ||
            !GetNumber(CFDictionaryGetValue(body, kWidth), width) ||
            !GetNumber(CFDictionaryGetValue(body, kHeight), height) ||
            !GetNumber(CFDictionaryGetValue(body, kFormat), format) || width <= 0 || height <= 0 ||
            format < 0 || format > 0xFFFFFFFFll)
            return nullptr;
        IOSurfaceRef surface = IOSurfaceCreateFromFileDescriptor(
            fds[static_cast<size_t>(index)].Get(), static_cast<size_t>(width), static_cast<size_t>(height),
            static_cast<uint32_t>(format));
        if (!surface)
            return nullptr;
        auto old = m_ById.find(static_cast<uint64_t>(id));
        if (old != m_ById.end()) {
            CFRelease(old->second);
            m_Order.remove(old->first);
            m_ById.erase(old);
        }
        while (m_ById.size() >= kMaxSurfaces) {
            CFRelease(m_ById[m_Order.front()]);
            m_ById.erase(m_Order.front());
            m_Order.pop_front();
        }
        m_ById[static_cast<uint64_t>(id)] = surface;
        m_Order.push_back(static_cast<uint64_t>(id));
        return static_cast<IOSurfaceRef>(const_cast<void*>(CFRetain(surface)));
    }
    auto it = m_ById.find(static_cast<uint64_t>(id));
    return it == m_ById.end() ? nullptr : static_cast<IOSurfaceRef>(const_cast<void*>(CFRetain(it->second)));
}

size_t SurfaceReceiver::Count()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ById.size();
}

} // namespace pyxa_ipc
